// Tools the application lends the session: running one with the user's
// rules and the tool's own wish to be approved, the checklist the session
// keeps itself, and the answer a changing tool gets in plan mode.
#include <AgentKit/session/AgentSession.hpp>

#include <conc/TaskHandle.hpp>

#include <algorithm>

namespace AgentKit {

using EngineKit::ChatToolCall;

// Order of work: announce the call, settle from rule, class and mode whether to ask, wait for the
// user, then run the provider. A tool's failure comes back as a failed result rather than an
// exception, as long as it derives from std::exception.
conc::Task<std::string> AgentSession::runExternalTool(ChatToolCall call, ExternalToolDescriptor descriptor,
                                                      std::shared_ptr<ExternalToolProvider> provider,
                                                      conc::Duration& paused) {
  const std::string& name = descriptor.name;
  // Sent before the rule is looked at, so a call that is then denied or skipped still shows up
  // with its arguments.
  emit(AgentEvents::ExternalToolCall{call.id, name, call.function.arguments});

  const PermissionPolicy policy = effectivePolicyNow();
  const std::optional<ToolRule> rule = policy.rule(name);
  const std::optional<ToolClass> toolClass = descriptor.toolClass;
  const bool wantsApproval = descriptor.requiresApproval;
  bool ask = false;
  if (rule == ToolRule::deny) co_return refuse(call.id, name, PermissionPolicy::denialMessage(name));
  if (rule == ToolRule::ask) {
    ask = true;
  } else if (rule == ToolRule::allow) {
    // An allow rule outranks the tool's own wish for approval; a destructive tool is still asked
    // about. An empty class doesn't equal writeDestructive, so an unclassified tool runs here.
    ask = toolClass == ToolClass::writeDestructive;
  } else if (!toolClass || toolClass == ToolClass::read) {
    // With no rule, a reading or unclassified tool is asked about just when it wants to be,
    // whatever the mode.
    ask = wantsApproval;
  } else if (toolClass == ToolClass::write) {
    // In ask mode an earlier "approve all" spares the question unless the tool itself wants
    // approval; in other modes the tool's wish decides alone.
    ask = policy.mode == PermissionMode::ask ? !(approveAllEdits_ && !wantsApproval) : wantsApproval;
  } else {
    ask = true;
  }

  if (ask) {
    PendingAction action{.callID = call.id,
                         .kind = PendingAction::ExternalTool{name, descriptor.displayName, call.function.arguments},
                         .warnings = {},
                         .origin = std::nullopt,
                         .tool = {}};
    const ApprovalAnswer answer = co_await requestApproval(std::move(action), name, paused);
    if (answer == ApprovalAnswer::skip)
      co_return skip(call, name,
                     "The user declined this " + descriptor.displayName + " call. Don't retry it unchanged.");
    // For a class other than write, approveAll counts as a yes to this one call and leaves later
    // edits subject to asking.
    if (answer == ApprovalAnswer::approveAll && toolClass == ToolClass::write) approveAllEdits_ = true;
  }

  // Checked after the approval because the user may have stopped the turn while the question was
  // open. It is the last point before the provider starts.
  if (co_await conc::isCancelled()) co_return skip(call, name, "Not run: the user stopped the turn.");
  std::string message;
  try {
    // The provider works on the shared pool, so the session stays free.
    auto child = co_await conc::spawnChild(conc::globalExecutor(), provider->call(name, call.function.arguments));
    std::string text = co_await child;
    co_return succeed(call, name, std::move(text));
  } catch (const ToolCallError& error) {
    message = error.message();
  } catch (const std::exception& error) {
    message = error.what();
  }
  co_return fail(call, name, message);
}

std::string AgentSession::updateChecklist(const ChatToolCall& call) {
  emit(AgentEvents::ExternalToolCall{call.id, "checklist", call.function.arguments});
  std::vector<AgentTodoItem> items;
  try {
    // Parsed into a local list first, so arguments that can't be read leave the current checklist
    // as it was.
    items = ToolInvocation::todoItems(ExternalToolSchema::parseArguments(call.function.arguments), "checklist");
  } catch (const ToolCallError& error) {
    return fail(call, "checklist", error.message());
  }
  // The new list replaces the old one whole, so an empty list clears it and answers "0/0 done".
  // Five items with two completed answer "2/5 done".
  todos_ = std::move(items);
  emit(AgentEvents::Todos{todos_});
  const auto done = std::count_if(todos_.begin(), todos_.end(), [](const AgentTodoItem& item) {
    return item.status == AgentTodoItem::Status::completed;
  });
  return succeed(call, "checklist",
                 "Checklist updated (" + std::to_string(done) + "/" + std::to_string(todos_.size()) + " done).");
}

std::string AgentSession::planModeRefusal(const ChatToolCall& call, const std::string& tool) {
  const std::string text = "Plan mode is on: " + tool +
                           " was not run and nothing was changed. Finish investigating with read-only tools, then "
                           "reply with your plan for the user to approve.";
  // The user interface gets the refusal as an event and the model gets the same text as error
  // JSON, so both see one reason.
  emit(AgentEvents::ToolResult{call.id, tool, ToolOutcome::refused(text)});
  return errorJSON(text);
}

}  // namespace AgentKit
