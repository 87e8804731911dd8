// The controller's side of the session's file checkpoints: a chat-store row
// per checkpoint that ties it to a place in the conversation, the rows kept in
// step with what the checkpoint store still holds, the changed files with a
// summary per checkpoint, manual checkpoints, and the two rewinds (chosen
// files, or files and conversation together).
#include <Orvane/agent/AgentController.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include <AgentKit/git/GitInfo.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

// Both lists come from one trip to the pool, so refreshChangedFiles can publish the files and the
// summaries after a single wait.
struct CheckpointScan {
  std::vector<AgentKit::ChangedFile> files;
  std::vector<AgentKit::CheckpointManifest> manifests;
};

// The long scans of the checkpoint store run on the shared pool; the result
// comes back to the awaiting task's executor.
conc::Task<CheckpointScan> scanCheckpoints(std::shared_ptr<AgentKit::CheckpointStore> checkpoints) {
  co_await conc::hopTo(conc::globalExecutor());
  CheckpointScan scan;
  scan.files = checkpoints->changedFiles(0, true);
  scan.manifests = checkpoints->list();
  co_return scan;
}

// The store pointer and the path are taken by value because the coroutine goes on after the
// caller's own arguments may be gone. The 0 and true match the changedFiles call above, so a
// file's diff is asked for on the same terms as the list that names it.
conc::Task<std::optional<AgentKit::UnifiedDiff>> diffOffMain(std::shared_ptr<AgentKit::CheckpointStore> checkpoints,
                                                             std::string path) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return checkpoints->diff(path, 0, true);
}

conc::Task<std::optional<AgentKit::GitInfo::Summary>> summaryOf(AgentKit::ProjectRoot root) {
  co_await conc::hopTo(conc::globalExecutor());
  const AgentKit::GitInfo git(std::move(root), std::chrono::seconds(2));
  auto summary = git.summary();
  co_return co_await summary;
}

}  // namespace

// Keeps itself alive through self while git is read elsewhere, so the controller still exists when
// the summary is set.
conc::Task<void> AgentController::reloadGitSummary() {
  const auto self = shared_from_this();
  auto task = summaryOf(root);
  auto summary = co_await task;
  gitSummary.set(std::move(summary));
}

// Finds the manifest by its seq, writes a row for it to the chat store and then reloads. The
// reload also runs after a failed write, so the lists in memory follow the stores in either case.
conc::Task<void> AgentController::recordCheckpoint(std::int64_t seq) {
  const auto self = shared_from_this();
  std::optional<AgentKit::CheckpointManifest> manifest;
  for (auto& m : checkpointStore->list()) {
    if (m.seq == seq) {
      manifest = std::move(m);
      break;
    }
  }
  if (!manifest) co_return;  // a seq the store does not know is ignored
  // These values are copied before the store call so that the lambda works on its own copies and
  // does not read the controller's observed state.
  const bool running = isRunning();
  const auto thread = threadID;
  const auto record = session();
  std::exception_ptr failure;
  try {
    auto adding = onChatStore(store, [running, thread, record, manifest](ChatKit::ChatStore& s) {
      std::optional<std::int64_t> messageSeq;
      if (running) {
        // A checkpoint of a turn belongs before the request that started it.
        const auto messages = s.messages(thread);
        // Searches from the newest message back. With a user message at 4, a reply at 5 and a tool
        // result at 6, the row gets 4.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
          if (it->role == EngineKit::ChatRole::user) {
            messageSeq = it->seq;
            break;
          }
        }
      }
      // Reached when no turn runs, or when the running turn has no user message stored yet. The
      // place is then the seq the next message will get, after everything stored so far.
      if (!messageSeq) messageSeq = s.nextSeq(thread);
      ChatKit::StoredCheckpoint row;
      row.id = OrvaneCore::UUID::random();
      row.sessionID = record.id;
      row.seq = manifest->seq;
      row.messageSeq = *messageSeq;
      row.label = manifest->label;
      row.bytes = manifest->bytes;
      row.createdAt = manifest->createdAt;
      row.snapshotPath =
          ChatKit::StoredCheckpoint::snapshotPathFor(s.checkpointFolder(record.id, thread), manifest->seq);
      s.addCheckpoint(row, thread);
    });
    co_await adding;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) errorMessage.set(describeFailure(failure));
  co_await reloadCheckpoints();
}

