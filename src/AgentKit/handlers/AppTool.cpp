#include <AgentKit/handlers/ApprovalFlow.hpp>
#include <AgentKit/handlers/ToolGroups.hpp>

#include <conc/TaskHandle.hpp>

#include <algorithm>

namespace AgentKit {

namespace {

using Verdict = GatedAction::Verdict;
using Report = GatedAction::Report;

// A call of a lent tool: asked about as the user's rules, the permission
// mode and the tool's own class and wish to be approved say.
class LentCall final : public GatedAction {
 public:
  explicit LentCall(ToolContext& context) : context_(context) {}

  conc::Task<Verdict> judge(std::size_t) override {
    const ExternalToolDescriptor& descriptor = context_.lent().descriptor;
    const std::string& name = descriptor.name;
    const PermissionPolicy policy = context_.policy();
    const std::optional<ToolRule> rule = policy.rule(name);
    const std::optional<ToolClass> toolClass = descriptor.toolClass;
    const bool wantsApproval = descriptor.requiresApproval;
    bool ask = false;
    if (rule == ToolRule::deny) co_return Verdict::refused(PermissionPolicy::denialMessage(name));
    if (rule == ToolRule::ask) {
      ask = true;
    } else if (rule == ToolRule::allow) {
      // An allow rule does not cover a destructive tool, which is still asked about.
      ask = toolClass == ToolClass::writeDestructive;
    } else if (!toolClass || toolClass == ToolClass::read) {
      // Without a rule, a tool of no class counts as a reading one: its own wish for approval
      // decides, whatever the permission mode.
      ask = wantsApproval;
    } else if (toolClass == ToolClass::write) {
      // In ask mode a writing tool is asked about unless the user approved all edits and the tool
      // has no wish of its own: with both flags true, !(true && !true) is true, so it still asks.
      // In other modes the wish alone decides.
      ask = policy.mode == PermissionMode::ask ? !(context_.approvesAllEdits() && !wantsApproval) : wantsApproval;
    } else {
      ask = true;
    }
    if (!ask) co_return Verdict::cleared();
    co_return Verdict::asking(
        PendingAction::ExternalTool{name, descriptor.displayName, context_.call().function.arguments});
  }
  void approved(std::size_t, ApprovalAnswer answer) override {
    // Approve-all carries over to later edits only from a plain write; for another class it counts
    // for this call alone.
    if (answer == ApprovalAnswer::approveAll && context_.lent().descriptor.toolClass == ToolClass::write)
      context_.approveAllEdits();
  }
  std::string skipped(std::size_t) override {
    return "The user declined this " + context_.lent().descriptor.displayName + " call. Don't retry it unchanged.";
  }
  conc::Task<Report> run() override {
    const ToolContext::Lent& lent = context_.lent();
    std::string message;
    try {
      // The provider works on the shared pool, so the session stays free.
      auto child = co_await conc::spawnChild(
          conc::globalExecutor(), lent.provider->call(lent.descriptor.name, context_.call().function.arguments));
      co_return Report::done(co_await child);
    } catch (const ToolCallError& error) {
      message = error.message();
    } catch (const std::exception& error) {
      message = error.what();
    }
    co_return Report::failed(message, AgentSession::errorJSON(message));
  }

 private:
  ToolContext& context_;
};

// The checklist the session keeps itself, as its todo list.
std::string updateChecklist(ToolContext& context) {
  const EngineKit::ChatToolCall& call = context.call();
  std::vector<AgentTodoItem> items;
  try {
    items = ToolInvocation::todoItems(ExternalToolSchema::parseArguments(call.function.arguments), "checklist");
  } catch (const ToolCallError& error) {
    // Malformed arguments leave the old list in place, since setTodos comes after the parse.
    return context.fail(error.message());
  }
  context.setTodos(std::move(items));
  const std::vector<AgentTodoItem>& todos = context.todos();
  // Counted from the context's list because items was moved away; with one of three completed the
  // answer reads "Checklist updated (1/3 done)."
  const auto done = std::count_if(todos.begin(), todos.end(), [](const AgentTodoItem& item) {
    return item.status == AgentTodoItem::Status::completed;
  });
  return context.succeed("Checklist updated (" + std::to_string(done) + "/" + std::to_string(todos.size()) + " done).");
}

}  // namespace

conc::Task<std::string> AppTool::run(ToolContext& context) const {
  const EngineKit::ChatToolCall& call = context.call();
  const ExternalToolDescriptor& descriptor = context.lent().descriptor;
  const std::string& name = descriptor.name;
  context.emit(AgentEvents::ExternalToolCall{call.id, name, call.function.arguments, descriptor.displayName});
  if (context.configuration().planMode && !(descriptor.readOnly && !descriptor.toolClass))
    co_return context.refusePlanMode();
  if (auto reason = context.refusal(name)) {
    context.emit(AgentEvents::ToolResult{call.id, name, ToolOutcome::refused(*reason)});
    co_return AgentSession::errorJSON(*reason);
  }
  if (name == "checklist") co_return updateChecklist(context);
  // The flow holds lentCall by reference, so it has to live in this frame until the await ends.
  LentCall lentCall(context);
  co_return co_await ApprovalFlow::run(context, lentCall);
}

}  // namespace AgentKit
