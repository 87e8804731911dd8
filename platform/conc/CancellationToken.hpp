// Cooperative cancellation shared by a task and everything it awaits.
// A token can be cancelled once; handlers registered on it run at that moment
// (on the cancelling thread), and child tokens are cancelled with their parent.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>

namespace conc {

// The error a cancelled operation fails with.
struct CancellationError : std::exception {
  const char* what() const noexcept override { return "the task was cancelled"; }
};

namespace detail {
struct CancelState;
}

class CancellationToken {
 public:
  // Removes its handler when destroyed. A handler that has already started
  // may still be running on another thread, so handlers capture what they
  // use by shared ownership, never by reference to a stack frame.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class CancellationToken;
    Registration(std::weak_ptr<detail::CancelState> state, std::uint64_t id);
    std::weak_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
  };

  // A fresh token, not cancelled, with no parent.
  CancellationToken();

  bool isCancelled() const;
  void throwIfCancelled() const;
  // Sets the flag, then runs the handlers and cancels the children. Only the
  // first call has an effect.
  void cancel() const;

  // Runs `handler` once when the token is cancelled; at once, on this thread,
  // when it already is.
  [[nodiscard]] Registration onCancel(std::function<void()> handler) const;

  // A token that is cancelled together with this one (but not the reverse).
  CancellationToken makeChild() const;
  // Unlinks a child from its parent: a finished child is no longer affected
  // by the parent's cancellation.
  void detachFromParent() const;

  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state);
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace conc
