/*
 * Builds the folder bar's face from the active session, the settings and the loaded model, and
 * carries the bar's actions back to them. `read` runs as a single part, so a change to an observed
 * property it used rebuilds the whole map, and the base class publishes just the keys that differ.
 * The actions don't touch the face themselves: they write to the root state or the controller, or
 * call the agent flow. The folder's existence on disk is not an observed property, so it is looked
 * at only when `read` runs.
 */
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/Views/agent/AgentFolderBarModel.hpp>

#include <filesystem>
#include <system_error>

#include <EngineKit/LoadedModel.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/agent/ApprovalCardTexts.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneViews {

namespace {

using Scope = Orvane::AgentController::ApproveScope;

// The scope the bar's switch sets: everything in power mode, edits otherwise.
Scope barScope(const Orvane::AppState& state) {
  return state.settings().isPowerMode() ? Scope::everything : Scope::edits;
}

// A scope set on the session takes precedence over the permission mode from the settings, which is
// described only while no scope is set.
QString approvalStatusText(const std::optional<Scope>& scope, Orvane::AgentPermissionMode mode) {
  if (scope) {
    return *scope == Scope::everything ? QStringLiteral("Approves everything")
                                       : QStringLiteral("Applies edits, asks before commands");
  }
  switch (mode) {
    case Orvane::AgentPermissionMode::ask: return QStringLiteral("Asks before every change");
    case Orvane::AgentPermissionMode::autoApprove: return QStringLiteral("Edits automatically");
    case Orvane::AgentPermissionMode::modelDecides: return QStringLiteral("Model decides (experimental)");
  }
  return {};
}

QVariantMap barWarning(const QString& text, const QString& help) {
  return {{QStringLiteral("text"), text}, {QStringLiteral("help"), help}};
}

}  // namespace

AgentFolderBarModel::AgentFolderBarModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent)
    : AgentFaceModel(state, agentFlow, parent) {
  // The class is final, so the virtual `read` called from here is the one below.
  start();
}

