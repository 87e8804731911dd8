/*
 * Serves thread and attachment calls by picking one of two backends, a choice that rests on
 * ephemeralIDs_ and on whether persistent_ exists. A new thread passes through newThread, which
 * settles its privacy, and storeNewThread, which inserts it and notes an in-memory id; later calls
 * find it through threadBackend. Those private helpers take no lock themselves, so their callers
 * must hold mutex_, which is recursive so that public methods can call each other. Imports and
 * attachment reading do their slow part outside the lock, and deletions remove database records
 * before files.
 */
#include <ChatKit/store/ChatStore.hpp>

#include <ChatKit/threads/ChatFolders.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <OrvaneCore/text/TextUnits.hpp>

namespace fs = std::filesystem;

namespace ChatKit {

namespace {

Date now() { return std::chrono::system_clock::now(); }

// The error_code overload reports file errors through its argument instead of throwing, and a path
// that does not exist is no error, so a session that never wrote a snapshot is fine.
void removeSessionTreeQuietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Empty text counts as blank, because the loop finds nothing to object to.
bool isBlankText(std::string_view text) {
  for (char32_t c : OrvaneCore::TextUnits::codePoints(text))
    if (!OrvaneCore::TextUnits::isWhiteSpace(c)) return false;
  return true;
}

// The thread sort of the listings: pinned first, then newest first; stable,
// so equal threads keep the database's ahead of the in-memory ones.
void sortForListing(std::vector<ChatThread>& threads) {
  std::stable_sort(threads.begin(), threads.end(), [](const ChatThread& a, const ChatThread& b) {
    // Equal threads must compare false in both directions, as stable_sort requires; differing pins
    // settle the order before the dates are looked at.
    if (a.pinned != b.pinned) return a.pinned;
    return a.updatedAt > b.updatedAt;
  });
}

// The transcript a fork starts from: no system messages, and no tool call
// without its reply nor reply without its call.
std::vector<StoredMessage> cleanedTranscript(const std::vector<StoredMessage>& input) {
  using EngineKit::ChatRole;
  // Replies come after their calls, so the answered ids are collected in a pass of their own
  // before any assistant message is judged.
  std::unordered_set<std::string> answered;
  for (const auto& m : input)
    if (m.role == ChatRole::tool && m.toolCallID) answered.insert(*m.toolCallID);
  // Filled while walking, so a reply survives only when a kept message before it made the call; a
  // reply placed ahead of its call is dropped.
  std::unordered_set<std::string> issued;
  std::vector<StoredMessage> out;
  for (const auto& m : input) {
    switch (m.role) {
      case ChatRole::system: break;
      case ChatRole::user: out.push_back(m); break;
      case ChatRole::assistant: {
        if (m.toolCalls().empty()) {
          out.push_back(m);
          break;
        }
        std::vector<MessagePart> kept;
        for (const auto& part : m.parts()) {
          auto call = part.toolCall();
          // With calls a and b and a reply to a alone, the part for b goes while a, its reply and
          // any parts that are not calls stay.
          if (call && !answered.contains(call->id)) continue;
          kept.push_back(part);
        }
        // A message that held nothing but unanswered calls would be left empty, so it is dropped;
        // one with visible text stays, even without parts.
        if (kept.empty() && isBlankText(m.content)) break;
        StoredMessage copy = m;
        copy.partsJSON = StoredMessage::encodeParts(kept);
        for (const auto& call : m.toolCalls())
          if (answered.contains(call.id)) issued.insert(call.id);
        out.push_back(std::move(copy));
        break;
      }
      case ChatRole::tool:
        if (m.toolCallID && issued.contains(*m.toolCallID)) out.push_back(m);
        break;
    }
  }
  return out;
}

}  // namespace

// The in-memory backend must not be null, since it is dereferenced without a check throughout; the
// persistent one may be null, which sends every thread to memory.
ChatStore::ChatStore(std::unique_ptr<ChatStoreBackend> persistent, std::unique_ptr<ChatStoreBackend> ephemeral,
                     bool historyEnabled, AttachmentStore files, std::optional<fs::path> checkpointsRoot,
                     std::optional<fs::path> privateCheckpointsRoot)
    : persistent_(std::move(persistent)),
      ephemeral_(std::move(ephemeral)),
      historyEnabled_(historyEnabled),
      files_(std::move(files)) {
  // Reads the member files_, because the parameter has already been moved from. With a saved root
  // of "/data/attachments" the default folders are "/data/checkpoints" and
  // "/data/private-checkpoints".
  fs::path base = files_.savedRoot().parent_path();
  checkpointsRoot_ = checkpointsRoot ? *checkpointsRoot : base / "checkpoints";
  privateCheckpointsRoot_ = privateCheckpointsRoot ? *privateCheckpointsRoot : base / "private-checkpoints";
}

bool ChatStore::historyEnabled() const {
  std::lock_guard lock(mutex_);
  return historyEnabled_;
}

void ChatStore::setHistoryEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  historyEnabled_ = enabled;
}