// The checkpoint store decides what exists: with rows 1, 2 and 3 and manifests 2 and 3, row 1 is
// deleted and the other two are shown.
conc::Task<void> AgentController::reloadCheckpoints() {
  const auto self = shared_from_this();
  std::set<std::int64_t> onDisk;
  for (const auto& m : checkpointStore->list()) onDisk.insert(m.seq);
  const auto record = session();
  std::vector<ChatKit::StoredCheckpoint> rows;
  try {
    auto reading = onChatStore(store, [record](ChatKit::ChatStore& s) { return s.checkpoints(record); });
    rows = co_await reading;
  } catch (...) {
    // A failed read counts as no rows. The shown list becomes empty, but stale stays empty too, so
    // nothing is deleted on the strength of a failed read.
    rows.clear();
  }
  std::vector<std::int64_t> stale;
  std::vector<ChatKit::StoredCheckpoint> kept;
  for (auto& row : rows) {
    if (onDisk.contains(row.seq)) {
      kept.push_back(std::move(row));
    } else {
      stale.push_back(row.seq);
    }
  }
  if (!stale.empty()) {
    // A failed delete can be ignored: the row is already left out of kept, and the next reload
    // finds it stale again.
    try {
      auto deleting =
          onChatStore(store, [stale, record](ChatKit::ChatStore& s) { s.deleteCheckpoints(stale, record); });
      co_await deleting;
    } catch (...) {}
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  // Set before refreshChangedFiles, which reads this list to correct its sizes. The comparison
  // spares observers a change that is none.
  if (checkpoints() != kept) checkpoints.set(std::move(kept));
  co_await refreshChangedFiles();
}

conc::Task<void> AgentController::refreshChangedFiles() {
  const auto self = shared_from_this();
  auto scanning = scanCheckpoints(checkpointStore);
  auto scan = co_await scanning;
  if (changedFiles() != scan.files) changedFiles.set(std::move(scan.files));
  // Two manifests with one seq: the later one in the list wins.
  std::map<std::int64_t, const AgentKit::CheckpointManifest*> bySeq;
  // The map points into scan.manifests, so scan must stay unmoved and unchanged until the loops
  // below are done. Moving scan.files out above does not touch that vector.
  for (const auto& m : scan.manifests) bySeq[m.seq] = &m;
  std::map<std::int64_t, std::string> contents;
  for (const auto& [seq, m] : bySeq) contents[seq] = m->summary();
  if (checkpointContents() != contents) checkpointContents.set(std::move(contents));
  // Only the list in memory gets the manifests' sizes; the rows keep theirs.
  auto list = checkpoints();
  bool changed = false;
  for (auto& entry : list) {
    const auto found = bySeq.find(entry.seq);
    if (found != bySeq.end() && found->second->bytes != entry.bytes) {
      entry.bytes = found->second->bytes;
      changed = true;
    }
  }
  if (changed) checkpoints.set(std::move(list));
}

// Has two routes to the same row: a live session makes the checkpoint itself, and without one the
// controller begins it in the store directly.
conc::Task<void> AgentController::createCheckpoint(std::string label) {
  const auto self = shared_from_this();
  if (agent_) {
    // The session takes it and reports it as an event, which records the row.
    auto session = agent_;
    auto making = session->makeCheckpoint(std::move(label));
    (void)co_await making;
    co_return;
  }
  const auto seq = checkpointStore->begin(label);
  // Pruning comes before recording, because recordCheckpoint ends in a reload that removes the
  // rows of checkpoints the pruning dropped.
  checkpointStore->prune();
  co_await recordCheckpoint(seq);
}

// Needs no hold on the controller: the task has its own pointer to the checkpoint store, and
// nothing here is read after the wait.
conc::Task<std::optional<AgentKit::UnifiedDiff>> AgentController::changedFileDiff(std::string path) {
  auto task = diffOffMain(checkpointStore, std::move(path));
  co_return co_await task;
}

// Asks the store on the caller's own executor, without a hop to the pool. Paths without a conflict
// are left out, so an empty result means none was found.
std::vector<AgentKit::RewindConflict> AgentController::rewindConflicts(const std::vector<std::string>& paths) const {
  std::vector<AgentKit::RewindConflict> found;
  for (const auto& path : paths) {
    if (auto conflict = checkpointStore->conflict(path)) found.push_back(std::move(*conflict));
  }
  return found;
}

conc::Task<std::optional<AgentKit::RewindResult>> AgentController::restoreFiles(std::vector<std::string> paths,
                                                                                bool overwriteConflicts) {
  if (isRunning()) co_return std::nullopt;
  const auto self = shared_from_this();
  // No wait lies between the isRunning check and this call, so a turn cannot start on the main
  // executor in between. An error thrown here leaves before the reloads.
  auto result = checkpointStore->rewindFiles(paths, overwriteConflicts);
  co_await reloadCheckpoints();
  co_await reloadGitSummary();
  co_await refreshProjectFiles();
  co_return result;
}

// Works from the outside in: first the files, then the stored conversation, then the live
// session's history, and last the observed state. Each step relies on the one before it having
// succeeded.
conc::Task<std::optional<AgentKit::RewindResult>> AgentController::rewindConversation(
    ChatKit::StoredCheckpoint checkpoint, bool overwriteConflicts) {
  if (isRunning()) co_return std::nullopt;
  const auto self = shared_from_this();
  auto result = checkpointStore->rewind(checkpoint.seq, overwriteConflicts);
  const auto record = session();
  const auto thread = threadID;
  // Store failures reach the caller; the files stay rewound.
  auto rewinding = onChatStore(store, [record, checkpoint](ChatKit::ChatStore& s) { s.rewind(record, checkpoint); });
  co_await rewinding;
  // Read after the rewind, so only the messages that remain are counted. If a system, a user, an
  // assistant and a tool message are left, the session is cut to 3, since system messages do not
  // count.
  auto reading = onChatStore(store, [thread](ChatKit::ChatStore& s) { return s.messages(thread); });
  const auto messages = co_await reading;
  const auto kept = std::count_if(messages.begin(), messages.end(),
                                  [](const auto& m) { return m.role != EngineKit::ChatRole::system; });
  if (agent_) {
    auto session = agent_;
    auto truncating = session->truncateHistory(static_cast<std::int64_t>(kept));
    co_await truncating;
  }
  // Calls, the last end and the plan may stem from the part just removed, so they are cleared
  // together. persistPlanState must come after planReady is set, because it derives the stored
  // value from it.
  calls.set({});
  lastEnd.set(std::nullopt);
  planReady.set(false);
  planText.set(std::nullopt);
  modelPlanText.set(std::nullopt);
  restoredPlanFrom.set(std::nullopt);
  persistPlanState();
  pendingRewinds_ += 1;
  co_await reloadCheckpoints();
  co_await reloadGitSummary();
  co_await refreshProjectFiles();
  co_await stored();
  co_return result;
}

}  // namespace Orvane
