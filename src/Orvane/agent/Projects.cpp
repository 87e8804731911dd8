// Projects: adding a folder the person picks (checked before it is stored),
// making a workspace folder of the application's own, renaming, removing and
// moving a project. Store calls run off the main executor and every one ends
// in a reload of the lists; a project whose session runs a turn is neither
// removed nor moved, and no controller keeps working in a folder that is
// dropped.
#include <algorithm>
#include <exception>
#include <filesystem>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/ChatStoreError.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AgentQueueFile.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/desktop/FolderChooser.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using ChatKit::StoredProject;

namespace {

// Used for removing and for moving a project, in the latter both before the folder panel opens and
// after it closes.
constexpr std::string_view stopFirst = "Stop the running session first.";
constexpr std::string_view folderInUse = "That folder is already another project.";

OrvaneCore::UserFacingError storeError(const std::exception& e) {
  return OrvaneCore::UserFacingError::unknown(e.what());
}

// The project's threads, archived ones included.
std::vector<UUID> threadsOf(const AppState& state, const UUID& project) {
  // The ids are copied out, so a caller can keep working with them while the lists or the
  // controllers change.
  std::vector<UUID> out;
  for (const auto* list : {&state.chats.threads(), &state.chats.archivedThreads()}) {
    for (const auto& thread : *list)
      if (thread.projectID == project) out.push_back(thread.id);
  }
  return out;
}

// A thread without a controller counts as not running, and a project without threads gives false.
bool anyRunning(const AppState& state, const std::vector<UUID>& threads) {
  const auto& all = state.agents.agents();
  return std::ranges::any_of(threads, [&](const UUID& id) {
    const auto found = all.find(id);
    return found != all.end() && found->second->isRunning();
  });
}

// Takes the threads' controllers out of `agents` (one change each) and shuts
// each down.
void dropControllers(AppState& state, const std::vector<UUID>& threads) {
  for (const auto& id : threads) {
    const auto found = state.agents.agents().find(id);
    if (found == state.agents.agents().end()) continue;
    // This copy keeps the controller alive: the erase below destroys the map's pointer and makes
    // the iterator invalid.
    const auto controller = found->second;
    state.agents.agents.modify([&](AgentsState::Controllers& all) { all.erase(id); });
    // Shut down after leaving the map, so whatever reacts to the shutdown no longer finds the
    // controller there.
    AgentFlow::shutDownAgent(*controller);
  }
}

// An empty result means the reason is already in the project notice, so callers just stop.
std::optional<AgentKit::ProjectRoot> checkedRoot(AppState& state, const fs::path& folder) {
  try {
    return AgentKit::ProjectRoot::validated(folder, state.homeFolder);
  } catch (const AgentKit::RootRefusal& refusal) {
    state.agents.projectNotice.set(refusal.message());
  } catch (const std::exception& e) {
    state.agents.projectNotice.set(std::string(e.what()));
  }
  return std::nullopt;
}

// The body does not use self, but the coroutine holds it, which keeps the state and so the flow
// alive until the session has started.
conc::Task<void> addThenStart([[maybe_unused]] std::shared_ptr<AppState> self, AgentFlow& flow, fs::path folder) {
  auto adding = flow.addProjectFolder(std::move(folder));
  const auto project = co_await std::move(adding);
  if (!project) co_return;
  auto starting = flow.startSession(*project, false);
  co_await std::move(starting);
}

conc::Task<void> renameStored(std::shared_ptr<AppState> self, ChatTurnControl& chat, UUID id, std::string name) {
  try {
    auto renaming = onChatStore(self->store(), [id, name](ChatKit::ChatStore& s) { s.renameProject(id, name); });
    co_await std::move(renaming);
  } catch (const std::exception& e) {
    self->status.status.set(StatusItem::error(storeError(e)));
  }
  // Reached after a failure too, so the lists then show the name that is really stored.
  co_await chat.reloadThreads();
}

conc::Task<void> deleteStored(std::shared_ptr<AppState> self, ChatTurnControl& chat, UUID id) {
  try {
    auto deleting = onChatStore(self->store(), [id](ChatKit::ChatStore& s) { s.deleteProject(id); });
    co_await std::move(deleting);
  } catch (const std::exception& e) {
    self->status.status.set(StatusItem::error(storeError(e)));
  }
  if (const auto selected = self->chats.selectedSessionID()) {
    std::optional<ChatKit::ChatThread> thread;
    // Tells a thread that is gone from one that could not be read. Without it, a failed read would
    // look like a deleted thread and clear the selection.
    bool read = false;
    try {
      auto reading = onChatStore(self->store(), [id = *selected](ChatKit::ChatStore& s) { return s.thread(id); });
      thread = co_await std::move(reading);
      read = true;
    } catch (const std::exception&) {}
    // The person may have selected another thread during the read, so the selection is cleared
    // only if it is still the one that was looked up. If the deletion failed, the thread is still
    // found and stays selected.
    if (read && !thread && self->chats.selectedSessionID() == selected) self->chats.selectedSessionID.set(std::nullopt);
  }
  co_await chat.reloadThreads();
}

// Runs after changeProjectFolder has dropped the project's controllers. For that reason a failed
// move goes on to the reload and the reopening as well: the active thread then gets a controller
// in the old folder again.
conc::Task<void> moveStored(std::shared_ptr<AppState> self, ChatTurnControl& chat, AgentFlow& flow, UUID id,
                            std::string path) {
  try {
    auto moving = onChatStore(self->store(), [id, path](ChatKit::ChatStore& s) { return s.relocateProject(id, path); });
    co_await std::move(moving);
  } catch (const ChatKit::ChatStoreError& e) {
    if (e.kind() == ChatKit::ChatStoreError::Kind::projectRootInUse) {
      // Kept as a project notice, which the reopening below does not clear; that resets only the
      // agent notice.
      self->agents.projectNotice.set(std::string(folderInUse));
    } else {
      self->status.status.set(StatusItem::error(storeError(e)));
    }
  } catch (const std::exception& e) {
    self->status.status.set(StatusItem::error(storeError(e)));
  }
  co_await chat.reloadThreads();
  flow.reopenActiveSession();
}

conc::Task<void> reopen([[maybe_unused]] std::shared_ptr<AppState> self, AgentFlow& flow, UUID thread, UUID project) {
  auto opening = flow.openAgent(thread, project);
  co_await std::move(opening);
}

}  // namespace