// An unknown id falls through to the database when there is one, so a missing thread shows up as
// an empty lookup there, not as an error here. Call with mutex_ held, as the id set is shared.
ChatStoreBackend& ChatStore::threadBackend(const UUID& threadID) {
  if (ephemeralIDs_.contains(threadID) || !persistent_) return *ephemeral_;
  return *persistent_;
}

// Must stay the same test as in threadBackend, or a thread's files would be sought under a
// different root than its records imply.
bool ChatStore::isInMemory(const UUID& threadID) const { return ephemeralIDs_.contains(threadID) || !persistent_; }

ChatStoreBackend* ChatStore::backend(const UUID& projectID) {
  std::lock_guard lock(mutex_);
  if (persistent_ && persistent_->project(projectID)) return persistent_.get();
  if (ephemeral_->project(projectID)) return ephemeral_.get();
  return nullptr;
}

ChatThread ChatStore::requireThread(ChatStoreBackend& backend, const UUID& id) {
  auto thread = backend.thread(id);
  if (!thread) throw ChatStoreError::threadNotFound(id);
  return *thread;
}

// Both timestamps come from one clock reading, so a fresh thread has createdAt equal to updatedAt.
// The last test also guarantees that a thread not marked private has a database to go to, which
// storeNewThread relies on when it dereferences persistent_.
ChatThread ChatStore::newThread(bool privacyRequest, std::optional<std::string> modelID,
                                std::optional<std::string> systemPrompt, std::string title) {
  Date created = now();
  ChatThread thread(UUID::random(), std::move(title), created, created, std::move(modelID), std::move(systemPrompt));
  thread.isPrivate = privacyRequest || !historyEnabled_ || !persistent_;
  return thread;
}

void ChatStore::storeNewThread(const ChatThread& thread) {
  if (thread.isPrivate) {
    ephemeral_->insertThread(thread);
    // Noted after the insert, so an insert that throws leaves no id pointing to a thread that does
    // not exist.
    ephemeralIDs_.insert(thread.id);
  } else {
    persistent_->insertThread(thread);
  }
}

std::vector<ChatThread> ChatStore::allThreadsOfBothBackends() {
  std::vector<ChatThread> all;
  // Database threads go first; the stable sorts of the listings keep that order among equals.
  if (persistent_) all = persistent_->allThreads();
  auto memory = ephemeral_->allThreads();
  all.insert(all.end(), memory.begin(), memory.end());
  return all;
}

template <class Change>
void ChatStore::changeThread(const UUID& id, Change change) {
  // The read, the change and the write share one lock, so two setters running at once cannot
  // overwrite each other's fields. A missing thread throws before the change is applied.
  std::lock_guard lock(mutex_);
  ChatStoreBackend& backend = threadBackend(id);
  ChatThread thread = requireThread(backend, id);
  change(thread);
  backend.updateThread(thread);
}

ChatThread ChatStore::createThread(bool isPrivate, std::optional<std::string> modelID,
                                   std::optional<std::string> systemPrompt, std::string title) {
  std::lock_guard lock(mutex_);
  ChatThread thread = newThread(isPrivate, std::move(modelID), std::move(systemPrompt), std::move(title));
  storeNewThread(thread);
  return thread;
}

std::vector<ChatThread> ChatStore::threads(const ThreadScope& scope, bool includeArchived) {
  std::lock_guard lock(mutex_);
  std::vector<ChatThread> result;
  for (auto& t : allThreadsOfBothBackends())
    if ((includeArchived || !t.archived) && scope.includes(t)) result.push_back(std::move(t));
  sortForListing(result);
  return result;
}

