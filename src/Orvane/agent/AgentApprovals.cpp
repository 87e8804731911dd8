// Approvals and questions: the session waits on a one-shot continuation that
// the main executor keeps; every continuation is resumed exactly once, a newer
// request first ends the older one with its "no" answer.
#include <Orvane/agent/AgentController.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {

using AgentKit::ApprovalAnswer;
using AgentKit::PendingAction;

namespace {

bool isFileChange(const PendingAction& action) { return std::holds_alternative<AgentKit::PlannedWrite>(action.kind); }

}  // namespace

conc::Task<ApprovalAnswer> AgentController::requestApproval(PendingAction action) {
  // An action with warnings is asked about whatever the scope. Without warnings, the scope
  // "everything" approves it at once, and any other scope approves only file changes.
  if (const auto scope = approveScope(); scope && action.warnings.empty()) {
    if (*scope == ApproveScope::everything || isFileChange(action)) co_return ApprovalAnswer::approve;
  }
  co_return co_await conc::withContinuation<ApprovalAnswer>([&](conc::Resumer<ApprovalAnswer> resumer) {
    // Resumed directly and not through answerApproval(), so a request pushed out by a newer one
    // isn't counted as a denial.
    if (approval_) approval_->resume(ApprovalAnswer::skip);
    // Stored before pending and the callbacks, so that an answer given from inside them finds the
    // waiter.
    approval_ = std::move(resumer);
    pending.set(action);
    if (onApprovalNeeded) onApprovalNeeded(action);
    if (onProgress) onProgress(Progress{Progress::Kind::approvalNeeded, {}, action});
  });
}

void AgentController::answerApproval(ApprovalAnswer answer) {
  // Counts only while an action is pending, so a second answer to the same request changes no
  // count.
  if (pending()) {
    if (answer == ApprovalAnswer::skip) {
      turnCounts_.denials += 1;
    } else {
      turnCounts_.approvals += 1;
    }
  }
  pending.set(std::nullopt);
  if (approval_) {
    // Moved out and cleared before resuming, because the resumed session may ask again at once and
    // store a new waiter here.
    auto waiting = std::move(*approval_);
    approval_.reset();
    waiting.resume(answer);
  }
}

// Applies the rule of requestApproval() to an action that was already waiting when the scope was
// set.
void AgentController::scopeWasSet() {
  const auto scope = approveScope();
  if (!scope) return;
  const auto& action = pending();
  if (!action || !action->warnings.empty()) return;
  if (*scope == ApproveScope::everything || isFileChange(*action)) answerApproval(ApprovalAnswer::approve);
}

conc::Task<std::optional<std::string>> AgentController::ask(std::string question, std::vector<std::string> choices,
                                                            bool allowsOther) {
  // Outside a turn the question ends unanswered at once and is never shown.
  if (!isRunning()) co_return std::nullopt;
  AgentQuestion asked{OrvaneCore::UUID::random(), std::move(question), std::move(choices), allowsOther};
  co_return co_await conc::withContinuation<std::optional<std::string>>(
      [&](conc::Resumer<std::optional<std::string>> resumer) {
        if (questionWaiter_) questionWaiter_->resume(std::nullopt);
        questionWaiter_ = std::move(resumer);
        pendingQuestion.set(asked);
        if (onQuestionAsked) onQuestionAsked(asked);
      });
}

void AgentController::answerQuestion(std::optional<std::string> answer) {
  std::optional<std::string> trimmed;
  if (answer) {
    const auto text = OrvaneCore::TextUnits::trimmed(*answer);
    // "  yes " is passed on as "yes", while blank text counts as no answer.
    if (!text.empty()) trimmed = std::string(text);
  }
  pendingQuestion.set(std::nullopt);
  if (questionWaiter_) {
    // Cleared before resuming for the same reason as in answerApproval(): the next question may
    // follow immediately.
    auto waiting = std::move(*questionWaiter_);
    questionWaiter_.reset();
    waiting.resume(std::move(trimmed));
  }
}

}  // namespace Orvane
