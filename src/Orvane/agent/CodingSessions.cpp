// Coding sessions started from the application: the way into code mode, a
// new session in a project (stored, opened, selected), a new session that
// continues the current one by reference, and what switching to code mode
// does besides.
#include <exception>
#include <filesystem>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

constexpr std::string_view newSessionTitle = "New session";

void sendFeature(AppState& state, std::string feature) {
  TelemetryEvent event;
  event.kind = TelemetryEvent::Kind::featureUsed;
  event.feature = std::move(feature);
  state.telemetry().send(event);
}

// The coroutine frame holds self, which keeps the AppState alive after startCoding has returned;
// the project is taken by value for the same reason.
conc::Task<void> startIn([[maybe_unused]] std::shared_ptr<AppState> self, AgentFlow& flow,
                         ChatKit::StoredProject project, bool isPrivate) {
  auto starting = flow.startSession(std::move(project), isPrivate);
  co_await std::move(starting);
}

conc::Task<void> continueFrom(std::shared_ptr<AppState> self, AgentFlow& flow, ChatKit::StoredProject project,
                              bool isPrivate, UUID former) {
  auto starting = flow.startSession(std::move(project), isPrivate);
  co_await std::move(starting);
  // Set only after startSession has finished, because the draft is meant for the new session and
  // not for the one it refers to. The trailing space separates the reference from what the user
  // types next.
  self->links.deepLinkTarget.set(
      OrvaneCore::DeepLinkTarget(OrvaneCore::DeepLinkTarget::ChatDraft{"@session:" + former.uuidString() + " "}));
}

}  // namespace

// Takes one of three ways: a user who has not seen the explainer gets that and no session, one
// without a current project is led to add one, and otherwise a session that is not private starts
// in the current project. The session starts in a spawned task, so this returns before it exists.
void AgentFlow::startCoding() {
  state_.chats.screen.set(std::nullopt);
  if (!state_.settings().agentExplainerSeen()) {
    state_.chats.workMode.set(WorkMode::code);
    state_.agents.showAgentExplainer.set(true);
    return;
  }
  const auto project = currentProject();
  if (!project) {
    state_.chats.workMode.set(WorkMode::code);
    addProject();
    return;
  }
  conc::spawn(state_.mainExecutor(), startIn(state_.shared_from_this(), *this, *project, false));
}

// Stores the session, builds its controller, then selects it. The selection comes late so that a
// failure in the store or in making the controller returns with the user's current selection
// unchanged.
conc::Task<void> AgentFlow::startSession(ChatKit::StoredProject project, bool isPrivate) {
  const auto self = state_.shared_from_this();
  // Without a store there is nowhere to keep a session, so the call ends without a message.
  if (!state_.services().store) co_return;
  const std::string mode(OrvaneCore::rawValue(state_.settings().agentPermissionMode()));
  std::optional<std::string> modelID;
  // Stays empty when no model is loaded; a session can be created without one.
  if (const auto chat = state_.loadedChatModel()) modelID = chat->request.modelID.rawValue();

  std::optional<std::pair<ChatKit::ChatThread, ChatKit::StoredAgentSession>> created;
  try {
    // The lambda holds copies, so the work on the store does not reach back into the state or this
    // frame.
    auto creating = onChatStore(state_.services().store, [project, mode, isPrivate, modelID](ChatKit::ChatStore& s) {
      return s.startSession(project, mode, isPrivate, modelID, std::string(newSessionTitle));
    });
    created = co_await std::move(creating);
  } catch (const std::exception& e) {
    state_.status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(e.what())));
    co_return;
  }
  const ChatKit::ChatThread thread = created->first;
  const ChatKit::StoredAgentSession session = created->second;

  // A folder that cannot be read still gets its session selected, without a
  // controller; opening it later reports the missing folder.
  std::optional<AgentKit::ProjectRoot> root;
  try {
    root.emplace(std::filesystem::path(project.rootPath));
  } catch (const std::exception&) {}
  if (root) {
    std::shared_ptr<AgentController> controller;
    try {
      auto making = makeAgentController(thread.id, session, *root);
      controller = co_await std::move(making);
    } catch (const std::exception& e) {
      state_.status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(e.what())));
      co_return;
    }
    // The controller has to be in the map before noteAgentUse, whose trimming looks controllers up
    // there. The session is not active yet, but it is the newest in the access order and trimming
    // removes the oldest first.
    state_.agents.agents.modify([&](AgentsState::Controllers& all) { all[thread.id] = controller; });
    noteAgentUse(thread.id);
  }
  // A private session is left out of the telemetry.
  if (!isPrivate) sendFeature(state_, "agent");
  // The thread list is read again before the selection, so that the selected ID already has its
  // thread in the list.
  co_await chatFlow().reloadThreads();
  state_.chats.screen.set(std::nullopt);
  state_.chats.workMode.set(WorkMode::code);
  state_.chats.selectedSessionID.set(thread.id);
  auto reloading = reloadContextForAgentIfNeeded();
  co_await std::move(reloading);
}

// Needs an active session that has a project; otherwise nothing happens. The new session inherits
// the private flag, and the active ID is taken now because starting the new session changes the
// selection.
void AgentFlow::continueInNewSession() {
  const auto active = state_.activeThreadID();
  const auto project = state_.activeProject();
  if (!active || !project) return;
  const auto thread = state_.selectedThread();
  const bool isPrivate = thread && thread->isPrivate;
  conc::spawn(state_.mainExecutor(), continueFrom(state_.shared_from_this(), *this, *project, isPrivate, *active));
}

void AgentFlow::didEnterCodeMode() {
  state_.chats.screen.set(std::nullopt);
  if (!state_.settings().agentExplainerSeen()) state_.agents.showAgentExplainer.set(true);
  // Limits the report to one per launch however often the user switches modes; the explainer, in
  // contrast, is shown on every entry until it has been seen.
  if (!state_.agents.reportedCodeModeThisLaunch) {
    state_.agents.reportedCodeModeThisLaunch = true;
    sendFeature(state_, "code_mode");
  }
}

}  // namespace Orvane