std::vector<ChatThread> ChatStore::archivedThreads(const ThreadScope& scope) {
  std::lock_guard lock(mutex_);
  std::vector<ChatThread> result;
  for (auto& t : allThreadsOfBothBackends())
    if (t.archived && scope.includes(t)) result.push_back(std::move(t));
  // Pins play no part in this order.
  std::stable_sort(result.begin(), result.end(),
                   [](const ChatThread& a, const ChatThread& b) { return a.updatedAt > b.updatedAt; });
  return result;
}

std::optional<ChatThread> ChatStore::thread(const UUID& id) {
  std::lock_guard lock(mutex_);
  return threadBackend(id).thread(id);
}

void ChatStore::renameThread(const UUID& id, const std::string& title) {
  changeThread(id, [&](ChatThread& t) { t.title = title; });
}

bool ChatStore::renameThreadIfTitled(const UUID& id, const std::string& expected, const std::string& title) {
  // Held across both the comparison and the rename, which re-enters the lock, so no other rename
  // can slip in between.
  std::lock_guard lock(mutex_);
  auto current = threadBackend(id).thread(id);
  if (!current || current->title != expected) return false;
  renameThread(id, title);
  return true;
}

void ChatStore::setModel(const UUID& id, const std::optional<std::string>& modelID) {
  changeThread(id, [&](ChatThread& t) { t.modelID = modelID; });
}

void ChatStore::setSystemPrompt(const UUID& id, const std::optional<std::string>& prompt) {
  changeThread(id, [&](ChatThread& t) { t.systemPrompt = prompt && !isBlankText(*prompt) ? prompt : std::nullopt; });
}

void ChatStore::setPinned(const UUID& id, bool pinned) {
  changeThread(id, [&](ChatThread& t) { t.pinned = pinned; });
}

void ChatStore::setArchived(const UUID& id, bool archived) {
  changeThread(id, [&](ChatThread& t) {
    t.archived = archived;
    // Unarchiving does not bring the pin back.
    if (archived) t.pinned = false;
  });
}

void ChatStore::setReasoningLevel(const UUID& id, const std::optional<std::string>& level) {
  changeThread(id, [&](ChatThread& t) { t.reasoningLevel = level; });
}

void ChatStore::setSampling(const UUID& id, const ThreadSampling& sampling) {
  changeThread(id, [&](ChatThread& t) { t.setSampling(sampling.clamped()); });
}

void ChatStore::setFolder(const UUID& id, const std::optional<std::string>& folder) {
  std::lock_guard lock(mutex_);
  ChatStoreBackend& backend = threadBackend(id);
  ChatThread thread = requireThread(backend, id);
  // Checked after requireThread, so a missing thread still throws while a project's thread is left
  // as it is without notice.
  if (thread.hasProject()) return;
  std::optional<std::string> name = ChatFolders::normalize(folder);
  if (name) {
    // An existing folder of the same name lends its spelling, as the folder
    // list shows it.
    std::vector<ChatThread> others = allThreadsOfBothBackends();
    sortForListing(others);
    // The thread's own folder must not lend its spelling: if it is alone in "work" and is moved to
    // "Work", it has to end up in "Work".
    std::erase_if(others, [&](const ChatThread& t) { return t.id == id; });
    for (auto& existing : ChatFolders::names(others)) {
      if (ChatFolders::sameFolder(existing, *name)) {
        name = std::move(existing);
        break;
      }
    }
  }
  thread.folder = name;
  backend.updateThread(thread);
}

std::size_t ChatStore::renameFolder(const std::string& old, const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  const auto newName = ChatFolders::normalize(name);
  std::vector<ChatThread> all = allThreadsOfBothBackends();
  sortForListing(all);
  std::size_t changed = 0;
  for (auto& thread : all) {
    const auto stored = ChatFolders::normalize(thread.folder);
    if (!stored || !ChatFolders::sameFolder(*stored, old)) continue;
    // Compares the exact spelling, so renaming "work" to "Work" rewrites and counts the threads
    // that say "work" but passes over those that already say "Work".
    if (newName && thread.folder == newName) continue;
    thread.folder = newName;
    threadBackend(thread.id).updateThread(thread);
    ++changed;
  }
  return changed;
}

