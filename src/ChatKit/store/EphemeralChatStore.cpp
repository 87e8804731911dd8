/*
 * Keeps chats, projects and their parts in hash maps that live as long as the store does. A public
 * method takes the lock through the LOCKED macro, works on the one State behind it and hands back
 * copies, so no caller holds a reference into the maps. The helpers inside State take no lock and
 * count on the caller holding it. Messages get their seq from State::nextNumber, which keeps each
 * live list ascending; numbering, archiving and compaction build on that order. The text helpers
 * at the top serve search and the lookup of projects by root path.
 */
#include <ChatKit/store/EphemeralChatStore.hpp>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <utf8proc.h>

namespace ChatKit {
namespace {

// The text passed through utf8proc with the given options; nothing when the
// text is not valid UTF-8.
std::optional<std::string> mapped(std::string_view text, int options) {
  // utf8proc allocates the output with malloc, so it is released with std::free once copied. On a
  // negative result it leaves no buffer behind, which is why the early return frees nothing. The
  // length is passed explicitly, so the text needs no terminating zero.
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

// Canonically equivalent texts give the same bytes (NFC).
std::string canonical(std::string_view text) {
  // Text that is not UTF-8 comes back unchanged, so two such texts are equal only when their bytes
  // are.
  return mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE).value_or(std::string(text));
}

// Case folded and composed, so that letters differing only in case compare
// equal while accented and plain letters stay apart. Text that is not UTF-8
// folds its ASCII letters only.
std::string folded(std::string_view text) {
  // Full case folding may change the length: "Straße" becomes "strasse". Offsets in the folded
  // text therefore do not fit the original, and snippets are cut from the original instead.
  if (auto f = mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD)) return *f;
  std::string out(text);
  // Bytes of 0x80 and above are left alone, so broken sequences keep their exact bytes and still
  // match themselves.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One decoded step through a text. Offset and length count bytes of the original, so a slice can
// be cut from it without encoding anything again.
struct CodePoint {
  std::size_t offset;
  std::size_t length;
  utf8proc_int32_t value;  // -1 for a byte that is not UTF-8
};

// A byte that does not decode becomes an entry of its own with length 1, so the loop moves forward
// on any input and the entries cover the whole text without gaps. The bytes 'a', 0xFF, 'b' give
// three entries with the values 'a', -1 and 'b'.
std::vector<CodePoint> codePoints(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                              static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 1;
    out.push_back({at, length, n > 0 ? cp : -1});
    at += length;
  }
  return out;
}

// Spaces and tabs at either end go; line breaks stay.
bool isTrimmed(utf8proc_int32_t cp) { return cp == '\t' || (cp >= 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS); }

// The result is a view into the argument and is valid only as long as that text is. For two
// blanks, "café" and one blank, first stops at 2 and last at 6; the é starts at byte 5 and is 2
// long, so bytes 2 to 7 are cut out.
std::string_view trimmedQuery(std::string_view text) {
  auto points = codePoints(text);
  std::size_t first = 0;
  while (first < points.size() && isTrimmed(points[first].value)) ++first;
  std::size_t last = points.size();
  while (last > first && isTrimmed(points[last - 1].value)) --last;
  // Blank or empty text must leave here, because points[first] and points[last - 1] below need at
  // least one entry that was kept.
  if (first == last) return {};
  std::size_t begin = points[first].offset;
  std::size_t end = points[last - 1].offset + points[last - 1].length;
  return text.substr(begin, end - begin);
}

// The first `count` user-perceived characters (grapheme clusters) of the text.
std::string leadingCharacters(std::string_view text, std::size_t count) {
  // utf8proc carries this between calls to judge sequences longer than two code points, such as
  // flags and joined emoji.
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t characters = 0;
  for (const CodePoint& p : codePoints(text)) {
    // A previous of -1 means the start of the text or a bad byte before this one. Both tests for
    // negative values come first, so utf8proc is not handed -1; a bad byte counts as a character
    // of its own.
    bool starts = previous < 0 || p.value < 0 || utf8proc_grapheme_break_stateful(previous, p.value, &state);
    if (starts) {
      // The cut waits for the start of one character too many, so marks belonging to the last
      // wanted one stay with it. With count 1 and "e", U+0301, "x", the mark starts nothing and
      // the x cuts at byte 3.
      if (characters == count) return std::string(text.substr(0, p.offset));
      ++characters;
    }
    if (p.value < 0) state = 0;
    previous = p.value;
  }
  return std::string(text);
}

template <class T, class Predicate>
void removeWhere(std::vector<T>& list, Predicate remove) {
  // remove_if keeps the order of what stays, so an ascending message list is still ascending
  // afterwards.
  list.erase(std::remove_if(list.begin(), list.end(), remove), list.end());
}

}  // namespace

