/*
 * Carries a gated action from its first verdict to the text for the model. For each part the
 * verdict either ends the call, clears the part, or becomes a pending action that askAndWait sends
 * out and waits on; the outcome goes back to the action through cleared, approved or skipped.
 * prepare and run come only after the last part has passed, so a no at a late part still means
 * that nothing ran. relay builds an approver that passes a sub-agent's questions on to this
 * session.
 */
#include <AgentKit/handlers/ApprovalFlow.hpp>

#include <conc/TaskHandle.hpp>

namespace AgentKit {

GatedAction::Verdict GatedAction::Verdict::refused(std::string reason) {
  // Built first, because the next line moves reason away.
  std::string text = AgentSession::errorJSON("Refused: " + reason);
  return refused(std::move(reason), std::move(text));
}

GatedAction::Verdict GatedAction::Verdict::refused(std::string reason, std::string text) {
  Verdict verdict;
  verdict.kind = Kind::refuse;
  verdict.reason = std::move(reason);
  verdict.text = std::move(text);
  return verdict;
}

GatedAction::Verdict GatedAction::Verdict::cleared() {
  Verdict verdict;
  verdict.kind = Kind::clear;
  return verdict;
}

GatedAction::Verdict GatedAction::Verdict::asking(PendingAction::Kind question, std::vector<std::string> warnings) {
  Verdict verdict;
  // kind stays at its default, ask. The flow dereferences question for that kind, so it must be
  // set here.
  verdict.question = std::move(question);
  verdict.warnings = std::move(warnings);
  return verdict;
}

namespace {

conc::Task<ApprovalAnswer> askAndWait(ToolContext& context, PendingAction action) {
  action.tool = context.tool();
  context.emit(AgentEvents::AwaitingApproval{action});
  const conc::Instant asked = context.clock().now();
  // Starting from skip lets a cancelled turn or a missing approver fall through as a no.
  ApprovalAnswer answer = ApprovalAnswer::skip;
  if (!co_await conc::isCancelled() && context.approver()) {
    try {
      // The user answers while the session serves other requests.
      auto child = co_await conc::spawnChild(conc::globalExecutor(), context.approver()(std::move(action)));
      answer = co_await child;
    } catch (const std::exception&) {
      // An approver that fails or is stopped has not agreed to anything.
      answer = ApprovalAnswer::skip;
    }
  }
  // Placed after the try block so that the wait for a failing approver is added too.
  context.paused() += context.clock().now() - asked;
  // The action's approved() still receives this answer, so it has to treat alwaysAllow as a yes.
  if (answer == ApprovalAnswer::alwaysAllow) context.allowAlways(context.tool());
  co_return answer;
}

// The parameters are taken by value so that the coroutine's frame owns them, whatever becomes of
// the lambda that started it.
conc::Task<ApprovalAnswer> relayedAnswer(AgentSession::EventSink sink, AgentSession::Approver approver,
                                         std::string origin, PendingAction action) {
  action.origin = std::move(origin);
  if (sink) sink(AgentEvents::AwaitingApproval{action});
  if (!approver) co_return ApprovalAnswer::skip;
  co_return co_await approver(std::move(action));
}

}  // namespace

namespace ApprovalFlow {

conc::Task<std::string> run(ToolContext& context, GatedAction& action) {
  // 1 and 2: judge each part, and ask about those that need it.
  for (std::size_t part = 0; part < action.parts(); ++part) {
    GatedAction::Verdict verdict = co_await action.judge(part);
    switch (verdict.kind) {
      case GatedAction::Verdict::Kind::refuse:
        context.emit(AgentEvents::ToolResult{context.call().id, context.tool(), ToolOutcome::refused(verdict.reason)});
        co_return std::move(verdict.text);
      case GatedAction::Verdict::Kind::clear: action.cleared(part); break;
      case GatedAction::Verdict::Kind::ask: {
        PendingAction pending{.callID = context.call().id,
                              .kind = std::move(*verdict.question),
                              .warnings = std::move(verdict.warnings),
                              .origin = std::nullopt,
                              .tool = {}};
        const ApprovalAnswer answer = co_await askAndWait(context, std::move(pending));
        if (answer == ApprovalAnswer::skip) co_return context.skip(action.skipped(part));
        action.approved(part, answer);
        break;
      }
    }
  }

  // 3: a stopped turn runs nothing; the run is confined and recorded.
  if (co_await conc::isCancelled()) co_return context.skip(action.stopped());
  // May throw, as a patch does when a file changed since it was planned; run is then not reached.
  action.prepare();

  // 4 and 5.
  GatedAction::Report report = co_await action.run();
  switch (report.kind) {
    case GatedAction::Report::Kind::done: co_return context.succeed(std::move(report.text));
    case GatedAction::Report::Kind::failed:
      context.emit(AgentEvents::ToolResult{context.call().id, context.tool(), ToolOutcome::failed(report.shown)});
      co_return std::move(report.text);
    case GatedAction::Report::Kind::reported: break;
  }
  co_return std::move(report.text);
}

AgentSession::Approver relay(const ToolContext& context, std::string origin) {
  // Captures copies of the sink and the approver, not the context, so the result may outlive the
  // ToolContext it was made from.
  return [sink = context.sink(), approver = context.approver(), origin = std::move(origin)](PendingAction action) {
    return relayedAnswer(sink, approver, origin, std::move(action));
  };
}

}  // namespace ApprovalFlow

}  // namespace AgentKit