ChatThread ChatStore::forkThread(const UUID& id, std::int64_t upToSeq) {
  std::lock_guard lock(mutex_);
  ChatStoreBackend& source = threadBackend(id);
  ChatThread original = requireThread(source, id);
  std::vector<StoredMessage> kept;
  for (auto& m : source.messages(id))
    if (m.seq <= upToSeq) kept.push_back(std::move(m));
  // Cleaning must follow the cut. If a call has seq 5, its reply seq 6 and upToSeq is 5, the reply
  // is already gone, so the call counts as unanswered and is removed too.
  kept = cleanedTranscript(kept);

  // A saved thread asks for no privacy, yet its fork still becomes private when history is off,
  // because newThread decides that.
  bool privacyRequest = isInMemory(id) && original.isPrivate;
  ChatThread fork = newThread(privacyRequest, original.modelID, original.systemPrompt, original.title + " (fork)");
  storeNewThread(fork);
  ChatStoreBackend& target = threadBackend(fork.id);
  // These setters re-enter the lock and write to the stored thread, leaving the local fork value
  // behind.
  if (original.temperature || original.topP || original.maxTokens) setSampling(fork.id, original.sampling());
  if (original.folder) setFolder(fork.id, original.folder);

  for (const auto& m : kept) {
    std::vector<MessagePart> parts;
    for (auto& part : m.parts())
      if (part.kind() != MessagePart::Kind::image && part.kind() != MessagePart::Kind::document)
        parts.push_back(std::move(part));
    // The copy gets a new id but keeps its toolCallID, so replies still match their calls, and its
    // createdAt, so the fork shows the original times.
    StoredMessage copy(UUID::random(), fork.id, 0, m.role, m.content, StoredMessage::encodeParts(parts), m.tokensIn,
                       m.tokensOut, m.tokPerS, m.modelID, m.engineID, m.engineVersion, m.createdAt, m.toolCallID,
                       m.toolName);
    target.appendMessage(copy);
  }
  // Read again to pick up the sampling, the folder and whatever the appends changed; the local
  // value is a fallback.
  auto stored = target.thread(fork.id);
  return stored ? *stored : fork;
}

ChatStoreBackend::NewThread ChatStore::preparedImport(const ImportedChat& chat) {
  // Needed for the history flag that newThread reads; it is released on return, before anything is
  // stored.
  std::lock_guard lock(mutex_);
  const Date start = chat.createdAt.value_or(now());
  ChatStoreBackend::NewThread prepared{newThread(false, std::nullopt, chat.systemPrompt, chat.title), {}};
  prepared.thread.createdAt = start;
  prepared.thread.updatedAt = start;
  Date cursor = start;
  prepared.messages.reserve(chat.messages.size());
  for (const auto& m : chat.messages) {
    // Keeps the times from running backwards: with a start of 10:00 and messages at 10:05, without
    // a time, and at 10:02, all three get 10:05.
    cursor = std::max(cursor, m.createdAt.value_or(cursor));
    prepared.messages.emplace_back(UUID::random(), prepared.thread.id, 0, m.role, m.content, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, cursor);
  }
  return prepared;
}

std::vector<ChatThread> ChatStore::storeImported(const std::vector<ChatStoreBackend::NewThread>& threads) {
  if (threads.empty()) return {};
  // An import's threads are all of one kind: in the database, or all in
  // memory when there is no history. New threads that nobody else knows
  // yet need not hold the store's lock for the database, which takes its
  // writes in the order they were asked for: a message sent meanwhile waits
  // for one batch at most.
  if (!threads.front().thread.isPrivate) return persistent_->insertThreads(threads);
  std::lock_guard lock(mutex_);
  auto stored = ephemeral_->insertThreads(threads);
  // Registered under the same lock as the insert, so no other locked call can see these threads in
  // memory while their ids still lead to the database.
  for (const auto& t : threads) ephemeralIDs_.insert(t.thread.id);
  return stored;
}

void ChatStore::appendImported(const UUID& threadID, const std::vector<StoredMessage>& messages) {
  // The lock covers the choice of backend, which reads the shared id set. Unlocking a recursive
  // mutex gives up one level, so a caller that already holds it would keep other callers waiting
  // through the write.
  std::unique_lock lock(mutex_);
  ChatStoreBackend& backend = threadBackend(threadID);
  if (&backend == persistent_.get()) lock.unlock();  // as storeImported
  backend.appendMessages(messages);
}

ChatThread ChatStore::importChat(const ImportedChat& chat) {
  // importChats makes threads just for chats with messages, so an empty chat would give it an
  // empty result and front() nothing to return; it is stored directly instead.
  if (chat.messages.empty()) return storeImported({preparedImport(chat)}).front();
  return importChats({chat}).front();
}

