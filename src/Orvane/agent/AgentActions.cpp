// What the agent views do on the session shown: keep a command as approved in
// the project, let a tool run without asking, approve or restore a plan, take
// a checkpoint by hand, and start a further turn after one that stopped early
// or failed. Everything that changes the plan, the files or the turn does
// nothing while the session runs a turn.
#include <exception>

#include <AgentKit/plans/PlanMode.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

using AgentKit::TurnEnd;

// The active controller when it runs no turn.
std::shared_ptr<AgentController> idleActiveAgent(const AppState& state) {
  // A missing controller and a running one both give null, so callers need a single test to leave
  // the session alone.
  auto controller = state.activeAgent();
  return controller && !controller->isRunning() ? controller : nullptr;
}

// A session without a last end has nothing to continue. An engine error is left to
// endsInEngineError(), so no end qualifies for both continuing and retrying. The switch names each
// kind without a default, which lets compilers warn when a kind is added.
bool endsEarly(const std::optional<TurnEnd>& end) {
  if (!end) return false;
  switch (end->kind) {
    case TurnEnd::Kind::callLimit:
    case TurnEnd::Kind::repeatedCall:
    case TurnEnd::Kind::replyLimit:
    case TurnEnd::Kind::timeLimit:
    case TurnEnd::Kind::cancelled:
    case TurnEnd::Kind::runawayReply:
    case TurnEnd::Kind::noReply: return true;
    case TurnEnd::Kind::finished:
    case TurnEnd::Kind::engineError: return false;
  }
  return false;
}

bool endsInEngineError(const std::optional<TurnEnd>& end) { return end && end->kind == TurnEnd::Kind::engineError; }

// Runs the session's turn again without a new message when the last end
// allows it, a chat model is loaded and none is being loaded.
void startFurtherTurn(AppState& state, AgentFlow& flow, bool (*allows)(const std::optional<TurnEnd>&)) {
  const auto controller = idleActiveAgent(state);
  if (!controller) return;
  const auto model = state.loadedChatModel();
  if (!model) return;
  // While a model is loading, the one returned above may be about to be replaced, so no turn
  // starts.
  if (const auto& current = state.status.status();
      current && std::holds_alternative<StatusItem::Loading>(current->value)) {
    return;
  }
  if (!allows(controller->lastEnd())) return;
  auto settings = flow.agentRunSettings(*model, controller, flow.project(*controller));
  // Asked a second time because the settings were built since the first check, and a turn must not
  // start on top of another.
  if (controller->isRunning()) return;
  // continuing() takes the place of a user message.
  controller->runTurn(*model, std::move(settings), AgentController::continuing());
}

// Holds the application state weakly, so a checkpoint under way doesn't keep it alive, while the
// controller is held until the work ends. Success shows nothing; a failure becomes an error
// status, or is dropped if the state has gone.
conc::Task<void> checkpointByHand(std::weak_ptr<AppState> weak, std::shared_ptr<AgentController> controller) {
  std::exception_ptr failure;
  try {
    auto making = controller->createCheckpoint("Manual checkpoint");
    co_await std::move(making);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (const auto self = weak.lock()) {
    self->status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(describeFailure(failure))));
  }
}

}  // namespace

void AgentFlow::approveAndAllowCommand(std::string command) {
  // Surrounding white space is removed first, so "  make test " is remembered as "make test", and
  // a blank command stops here.
  const std::string trimmed(OrvaneCore::TextUnits::trimmed(command));
  if (trimmed.empty()) return;
  const auto project = state_.activeProject();
  if (!project) return;
  // Spawned and not waited for: this method returns before the command is known to be stored.
  conc::spawn(state_.mainExecutor(), rememberApprovedCommand(trimmed, *project));
}

void AgentFlow::alwaysAllowTool(std::string tool, std::shared_ptr<AgentController> controller) {
  if (!state_.settings().isPowerMode() || tool.empty() || !controller) return;
  std::optional<std::string> persona;
  if (const auto& p = controller->persona()) persona = p->name;
  // The rules are copied before the change so that the toast's undo can bring them back. With a
  // persona, both reading and writing concern that persona's rules.
  const auto before = toolRules(persona);
  setToolRules(before.setting(AgentKit::ToolRule::allow, tool), persona);
  // Comes after the new rule is stored, so the session resumes with it in force. The answer counts
  // as an approval in the turn's counts.
  controller->answerApproval(AgentKit::ApprovalAnswer::alwaysAllow);
  // A tool "grep" under a persona "Tester" gives: grep now runs without asking for “Tester”.
  std::string message = tool + " now runs without asking";
  if (persona) message += " for \u201C" + *persona + "\u201D";
  message += ".";
  state_.showToast(std::move(message), undoAlwaysAllow(before, persona, tool, controller));
}

void AgentFlow::approvePlan(std::optional<std::string> editedText) {
  const auto controller = idleActiveAgent(state_);
  if (!controller || !controller->planMode()) return;
  std::string message = AgentKit::PlanMode::approvalMessage(controller->modelPlanText(), editedText);
  std::optional<std::string> approved = editedText;
  const auto& restoredFrom = controller->restoredPlanFrom();
  const auto& plan = controller->planText();
  // A restored plan gets its own message only if it is approved as it stands. White space around
  // the edited text doesn't count as a change; any other difference keeps the ordinary approval
  // message and the edited text.
  if (restoredFrom && plan && (!editedText || OrvaneCore::TextUnits::trimmed(*editedText) == std::string_view(*plan))) {
    message = AgentKit::PlanMode::restoreMessage(*plan, *restoredFrom);
    approved = *plan;
  }
  controller->approvePlan(std::move(approved));
  // Plan mode is switched off before the message goes out, so that the agent receives it outside
  // plan mode.
  controller->setPlanMode(false);
  state_.agents.agentNotice.set(std::nullopt);
  sendToAgent(std::move(message), controller);
}

void AgentFlow::restorePlanVersion(std::int64_t number) {
  const auto controller = idleActiveAgent(state_);
  if (!controller) return;
  const auto version = controller->restorePlanVersion(number);
  if (!version) return;
  // Names the version the user picked: if restoring version 2 produced version 5 with restoredFrom
  // 2, the notice says 2.
  state_.agents.agentNotice.set("Version " + std::to_string(version->restoredFrom.value_or(version->number)) +
                                " of the plan is waiting again. Nothing is changed until you approve it.");
}

void AgentFlow::makeCheckpoint() {
  const auto controller = idleActiveAgent(state_);
  if (!controller) return;
  // The weak pointer is only usable while a shared_ptr owns the application state.
  conc::spawn(state_.mainExecutor(), checkpointByHand(state_.weak_from_this(), controller));
}

// Takes up a turn that was cut short, by a limit or a cancellation for example; retryAgent()
// serves only engine errors.
void AgentFlow::continueAgent() { startFurtherTurn(state_, *this, endsEarly); }

void AgentFlow::retryAgent() { startFurtherTurn(state_, *this, endsInEngineError); }

OrvaneCore::UserFacingError AgentFlow::agentErrorForDisplay(std::string engineText) const {
  // Without a loaded model the engine's own text is dropped and the crash message is shown
  // instead.
  if (!state_.loadedChatModel()) return OrvaneCore::UserFacingError(OrvaneCore::UserFacingError::Case::engineCrashed);
  return OrvaneCore::UserFacingError::unknown(std::move(engineText));
}

}  // namespace Orvane
