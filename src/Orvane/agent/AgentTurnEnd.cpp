// What the application does when a coding session's turn ends, waits for an
// approval or asks a question: the unseen mark, the notifications, the usage
// event of the turn, the model a custom command switched away from, and the
// bound on idle controllers.
#include <variant>

#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

constexpr std::string_view fallbackTitle = "Coding session";

struct ListedThread {
  std::string title;
  bool isPrivate = false;
};

ListedThread listedSession(const AppState& state, const UUID& thread) {
  for (const auto& t : state.chats.threads())
    if (t.id == thread) return {t.title, t.isPrivate};
  return {std::string(fallbackTitle), false};
}

std::string leading(std::string_view text, std::size_t characters) {
  return std::string(OrvaneCore::TextUnits::leadingCharacters(text, characters));
}

conc::Task<void> restoreModel([[maybe_unused]] std::shared_ptr<AppState> self, AgentFlow& flow) {
  auto restoring = flow.restoreModelBeforeCommand();
  co_await std::move(restoring);
}

// Whether the way the turn ended gives the chat model back: a turn that ran
// to its end (or failed in the engine) does; one the person or a limit cut
// short keeps the command's model for the next try.
bool restoresModel(const std::shared_ptr<AgentController>& controller) {
  if (!controller || controller->isRunning()) return true;
  const auto& end = controller->lastEnd();
  if (!end) return true;
  using K = AgentKit::TurnEnd::Kind;
  return end->kind == K::finished || end->kind == K::engineError;
}

}  // namespace

void AgentFlow::agentTurnFinished(const UUID& thread, const AgentController::TurnCounts& counts,
                                  std::weak_ptr<AgentController> controller) {
  if (const auto& before = state_.models.modelBeforeCommand(); before && before->threadID == thread) {
    if (restoresModel(controller.lock()))
      conc::spawn(state_.mainExecutor(), restoreModel(state_.shared_from_this(), *this));
  }
  reportAgentTurn(thread, counts);
  if (state_.activeThreadID() != thread) {
    state_.agents.unseenFinishedSessions.modify([&](std::set<UUID>& unseen) { unseen.insert(thread); });
    const auto shown = listedSession(state_, thread);
    state_.notifications.notify(thread, "Session finished", shown.title, std::nullopt, shown.isPrivate);
  }
  trimIdleAgents();
}

void AgentFlow::notifyApprovalNeeded(const AgentKit::PendingAction& action, const UUID& thread) {
  if (state_.activeThreadID() == thread && state_.notifications.applicationIsActive()) return;
  const auto shown = listedSession(state_, thread);
  std::string body;
  if (const auto* write = std::get_if<AgentKit::PlannedWrite>(&action.kind)) {
    body = write->summary;
  } else if (const auto* command = std::get_if<AgentKit::PendingAction::Command>(&action.kind)) {
    body = "Run: " + leading(command->command, 120);
  } else if (const auto* tool = std::get_if<AgentKit::PendingAction::ExternalTool>(&action.kind)) {
    body = "Use " + tool->displayName;
  }
  state_.notifications.notify(thread, shown.title + " needs your approval", std::move(body), NotificationKind::approval,
                              shown.isPrivate);
}

void AgentFlow::notifyQuestionAsked(const AgentQuestion& question, const UUID& thread) {
  if (state_.activeThreadID() == thread && state_.notifications.applicationIsActive()) return;
  const auto shown = listedSession(state_, thread);
  state_.notifications.notify(thread, shown.title + " has a question", leading(question.question, 160),
                              NotificationKind::question, shown.isPrivate);
}

void AgentFlow::reportAgentTurn(const UUID& thread, const AgentController::TurnCounts& counts) {
  bool found = false;
  for (const auto& t : state_.chats.threads()) {
    if (t.id != thread) continue;
    if (t.isPrivate) return;
    found = true;
  }
  if (!found) return;
  TelemetryEvent event;
  event.kind = TelemetryEvent::Kind::agentTurn;
  event.permissionMode = std::string(OrvaneCore::rawValue(state_.settings().agentPermissionMode()));
  event.toolCalls = counts.toolCalls;
  event.approvals = counts.approvals;
  event.denials = counts.denials;
  event.rewinds = counts.rewinds;
  state_.telemetry().send(event);
}

}  // namespace Orvane