void ChatStore::deleteThread(const UUID& id) {
  std::lock_guard lock(mutex_);
  // Worked out before the id leaves the set, since the same question afterwards would point to the
  // database and the saved folders.
  bool inMemory = isInMemory(id);
  ChatStoreBackend& backend = threadBackend(id);
  std::vector<StoredAgentSession> sessions;
  try {
    // Has to come before the deletion, as the session ids name the checkpoint folders to remove
    // and the records go with the thread.
    sessions = backend.sessions(id);
  } catch (...) {
    // Without the list the session folders stay behind; the thread still goes.
  }
  // If this throws, the files and the in-memory id are left in place, so the thread remains whole
  // and the deletion can be tried again.
  backend.deleteThread(id);
  files_.deleteThreadFiles(id, inMemory);
  const fs::path& root = inMemory ? privateCheckpointsRoot_ : checkpointsRoot_;
  for (const auto& s : sessions) removeSessionTreeQuietly(root / s.id.uuidString());
  ephemeralIDs_.erase(id);
}

AttachmentStore::Imported ChatStore::importAttachment(const fs::path& source, const UUID& threadID, bool recognizeText,
                                                      const std::vector<std::string>& languages,
                                                      const ExtractionProgress& progress,
                                                      const conc::CancellationToken& cancel) {
  ChatStoreBackend* backend = nullptr;
  bool isPrivate = false;
  {
    std::lock_guard lock(mutex_);
    // The backend and the privacy are fixed here and used again after the read, so the files are
    // cleaned up under the same root they were written to, even if the thread has been deleted and
    // its id dropped meanwhile.
    backend = &threadBackend(threadID);
    isPrivate = isInMemory(threadID);
    requireThread(*backend, threadID);
  }
  // The files are read on a worker of their own, on copies of everything it
  // needs, while the store goes on serving other calls.
  AttachmentStore files = files_;
  auto task =
      std::async(std::launch::async, [files, source, threadID, isPrivate, recognizeText, languages, progress, cancel] {
        return files.importAttachment(source, threadID, isPrivate, recognizeText, languages, progress, cancel);
      });
  // Blocks this caller, without the lock, until the worker ends, and rethrows what the worker
  // threw; no record has been added at that point.
  AttachmentStore::Imported imported = task.get();

  std::lock_guard lock(mutex_);
  // The thread was checked before the read, but another call may have deleted it while the lock
  // was free.
  if (!backend->thread(threadID)) {
    files_.deleteFiles(imported.attachment, isPrivate);
    // The deletion may have come before the import made the thread's folder
    // anew; an empty folder goes too (one that still holds files stays).
    std::error_code ignored;
    fs::remove(files_.root(isPrivate) / threadID.uuidString(), ignored);
    throw ChatStoreError::threadNotFound(threadID);
  }
  try {
    backend->addAttachment(imported.attachment);
  } catch (...) {
    // Without a record nothing would lead to these files again, so they are removed before the
    // error is passed on.
    files_.deleteFiles(imported.attachment, isPrivate);
    throw;
  }
  return imported;
}

void ChatStore::deleteAttachment(const UUID& id, const UUID& threadID) { deleteAttachments({id}, threadID); }

void ChatStore::deleteAttachments(const std::set<UUID>& ids, const UUID& threadID) {
  std::lock_guard lock(mutex_);
  ChatStoreBackend& backend = threadBackend(threadID);
  bool isPrivate = isInMemory(threadID);
  // Despite its name, this holds the attachments about to be deleted. Matching against the
  // thread's own list is what drops foreign ids, and the full records are needed for their files
  // once the database rows are gone.
  std::vector<StoredAttachment> kept;
  for (auto& a : backend.attachments(threadID))
    if (ids.contains(a.id)) kept.push_back(std::move(a));
  std::vector<UUID> keptIDs;
  for (const auto& a : kept) keptIDs.push_back(a.id);
  backend.deleteAttachments(keptIDs);
  for (const auto& a : kept) files_.deleteFiles(a, isPrivate);
}

std::vector<StoredAttachment> ChatStore::attachments(const UUID& threadID) {
  std::lock_guard lock(mutex_);
  return threadBackend(threadID).attachments(threadID);
}

std::optional<fs::path> ChatStore::fileURL(const StoredAttachment& attachment) {
  std::lock_guard lock(mutex_);
  // The root follows from where the attachment's thread lives now, not from anything in the
  // attachment besides its threadID.
  return files_.fileURL(attachment, isInMemory(attachment.threadID));
}

}  // namespace ChatKit
