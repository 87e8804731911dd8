// One slot of a model's admission queue held by one request: taken before the
// engine exchange and given back exactly once, by release() or, when a
// request drops it, in the background without blocking.
#pragma once

#include <EngineKit/RequestQueue.hpp>

#include <memory>
#include <mutex>

namespace http {
class Cancellation;
}

namespace APIServerKit {

class SlotLease {
 public:
  // Blocks the calling request thread until a slot is held, in arrival
  // order. Throws conc::CancellationError when `cancellation` fires while
  // waiting (the client went away) or the queue fails its waiters (the model
  // was unloaded); other errors of the queue pass unchanged.
  static std::unique_ptr<SlotLease> acquire(const EngineKit::RequestQueue& queue,
                                            const std::shared_ptr<http::Cancellation>& cancellation = nullptr);

  // Gives the slot back; later calls do nothing.
  void release();
  // The same without waiting for the queue: for the ways out that must not
  // block (a failure being thrown, a cancelled request).
  void releaseLater();
  ~SlotLease();

  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

 private:
  explicit SlotLease(EngineKit::RequestQueue queue) : queue_(std::move(queue)) {}
  bool markReleased();

  EngineKit::RequestQueue queue_;
  std::mutex mutex_;
  bool released_ = false;
};

}  // namespace APIServerKit
