// The chat store's agent sessions and checkpoints, projects, and the wipes of
// stored history.
#include <ChatKit/store/ChatStore.hpp>

#include <algorithm>
#include <chrono>

namespace fs = std::filesystem;

namespace ChatKit {

namespace {

Date projectTimeNow() { return std::chrono::system_clock::now(); }

// Failures are ignored, and a folder that does not exist is no error, so callers need not check
// for it first.
void removeCheckpointTreeQuietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The sort is stable, so projects with the same updatedAt keep their order; in projects() that
// puts saved ones before those in memory.
void sortNewestFirst(std::vector<StoredProject>& projects) {
  std::stable_sort(projects.begin(), projects.end(),
                   [](const StoredProject& a, const StoredProject& b) { return a.updatedAt > b.updatedAt; });
}

}  // namespace

// Sessions and checkpoints.

void ChatStore::updateSession(const StoredAgentSession& session) {
  std::lock_guard lock(mutex_);
  sessionBackend(session).updateSession(session);
}

std::vector<StoredAgentSession> ChatStore::sessions(const UUID& threadID) {
  std::lock_guard lock(mutex_);
  return threadBackend(threadID).sessions(threadID);
}

std::optional<StoredAgentSession> ChatStore::activeSession(const UUID& threadID) {
  std::lock_guard lock(mutex_);
  auto all = threadBackend(threadID).sessions(threadID);
  // Walks backwards to find the last session in the list without an end time. Of an ended session
  // followed by two open ones, the second open one is returned.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (!it->endedAt) return *it;
  return std::nullopt;
}

fs::path ChatStore::checkpointFolder(const UUID& sessionID, const UUID& threadID) {
  std::lock_guard lock(mutex_);
  // Computes the path without creating anything. Chats in memory have a root of their own, which
  // lets deletePrivateCheckpoints remove their folders without touching saved ones.
  return (isInMemory(threadID) ? privateCheckpointsRoot_ : checkpointsRoot_) / sessionID.uuidString();
}

void ChatStore::addCheckpoint(const StoredCheckpoint& checkpoint, const UUID& threadID) {
  std::lock_guard lock(mutex_);
  threadBackend(threadID).addCheckpoint(checkpoint);
}

std::vector<StoredCheckpoint> ChatStore::checkpoints(const StoredAgentSession& session) {
  std::lock_guard lock(mutex_);
  return sessionBackend(session).checkpoints(session.id);
}

void ChatStore::deleteCheckpoints(const std::vector<std::int64_t>& seqs, const StoredAgentSession& session) {
  std::lock_guard lock(mutex_);
  sessionBackend(session).deleteCheckpoints(session.id, seqs);
}

// Takes the stored records back to the checkpoint. The messages are archived rather than deleted,
// while the checkpoint itself and the later ones are deleted: rewinding to 3 out of 1 to 4 leaves
// 1 and 2. No file is touched here.
void ChatStore::rewind(const StoredAgentSession& session, const StoredCheckpoint& checkpoint) {
  std::lock_guard lock(mutex_);
  ChatStoreBackend& backend = sessionBackend(session);
  backend.archiveMessages(session.threadID, checkpoint.messageSeq, projectTimeNow());
  std::vector<std::int64_t> seqs;
  for (const auto& c : backend.checkpoints(session.id))
    if (c.seq >= checkpoint.seq) seqs.push_back(c.seq);
  backend.deleteCheckpoints(session.id, seqs);
}

std::int64_t ChatStore::nextSeq(const UUID& threadID) {
  std::lock_guard lock(mutex_);
  return threadBackend(threadID).nextSeq(threadID);
}

// Projects.

std::pair<ChatStoreBackend*, StoredProject> ChatStore::requireProject(const UUID& id) {
  // The backend is returned along with a copy of the project, so that callers can change the copy
  // and write it back to where it came from.
  ChatStoreBackend* backend = this->backend(id);
  if (backend != nullptr)
    if (auto project = backend->project(id)) return {backend, *project};
  throw ChatStoreError::projectNotFound(id);
}

// Looks in both backends, because a private thread is held in memory even when its project is
// saved. It takes no lock itself; relocateProject and deleteProject call it with mutex_ held.
std::vector<ChatThread> ChatStore::projectThreads(const UUID& projectID, bool includeArchived) {
  auto scope = ThreadScope::project(projectID);
  std::vector<ChatThread> result;
  for (auto& t : allThreadsOfBothBackends())
    if ((includeArchived || !t.archived) && scope.includes(t)) result.push_back(std::move(t));
  return result;
}

std::optional<StoredProject> ChatStore::project(const std::string& rootPath) {
  std::lock_guard lock(mutex_);
  // The persistent backend is asked first, so its project wins if both hold one with this root.
  if (persistent_)
    if (auto found = persistent_->project(rootPath)) return found;
  return ephemeral_->project(rootPath);
}

// Lookup and insertion happen under one lock, so two callers asking for the same new root through
// this method get the same project. For a project that exists, the given name is ignored.
StoredProject ChatStore::projectForRoot(const std::string& rootPath, const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  if (auto found = project(rootPath)) return *found;
  // The project is saved only while history is enabled and there is a persistent backend;
  // otherwise it lives in memory.
  Date created = projectTimeNow();
  StoredProject p(UUID::random(), name ? name : StoredProject::defaultName(rootPath), rootPath, created, created,
                  std::nullopt, true, std::nullopt);
  (historyEnabled_ && persistent_ ? *persistent_ : *ephemeral_).insertProject(p);
  return p;
}

// Makes a new project without looking for one that already uses the path, unlike projectForRoot.
StoredProject ChatStore::createProject(const std::string& name, const std::string& path) {
  std::lock_guard lock(mutex_);
  Date created = projectTimeNow();
  StoredProject p(UUID::random(), name, path, created, created, std::nullopt, false, path);
  (historyEnabled_ && persistent_ ? *persistent_ : *ephemeral_).insertProject(p);
  return p;
}

std::vector<StoredProject> ChatStore::projects() {
  std::lock_guard lock(mutex_);
  std::vector<StoredProject> all;
  if (persistent_) all = persistent_->allProjects();
  auto memory = ephemeral_->allProjects();
  all.insert(all.end(), memory.begin(), memory.end());
  // Sorted again after joining, as the two backends' lists are merely put one after the other.
  sortNewestFirst(all);
  return all;
}

std::optional<StoredProject> ChatStore::project(const UUID& id) {
  std::lock_guard lock(mutex_);
  ChatStoreBackend* backend = this->backend(id);
  if (backend == nullptr) return std::nullopt;
  return backend->project(id);
}

void ChatStore::renameProject(const UUID& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto [backend, p] = requireProject(id);
  p.name = name;
  backend->updateProject(p);
}

void ChatStore::updateProjectSettings(const UUID& id, const std::function<void(ProjectSettings&)>& change) {
  std::lock_guard lock(mutex_);
  auto [backend, p] = requireProject(id);
  ProjectSettings settings = ProjectSettings::fromJSONText(p.settings);
  // The callback runs with mutex_ held, so it should be short. If it throws, nothing has been
  // stored yet.
  change(settings);
  p.settings = settings.json();
  backend->updateProject(p);
}

// Moves the project to another root and ends the open sessions of its threads, since a session
// records the root it was started with.
StoredProject ChatStore::relocateProject(const UUID& id, const std::string& rootPath) {
  std::lock_guard lock(mutex_);
  auto [backend, p] = requireProject(id);
  // The same root changes nothing, so the open sessions go on.
  if (p.rootPath == rootPath) return p;
  // The project's own root differs from rootPath at this point, so whatever is found is another
  // project.
  if (auto other = project(rootPath)) throw ChatStoreError::projectRootInUse(other->id);
  p.rootPath = rootPath;
  backend->updateProject(p);
  // Archived threads are left out, so their sessions are not ended here.
  auto threads = projectThreads(id, false);
  // Pinned threads come first, then the most recently updated. The order decides only which
  // sessions end first.
  std::stable_sort(threads.begin(), threads.end(), [](const ChatThread& a, const ChatThread& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.updatedAt > b.updatedAt;
  });
  for (const auto& t : threads)
    if (auto open = activeSession(t.id)) endSession(*open);
  return p;
}

// Gathers the threads and checkpoint folders first, then deletes the records, then the files.
// After the records are gone the sessions could no longer be listed. An unknown id is not reported
// as projectNotFound here.
void ChatStore::deleteProject(const UUID& id) {
  std::lock_guard lock(mutex_);
  auto threads = projectThreads(id, true);
  std::vector<fs::path> checkpointFolders;
  for (const auto& t : threads) {
    std::vector<StoredAgentSession> found;
    try {
      found = threadBackend(t.id).sessions(t.id);
    } catch (...) {
      // Without the list the session folders stay behind; the project still goes.
    }
    const fs::path& root = isInMemory(t.id) ? privateCheckpointsRoot_ : checkpointsRoot_;
    for (const auto& s : found) checkpointFolders.push_back(root / s.id.uuidString());
  }
  // Both backends are told, because a saved project can have private threads in memory.
  if (persistent_) persistent_->deleteProject(id);
  ephemeral_->deleteProject(id);
  for (const auto& t : threads) {
    // Runs before the id leaves ephemeralIDs_, so that isInMemory is asked while a private thread
    // is still entered there.
    files_.deleteThreadFiles(t.id, isInMemory(t.id));
    ephemeralIDs_.erase(t.id);
  }
  for (const auto& folder : checkpointFolders) removeCheckpointTreeQuietly(folder);
}

std::pair<ChatThread, StoredAgentSession> ChatStore::startSession(const StoredProject& project,
                                                                  const std::string& permissionMode, bool isPrivate,
                                                                  std::optional<std::string> modelID,
                                                                  std::string title) {
  std::lock_guard lock(mutex_);
  ChatThread thread = newThread(isPrivate, std::move(modelID), std::nullopt, std::move(title));
  // Linked before the thread is stored, so that it belongs to the project from its first record
  // on.
  thread.projectID = project.id;
  StoredAgentSession session{
      UUID::random(), thread.id, project.rootPath, permissionMode, projectTimeNow(), {}, {}, {}, {}};
  // Goes by what newThread set on the thread, not by the isPrivate argument. The saved branch
  // needs persistent_ to be present.
  if (thread.isPrivate) {
    ephemeral_->startSession(thread, session);
    // Entered only after the backend has taken the thread, so a failed start leaves no stray id.
    ephemeralIDs_.insert(thread.id);
  } else {
    persistent_->startSession(thread, session);
  }
  return {thread, session};
}

// The root is copied into the session, so a later move of the project does not alter it.
StoredAgentSession ChatStore::addSession(const UUID& threadID, const std::string& projectRoot,
                                         const std::string& permissionMode) {
  std::lock_guard lock(mutex_);
  StoredAgentSession session{UUID::random(), threadID, projectRoot, permissionMode, projectTimeNow(), {}, {}, {}, {}};
  threadBackend(threadID).addSession(session);
  return session;
}

// Ends a session, and for a chat in memory also discards its checkpoints, both records and folder.
// A saved chat keeps its checkpoints after the end.
void ChatStore::endSession(const StoredAgentSession& session) {
  std::lock_guard lock(mutex_);
  StoredAgentSession ended = session;
  // An end time already set is kept, so ending a session again does not move it.
  if (!ended.endedAt) ended.endedAt = projectTimeNow();
  ChatStoreBackend& backend = sessionBackend(session);
  backend.updateSession(ended);
  if (!isInMemory(session.threadID)) return;
  std::vector<std::int64_t> seqs;
  for (const auto& c : backend.checkpoints(session.id)) seqs.push_back(c.seq);
  backend.deleteCheckpoints(session.id, seqs);
  removeCheckpointTreeQuietly(privateCheckpointsRoot_ / session.id.uuidString());
}

// Wiping.

void ChatStore::deleteAllHistory() {
  std::lock_guard lock(mutex_);
  std::vector<UUID> projectIDs;
  if (persistent_) {
    // The ids are collected before deleteAll, since afterwards the backend could no longer list
    // them.
    for (const auto& p : persistent_->allProjects()) projectIDs.push_back(p.id);
    persistent_->deleteAll();
  }
  files_.deleteAllSaved();
  removeCheckpointTreeQuietly(checkpointsRoot_);
  // The saved records are gone by now; this pass reaches the private threads in memory that belong
  // to the deleted projects, with their files and checkpoint folders. Projects held only in memory
  // are not in the list and stay.
  for (const auto& id : projectIDs) deleteProject(id);
}

void ChatStore::deletePrivateAttachments() {
  std::lock_guard lock(mutex_);
  files_.deleteAllPrivate();
}

void ChatStore::deletePrivateCheckpoints() {
  std::lock_guard lock(mutex_);
  // Removes the folders alone; the checkpoint records in memory are not changed.
  removeCheckpointTreeQuietly(privateCheckpointsRoot_);
}

}  // namespace ChatKit