QVariantMap AgentFolderBarModel::read() const {
  QVariantMap face;
  // The sheet flags belong to the root state and are given even without a session. With no
  // controller the map ends after `present`, and the base class then drops the other keys
  // published earlier.
  face.insert(QStringLiteral("showPlanHistory"), state_.agents.showPlanHistorySheet());
  face.insert(QStringLiteral("showCheckpoints"), state_.agents.showCheckpointsSheet());
  face.insert(QStringLiteral("present"), agent_ != nullptr);
  if (!agent_) return face;
  const auto& agent = *agent_;
  const auto path = agent.root.url();
  face.insert(QStringLiteral("folderName"), qtText(path.filename().string()));
  face.insert(QStringLiteral("folderPath"), qtText(path.string()));
  // With an error code `exists` doesn't throw but returns false on failure, so a folder that can't
  // be examined counts as missing too.
  std::error_code error;
  const bool missing = !std::filesystem::exists(path, error);
  face.insert(QStringLiteral("folderMissing"), missing);
  face.insert(QStringLiteral("missingHelp"), QStringLiteral("%1 no longer exists").arg(qtText(path.string())));
  const bool hasProject = state_.activeProject().has_value();
  // Changing the folder is offered only when it is missing and there is an active project to
  // change; during a run the button is disabled.
  face.insert(QStringLiteral("showsChangeFolder"), missing && hasProject);
  face.insert(QStringLiteral("changeFolderEnabled"), !agent.isRunning());

  const auto& scope = agent.approveScope();
  face.insert(QStringLiteral("statusText"), approvalStatusText(scope, state_.settings().agentPermissionMode()));
  face.insert(QStringLiteral("statusWarning"), scope.has_value());
  // The switch is on for either scope, but its title, help and confirmation describe the scope
  // that confirming would set. `statusText` above describes the scope in force.
  const bool everything = barScope(state_) == Scope::everything;
  face.insert(QStringLiteral("switchOn"), scope.has_value());
  face.insert(QStringLiteral("switchTitle"),
              everything ? QStringLiteral("Approve All") : QStringLiteral("Approve All Edits"));
  face.insert(QStringLiteral("switchHelp"),
              everything ? QStringLiteral("Apply changes and run commands in this session without asking. Commands "
                                          "flagged with a warning still ask.")
                         : QStringLiteral("Apply file changes in this session without asking. Commands still ask."));
  const auto confirmation = approveAllConfirmation(everything);
  face.insert(QStringLiteral("confirmTitle"), qtText(confirmation.title));
  face.insert(QStringLiteral("confirmMessage"), qtText(confirmation.message));
  face.insert(QStringLiteral("confirmButton"), qtText(confirmation.button));

  // The checks are independent, so one model can collect several warnings, in this order; the list
  // is empty when none applies.
  QVariantList warnings;
  if (agentFlow_.loadedModelUsesTextToolCalls()) {
    warnings.append(barWarning(
        QStringLiteral("Text tools"),
        QStringLiteral(
            "This model has no tool calling of its own, so Orvane describes the tools in the prompt and "
            "reads the calls from its reply. It works, but less reliably than a model marked \u201CTools\u201D.")));
  }
  if (agentFlow_.loadedModelIsSmallForCoding()) {
    warnings.append(barWarning(
        QStringLiteral("Small model"),
        QStringLiteral("This model is very small. In Orvane\u2019s own coding tests, models of this size finished "
                       "almost none of the tasks: they stop early, repeat a call or write placeholder text. For work "
                       "in a project, pick a model of about 4B parameters or more.")));
  }
  // The limit itself does not warn: a context of 16384 tokens passes, 16383 gets the warning.
  // Apple's foundation model is exempt whatever its length.
  if (const auto model = state_.loadedChatModel();
      model && !model->isAppleFoundation && model->request.contextLength < smallContextTokens) {
    warnings.append(barWarning(QStringLiteral("Small context"),
                               QStringLiteral("This model has less than 16k tokens of context, so long agent turns "
                                              "may lose track. Raise it in Settings \u2192 Models.")));
  }
  face.insert(QStringLiteral("warnings"), warnings);

  // The count serves both as label and as test: 0 hides the plan button, 1 reads "Plan, 1 version"
  // and 2 reads "Plan, 2 versions".
  const auto versions = static_cast<qlonglong>(agent.planVersions().size());
  face.insert(QStringLiteral("planButton"), versions > 0);
  face.insert(QStringLiteral("planLabel"), QStringLiteral("Plan (%1)").arg(versions));
  face.insert(QStringLiteral("planAccessibility"),
              QStringLiteral("Plan, %1 %2")
                  .arg(versions)
                  .arg(versions == 1 ? QStringLiteral("version") : QStringLiteral("versions")));
  const auto checkpoints = static_cast<qlonglong>(agent.checkpoints().size());
  face.insert(QStringLiteral("checkpointLabel"), QStringLiteral("Checkpoints (%1)").arg(checkpoints));
  face.insert(QStringLiteral("checkpointAccessibility"), QStringLiteral("Checkpoints, %1").arg(checkpoints));
  return face;
}

void AgentFolderBarModel::changeFolder() {
  if (const auto project = state_.activeProject()) agentFlow_.changeProjectFolder(*project);
}

// Uses the same `barScope` that chose the confirmation's texts, so the scope set follows the mode
// at the moment of confirming.
void AgentFolderBarModel::confirmApproveAll() {
  if (agent_) agent_->approveScope.set(barScope(state_));
}

// Writes only when a scope is set, so turning off a switch that is already off changes nothing.
void AgentFolderBarModel::turnOffApproveAll() {
  if (agent_ && agent_->approveScope()) agent_->approveScope.set(std::nullopt);
}

// The flag is kept in the root state, and the bar sees the new value through `read` like any other
// change.
void AgentFolderBarModel::setShowPlanHistory(bool shown) { state_.agents.showPlanHistorySheet.set(shown); }

void AgentFolderBarModel::setShowCheckpoints(bool shown) { state_.agents.showCheckpointsSheet.set(shown); }

}  // namespace OrvaneViews

#include "moc_AgentFolderBarModel.cpp"
