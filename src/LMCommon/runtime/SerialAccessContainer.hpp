// A value behind an AsyncMutex: every access runs a closure holding the lock,
// so callers are served one at a time, first come, first served. Not
// reentrant: a closure must not access the same container again.
#pragma once

#include <LMCommon/runtime/AsyncMutex.hpp>

#include <utility>

namespace LMCommon {

template <class T>
class SerialAccessContainer {
 public:
  explicit SerialAccessContainer(T value) : value_(std::move(value)) {}
  SerialAccessContainer(const SerialAccessContainer&) = delete;
  SerialAccessContainer& operator=(const SerialAccessContainer&) = delete;

  // `body` receives a copy of the held value (T&): changing it changes nothing
  // held. It may be a plain function or return a task.
  template <class F>
  conc::Task<detail::BodyResult<F, T>> read(F body) {
    co_await lock_.lock();
    AsyncMutex::Releaser release{lock_};
    T copy = value_;
    co_return co_await detail::invokeBody(body, copy);
  }

  // `body` receives the held value to change in place; changes it made stay,
  // also when it fails afterwards.
  template <class F>
  conc::Task<detail::BodyResult<F, T>> update(F body) {
    co_await lock_.lock();
    AsyncMutex::Releaser release{lock_};
    co_return co_await detail::invokeBody(body, value_);
  }

 private:
  T value_;
  AsyncMutex lock_;
};

}  // namespace LMCommon
