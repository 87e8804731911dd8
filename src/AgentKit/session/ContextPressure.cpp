// Keeping a turn's conversation within the model's context: the room one
// tool result may take, compaction into a summary, and clipping of long tool
// results already in the history.
#include <AgentKit/context/ContextCompactor.hpp>
#include <AgentKit/session/TurnRecovery.hpp>
#include <AgentKit/session/TurnState.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>

namespace AgentKit {

using EngineKit::ChatMessage;
using EngineKit::ChatRole;

// Gives one result a third of the room left, in characters. With 2000 reserved tokens, a scale of
// 2.0 and a context of 32000, used is 4000, room 28000, n 4666 and the result 18664 characters,
// unless maxCharacters is lower. The floor of 800 gives way to a smaller maxCharacters.
std::int64_t AgentSession::toolResultBudget(std::int64_t reservedTokens, double tokenScale, std::int64_t contextLength,
                                            std::int64_t maxCharacters) {
  const auto used = static_cast<std::int64_t>(static_cast<double>(reservedTokens) * tokenScale);
  const std::int64_t room = contextLength - used;
  // Without a positive reserved estimate the room can't be worked out, so the configured maximum
  // stands.
  if (reservedTokens < 1 || room < 1) return maxCharacters;
  const auto n = static_cast<std::int64_t>(static_cast<double>(room) / 3.0 / tokenScale);
  return std::min(std::max<std::int64_t>(4 * n, 800), maxCharacters);
}

// Reads the counters without hopping, so the caller must already be on the session's executor; the
// task below hops there first.
std::int64_t AgentSession::toolResultBudgetNow() const {
  return toolResultBudget(counters_.reservedTokens, counters_.tokenScale, configuration_.contextLength,
                          configuration_.maxToolResultCharacters);
}

conc::Task<std::int64_t> AgentSession::toolResultBudget() {
  co_await conc::hopTo(executor_);
  co_return toolResultBudgetNow();
}

ContextCompactor AgentSession::compactor() const {
  // The floors keep a negative reserve or a scale under 1.0 from making the conversation look
  // smaller than estimated.
  return ContextCompactor(engine_, configuration_.model, configuration_.compactThreshold, 6,
                          configuration_.contextLength, true, std::max<std::int64_t>(counters_.reservedTokens, 0),
                          std::max(counters_.tokenScale, 1.0));
}

// Puts the summary message first and the kept messages after it. The last measured prompt size
// described the old history, so it is dropped together with its message count.
void AgentSession::replaceHistoryByCompaction(const ContextCompactor::Result& result) {
  std::vector<ChatMessage> compacted{result.message()};
  compacted.insert(compacted.end(), result.keptMessages.begin(), result.keptMessages.end());
  history_ = std::move(compacted);
  counters_.lastPromptTokens.reset();
  counters_.countedMessages = 0;
}

void AgentSession::applyCompactionNow(ContextCompactor::Result result) {
  // Must come before the event, which moves the result away.
  replaceHistoryByCompaction(result);
  emit(AgentEvents::Compacted{std::move(result)});
}

conc::Task<void> AgentSession::adoptCompaction(ContextCompactor::Result result) {
  co_await conc::hopTo(executor_);
  // Looked at after the hop, so the running flag is read on the session's executor. A running turn
  // keeps its history, and a result without kept messages is ignored.
  if (isRunning_ || result.keptMessages.empty()) co_return;
  replaceHistoryByCompaction(result);
}

conc::Task<void> AgentSession::applyCompaction(ContextCompactor::Result result) {
  co_await conc::hopTo(executor_);
  applyCompactionNow(std::move(result));
}

// Tries a compaction first, then clips what is left; true means that at least one of the two
// altered the history.
conc::Task<bool> AgentSession::shrinkContextNow() {
  bool changed = false;
  {
    const ContextCompactor shrinking = compactor();
    std::optional<ContextCompactor::Result> result;
    try {
      result = co_await shrinking.compact(history_, todos_);
    } catch (...) {
      result.reset();  // a failed compaction counts as none
    }
    if (result) {
      applyCompactionNow(std::move(*result));
      changed = true;
    }
  }
  const std::int64_t budget = toolResultBudgetNow();
  // A quarter of the budget, but not under 800: a budget of 12000 clips at 3000, and one of 2000
  // clips at 800.
  const std::int64_t clip = budget >= 3200 ? budget / 4 : 800;
  for (auto& message : history_) {
    if (message.role != ChatRole::tool) continue;
    if (static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(message.content)) <= clip) continue;
    message.content = TurnRecovery::truncated(message.content, clip);
    changed = true;
  }
  // Clipping may have shortened messages the last measurement covered, so the next step has to
  // estimate afresh.
  counters_.lastPromptTokens.reset();
  counters_.countedMessages = 0;
  co_return changed;
}

conc::Task<bool> AgentSession::shrinkContext() {
  co_await conc::hopTo(executor_);
  co_return co_await shrinkContextNow();
}

}  // namespace AgentKit
