// The built-in tools the session answers itself without changing the
// project: the read-only file, git and skill lookups, the todo list and
// reading the messages of a session.
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/session/AgentSession.hpp>

#include <conc/TaskHandle.hpp>

#include <algorithm>

namespace AgentKit {

using EngineKit::ChatToolCall;

// Takes its tools by value and uses nothing else of the session, which is what lets it run away
// from the session's executor. The first matching kind of invocation answers; failures leave as
// exceptions.
conc::Task<std::string> AgentSession::runLookup(ToolInvocation invocation, FileTools tools, GitInfo git,
                                                SkillRegistry skills, std::set<std::string> unavailableSkillTools,
                                                FileTools::Progress progress, conc::Duration searchTime) {
  if (auto* p = invocation.get<ToolInvocation::ListFiles>()) co_return tools.listFiles(p->path, p->glob);
  if (auto* p = invocation.get<ToolInvocation::ReadFile>())
    co_return tools.readFile(p->path, p->offset, p->limit, progress);
  if (auto* p = invocation.get<ToolInvocation::Search>()) {
    // The search gets the task's own cancellation token next to its time limit, so it can notice a
    // stop as well as a deadline.
    const conc::CancellationToken token = co_await conc::currentToken();
    co_return tools.search(p->pattern, p->glob, SearchBudget{searchTime, token});
  }
  if (auto* p = invocation.get<ToolInvocation::Glob>()) co_return tools.glob(p->pattern, 500);
  if (invocation.get<ToolInvocation::GitStatus>()) co_return co_await git.status();
  if (auto* p = invocation.get<ToolInvocation::GitDiff>()) co_return co_await git.diff(p->path, p->staged);
  // Without a limit from the model, 15 is passed.
  if (auto* p = invocation.get<ToolInvocation::GitLog>()) co_return co_await git.log(p->limit.value_or(15));
  if (invocation.get<ToolInvocation::ListSkills>()) {
    std::string text;
    for (const AgentSkill& skill : skills.skills()) {
      if (!text.empty()) text += "\n";
      text += "- " + skill.name + " (" + std::string(OrvaneCore::rawValue(skill.source)) + "): " + skill.description;
    }
    co_return text.empty() ? std::string("No enabled skills found.") : text;
  }
  if (auto* p = invocation.get<ToolInvocation::ReadSkill>()) {
    // An empty result means there is no text to give, and it becomes an error the model can read
    // rather than an empty answer.
    if (auto text = skills.readSkill(p->name, unavailableSkillTools)) co_return *text;
    throw ToolCallError("Skill '" + p->name + "' not found or not enabled.");
  }
  // Reached by a kind of invocation that none of the branches above handles, so a wrongly routed
  // call fails by name instead of answering nothing.
  throw ToolCallError(std::string(AgentToolNames::rawValue(invocation.toolName())) + " cannot run here.");
}

conc::Task<std::string> AgentSession::runLookupCall(const ChatToolCall& call, const ToolInvocation& invocation) {
  const std::string wire(AgentToolNames::rawValue(invocation.toolName()));
  // Worked out here, on the session, and handed over as a set; for tools other than readSkill it
  // stays empty.
  std::set<std::string> unavailable;
  if (invocation.toolName() == AgentToolName::readSkill) unavailable = unavailableSkillTools();
  // Holds copies of the event sink and call id instead of the session, because it is called from
  // the shared pool. Lines are dropped when there is no sink.
  auto progress = [sink = onEvent_, id = call.id](const std::string& line) {
    if (sink) sink(AgentEvents::CommandOutput{id, line});
  };
  // The lookup runs on the shared pool, on copies, so the session stays free.
  auto child = co_await conc::spawnChild(
      conc::globalExecutor(),
      runLookup(invocation, tools_, git_, skills_, std::move(unavailable), progress, searchTimeNow()));
  // An exception from the lookup comes out of this await and passes on to the caller, so no
  // success is reported for it.
  co_return succeed(call, wire, co_await child);
}

std::string AgentSession::writeTodos(const ChatToolCall& call, std::vector<AgentTodoItem> items) {
  todos_ = std::move(items);
  emit(AgentEvents::Todos{todos_});
  const auto completed = std::count_if(todos_.begin(), todos_.end(), [](const AgentTodoItem& item) {
    return item.status == AgentTodoItem::Status::completed;
  });
  return succeed(
      call, "todo_write",
      "Updated todo list (" + std::to_string(completed) + "/" + std::to_string(todos_.size()) + " completed).");
}

conc::Task<std::string> AgentSession::readSession(const ChatToolCall& call, ToolInvocation::ReadSession request) {
  const auto& c = configuration_;
  // A negative offset starts at the first message.
  const std::int64_t offset = std::max<std::int64_t>(0, request.offset.value_or(0));
  // No limit gives 20; a limit of 0 becomes 1, and 200 becomes 50.
  const std::int64_t limit = request.limit ? std::clamp<std::int64_t>(*request.limit, 1, 50) : 20;
  // The session answers for itself from its history in memory unless it has both a reader and a
  // thread id to look itself up by.
  if (request.sessionID == "self" && !(c.sessionReader && c.threadID)) {
    std::string text;
    const auto size = static_cast<std::int64_t>(history_.size());
    // With 15 messages, offset 10 and limit 20 this shows messages 10 to 14; an offset past the
    // end shows none.
    for (std::int64_t i = offset; i < size && i < offset + limit; ++i) {
      const auto& message = history_[static_cast<std::size_t>(i)];
      if (!text.empty()) text += "\n";
      // The label is the index in the whole history, so the model can use it as the next offset.
      // Long messages are cut to their first 800 characters.
      text += "[" + std::to_string(i) + "] " + std::string(OrvaneCore::rawValue(message.role)) + ": " +
              DefinitionText::prefixCharacters(message.content, 800);
    }
    co_return succeed(call, "read_session", text.empty() ? std::string("No messages in that range.") : text);
  }
  if (!c.sessionReader) co_return fail(call, "read_session", "Reading other sessions is disabled.");
  // The thread id is set whenever "self" gets here: a reader exists, and the branch above has
  // already answered for a session without an id.
  const std::string id = request.sessionID == "self" ? c.threadID->uuidString() : request.sessionID;
  std::string text;
  try {
    text = co_await c.sessionReader(id, offset, limit);
  } catch (const std::exception& error) {
    // A reader's failure becomes the tool's failed result, so it doesn't end the step.
    co_return fail(call, "read_session", error.what());
  }
  co_return succeed(call, "read_session", std::move(text));
}

}  // namespace AgentKit
