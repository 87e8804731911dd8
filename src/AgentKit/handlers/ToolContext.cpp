/*
 * Gives a tool's handler access to its session for the length of one call. The accessors hand out
 * the session's own state, so what is changed here stays changed for later calls. The outcome
 * methods pair a ToolResult event with the text returned to the caller. lookUp and runCommand move
 * the work to the shared pool as child tasks and wait for it.
 */
#include <AgentKit/handlers/ToolContext.hpp>

#include <AgentKit/checkpoints/CheckpointStore.hpp>

#include <conc/TaskHandle.hpp>

namespace AgentKit {

using EngineKit::ChatToolCall;

ToolContext::ToolContext(AgentSession& session, const ChatToolCall& call, std::string tool, conc::Duration& paused)
    : session_(session), call_(call), tool_(std::move(tool)), paused_(paused) {}

// Keeps only the address of parsed, which therefore has to outlive the context. The tool's name is
// taken from the parsed invocation, not from the call.
ToolContext::ToolContext(AgentSession& session, const ChatToolCall& call, const ToolInvocation::Parsed& parsed,
                         conc::Duration& paused)
    : session_(session),
      call_(call),
      tool_(AgentToolNames::rawValue(parsed.invocation.toolName())),
      parsed_(&parsed),
      paused_(paused) {}

// The name is copied from lent before lent is moved. Members are initialised in the order of their
// declaration, so tool_ has to stay declared ahead of lent_.
ToolContext::ToolContext(AgentSession& session, const ChatToolCall& call, Lent lent, conc::Duration& paused)
    : session_(session), call_(call), tool_(lent.descriptor.name), lent_(std::move(lent)), paused_(paused) {}

const AgentSessionConfiguration& ToolContext::configuration() const { return session_.configuration_; }
conc::Clock& ToolContext::clock() const { return session_.clock(); }
const std::shared_ptr<const EngineKit::ChatEngine>& ToolContext::engine() const { return session_.engine_; }
const std::shared_ptr<CheckpointStore>& ToolContext::checkpoints() const { return session_.checkpoints_; }
const FileTools& ToolContext::files() const { return session_.tools_; }
const GitInfo& ToolContext::git() const { return session_.git_; }
const CommandClassifier& ToolContext::classifier() const { return session_.classifier_; }
const std::vector<EngineKit::ChatMessage>& ToolContext::history() const { return session_.history_; }
const AgentSession::EventSink& ToolContext::sink() const { return session_.onEvent_; }
const AgentSession::Approver& ToolContext::approver() const { return session_.approver_; }

// Returned by value, so a handler that keeps it works with one consistent policy even if the
// session's changes meanwhile.
PermissionPolicy ToolContext::policy() const { return session_.effectivePolicyNow(); }
std::optional<std::string> ToolContext::refusal(std::string_view tool) const { return session_.refusal(tool); }
std::set<std::string> ToolContext::unavailableSkillTools() const { return session_.unavailableSkillTools(); }
// Stored in the session rather than the context, so it outlasts this call.
void ToolContext::allowAlways(const std::string& tool) { session_.allowedTools_.insert(tool); }
bool ToolContext::approvesAllEdits() const { return session_.approveAllEdits_; }
void ToolContext::approveAllEdits() { session_.approveAllEdits_ = true; }

void ToolContext::emit(const AgentEvent& event) const { session_.emit(event); }

// Sets callSucceeded_, which fail, skip and refusePlanMode leave untouched.
std::string ToolContext::succeed(std::string text) {
  session_.callSucceeded_ = true;
  emit(AgentEvents::ToolResult{call_.id, tool_, ToolOutcome::done(text)});
  return text;
}

// The event carries the plain message, while the caller gets it wrapped as error JSON.
std::string ToolContext::fail(const std::string& message) const {
  emit(AgentEvents::ToolResult{call_.id, tool_, ToolOutcome::failed(message)});
  return AgentSession::errorJSON(message);
}

// The text goes to the caller only; the event just says that the call was skipped.
std::string ToolContext::skip(std::string text) const {
  emit(AgentEvents::ToolResult{call_.id, tool_, ToolOutcome::skipped()});
  return text;
}

std::string ToolContext::refuse(const std::string& reason) const { return session_.refuse(call_.id, tool_, reason); }

std::string ToolContext::refusePlanMode() const {
  const std::string text = "Plan mode is on: " + tool_ +
                           " was not run and nothing was changed. Finish investigating with read-only tools, then "
                           "reply with your plan for the user to approve.";
  emit(AgentEvents::ToolResult{call_.id, tool_, ToolOutcome::refused(text)});
  return AgentSession::errorJSON(text);
}

// Every entry has a fresh ID and the current time, so repeated decisions on the same command stay
// separate.
void ToolContext::shellEntry(const std::string& command, ShellActivityEntry::Clearance clearance,
                             std::optional<std::string> reason) const {
  emit(AgentEvents::ShellActivity{ShellActivityEntry{.id = OrvaneCore::UUID::random(),
                                                     .command = command,
                                                     .clearance = clearance,
                                                     .reason = std::move(reason),
                                                     .timestamp = std::chrono::system_clock::now()}});
}

// Captures copies of the sink and the ID instead of this, so the callback can run on the pool
// without touching the context.
FileTools::Progress ToolContext::outputSink() const {
  return [sink = session_.onEvent_, id = call_.id](const std::string& piece) {
    if (sink) sink(AgentEvents::CommandOutput{id, piece});
  };
}

conc::Task<std::string> ToolContext::lookUp(const AgentTool& tool) {
  const ToolInvocation& lookup = invocation();
  std::set<std::string> unavailable;
  // Worked out here because the lookup itself has no access to the session. Other lookups get an
  // empty set.
  if (lookup.toolName() == AgentToolName::readSkill) unavailable = unavailableSkillTools();
  LookupTools copies{.files = session_.tools_,
                     .git = session_.git_,
                     .skills = session_.skills_,
                     .unavailableSkillTools = std::move(unavailable),
                     .progress = outputSink(),
                     .searchTime = session_.searchTimeNow()};
  // The lookup runs on the shared pool, on copies, so the session stays free.
  auto child = co_await conc::spawnChild(conc::globalExecutor(), tool.lookup(lookup, std::move(copies)));
  // An exception from the lookup comes out of this await, so success is reported only after the
  // lookup has returned a text.
  co_return succeed(co_await child);
}

conc::Task<CommandResult> ToolContext::runCommand(std::string command, std::filesystem::path folder,
                                                  std::chrono::duration<double> timeout) {
  // A child of the current task: cancelling the turn cancels the command,
  // and so does the session's stop through its command task.
  auto handle = co_await conc::spawnChild(
      conc::globalExecutor(), configuration().runner.run(std::move(command), std::move(folder), timeout, outputSink()));
  // Stored before the await; otherwise the session's stop would have no handle to the command
  // while it runs.
  session_.commandTask_ = handle;
  CommandResult result = co_await handle;
  session_.commandTask_.reset();
  co_return result;
}

// Adds the sandbox's hint on a new line, if there is a sandbox and it has something to say about
// the result.
std::string ToolContext::commandText(const CommandResult& result) const {
  std::string text = toolText(result);
  const CommandRunner& runner = configuration().runner;
  if (runner.sandbox) {
    if (auto note = runner.sandbox->hint(result)) text += "\n" + *note;
  }
  return text;
}

// May come back empty, in which case recordBefore and recordAfter do nothing.
std::optional<std::int64_t> ToolContext::turnCheckpoint() { return session_.ensureTurnCheckpoint(); }

// A failed capture does not stop the caller: the file is only reported as one that cannot be
// undone. Passing a checkpoint presupposes a checkpoint store.
void ToolContext::recordBefore(std::optional<std::int64_t> checkpoint, const std::string& relative) const {
  if (!checkpoint) return;
  try {
    checkpoints()->capture(relative, *checkpoint);
  } catch (const std::exception& error) {
    emit(AgentEvents::UndoUnavailable{relative, error.what()});
  }
}

// Unlike in recordBefore, a failure here is dropped without an event.
void ToolContext::recordAfter(std::optional<std::int64_t> checkpoint, const std::string& relative) const {
  if (!checkpoint) return;
  try {
    checkpoints()->recordAfter(relative, *checkpoint);
  } catch (const std::exception&) {}
}

void ToolContext::setTodos(std::vector<AgentTodoItem> items) {
  session_.todos_ = std::move(items);
  // Sent after the replacement, so the event holds the complete new list rather than a difference.
  emit(AgentEvents::Todos{session_.todos_});
}

const std::vector<AgentTodoItem>& ToolContext::todos() const { return session_.todos_; }

// A null child clears the field, as delegate does once the child's turn has ended.
void ToolContext::setActiveChild(std::shared_ptr<AgentSession> child) { session_.activeChild_ = std::move(child); }

// With 12 names and shown at 10 the text ends in " and 2 more"; with exactly 10 there is no such
// ending. An empty list gives an empty text.
std::string listedNames(const std::vector<std::string>& names, std::size_t shown) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

}  // namespace AgentKit
