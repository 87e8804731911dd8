// What a session reports to its owner, one value per thing that happened, in
// the order it happened: each case is a record of its own in one variant, in
// the order of the cases' declaration.
#pragma once

#include <AgentKit/context/ContextCompactor.hpp>
#include <AgentKit/session/PendingAction.hpp>
#include <AgentKit/session/TurnEnd.hpp>
#include <AgentKit/session/TurnRecovery.hpp>
#include <AgentKit/shell/ShellMode.hpp>
#include <AgentKit/tools/AgentTodoItem.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>

#include <ChatKit/records/RunSummary.hpp>
#include <EngineKit/ChatChunk.hpp>
#include <EngineKit/ChatRequest.hpp>

#include <optional>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace AgentKit {

// How one tool call ended: its result text, its error, not run, or refused.
struct ToolOutcome {
  // The kind has to be read before the text: a skipped call has an empty text, but so does a done
  // call whose result was empty.
  enum class Kind { done, failed, skipped, refused };
  Kind kind = Kind::done;
  std::string text;  // the result (done), the error (failed) or the reason (refused)

  // The four factories keep kind and text in step, so a caller cannot forget the reason of a
  // refusal or attach a text to a skipped call.
  static ToolOutcome done(std::string result) { return {Kind::done, std::move(result)}; }
  static ToolOutcome failed(std::string error) { return {Kind::failed, std::move(error)}; }
  static ToolOutcome skipped() { return {Kind::skipped, {}}; }
  static ToolOutcome refused(std::string reason) { return {Kind::refused, std::move(reason)}; }
  bool operator==(const ToolOutcome&) const = default;
};

namespace AgentEvents {
// Text and Reasoning have the same single field, so only the type tells them apart. The variant
// compares the alternative before the value, which makes Text{"a"} and Reasoning{"a"} different
// events.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Reasoning {
  std::string text;
  bool operator==(const Reasoning&) const = default;
};
struct ReasoningFinished {
  std::string text;
  std::int64_t ms = 0;
  bool operator==(const ReasoningFinished&) const = default;
};
struct PromptProgress {
  // The namespace is needed here: inside this struct the bare name means the struct itself.
  EngineKit::PromptProgress progress;
  bool operator==(const PromptProgress&) const = default;
};
// Carries a list held by value, so a receiver may keep it while the session's own list changes.
struct Todos {
  std::vector<AgentTodoItem> items;
  bool operator==(const Todos&) const = default;
};
struct ShellActivity {
  ShellActivityEntry entry;
  bool operator==(const ShellActivity&) const = default;
};
struct ToolCall {
  std::string id;
  ToolInvocation invocation;
  bool operator==(const ToolCall&) const = default;
};
// Name and arguments stay plain strings here, where ToolCall holds a typed ToolInvocation.
struct ExternalToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  // The title its provider gives the tool ("Ask you" for "ask_user"); absent
  // when the call never reached a provider.
  std::optional<std::string> displayName;
  bool operator==(const ExternalToolCall&) const = default;
};
// Holds the same type that the session passes to its Approver. The event itself has no way to
// answer; the answer is what the Approver returns.
struct AwaitingApproval {
  PendingAction action;
  bool operator==(const AwaitingApproval&) const = default;
};
struct CommandOutput {
  std::string id;
  std::string text;
  bool operator==(const CommandOutput&) const = default;
};
struct ToolResult {
  std::string id;
  std::string name;
  ToolOutcome outcome;
  bool operator==(const ToolResult&) const = default;
};
// The number the checkpoint store gave out when it began the checkpoint. A change that reuses the
// turn's checkpoint or the parent's shared one sends no such event.
struct Checkpoint {
  std::int64_t seq = 0;
  bool operator==(const Checkpoint&) const = default;
};
// Sent by appendMessage once the message is in the history.
struct Message {
  EngineKit::ChatMessage message;
  bool operator==(const Message&) const = default;
};
struct Usage {
  std::int64_t promptTokens = 0;
  bool operator==(const Usage&) const = default;
};
struct Speed {
  double tokensPerSecond = 0;
  // Compares the doubles exactly, so two nearly equal speeds count as different events.
  bool operator==(const Speed&) const = default;
};
struct Timings {
  EngineKit::EngineTimings timings;
  bool operator==(const Timings&) const = default;
};
// An empty summary is not the same as an absent one: test the optional, not the length of the
// text.
struct SubSession {
  std::string callID;
  std::int64_t index = 0;
  std::string task;
  std::optional<std::string> summary;  // absent while the task runs
  bool operator==(const SubSession&) const = default;
};
struct Compacted {
  ContextCompactor::Result result;
  bool operator==(const Compacted&) const = default;
};
struct Retrying {
  std::int64_t attempt = 1;
  TurnRecovery::Failure reason = TurnRecovery::Failure::transient;
  bool operator==(const Retrying&) const = default;
};
// Sent before the messages it names are added. With "a" and "b" waiting, the order is Dequeued{a,
// b}, Message a, Message b.
struct Dequeued {
  std::vector<std::string> messages;
  bool operator==(const Dequeued&) const = default;
};
struct UndoUnavailable {
  std::string path;
  std::string reason;
  bool operator==(const UndoUnavailable&) const = default;
};
struct RunSummary {
  ChatKit::RunSummary summary;
  bool operator==(const RunSummary&) const = default;
};
struct TurnEnded {
  TurnEnd end;
  bool operator==(const TurnEnded&) const = default;
};
}  // namespace AgentEvents

using AgentEvent =
    std::variant<AgentEvents::Text, AgentEvents::Reasoning, AgentEvents::ReasoningFinished, AgentEvents::PromptProgress,
                 AgentEvents::Todos, AgentEvents::ShellActivity, AgentEvents::ToolCall, AgentEvents::ExternalToolCall,
                 AgentEvents::AwaitingApproval, AgentEvents::CommandOutput, AgentEvents::ToolResult,
                 AgentEvents::Checkpoint, AgentEvents::Message, AgentEvents::Usage, AgentEvents::Speed,
                 AgentEvents::Timings, AgentEvents::SubSession, AgentEvents::Compacted, AgentEvents::Retrying,
                 AgentEvents::Dequeued, AgentEvents::UndoUnavailable, AgentEvents::RunSummary, AgentEvents::TurnEnded>;

}  // namespace AgentKit
