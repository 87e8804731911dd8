#include <APIServerKit/models/SlotLease.hpp>

#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit {

namespace {

// The queue's own tasks refer to the queue object they were called on; these
// hold a copy (which shares the queue's state) for as long as they run.
conc::Task<void> acquireOn(EngineKit::RequestQueue queue) { co_await queue.acquire(); }
conc::Task<void> releaseOn(EngineKit::RequestQueue queue) { co_await queue.release(); }

}  // namespace

std::unique_ptr<SlotLease> SlotLease::acquire(const EngineKit::RequestQueue& queue,
                                              const std::shared_ptr<http::Cancellation>& cancellation) {
  auto waiting = conc::spawn(conc::globalExecutor(), acquireOn(queue));
  if (cancellation) cancellation->onCancel([waiting] { waiting.cancel(); });
  try {
    waiting.get();
  } catch (const conc::CancellationError&) {
    throw conc::CancellationError();
  }
  return std::unique_ptr<SlotLease>(new SlotLease(queue));
}

bool SlotLease::markReleased() {
  std::lock_guard lock(mutex_);
  if (released_) return false;
  released_ = true;
  return true;
}

void SlotLease::release() {
  if (markReleased()) conc::spawn(conc::globalExecutor(), releaseOn(queue_)).get();
}

void SlotLease::releaseLater() {
  // The queue takes the slot back on its own executor; nothing waits for it.
  if (markReleased()) conc::spawn(conc::globalExecutor(), releaseOn(queue_));
}

SlotLease::~SlotLease() { releaseLater(); }

}  // namespace APIServerKit