// The whole content of the store. Apart from threads, projects and checkpoints the maps are keyed
// by thread id. A missing entry means the same as an empty list, since lists are made on the first
// write. Its methods expect the lock to be held.
struct EphemeralChatStore::State {
  std::unordered_map<UUID, ChatThread> threads;
  std::unordered_map<UUID, std::vector<StoredMessage>> messages;  // live, ascending seq
  std::unordered_map<UUID, std::vector<StoredAttachment>> attachments;
  std::unordered_map<UUID, std::vector<StoredMessage>> archived;  // in the order archived
  std::unordered_map<UUID, std::vector<StoredAgentSession>> sessions;
  std::unordered_map<UUID, std::vector<StoredCheckpoint>> checkpoints;  // by session id, in the order added
  std::unordered_map<UUID, StoredProject> projects;

  template <class V>
  static const V* find(const std::unordered_map<UUID, V>& map, const UUID& key) {
    // Looks up without operator[], which would add an empty entry for an unknown key. The pointer
    // is good only while the lock is held and the entry stays.
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }

  // One more than the highest seq of the thread's live and archived messages,
  // or 0. The live list is ascending, so its last entry holds its highest.
  std::int64_t nextNumber(const UUID& threadID) const {
    // Starting at -1 makes an empty thread begin at 0. The archived list has to be scanned whole,
    // as it need not ascend: archiving from seq 4 and later from seq 2 leaves it as 4, 5, 2, 3,
    // and the next number must be 6.
    std::int64_t highest = -1;
    if (auto* live = find(messages, threadID); live && !live->empty()) highest = live->back().seq;
    if (auto* old = find(archived, threadID))
      for (const auto& m : *old) highest = std::max(highest, m.seq);
    return highest + 1;
  }

  // Callers that know only a message id pay for a walk through all threads. The pointer goes into
  // a vector, so it must not be used after a message is added to or removed from that list.
  StoredMessage* liveMessage(const UUID& id) {
    for (auto& [threadID, list] : messages)
      for (auto& m : list)
        if (m.id == id) return &m;
    return nullptr;
  }

  // Turns a missing message into an exception before the caller has changed anything; the lock
  // guard is released as the exception passes.
  StoredMessage& requireLive(const UUID& id) {
    StoredMessage* m = liveMessage(id);
    if (m == nullptr) throw ChatStoreError::messageNotFound(id);
    return *m;
  }

  // The session ids are the only way from a thread to its checkpoints, so checkpoints go before
  // the session list is erased. An unknown id erases nothing. The project record is not touched.
  void deleteThread(const UUID& id) {
    threads.erase(id);
    messages.erase(id);
    attachments.erase(id);
    archived.erase(id);
    if (auto it = sessions.find(id); it != sessions.end()) {
      for (const auto& session : it->second) checkpoints.erase(session.id);
      sessions.erase(it);
    }
  }
};

// Puts the mutex next to the data it protects, so the way to the state leads past the lock.
struct EphemeralChatStore::Guarded {
  std::mutex lock;
  State state;
};

EphemeralChatStore::EphemeralChatStore() : state_(std::make_unique<Guarded>()) {}
// Defined here because destroying the unique_ptr needs the complete Guarded type, which the header
// only declares.
EphemeralChatStore::~EphemeralChatStore() = default;

// Declares `guard` and `s` in the enclosing block, so the lock is held until that block ends and
// return values are built before it is released. std::mutex is not recursive: a method that has
// used LOCKED must not call another public method that does, or it would wait for itself.
#define LOCKED                         \
  std::lock_guard guard(state_->lock); \
  State& s = state_->state;            \
  (void)s

void EphemeralChatStore::insertThread(const ChatThread& thread) {
  LOCKED;
  // An existing thread with this id is replaced; its messages, attachments and sessions are kept
  // under the same id.
  s.threads.insert_or_assign(thread.id, thread);
}

void EphemeralChatStore::updateThread(const ChatThread& thread) {
  LOCKED;
  auto it = s.threads.find(thread.id);
  if (it == s.threads.end()) throw ChatStoreError::threadNotFound(thread.id);
  it->second = thread;
}

