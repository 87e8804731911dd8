// Running one call of the model by itself between the user's before_tool and
// after_tool hooks, and running one hook and reporting it.
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/hooks/AgentHooks.hpp>
#include <AgentKit/session/AgentSession.hpp>

#include <chrono>

namespace AgentKit {

using EngineKit::ChatToolCall;

namespace {

// The hook context's path: the `path` argument of the tools that name one file
// or folder; its command: run_command's command.
void fillHookTargets(AgentHooks::Context& context, const ToolInvocation& invocation) {
  // The lambda is instantiated once per payload type, so p.path may be read only inside an `if
  // constexpr` branch whose types have that member. A payload type not listed here leaves the
  // context untouched.
  std::visit(
      [&context](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ToolInvocation::ListFiles> || std::is_same_v<P, ToolInvocation::ReadFile> ||
                      std::is_same_v<P, ToolInvocation::WriteFile> || std::is_same_v<P, ToolInvocation::EditFile> ||
                      std::is_same_v<P, ToolInvocation::DeleteFile> || std::is_same_v<P, ToolInvocation::MultiEdit>) {
          context.path = p.path;
        } else if constexpr (std::is_same_v<P, ToolInvocation::GitDiff>) {
          context.path = p.path;
        } else if constexpr (std::is_same_v<P, ToolInvocation::RunCommand>) {
          context.command = p.command;
        }
      },
      invocation.payload);
}

}  // namespace

conc::Task<AgentHooks::Outcome> AgentSession::runHook(AgentHook hook, AgentHooks::Context context) {
  // Tool and event are copied first, because context is moved into the run below and the report
  // still needs both.
  const std::optional<std::string> tool = context.tool;
  const AgentHook::Event event = context.event;
  AgentHooks::Outcome outcome;
  try {
    outcome = co_await AgentHooks::run(hook, std::move(context), configuration_.root.url(), configuration_.runner);
  } catch (const std::exception& error) {
    // The runner reports every failure in its result; anything else is a
    // start failure all the same.
    outcome = AgentHooks::Outcome{hook, CommandResult{}};
    outcome.result.ending = sys::ProcessEnding::failedToStart(error.what());
  }
  // The reason reads event, tool, ending, as in `<event> git_commit: <ending>`. A turn-end context
  // has no tool, so that part is left out.
  std::string reason(OrvaneCore::rawValue(event));
  if (tool) reason += " " + *tool;
  reason += ": " + outcome.endingText();
  emit(AgentEvents::ShellActivity{ShellActivityEntry{.id = OrvaneCore::UUID::random(),
                                                     .command = hook.command,
                                                     .clearance = ShellActivityEntry::Clearance::hook,
                                                     .reason = std::move(reason),
                                                     .timestamp = std::chrono::system_clock::now()}});
  co_return outcome;
}

// Time spent in hooks is added to paused. It is a reference held across suspensions, so the
// caller's variable must outlive the task.
conc::Task<std::string> AgentSession::runCallWithHooks(ChatToolCall call, conc::Duration& paused) {
  const std::string tool(DefinitionText::trimSpacesAndTabs(call.function.name));
  const auto& configured = configuration_.hooks;
  const std::vector<AgentHook> before = AgentHooks::hooks(configured, AgentHook::Event::beforeTool, tool);
  const std::vector<AgentHook> after = AgentHooks::hooks(configured, AgentHook::Event::afterTool, tool);
  // Without a matching hook the call goes straight through: nothing is parsed here, and no time is
  // added to paused by this method itself.
  if (before.empty() && after.empty()) co_return co_await runToolCall(std::move(call), paused);

  // Parsed only for the hooks' context; the executor parses again.
  auto parsed = ToolInvocation::parse(call.function.name, call.function.arguments);
  // Null when the arguments do not parse. The hooks still run then, with the raw arguments but
  // without path or command.
  const auto* invocation = std::get_if<ToolInvocation::Parsed>(&parsed);
  AgentHooks::Context context;
  context.event = AgentHook::Event::beforeTool;
  context.tool = tool;
  context.arguments = call.function.arguments;
  if (invocation) fillHookTargets(context, invocation->invocation);

  conc::Instant started = clock().now();
  for (const AgentHook& hook : before) {
    AgentHooks::Outcome outcome = co_await runHook(hook, context);
    // The first hook that does not pass blocks the call: later before-hooks, the tool and the
    // after-hooks are all skipped.
    if (outcome.passed()) continue;
    paused += clock().now() - started;
    // A blocked call never reaches runToolCall, so its call and result events are emitted here,
    // and the same message goes back as the returned error.
    if (invocation) {
      emit(AgentEvents::ToolCall{call.id, invocation->invocation});
    } else {
      emit(AgentEvents::ExternalToolCall{call.id, tool, call.function.arguments, std::nullopt});
    }
    const std::string message = outcome.blockMessage();
    emit(AgentEvents::ToolResult{call.id, tool, ToolOutcome::refused(message)});
    co_return errorJSON(message);
  }
  paused += clock().now() - started;
  // Cleared right before the run, so a true left by an earlier call cannot start the after-hooks.
  // The flag is a session member, so overlapping calls would mix up their outcomes.
  callSucceeded_ = false;
  std::string result = co_await runToolCall(call, paused);

  if (callSucceeded_ && !after.empty()) {
    // The timer restarts so that the tool's own run is not counted as hook time: before-hooks of 2
    // s, a tool of 5 s and after-hooks of 1 s add 3 s here.
    started = clock().now();
    context.event = AgentHook::Event::afterTool;
    for (const AgentHook& hook : after) {
      // A stop skips the remaining after-hooks, but the result is still returned because the tool
      // has already run.
      if (co_await conc::isCancelled()) break;
      AgentHooks::Outcome outcome = co_await runHook(hook, context);
      if (auto note = outcome.afterNote()) result += "\n\n" + *note;
    }
    paused += clock().now() - started;
  }
  co_return result;
}

}  // namespace AgentKit
