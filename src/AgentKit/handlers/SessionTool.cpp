#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/handlers/ToolContext.hpp>
#include <AgentKit/handlers/ToolGroups.hpp>

#include <algorithm>

namespace AgentKit {

namespace {

std::string writeTodos(ToolContext& context, std::vector<AgentTodoItem> items) {
  context.setTodos(std::move(items));
  // Counted from the stored list, because items has been moved away by now.
  const std::vector<AgentTodoItem>& todos = context.todos();
  const auto completed = std::count_if(todos.begin(), todos.end(), [](const AgentTodoItem& item) {
    return item.status == AgentTodoItem::Status::completed;
  });
  return context.succeed("Updated todo list (" + std::to_string(completed) + "/" + std::to_string(todos.size()) +
                         " completed).");
}

conc::Task<std::string> readSession(ToolContext& context, ToolInvocation::ReadSession request) {
  const auto& c = context.configuration();
  const std::int64_t offset = std::max<std::int64_t>(0, request.offset.value_or(0));
  // A missing limit means 20; 0 becomes 1 and 200 becomes 50.
  const std::int64_t limit = request.limit ? std::clamp<std::int64_t>(*request.limit, 1, 50) : 20;
  // The history in memory serves "self" only while the reader or the thread ID is missing. With
  // both set, "self" goes to the reader below under the thread's ID.
  if (request.sessionID == "self" && !(c.sessionReader && c.threadID)) {
    const std::vector<EngineKit::ChatMessage>& history = context.history();
    std::string text;
    const auto size = static_cast<std::int64_t>(history.size());
    // The printed index is the position in the whole history: offset 10 with limit 20 shows [10]
    // to [29], or stops earlier at the end. An offset past the end leaves the text empty.
    for (std::int64_t i = offset; i < size && i < offset + limit; ++i) {
      const auto& message = history[static_cast<std::size_t>(i)];
      if (!text.empty()) text += "\n";
      text += "[" + std::to_string(i) + "] " + std::string(OrvaneCore::rawValue(message.role)) + ": " +
              DefinitionText::prefixCharacters(message.content, 800);
    }
    co_return context.succeed(text.empty() ? std::string("No messages in that range.") : text);
  }
  if (!c.sessionReader) co_return context.fail("Reading other sessions is disabled.");
  // threadID is set whenever it is read here, as "self" without one was answered above.
  const std::string id = request.sessionID == "self" ? c.threadID->uuidString() : request.sessionID;
  std::string text;
  try {
    text = co_await c.sessionReader(id, offset, limit);
  } catch (const std::exception& error) {
    co_return context.fail(error.what());
  }
  co_return context.succeed(std::move(text));
}

}  // namespace

std::span<const AgentTool::Entry> SessionTool::entries() const {
  static constexpr ToolTraits own{.inPlanMode = true};
  static constexpr Entry table[] = {{AgentToolName::todoWrite, own}, {AgentToolName::readSession, own}};
  return table;
}

conc::Task<std::string> SessionTool::run(ToolContext& context) const {
  if (auto* p = context.invocation().get<ToolInvocation::TodoWrite>()) co_return writeTodos(context, p->items);
  co_return co_await readSession(context, context.arguments<ToolInvocation::ReadSession>());
}

}  // namespace AgentKit