std::optional<ChatThread> EphemeralChatStore::thread(const UUID& id) {
  LOCKED;
  if (auto* t = State::find(s.threads, id)) return *t;
  return std::nullopt;
}

std::vector<ChatThread> EphemeralChatStore::allThreads() {
  LOCKED;
  std::vector<ChatThread> out;
  out.reserve(s.threads.size());
  for (const auto& [id, t] : s.threads) out.push_back(t);
  // Newest first. Threads with equal times keep the order the hash map gave them, which is not
  // specified.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

void EphemeralChatStore::deleteThread(const UUID& id) {
  LOCKED;
  s.deleteThread(id);
}

std::vector<StoredMessage> EphemeralChatStore::messages(const UUID& threadID) {
  LOCKED;
  if (auto* list = State::find(s.messages, threadID)) return *list;
  return {};
}

// The thread is checked before anything is written, so a failed append changes nothing. The seq
// the caller set is ignored, and the returned copy carries the one actually given.
StoredMessage EphemeralChatStore::appendMessage(const StoredMessage& message) {
  LOCKED;
  auto thread = s.threads.find(message.threadID);
  if (thread == s.threads.end()) throw ChatStoreError::threadNotFound(message.threadID);
  StoredMessage stored = message;
  stored.seq = s.nextNumber(message.threadID);
  s.messages[message.threadID].push_back(stored);
  // The thread takes the message's time even when that is earlier.
  thread->second.updatedAt = stored.createdAt;
  if (thread->second.projectID) {
    // The project's time only moves forward. With a project at 100 and a message of time 90, the
    // thread goes to 90 and the project stays at 100. A project id that is not held is passed
    // over.
    auto project = s.projects.find(*thread->second.projectID);
    if (project != s.projects.end() && stored.createdAt >= project->second.updatedAt)
      project->second.updatedAt = stored.createdAt;
  }
  return stored;
}

void EphemeralChatStore::finishMessage(const UUID& id, const std::string& content,
                                       const std::optional<TurnStats>& stats) {
  LOCKED;
  StoredMessage& m = s.requireLive(id);
  // The content is replaced in any case, while a statistic is copied only when it has a value, so
  // figures stored earlier survive a call that lacks them.
  m.content = content;
  if (stats) {
    if (stats->tokensIn) m.tokensIn = stats->tokensIn;
    if (stats->tokensOut) m.tokensOut = stats->tokensOut;
    if (stats->tokPerS) m.tokPerS = stats->tokPerS;
    if (stats->reasoning) m.reasoning = stats->reasoning;
    if (stats->reasoningMs) m.reasoningMs = stats->reasoningMs;
    if (stats->firstTokenMs) m.firstTokenMs = stats->firstTokenMs;
  }
}

void EphemeralChatStore::setParts(const std::optional<std::string>& partsJSON, const UUID& messageID) {
  LOCKED;
  s.requireLive(messageID).partsJSON = partsJSON;
}

void EphemeralChatStore::setRunSummary(const std::optional<RunSummary>& summary, const UUID& messageID) {
  LOCKED;
  s.requireLive(messageID).runSummary = summary;
}

void EphemeralChatStore::updateMessage(const StoredMessage& message) {
  LOCKED;
  // Takes everything from the caller except seq and thread. The message sits in a list chosen by
  // its thread and ordered by its seq, so taking over other values would put the record at odds
  // with its place.
  StoredMessage& stored = s.requireLive(message.id);
  StoredMessage replacement = message;
  replacement.seq = stored.seq;
  replacement.threadID = stored.threadID;
  stored = std::move(replacement);
}

void EphemeralChatStore::deleteMessages(const UUID& threadID, std::int64_t fromSeq) {
  LOCKED;
  // fromSeq itself is removed too: with 0 to 4 live and fromSeq 3, 0 to 2 remain. The next message
  // then gets 3 again unless an archived message has a higher number.
  if (auto it = s.messages.find(threadID); it != s.messages.end())
    removeWhere(it->second, [&](const StoredMessage& m) { return m.seq >= fromSeq; });
}

void EphemeralChatStore::deleteMessages(const std::vector<UUID>& ids, const UUID& threadID) {
  std::unordered_set<UUID> doomed(ids.begin(), ids.end());
  if (doomed.empty()) return;
  LOCKED;
  if (auto it = s.messages.find(threadID); it != s.messages.end())
    removeWhere(it->second, [&](const StoredMessage& m) { return doomed.count(m.id) != 0; });
}

// The message is taken out before the new number is worked out. With 0, 1, 2 live and nothing
// archived, moving 0 gives it 3, while moving 2 gives it 2 again. Both lookups throw before the
// list is changed.
std::int64_t EphemeralChatStore::moveMessageToEnd(const UUID& messageID, const UUID& threadID) {
  LOCKED;
  auto list = s.messages.find(threadID);
  if (list == s.messages.end()) throw ChatStoreError::messageNotFound(messageID);
  auto& live = list->second;
  auto at = std::find_if(live.begin(), live.end(), [&](const StoredMessage& m) { return m.id == messageID; });
  if (at == live.end()) throw ChatStoreError::messageNotFound(messageID);
  StoredMessage moved = std::move(*at);
  live.erase(at);
  moved.seq = s.nextNumber(threadID);
  live.push_back(std::move(moved));
  return live.back().seq;
}

std::vector<SearchHit> EphemeralChatStore::search(std::string_view query, const ThreadScope& scope,
                                                  std::int64_t limit) {
  std::string_view text = trimmedQuery(query);
  if (text.empty()) return {};
  std::string needle = folded(text);
  // A zero or negative limit becomes 0, so the first check in the loop ends the search with no
  // hits. Converting a negative number directly would give a huge limit.
  std::size_t wanted = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  LOCKED;
  std::vector<SearchHit> hits;
  // Threads come in hash map order and messages by seq within each, so which hits a small limit
  // keeps is not specified.
  for (const auto& [threadID, list] : s.messages) {
    if (hits.size() >= wanted) break;
    const ChatThread* thread = State::find(s.threads, threadID);
    // The thread supplies the title and decides the scope, so messages without one cannot give a
    // hit.
    if (thread == nullptr || !scope.includes(*thread)) continue;
    for (const auto& m : list) {
      if (hits.size() >= wanted) break;
      if (m.role == EngineKit::ChatRole::tool) continue;
      // Both sides are folded the same way, so a byte search is enough: the query " ÉTÉ " becomes
      // "été" and is found in "L'été dernier". Each message is folded anew for each search.
      if (folded(m.content).find(needle) == std::string::npos) continue;
      hits.push_back(SearchHit{m.threadID, m.id, thread->title, leadingCharacters(m.content, snippetLength),
                               thread->projectID, thread->archived});
    }
  }
  return hits;
}

void EphemeralChatStore::deleteAll() {
  // Declared before the guard and therefore destroyed after it. The swap is quick, and the old
  // contents are freed once the lock is already released.
  State empty;
  LOCKED;
  std::swap(s, empty);
}

void EphemeralChatStore::startSession(const ChatThread& thread, const StoredAgentSession& session) {
  LOCKED;
  // Thread and session go in under one lock, so no other call sees the one without the other.
  // Sessions already held for the thread stay.
  s.threads.insert_or_assign(thread.id, thread);
  s.sessions[thread.id].push_back(session);
}

void EphemeralChatStore::insertProject(const StoredProject& project) {
  LOCKED;
  s.projects.insert_or_assign(project.id, project);
}

void EphemeralChatStore::updateProject(const StoredProject& project) {
  LOCKED;
  auto it = s.projects.find(project.id);
  if (it == s.projects.end()) throw ChatStoreError::projectNotFound(project.id);
  it->second = project;
}

std::optional<StoredProject> EphemeralChatStore::project(const UUID& id) {
  LOCKED;
  if (auto* p = State::find(s.projects, id)) return *p;
  return std::nullopt;
}

std::optional<StoredProject> EphemeralChatStore::project(const std::string& rootPath) {
  // Worked out before locking, as it needs no state.
  std::string wanted = canonical(rootPath);
  LOCKED;
  // Plain equality is tried first and saves composing the stored path. An é stored as one code
  // point also matches one given as e plus U+0301.
  for (const auto& [id, p] : s.projects)
    if (p.rootPath == rootPath || canonical(p.rootPath) == wanted) return p;
  return std::nullopt;
}

std::vector<StoredProject> EphemeralChatStore::allProjects() {
  LOCKED;
  std::vector<StoredProject> out;
  out.reserve(s.projects.size());
  for (const auto& [id, p] : s.projects) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

void EphemeralChatStore::deleteProject(const UUID& id) {
  LOCKED;
  // The ids are copied out first, since erasing from the map while looping over it would
  // invalidate the iterator. State::deleteThread is used because the lock is already held.
  std::vector<UUID> doomed;
  for (const auto& [threadID, t] : s.threads)
    if (t.projectID == id) doomed.push_back(threadID);
  for (const UUID& threadID : doomed) s.deleteThread(threadID);
  s.projects.erase(id);
}

void EphemeralChatStore::addAttachment(const StoredAttachment& attachment) {
  LOCKED;
  if (!s.threads.contains(attachment.threadID)) throw ChatStoreError::threadNotFound(attachment.threadID);
  s.attachments[attachment.threadID].push_back(attachment);
}

std::vector<StoredAttachment> EphemeralChatStore::attachments(const UUID& threadID) {
  LOCKED;
  if (auto* list = State::find(s.attachments, threadID)) return *list;
  return {};
}

void EphemeralChatStore::deleteAttachments(const std::vector<UUID>& ids) {
  std::unordered_set<UUID> doomed(ids.begin(), ids.end());
  LOCKED;
  if (doomed.empty()) return;
  // Only attachment ids are given, so the lists of all threads are gone through.
  for (auto& [threadID, list] : s.attachments)
    removeWhere(list, [&](const StoredAttachment& a) { return doomed.count(a.id) != 0; });
}

void EphemeralChatStore::archiveMessages(const UUID& threadID, std::int64_t fromSeq, Date date) {
  LOCKED;
  auto it = s.messages.find(threadID);
  if (it == s.messages.end()) return;
  auto& live = it->second;
  // The partition keeps the order on both sides. With 0 to 3 live and fromSeq 2, the live list
  // keeps 0 and 1, the archive gains 2 and 3, and the next number is still 4.
  auto firstArchived =
      std::stable_partition(live.begin(), live.end(), [&](const StoredMessage& m) { return m.seq < fromSeq; });
  // Leaving here avoids making an empty archive entry for the thread.
  if (firstArchived == live.end()) return;
  auto& archived = s.archived[threadID];
  for (auto m = firstArchived; m != live.end(); ++m) {
    m->archivedAt = date;
    archived.push_back(std::move(*m));
  }
  // These entries have been moved from and hold no usable content, so they have to go before the
  // lock is released.
  live.erase(firstArchived, live.end());
}

void EphemeralChatStore::markCompacted(const std::vector<UUID>& ids, const UUID& summaryID, const UUID& threadID) {
  std::unordered_set<UUID> marked(ids.begin(), ids.end());
  if (marked.empty()) return;
  // The link is stored as the id's text. Whether a message with that id exists is not checked, and
  // ids not live in this thread are passed over.
  std::string summary = summaryID.uuidString();
  LOCKED;
  if (auto it = s.messages.find(threadID); it != s.messages.end())
    for (auto& m : it->second)
      if (marked.count(m.id) != 0) m.compactedInto = summary;
}

void EphemeralChatStore::clearCompacted(const std::vector<UUID>& ids, const UUID& threadID) {
  std::unordered_set<UUID> cleared(ids.begin(), ids.end());
  if (cleared.empty()) return;
  LOCKED;
  if (auto it = s.messages.find(threadID); it != s.messages.end())
    for (auto& m : it->second)
      if (cleared.count(m.id) != 0) m.compactedInto.reset();
}

std::int64_t EphemeralChatStore::nextSeq(const UUID& threadID) {
  LOCKED;
  // Only a look ahead: the number is not reserved, and another append may take it once the lock is
  // released.
  return s.nextNumber(threadID);
}

void EphemeralChatStore::addSession(const StoredAgentSession& session) {
  LOCKED;
  if (!s.threads.contains(session.threadID)) throw ChatStoreError::threadNotFound(session.threadID);
  s.sessions[session.threadID].push_back(session);
}

void EphemeralChatStore::updateSession(const StoredAgentSession& session) {
  LOCKED;
  auto it = s.sessions.find(session.threadID);
  // The session is looked for under the thread it names, so an update cannot carry a session over
  // to another thread.
  if (it == s.sessions.end()) return;
  for (auto& held : it->second)
    if (held.id == session.id) {
      held = session;
      return;
    }
}

std::vector<StoredAgentSession> EphemeralChatStore::sessions(const UUID& threadID) {
  LOCKED;
  if (auto* list = State::find(s.sessions, threadID)) return *list;
  return {};
}

void EphemeralChatStore::addCheckpoint(const StoredCheckpoint& checkpoint) {
  LOCKED;
  s.checkpoints[checkpoint.sessionID].push_back(checkpoint);
}

std::vector<StoredCheckpoint> EphemeralChatStore::checkpoints(const UUID& sessionID) {
  LOCKED;
  std::vector<StoredCheckpoint> out;
  if (auto* list = State::find(s.checkpoints, sessionID)) out = *list;
  // Sorts the copy, not the stored list. Checkpoints with equal seq stay in the order added.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return out;
}

void EphemeralChatStore::deleteCheckpoints(const UUID& sessionID, const std::vector<std::int64_t>& seqs) {
  std::unordered_set<std::int64_t> doomed(seqs.begin(), seqs.end());
  if (doomed.empty()) return;
  LOCKED;
  if (auto it = s.checkpoints.find(sessionID); it != s.checkpoints.end())
    removeWhere(it->second, [&](const StoredCheckpoint& c) { return doomed.count(c.seq) != 0; });
}

// Applies one compaction as a whole: delete, unfold, append the marker, fold into it, append the
// reply, move one message to the end. The steps build on each other, so their order matters.
CompactionResult EphemeralChatStore::compact(const CompactionWrite& write) {
  LOCKED;
  const UUID& threadID = write.threadID;
  auto thread = s.threads.find(threadID);
  if (thread == s.threads.end()) throw ChatStoreError::threadNotFound(threadID);
  // Everything is worked out on copies and put in place only at the end, so
  // a failure leaves the state as it was.
  std::vector<StoredMessage> live = s.messages[threadID];
  ChatThread threadRecord = thread->second;

  std::unordered_set<UUID> deleted(write.deleted.begin(), write.deleted.end());
  removeWhere(live, [&](const StoredMessage& m) { return deleted.count(m.id) != 0; });
  // Unfolding comes before folding, so a message named in both lists ends up folded into the new
  // marker.
  std::unordered_set<UUID> unfolded(write.unfolded.begin(), write.unfolded.end());
  for (auto& m : live)
    if (unfolded.count(m.id) != 0) m.compactedInto.reset();

  // As the database does: one more than the highest seq left, archived
  // messages included; the live list is ascending.
  std::int64_t next = live.empty() ? 0 : live.back().seq + 1;
  // The numbers are taken after the deletions, so a deleted tail frees its own. With 0 to 5 live,
  // 5 deleted and nothing archived, the marker gets 5, the reply 6 and a moved message 7.
  if (auto* old = State::find(s.archived, threadID))
    for (const auto& m : *old) next = std::max(next, m.seq + 1);
  // Works on the copies only. It forces the thread id of the write onto the message and keeps the
  // time for the thread record, so the last message appended decides updatedAt.
  auto append = [&](const StoredMessage& message) {
    StoredMessage stored = message;
    stored.threadID = threadID;
    stored.seq = next++;
    live.push_back(stored);
    threadRecord.updatedAt = stored.createdAt;
    return stored;
  };
  CompactionResult result{append(write.marker), std::nullopt, std::nullopt};
  std::unordered_set<UUID> folded(write.folded.begin(), write.folded.end());
  const std::string markerText = result.marker.id.uuidString();
  // Runs after the marker is in the list, because its id is what the folded messages point to, and
  // before the reply is added.
  for (auto& m : live)
    if (folded.count(m.id) != 0) m.compactedInto = markerText;
  if (write.reply) result.reply = append(*write.reply);
  if (write.moved) {
    auto at = std::find_if(live.begin(), live.end(), [&](const StoredMessage& m) { return m.id == *write.moved; });
    // An id that was also in the deleted list is gone by now and ends up here.
    if (at == live.end()) throw ChatStoreError::messageNotFound(*write.moved);
    StoredMessage moved = std::move(*at);
    live.erase(at);
    // Takes a fresh number even if the message was last already, unlike moveMessageToEnd.
    moved.seq = next++;
    result.movedSeq = moved.seq;
    live.push_back(std::move(moved));
  }

  // From here on the results replace the stored records; the checks that can throw for a missing
  // thread or message lie behind.
  s.messages[threadID] = std::move(live);
  thread->second = threadRecord;
  if (threadRecord.projectID) {
    auto project = s.projects.find(*threadRecord.projectID);
    if (project != s.projects.end() && threadRecord.updatedAt >= project->second.updatedAt)
      project->second.updatedAt = threadRecord.updatedAt;
  }
  return result;
}

#undef LOCKED

}  // namespace ChatKit
