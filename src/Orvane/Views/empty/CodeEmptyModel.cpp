/*
 * Works out what code mode's empty screen says from the current project and from whether the agent
 * can code with the loaded model. One bridge watches the app state and settings, the other the
 * active agent, and both end in refresh. What refresh stores is also what the buttons act on
 * later: project_ for a new session, reason_ and onDevice_ for the notice.
 */
#include <Orvane/Views/empty/CodeEmptyModel.hpp>

#include <conc/TaskHandle.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>

namespace OrvaneViews {

CodeEmptyModel::CodeEmptyModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent)
    : QObject(parent), state_(state), agentFlow_(agentFlow) {
  // A change of the agent's may change what else the refresh reads.
  agentBridge_ = std::make_unique<FollowedBridges>([this] {
    refresh();
    // bridge_ is still null until the constructor's next statement has run.
    if (bridge_) bridge_->refresh();
  });
  // Made after agentBridge_, because this callback runs follow, which dereferences it.
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&state_.registrar(), &state_.settings().registrar()}, [this] {
        follow();
        refresh();
      });
}

// Defined here because the header only declares the two bridge classes, and their unique_ptr
// members need the full types to be destroyed.
CodeEmptyModel::~CodeEmptyModel() = default;

QString CodeEmptyModel::note() const {
  return QStringLiteral("No folder needed: the model writes PDFs, Word and Excel files into a folder Orvane manages.");
}

// The persona that may turn coding off is the active agent's.
void CodeEmptyModel::follow() {
  const auto agent = state_.activeAgent();
  agentBridge_->follow(agent ? std::vector{&agent->registrar()} : std::vector<Orvane::ObservationRegistrar*>{});
}

void CodeEmptyModel::refresh() {
  const auto project = agentFlow_.currentProject();
  QString title, detail, reason, button;
  if (project) {
    title = QStringLiteral("Work in ") + qtText(project->name);
    detail = QStringLiteral("Pick a session in the sidebar, or start a new one.");
  } else {
    title = QStringLiteral("Add a project folder");
    detail = QStringLiteral(
        "The model reads and changes files in the folder you pick, and runs commands there after you approve them.");
  }
  // The reason counts the project shown (the first one without a session),
  // so that a documents project with the on-device model has no notice.
  const auto controller = state_.activeAgent();
  const auto readiness = agentFlow_.codingReadiness(project, controller ? controller->persona() : std::nullopt);
  const auto chat = state_.loadedChatModel();
  const bool onDevice = chat && chat->isAppleFoundation;
  // Without a text both reason and button stay empty, which hides the notice and makes
  // pressReasonButton do nothing.
  if (const auto text = Orvane::codingUnavailableText(readiness)) {
    reason = qtText(*text);
    if (onDevice) {
      const auto coding = agentFlow_.latestCodingModel();
      button = coding ? QStringLiteral("Use ") + qtText(coding->displayName) : QStringLiteral("Download a Model");
    } else {
      button = QStringLiteral("Get a Coding Model");
    }
  }
  // Projects are compared only by presence, as the name is already part of the title. Two projects
  // of the same name thus emit nothing, yet project_ below is still replaced, so newSession starts
  // in the current one.
  const bool same = project.has_value() == project_.has_value() && title == title_ && detail == detail_ &&
                    reason == reason_ && button == reasonButton_;
  project_ = project;
  onDevice_ = onDevice;
  title_ = title;
  detail_ = detail;
  reason_ = reason;
  reasonButton_ = button;
  if (!same) Q_EMIT changed();
}

void CodeEmptyModel::addProject() { agentFlow_.addProject(); }

void CodeEmptyModel::newDocumentProject() { conc::spawn(state_.mainExecutor(), agentFlow_.newWorkspace("Documents")); }

void CodeEmptyModel::newSession() {
  if (!project_) return;
  conc::spawn(state_.mainExecutor(), agentFlow_.startSession(*project_, false));
}

void CodeEmptyModel::pressReasonButton() {
  if (reason_.isEmpty()) return;
  // Taken for both on-device captions, "Use …" and "Download a Model"; the agent flow sorts out
  // which applies.
  if (onDevice_) {
    agentFlow_.loadLatestCodingModel();
  } else {
    state_.chats.screen.set(Orvane::SidebarItem::models());
  }
}

}  // namespace OrvaneViews

#include "moc_CodeEmptyModel.cpp"
