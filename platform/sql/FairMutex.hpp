// A mutex that hands itself out first come, first served (a ticket lock), so
// that writers queued for the one write connection run in the order they asked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sql {

class FairMutex {
 public:
  void lock();
  void unlock();
  // Threads waiting for the lock now (for tests and diagnostics).
  std::uint64_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace sql
