/*
 * Holds the backends and the latest statistics behind one mutex, so that routes on different
 * threads can read them while others set them. The getters return copies, so a caller's shared
 * pointer keeps its backend alive after the lock is released.
 */
#include "MLXHelperCore/HelperState.hpp"

namespace MLXHelperCore {

HelperState::HelperState(std::shared_ptr<GenerationBackend> backend, std::shared_ptr<EmbeddingBackend> embedder)
    : backend_(std::move(backend)), embedder_(std::move(embedder)) {}

std::shared_ptr<GenerationBackend> HelperState::backend() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

std::optional<GenerationStats> HelperState::lastStats() const {
  std::lock_guard lock(mutex_);
  return lastStats_;
}

std::shared_ptr<EmbeddingBackend> HelperState::embedder() const {
  std::lock_guard lock(mutex_);
  return embedder_;
}

void HelperState::setReady(std::shared_ptr<GenerationBackend> backend) {
  std::lock_guard lock(mutex_);
  // A null argument leaves the earlier backend in place, so isReady() cannot fall back to false.
  if (backend) backend_ = std::move(backend);
}

void HelperState::setReady(std::shared_ptr<EmbeddingBackend> embedder) {
  std::lock_guard lock(mutex_);
  if (embedder) embedder_ = std::move(embedder);
}

bool HelperState::isReady() const {
  std::lock_guard lock(mutex_);
  return backend_ || embedder_;
}

void HelperState::recordStats(const GenerationStats& stats) {
  std::lock_guard lock(mutex_);
  lastStats_ = stats;
}

}  // namespace MLXHelperCore
