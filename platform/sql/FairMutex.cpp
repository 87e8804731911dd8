#include <sql/FairMutex.hpp>

namespace sql {

void FairMutex::lock() {
  std::unique_lock guard(mutex_);
  std::uint64_t ticket = nextTicket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

std::uint64_t FairMutex::waiting() const {
  std::lock_guard guard(mutex_);
  // The holder's ticket is `serving_`; everyone above it waits.
  return nextTicket_ - serving_ - (nextTicket_ > serving_ ? 1 : 0);
}

}  // namespace sql
