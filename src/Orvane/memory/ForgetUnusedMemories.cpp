// Deleting the memories that went unused for longer than the retention setting.
#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/state/AppState.hpp>

#include <exception>

#include <ChatKit/memory/MemoryStore.hpp>

namespace Orvane {

namespace {

// The age is measured against the time when the task reaches the pool; the result is the number of
// memories removed.
conc::Task<std::int64_t> pruneMemories(std::shared_ptr<ChatKit::MemoryStore> memories, std::int64_t days) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return memories->prune(days, std::chrono::system_clock::now());
}

}  // namespace

conc::Task<void> MemoryFlow::forgetUnusedMemories() {
  // Holds the root state through the wait, because state_ is used again afterwards.
  const auto self = state_.shared_from_this();
  const std::int64_t days = state_.services().settings.memoryRetentionDays();
  const auto memories = state_.services().memories;
  // A retention of 0 days or less switches forgetting off, so such a setting keeps all memories.
  if (days <= 0 || !memories) co_return;
  std::int64_t forgotten = 0;
  try {
    auto pruning = pruneMemories(memories, days);
    forgotten = co_await std::move(pruning);
  } catch (const std::exception&) {
    // The memories stay; the next launch tries again.
    co_return;
  }
  // When nothing was removed, memoryVersion stays the same and the views have no reason to reload.
  if (forgotten <= 0) co_return;
  state_.memory.memoryVersion.set(state_.memory.memoryVersion() + 1);
  if (state_.services().log) {
    state_.services().log->info("memory: forgot " + std::to_string(forgotten) + " unused for " +
                                std::to_string(state_.services().settings.memoryRetentionDays()) + " days");
  }
}

}  // namespace Orvane
