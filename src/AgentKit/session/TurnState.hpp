// The state of one running turn and the reply of one step, shared by the
// session's turn loop, model request and call running.
#pragma once

#include <AgentKit/session/AgentSession.hpp>

#include <ChatKit/turn/RunawayGuard.hpp>

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace AgentKit {

struct AgentSession::TurnState {
  conc::Instant turnStart;
  conc::Duration pausedTime{};
  std::int64_t admittedCalls = 0;
  std::map<std::string, std::int64_t> callCounts;
  bool emptyNudged = false;
  bool promiseNudged = false;
  bool commitNudged = false;
  bool lengthShrunk = false;
  std::int64_t parseRetries = 0;
  std::int64_t retryPosition = 0;
  bool overflowShrunk = false;
  // Prepared once per turn; the grammar may be dropped by a failed step.
  std::optional<std::string> grammar;
  std::vector<EngineKit::JSONValue> offeredTools;
  std::set<std::string> offeredNames;
  std::string textCallSection;
  // The current step's maxTokens.
  std::int64_t replyBudget = 0;

  // A complete reply starts the step-level recovery afresh.
  void afterCompleteReply() {
    retryPosition = 0;
    overflowShrunk = false;
  }
};

struct AgentSession::Reply {
  std::string text;
  std::vector<EngineKit::ChatToolCall> calls;
  std::optional<std::string> finishReason;
  std::optional<ChatKit::RunawayGuard::Kind> reasoningRunaway;
  std::optional<ChatKit::RunawayGuard::Kind> textRunaway;

  bool isRunaway() const { return reasoningRunaway || textRunaway; }
};

// Either the reply, or the error that ended the stream with the text that had
// arrived before it.
struct AgentSession::StepOutcome {
  std::optional<Reply> reply;
  std::exception_ptr error;
  std::string partialText;
};

// The "function"."name" of a tool definition of the function shape.
const std::string* toolDefinitionName(const EngineKit::JSONValue& definition);

}  // namespace AgentKit
