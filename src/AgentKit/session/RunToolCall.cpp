// The executor of one call that runs by itself: a tool the application lends
// goes to the app tools; a built-in call is checked (its arguments, plan
// mode, the session's refusals, the user's rules and the approval a rule
// asks for) and handed to the group the tool table names for it.
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/handlers/ApprovalFlow.hpp>
#include <AgentKit/handlers/ToolTable.hpp>
#include <AgentKit/session/AgentSession.hpp>

namespace AgentKit {

using EngineKit::ChatToolCall;

namespace {

// A built-in call that a tool rule makes ask before the tool runs as usual.
class RuleAskedCall final : public GatedAction {
 public:
  RuleAskedCall(ToolContext& context, const AgentTool& tool) : context_(context), tool_(tool) {}

  conc::Task<Verdict> judge(std::size_t) override {
    const std::string& wire = context_.tool();
    co_return Verdict::asking(PendingAction::ExternalTool{wire, wire, context_.call().function.arguments});
  }
  std::string skipped(std::size_t) override {
    return "The user declined this " + context_.tool() + " call. Don't retry it unchanged.";
  }
  conc::Task<Report> run() override { co_return Report::reported(co_await tool_.run(context_)); }

 private:
  ToolContext& context_;
  const AgentTool& tool_;
};

}  // namespace

conc::Task<std::string> AgentSession::runToolCall(ChatToolCall call, conc::Duration& paused) {
  const auto& c = configuration_;
  const ToolTable& table = ToolTable::shared();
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
      ToolContext context(*this, call, ToolContext::Lent{std::move(*descriptor), std::move(provider)}, paused);
      co_return co_await table.appTools().run(context);
    }
  }

  auto parsedOrError = ToolInvocation::parse(call.function.name, call.function.arguments);
  if (auto* error = std::get_if<ToolCallError>(&parsedOrError))
    co_return ToolContext(*this, call, call.function.name, paused).fail(error->message());
  const ToolInvocation::Parsed parsed = std::get<ToolInvocation::Parsed>(std::move(parsedOrError));
  emit(AgentEvents::ToolCall{call.id, parsed.invocation});

  // From here on the call goes by its wire name.
  ToolContext context(*this, call, parsed, paused);
  const AgentToolName toolName = parsed.invocation.toolName();
  const std::string& wire = context.tool();
  if (c.planMode && !table.traits(toolName).inPlanMode) co_return context.refusePlanMode();
  if (auto reason = refusal(wire)) {
    emit(AgentEvents::ToolResult{call.id, wire, ToolOutcome::refused(*reason)});
    co_return errorJSON(*reason);
  }
  const std::optional<ToolRule> rule = effectivePolicyNow().rule(wire);
  if (rule == ToolRule::deny) {
    // A refused command still gets its line in the shell activity list.
    if (const auto* command = parsed.invocation.get<ToolInvocation::RunCommand>())
      context.shellEntry(command->command, ShellActivityEntry::Clearance::denied, "Your tool rule");
    const std::string text = PermissionPolicy::denialMessage(wire);
    emit(AgentEvents::ToolResult{call.id, wire, ToolOutcome::refused(text)});
    co_return errorJSON(text);
  }

  const AgentTool& handler = table.tool(toolName);
  try {
    if (rule == ToolRule::ask && !table.traits(toolName).asksItself) {
      RuleAskedCall asked(context, handler);
      co_return co_await ApprovalFlow::run(context, asked);
    }
    co_return co_await handler.run(context);
  } catch (const ToolCallError& error) {
    co_return context.fail(error.message());
  } catch (const std::exception& error) {
    co_return context.fail(error.what());
  }
}

}  // namespace AgentKit
