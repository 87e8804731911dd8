// The tool calls of one reply: the per-turn gate (how many calls a turn may
// make, and no third identical call), running each admitted call, and the
// tool messages that answer them in the order of the calls.
#include <AgentKit/session/TurnRecovery.hpp>
#include <AgentKit/session/TurnState.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <set>

namespace AgentKit {

using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;

std::string AgentSession::normalizedArguments(std::string_view arguments) {
  try {
    auto parsed = jsontext::parse(arguments);
    if (parsed.is_object() || parsed.is_array()) {
      // nlohmann keeps object members sorted by key; invalid UTF-8 becomes U+FFFD.
      return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  } catch (const nlohmann::json::exception&) {}
  return std::string(OrvaneCore::TextUnits::trimmed(arguments));
}

void AgentSession::recordToolResult(const ChatToolCall& call, std::string text) {
  appendMessage(ChatMessage(ChatRole::tool, std::move(text), std::nullopt, call.id, call.function.name));
}

void AgentSession::answerOpenCalls(const std::string& text) {
  auto last = std::find_if(history_.rbegin(), history_.rend(),
                           [](const ChatMessage& m) { return m.role == ChatRole::assistant; });
  if (last == history_.rend() || !last->toolCalls) return;
  std::set<std::string> answered;
  for (auto it = last.base(); it != history_.end(); ++it) {
    if (it->toolCallID) answered.insert(*it->toolCallID);
  }
  const std::vector<ChatToolCall> calls = *last->toolCalls;
  for (const auto& call : calls) {
    if (!answered.contains(call.id)) recordToolResult(call, text);
  }
}

conc::Task<std::optional<TurnEnd>> AgentSession::runReplyCalls(TurnState& state, std::vector<ChatToolCall> calls) {
  const std::int64_t limit = configuration_.maxCallsPerTurn;
  // Lookups that may run together wait here until a call that runs alone,
  // a refusal or the end of the reply; held calls never run on a stopped turn.
  HeldLookups pending;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ChatToolCall& call = calls[i];
    if (co_await conc::isCancelled()) co_return TurnEnd::cancelled();

    std::optional<TurnEnd> refusal;
    std::string refusalText;
    if (state.admittedCalls >= limit) {
      refusal = TurnEnd::callLimit(limit);
      refusalText = "Not run: this turn reached its limit of " + std::to_string(limit) + " tool calls.";
    } else {
      std::string key = call.function.name;
      key.push_back('\0');
      key += normalizedArguments(call.function.arguments);
      if (++state.callCounts[key] >= 3) {
        refusal = TurnEnd::repeatedCall(call.function.name);
        refusalText = "Not run: the same " + call.function.name +
                      " call was already made twice in this turn. Try a different approach.";
      }
    }
    if (refusal) {
      // Earlier admitted lookups are answered first; the refused call and
      // every later one of the reply get the same answer.
      if (!pending.empty()) co_await runParallelCalls(pending);
      for (std::size_t j = i; j < calls.size(); ++j) recordToolResult(calls[j], refusalText);
      co_return refusal;
    }
    toolSteps_ += 1;
    state.admittedCalls += 1;

    if (auto prepared = co_await parallelCandidate(call)) {
      pending.emplace_back(call, std::move(*prepared));
      continue;
    }
    if (!pending.empty()) co_await runParallelCalls(pending);
    conc::Duration paused{};
    std::string text = co_await runCallWithHooks(call, paused);
    state.pausedTime += paused;
    turnBudgetEnds_ += paused;
    recordToolResult(call, TurnRecovery::truncated(text, toolResultBudgetNow()));
  }
  if (!pending.empty()) co_await runParallelCalls(pending);
  takeQueuedNow();
  co_return std::nullopt;
}

}  // namespace AgentKit