void AgentFlow::shutDownAgent(AgentController& controller) { controller.shutDown(); }

// Falls back to the first project in the list when none is active, and is empty only when there
// are no projects at all.
std::optional<StoredProject> AgentFlow::currentProject() const {
  if (auto project = state_.activeProject()) return project;
  const auto& all = state_.chats.projects();
  if (!all.empty()) return all.front();
  return std::nullopt;
}

void AgentFlow::addProject() {
  if (!state_.folderChooser) return;
  // The panel may answer long after this method has returned, so the callback holds the state
  // weakly and uses the flow only after a successful lock.
  std::weak_ptr<AppState> weak = state_.weak_from_this();
  // The flow lives as long as the root state that keeps it.
  state_.folderChooser->choose(FolderChooserRequest::addProject(), [weak, this](std::optional<fs::path> folder) {
    const auto self = weak.lock();
    if (!self || !folder) return;
    // The task receives the locked state, which keeps it alive after the callback has ended.
    conc::spawn(self->mainExecutor(), addThenStart(self, *this, std::move(*folder)));
  });
}

// The result is empty when the folder is refused, when there is no store or when the store fails;
// addThenStart then starts no session.
conc::Task<std::optional<StoredProject>> AgentFlow::addProjectFolder(fs::path folder) {
  const auto self = state_.shared_from_this();
  const auto root = checkedRoot(state_, folder);
  if (!root) co_return std::nullopt;
  // An accepted folder clears the notice that an earlier refusal left behind.
  state_.agents.projectNotice.set(std::nullopt);
  // The path comes from the checked root and not from the folder as picked, so the comparison and
  // the store use the same form.
  const std::string path = root->path();
  // Settled before the store call and the reload, after which a new project would be in the list
  // too. Picking the folder of a listed project therefore sends no event below.
  const bool known =
      std::ranges::any_of(state_.chats.projects(), [&](const StoredProject& p) { return p.rootPath == path; });
  if (!state_.services().store) co_return std::nullopt;
  std::optional<StoredProject> project;
  try {
    auto finding =
        onChatStore(state_.services().store, [path](ChatKit::ChatStore& s) { return s.projectForRoot(path, {}); });
    project = co_await std::move(finding);
  } catch (const std::exception& e) {
    state_.status.status.set(StatusItem::error(storeError(e)));
    co_return std::nullopt;
  }
  if (!known) {
    // Only the kind and the feature name are filled in here; the folder and the project's name are
    // not.
    TelemetryEvent event;
    event.kind = TelemetryEvent::Kind::featureUsed;
    event.feature = "project_add";
    state_.telemetry().send(event);
  }
  state_.chats.workMode.set(WorkMode::code);
  co_await chatFlow().reloadThreads();
  co_return project;
}

