// What a session reports to its owner, one value per thing that happened, in
// the order it happened. The cases the session's entries and turn loop use
// are declared here; each case is a record of its own in one variant.
#pragma once

#include <AgentKit/session/TurnEnd.hpp>
#include <AgentKit/tools/AgentTodoItem.hpp>

#include <EngineKit/ChatRequest.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace AgentKit {

// How one tool call ended: its result text, its error, not run, or refused.
struct ToolOutcome {
  enum class Kind { done, failed, skipped, refused };
  Kind kind = Kind::done;
  std::string text;  // the result (done), the error (failed) or the reason (refused)

  static ToolOutcome done(std::string result) { return {Kind::done, std::move(result)}; }
  static ToolOutcome failed(std::string error) { return {Kind::failed, std::move(error)}; }
  static ToolOutcome skipped() { return {Kind::skipped, {}}; }
  static ToolOutcome refused(std::string reason) { return {Kind::refused, std::move(reason)}; }
  bool operator==(const ToolOutcome&) const = default;
};

namespace AgentEvents {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Reasoning {
  std::string text;
  bool operator==(const Reasoning&) const = default;
};
struct Todos {
  std::vector<AgentTodoItem> items;
  bool operator==(const Todos&) const = default;
};
struct ToolResult {
  std::string id;
  std::string name;
  ToolOutcome outcome;
  bool operator==(const ToolResult&) const = default;
};
struct Checkpoint {
  std::int64_t seq = 0;
  bool operator==(const Checkpoint&) const = default;
};
struct Message {
  EngineKit::ChatMessage message;
  bool operator==(const Message&) const = default;
};
struct Usage {
  std::int64_t promptTokens = 0;
  bool operator==(const Usage&) const = default;
};
struct Dequeued {
  std::vector<std::string> messages;
  bool operator==(const Dequeued&) const = default;
};
struct TurnEnded {
  TurnEnd end;
  bool operator==(const TurnEnded&) const = default;
};
}  // namespace AgentEvents

using AgentEvent = std::variant<AgentEvents::Text, AgentEvents::Reasoning, AgentEvents::Todos, AgentEvents::ToolResult,
                                AgentEvents::Checkpoint, AgentEvents::Message, AgentEvents::Usage,
                                AgentEvents::Dequeued, AgentEvents::TurnEnded>;

}  // namespace AgentKit
