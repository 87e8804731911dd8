/*
 * Keeps a cancelled flag and a map of handlers in one shared state, and runs the handlers when the
 * flag is first set. Tokens own the state jointly, while registrations refer to it weakly with an
 * id. A child has its own state, cancelled by a handler on the parent, so cancellation travels
 * only downwards. Flag and map change under the same mutex, so a handler is either taken by cancel
 * or run by add.
 */
#include <conc/CancellationToken.hpp>

#include <vector>

namespace conc {
namespace detail {

struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  // Starts at 1 because add returns 0 for a handler that was not stored.
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> handlers;  // in registration order
  // Weak, as is the parent's handler towards the child, so neither state keeps the other alive.
  std::weak_ptr<CancelState> parent;
  std::uint64_t parentRegistration = 0;

  // Returns 0 when the handler ran at once because the state was cancelled.
  std::uint64_t add(std::function<void()> handler) {
    {
      std::lock_guard lock(mutex);
      if (!cancelled.load(std::memory_order_acquire)) {
        auto id = nextId++;
        handlers.emplace(id, std::move(handler));
        return id;
      }
    }
    handler();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::function<void()> doomed;  // destroyed outside the lock
    std::lock_guard lock(mutex);
    auto it = handlers.find(id);
    if (it != handlers.end()) {
      doomed = std::move(it->second);
      handlers.erase(it);
    }
  }

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> toRun;
    {
      std::lock_guard lock(mutex);
      if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
      // Handlers run from this local map after the lock is released, so they may add or remove
      // registrations without deadlock. Removing an id after the swap finds nothing and does not
      // stop its handler.
      toRun.swap(handlers);
    }
    for (auto& [id, handler] : toRun) handler();
  }

  void detachFromParent() {
    std::shared_ptr<CancelState> p;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      p = parent.lock();
      id = parentRegistration;
      parent.reset();
      parentRegistration = 0;
    }
    // The child's lock is already released, so the two mutexes are never held together.
    if (p && id != 0) p->remove(id);
  }

  ~CancelState() {
    // Without this the parent would keep a dead handler for each child that ended before it.
    if (auto p = parent.lock(); p && parentRegistration != 0) p->remove(parentRegistration);
  }
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}
CancellationToken::CancellationToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

bool CancellationToken::isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::throwIfCancelled() const {
  if (isCancelled()) throw CancellationError{};
}

void CancellationToken::cancel() const { state_->cancel(); }

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> handler) const {
  auto id = state_->add(std::move(handler));
  if (id == 0) return {};
  return Registration(state_, id);
}

CancellationToken CancellationToken::makeChild() const {
  auto child = std::make_shared<detail::CancelState>();
  std::weak_ptr<detail::CancelState> weakChild = child;
  // Linked before registering so that a parent already cancelled cancels the
  // child at once through the handler.
  child->parent = state_;
  auto id = state_->add([weakChild] {
    if (auto c = weakChild.lock()) c->cancel();
  });
  {
    // From the registration on, another thread may reach the child through the parent, so its
    // fields now need the lock. An id of 0 means the handler has already run and there is no link
    // to keep.
    std::lock_guard lock(child->mutex);
    child->parentRegistration = id;
    if (id == 0) child->parent.reset();
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::detachFromParent() const { state_->detachFromParent(); }

CancellationToken::Registration::Registration(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // A zero id makes the moved-from object's reset remove nothing.
  other.id_ = 0;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->remove(id_);
  }
  id_ = 0;
  state_.reset();
}

}  // namespace conc