conc::Task<std::optional<StoredProject>> AgentFlow::makeWorkspaceProject(std::string name) {
  const auto self = state_.shared_from_this();
  // A random UUID names the folder, so two workspaces called "Notes" get separate folders. The
  // name the person gave goes only into the stored project.
  const fs::path folder = state_.workspacesFolder() / UUID::random().uuidString();
  try {
    // The folder is made before the project is stored, so a failure here leaves no project that
    // points to a missing folder.
    fs::create_directories(folder);
  } catch (const std::exception& e) {
    state_.status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(e.what())));
    co_return std::nullopt;
  }
  if (!state_.services().store) co_return std::nullopt;
  std::optional<StoredProject> project;
  try {
    auto creating = onChatStore(state_.services().store, [name, path = folder.string()](ChatKit::ChatStore& s) {
      return s.createProject(name, path);
    });
    project = co_await std::move(creating);
  } catch (const std::exception& e) {
    state_.status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(e.what())));
    co_return std::nullopt;
  }
  co_await chatFlow().reloadThreads();
  co_return project;
}

conc::Task<void> AgentFlow::newWorkspace(std::string name) {
  const auto self = state_.shared_from_this();
  auto making = makeWorkspaceProject(std::move(name));
  const auto project = co_await std::move(making);
  if (!project) co_return;
  auto starting = startSession(*project, false);
  co_await std::move(starting);
}

void AgentFlow::renameProject(const UUID& id, std::string name) {
  // The name "  Notes  " is stored as "Notes", and one made only of blanks is ignored, so the
  // project keeps its old name.
  std::string trimmed(OrvaneCore::TextUnits::trimmed(name));
  if (trimmed.empty() || !state_.services().store) return;
  conc::spawn(state_.mainExecutor(), renameStored(state_.shared_from_this(), chatFlow(), id, std::move(trimmed)));
}

// The order matters: the running check comes before anything is changed, then the controllers go,
// then their queued messages, and the stored project last.
void AgentFlow::removeProject(const StoredProject& project) {
  const auto threads = threadsOf(state_, project.id);
  if (anyRunning(state_, threads)) {
    state_.agents.projectNotice.set(std::string(stopFirst));
    return;
  }
  dropControllers(state_, threads);
  for (const auto& id : threads) {
    // Cleared after the shutdown, so a queue change reported while a controller ends does not
    // survive the removal.
    state_.queues.agentQueue.setTexts({}, id);
    state_.queues.agentQueueKept.erase(id);
  }
  // One save after the loop covers all the threads.
  saveAgentQueue(state_);
  if (!state_.services().store) return;
  conc::spawn(state_.mainExecutor(), deleteStored(state_.shared_from_this(), chatFlow(), project.id));
}

void AgentFlow::changeProjectFolder(const StoredProject& project) {
  if (anyRunning(state_, threadsOf(state_, project.id))) {
    state_.agents.projectNotice.set(std::string(stopFirst));
    return;
  }
  if (!state_.folderChooser) return;
  std::weak_ptr<AppState> weak = state_.weak_from_this();
  // Only the id is kept for the callback, since the project reference may no longer be valid when
  // the panel answers.
  const UUID id = project.id;
  state_.folderChooser->choose(FolderChooserRequest::projectFolder(), [weak, id, this](std::optional<fs::path> folder) {
    const auto self = weak.lock();
    if (!self || !folder) return;
    // A refused folder stops here, before any controller is dropped, so the project goes on in its
    // old folder.
    const auto root = checkedRoot(*self, *folder);
    if (!root) return;
    self->agents.projectNotice.set(std::nullopt);
    // The panel gave the person time: a turn may have started meanwhile.
    const auto threads = threadsOf(*self, id);
    if (anyRunning(*self, threads)) {
      self->agents.projectNotice.set(std::string(stopFirst));
      return;
    }
    // Nothing suspends between the second check and this line, so no turn can start on the main
    // executor in between. The controllers must go because each was built for the old root; the
    // next opening builds one for the folder that is then stored.
    dropControllers(*self, threads);
    if (!self->store()) return;
    conc::spawn(self->mainExecutor(), moveStored(self, chatFlow(), *this, id, root->path()));
  });
}

// The old agent notice goes first, since it may speak of a folder that has just been replaced. If
// the folder is still missing, openNow sets the notice again.
void AgentFlow::reopenActiveSession() {
  state_.agents.agentNotice.set(std::nullopt);
  const auto active = state_.activeThreadID();
  // A thread that already has a controller keeps it, so only one whose controller was dropped or
  // never built is opened.
  if (!active || state_.agents.agents().contains(*active)) return;
  const auto thread = state_.selectedThread();
  // A thread outside a project has no folder to work in, so there is nothing to open.
  if (!thread || !thread->projectID) return;
  conc::spawn(state_.mainExecutor(), reopen(state_.shared_from_this(), *this, *active, *thread->projectID));
}

}  // namespace Orvane
