// The executor of one call that runs by itself: whether it may run at all
// (plan mode, the session's refusals, the user's rules and a generic
// approval), the call's events, and the step that does the work.
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/edits/PlannedWrite.hpp>
#include <AgentKit/session/AgentSession.hpp>

namespace AgentKit {

using EngineKit::ChatToolCall;

const std::set<AgentToolName>& AgentSession::planModeTools() {
  static const std::set<AgentToolName> tools{
      AgentToolName::listFiles, AgentToolName::readFile,    AgentToolName::search,    AgentToolName::glob,
      AgentToolName::gitStatus, AgentToolName::gitDiff,     AgentToolName::gitLog,    AgentToolName::listSkills,
      AgentToolName::readSkill, AgentToolName::readSession, AgentToolName::todoWrite, AgentToolName::explore};
  return tools;
}

const std::set<AgentToolName>& AgentSession::selfApprovedTools() {
  static const std::set<AgentToolName> tools{
      AgentToolName::writeFile,  AgentToolName::editFile,   AgentToolName::multiEdit, AgentToolName::deleteFile,
      AgentToolName::applyPatch, AgentToolName::runCommand, AgentToolName::gitCommit};
  return tools;
}

conc::Task<std::string> AgentSession::runToolCall(ChatToolCall call, conc::Duration& paused) {
  const auto& c = configuration_;
  const std::string tool(DefinitionText::trimSpacesAndTabs(call.function.name));

  if (!AgentToolNames::fromRawValue(tool) && c.externalTools) {
    std::shared_ptr<ExternalToolProvider> provider = c.externalTools;
    std::optional<ExternalToolDescriptor> descriptor;
    try {
      descriptor = co_await provider->descriptor(tool);
    } catch (const std::exception&) {
      // A provider that cannot answer does not know the tool.
    }
    if (descriptor) {
      const std::string& name = descriptor->name;
      if (c.planMode && !(descriptor->readOnly && !descriptor->toolClass)) {
        emit(AgentEvents::ExternalToolCall{call.id, name, call.function.arguments});
        co_return planModeRefusal(call, name);
      }
      if (auto reason = refusal(name)) {
        emit(AgentEvents::ExternalToolCall{call.id, name, call.function.arguments});
        emit(AgentEvents::ToolResult{call.id, name, ToolOutcome::refused(*reason)});
        co_return errorJSON(*reason);
      }
      if (name == "checklist") co_return updateChecklist(call);
      co_return co_await runExternalTool(std::move(call), std::move(*descriptor), std::move(provider), paused);
    }
  }

  auto parsedOrError = ToolInvocation::parse(call.function.name, call.function.arguments);
  if (auto* error = std::get_if<ToolCallError>(&parsedOrError))
    co_return fail(call, call.function.name, error->message());
  const ToolInvocation::Parsed parsed = std::get<ToolInvocation::Parsed>(std::move(parsedOrError));
  emit(AgentEvents::ToolCall{call.id, parsed.invocation});

  // From here on the call goes by its wire name.
  const AgentToolName toolName = parsed.invocation.toolName();
  const std::string wire(AgentToolNames::rawValue(toolName));
  if (c.planMode && !planModeTools().contains(toolName)) co_return planModeRefusal(call, wire);
  if (auto reason = refusal(wire)) {
    emit(AgentEvents::ToolResult{call.id, wire, ToolOutcome::refused(*reason)});
    co_return errorJSON(*reason);
  }
  const std::optional<ToolRule> rule = effectivePolicyNow().rule(wire);
  if (rule == ToolRule::deny) {
    // A refused command still gets its line in the shell activity list.
    if (const auto* command = parsed.invocation.get<ToolInvocation::RunCommand>())
      shellEntry(command->command, ShellActivityEntry::Clearance::denied, "Your tool rule");
    const std::string text = PermissionPolicy::denialMessage(wire);
    emit(AgentEvents::ToolResult{call.id, wire, ToolOutcome::refused(text)});
    co_return errorJSON(text);
  }
  if (rule == ToolRule::ask && !selfApprovedTools().contains(toolName)) {
    PendingAction action{.callID = call.id,
                         .kind = PendingAction::ExternalTool{wire, wire, call.function.arguments},
                         .warnings = {},
                         .origin = std::nullopt,
                         .tool = {}};
    if (co_await requestApproval(std::move(action), wire, paused) == ApprovalAnswer::skip)
      co_return skip(call, wire, "The user declined this " + wire + " call. Don't retry it unchanged.");
  }

  try {
    co_return co_await routeToolCall(call, parsed, paused);
  } catch (const ToolCallError& error) {
    co_return fail(call, wire, error.message());
  } catch (const std::exception& error) {
    co_return fail(call, wire, error.what());
  }
}

conc::Task<std::string> AgentSession::routeToolCall(const ChatToolCall& call, const ToolInvocation::Parsed& parsed,
                                                    conc::Duration& paused) {
  const ToolInvocation& invocation = parsed.invocation;
  const std::string wire(AgentToolNames::rawValue(invocation.toolName()));
  switch (invocation.toolName()) {
    case AgentToolName::listFiles:
    case AgentToolName::readFile:
    case AgentToolName::search:
    case AgentToolName::glob:
    case AgentToolName::gitStatus:
    case AgentToolName::gitDiff:
    case AgentToolName::gitLog:
    case AgentToolName::listSkills:
    case AgentToolName::readSkill: co_return co_await runLookupCall(call, invocation);
    case AgentToolName::todoWrite: co_return writeTodos(call, invocation.get<ToolInvocation::TodoWrite>()->items);
    case AgentToolName::readSession:
      co_return co_await readSession(call, *invocation.get<ToolInvocation::ReadSession>());
    case AgentToolName::writeFile: {
      const auto& p = *invocation.get<ToolInvocation::WriteFile>();
      co_return co_await applyPlannedWrite(call, tools_.planWrite(p.path, p.content), ToolClass::write, parsed.risk,
                                           paused);
    }
    case AgentToolName::editFile: {
      const auto& p = *invocation.get<ToolInvocation::EditFile>();
      co_return co_await applyPlannedWrite(call, tools_.planEdit(p.path, p.old, p.new_, p.replaceAll), ToolClass::write,
                                           parsed.risk, paused);
    }
    case AgentToolName::multiEdit: {
      const auto& p = *invocation.get<ToolInvocation::MultiEdit>();
      co_return co_await applyPlannedWrite(call, tools_.planMultiEdit(p.path, p.edits), ToolClass::write, parsed.risk,
                                           paused);
    }
    case AgentToolName::deleteFile: {
      const auto& p = *invocation.get<ToolInvocation::DeleteFile>();
      co_return co_await applyPlannedWrite(call, tools_.planDelete(p.path), ToolClass::writeDestructive, parsed.risk,
                                           paused);
    }
    case AgentToolName::applyPatch:
      co_return co_await applyPlannedWrites(call, tools_.planPatch(invocation.get<ToolInvocation::ApplyPatch>()->patch),
                                            paused);
    case AgentToolName::runCommand: {
      const auto& p = *invocation.get<ToolInvocation::RunCommand>();
      co_return co_await runCommand(call, p.command, p.cwd, p.timeout, parsed.risk, paused);
    }
    case AgentToolName::gitCommit: {
      const auto& p = *invocation.get<ToolInvocation::GitCommit>();
      co_return co_await commitChanges(call, p.message, p.paths, paused);
    }
    case AgentToolName::explore: {
      const auto& p = *invocation.get<ToolInvocation::Explore>();
      co_return co_await explore(call, p.tasks, p.agent);
    }
    case AgentToolName::delegate: {
      const auto& p = *invocation.get<ToolInvocation::Delegate>();
      co_return co_await delegate(call, p.task, p.agent, paused);
    }
  }
  throw ToolCallError(wire + " cannot run here.");
}

}  // namespace AgentKit
