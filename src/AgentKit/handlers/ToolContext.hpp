// What a running tool sees of its session, for one call: the call and its
// checked arguments (or the tool the application lends), the session's
// configuration and project tools, the policy with the approvals given so
// far, the turn's checkpoint, the events of the call, and the few pieces of
// session state a tool changes (the todo list, the running command, the
// active sub-agent). Made by the session and used on its executor; what a
// tool hands to other tasks (lookups, command output) it takes as copies.
#pragma once

#include <AgentKit/handlers/AgentTool.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

class ToolContext {
 public:
  // A tool the application lends, with the provider that serves it.
  struct Lent {
    ExternalToolDescriptor descriptor;
    std::shared_ptr<ExternalToolProvider> provider;
  };

  static constexpr std::string_view stoppedText = "Not run: the user stopped the turn.";

  // A call that named no tool the session can run; `tool` is the name it gave.
  ToolContext(AgentSession& session, const EngineKit::ChatToolCall& call, std::string tool, conc::Duration& paused);
  // A checked call of a built-in tool, known by its wire name from here on.
  ToolContext(AgentSession& session, const EngineKit::ChatToolCall& call, const ToolInvocation::Parsed& parsed,
              conc::Duration& paused);
  ToolContext(AgentSession& session, const EngineKit::ChatToolCall& call, Lent lent, conc::Duration& paused);
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;

  const EngineKit::ChatToolCall& call() const { return call_; }
  const std::string& tool() const { return tool_; }
  // Of a built-in call only.
  const ToolInvocation& invocation() const { return parsed_->invocation; }
  template <class P>
  const P& arguments() const {
    return *invocation().get<P>();
  }
  std::optional<CallRisk> risk() const { return parsed_->risk; }
  // Of a lent tool only.
  const Lent& lent() const { return *lent_; }
  // The time the call waited for the user and for hooks, which the turn's
  // time limit does not count.
  conc::Duration& paused() { return paused_; }

  const AgentSessionConfiguration& configuration() const;
  conc::Clock& clock() const;
  const std::shared_ptr<const EngineKit::ChatEngine>& engine() const;
  const std::shared_ptr<CheckpointStore>& checkpoints() const;
  const FileTools& files() const;
  const GitInfo& git() const;
  const CommandClassifier& classifier() const;
  const std::vector<EngineKit::ChatMessage>& history() const;
  const AgentSession::EventSink& sink() const;
  const AgentSession::Approver& approver() const;

  // The user's rules with the tools allowed in this session.
  PermissionPolicy policy() const;
  std::optional<std::string> refusal(std::string_view tool) const;
  std::set<std::string> unavailableSkillTools() const;
  // "Always allow": the tool runs without asking for the rest of the session.
  void allowAlways(const std::string& tool);
  // "Approve all": the ordinary edits of this turn are made without asking.
  bool approvesAllEdits() const;
  void approveAllEdits();

  // Events and results. succeed, fail and skip report the call's result and
  // give the text for the model; refuse gives {"error": "Refused: …"}.
  void emit(const AgentEvent& event) const;
  std::string succeed(std::string text);
  std::string fail(const std::string& message) const;
  std::string skip(std::string text) const;
  std::string refuse(const std::string& reason) const;
  std::string refusePlanMode() const;
  void shellEntry(const std::string& command, ShellActivityEntry::Clearance clearance,
                  std::optional<std::string> reason) const;
  // Sends each piece as the call's command output; a copy for any task.
  FileTools::Progress outputSink() const;

  // Runs one of the group's lookups on the shared pool, on copies of the
  // session's tools, and reports its result.
  conc::Task<std::string> lookUp(const AgentTool& tool);
  // Runs one command line in a task of its own, which stopping the session
  // cancels; its output goes out as the call's command output.
  conc::Task<CommandResult> runCommand(std::string command, std::filesystem::path folder,
                                       std::chrono::duration<double> timeout);
  // A command's result for the model, with the sandbox's note where the
  // sandbox may have stopped it.
  std::string commandText(const CommandResult& result) const;

  // The turn's checkpoint, opened by the first change (absent without a
  // checkpoint store); ToolCallError when it cannot be made.
  std::optional<std::int64_t> turnCheckpoint();
  // A file before and after a change, into the checkpoint; a file that
  // cannot be kept is reported as one that cannot be undone.
  void recordBefore(std::optional<std::int64_t> checkpoint, const std::string& relative) const;
  void recordAfter(std::optional<std::int64_t> checkpoint, const std::string& relative) const;

  void setTodos(std::vector<AgentTodoItem> items);
  const std::vector<AgentTodoItem>& todos() const;
  // The sub-agent session that stopping this one stops too.
  void setActiveChild(std::shared_ptr<AgentSession> child);

 private:
  AgentSession& session_;
  const EngineKit::ChatToolCall& call_;
  std::string tool_;
  const ToolInvocation::Parsed* parsed_ = nullptr;
  std::optional<Lent> lent_;
  conc::Duration& paused_;
};

// "a, b and N more" of the first `shown` names.
std::string listedNames(const std::vector<std::string>& names, std::size_t shown);

}  // namespace AgentKit
