// The message operations of the chat store.
#include <ChatKit/store/ChatStore.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <OrvaneCore/coding/RawValueEnum.hpp>

namespace ChatKit {

namespace {

Date messageTimeNow() { return std::chrono::system_clock::now(); }

// The append methods fill in the remaining fields, and return the message that the backend gives
// back instead of this one.
StoredMessage newMessage(const UUID& threadID, EngineKit::ChatRole role, std::string content) {
  return StoredMessage(UUID::random(), threadID, 0, role, std::move(content), std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, messageTimeNow());
}

// The output's last maxToolOutputBytes, after a note of how many bytes went.
// Bytes of a character cut in two become replacement characters.
std::string cutToolOutput(const std::string& output) {
  if (output.size() <= ChatStore::maxToolOutputBytes) return output;
  // Only the tail is kept: an output 10 bytes over the limit loses its first 10. The note and any
  // replacement characters come on top, so the result can be longer than maxToolOutputBytes.
  std::size_t dropped = output.size() - ChatStore::maxToolOutputBytes;
  std::string_view tail(output.data() + dropped, ChatStore::maxToolOutputBytes);
  std::string result = "[truncated: the first " + std::to_string(dropped) + " bytes were dropped]\n";
  // Bytes of the form 10xxxxxx continue a UTF-8 character whose start was dropped. If the cut
  // falls inside C3 A9, the leftover A9 becomes one U+FFFD, which keeps the text from starting
  // with a broken character.
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
    result += "\xEF\xBF\xBD";
    tail.remove_prefix(1);
  }
  result += tail;
  return result;
}

}  // namespace

// Finds the system messages at or after the cut that must survive a deletion from there, because
// messages before the cut are folded into them. The first loop collects candidates, the second
// drops those that also cover messages being deleted. If messages 1 to 3 are folded into a marker
// at 6, a cut at 4 keeps the marker, while a cut at 3 does not, as message 3 goes.
std::unordered_set<std::string> ChatStore::keptMarkers(const std::vector<StoredMessage>& live, std::int64_t cut) {
  std::unordered_set<std::string> referenced, kept;
  for (const auto& m : live)
    if (m.seq < cut && m.compactedInto) referenced.insert(*m.compactedInto);
  // Repeated until a pass adds nothing, because a marker can itself be folded into another one:
  // keeping the first makes the second referenced, and the second may stand earlier in the list.
  for (bool added = true; added;) {
    added = false;
    for (const auto& m : live) {
      std::string id = m.id.uuidString();
      if (m.seq >= cut && m.role == EngineKit::ChatRole::system && !kept.contains(id) && referenced.contains(id)) {
        kept.insert(id);
        if (m.compactedInto) referenced.insert(*m.compactedInto);
        added = true;
      }
    }
  }
  // A marker dropped here counts as deleted from then on, so the marker it was folded into may
  // have to go too. Hence the passes repeat until nothing changes. The set only shrinks, so this
  // ends.
  for (bool removed = true; removed;) {
    removed = false;
    for (const auto& m : live)
      if (m.seq >= cut && !kept.contains(m.id.uuidString()) && m.compactedInto && kept.erase(*m.compactedInto))
        removed = true;
  }
  return kept;
}

std::vector<StoredMessage> ChatStore::messages(const UUID& threadID) {
  std::lock_guard lock(mutex_);
  return threadBackend(threadID).messages(threadID);
}

StoredMessage ChatStore::appendMessage(EngineKit::ChatRole role, std::string content, const UUID& threadID,
                                       std::optional<std::string> modelID,
                                       const std::optional<EngineKit::EngineDescriptor>& engine,
                                       const std::vector<MessagePart>& parts, std::optional<std::string> reasoning,
                                       std::optional<std::int64_t> reasoningMs, std::optional<RunSummary> runSummary) {
  std::lock_guard lock(mutex_);
  StoredMessage m = newMessage(threadID, role, std::move(content));
  m.partsJSON = StoredMessage::encodeParts(parts);
  m.modelID = std::move(modelID);
  // The engine's id and version are recorded together, and both stay empty when no engine is
  // given.
  if (engine) {
    m.engineID = std::string(OrvaneCore::rawValue(engine->id));
    m.engineVersion = engine->version;
  }
  m.reasoning = std::move(reasoning);
  m.reasoningMs = reasoningMs;
  m.runSummary = std::move(runSummary);
  return threadBackend(threadID).appendMessage(m);
}

void ChatStore::setRunSummary(const std::optional<RunSummary>& summary, const UUID& messageID, const UUID& threadID) {
  std::lock_guard lock(mutex_);
  threadBackend(threadID).setRunSummary(summary, messageID);
}

// The output is cut before it is stored, so the stored text, and the message returned, can be
// shorter than what the tool produced.
StoredMessage ChatStore::appendToolResult(const std::string& output, std::string toolCallID, std::string toolName,
                                          const UUID& threadID) {
  std::lock_guard lock(mutex_);
  StoredMessage m = newMessage(threadID, EngineKit::ChatRole::tool, cutToolOutput(output));
  m.toolCallID = std::move(toolCallID);
  m.toolName = std::move(toolName);
  return threadBackend(threadID).appendMessage(m);
}

void ChatStore::finishMessage(const UUID& messageID, const UUID& threadID, const std::string& content,
                              const std::optional<TurnStats>& stats) {
  std::lock_guard lock(mutex_);
  threadBackend(threadID).finishMessage(messageID, content, stats);
}

// Replaces the citations instead of adding to them: the other parts keep their order and the new
// citations go to the end. An empty list therefore removes the citations, and those beyond
// maxPerMessage are left off.
std::optional<std::string> ChatStore::partsWithCitations(const StoredMessage& message,
                                                         const std::vector<MessagePart::Citation>& citations) {
  std::vector<MessagePart> parts;
  for (auto& part : message.parts())
    if (part.kind() != MessagePart::Kind::citation) parts.push_back(std::move(part));
  std::size_t count = std::min(citations.size(), MessagePart::Citation::maxPerMessage);
  for (std::size_t i = 0; i < count; ++i) parts.push_back(MessagePart::citation(citations[i]));
  return StoredMessage::encodeParts(parts);
}

// The new parts are built from the message passed in, not from the stored one, and overwrite what
// is stored. The caller therefore needs a current copy.
std::optional<std::string> ChatStore::setCitations(const std::vector<MessagePart::Citation>& citations,
                                                   const StoredMessage& message) {
  std::lock_guard lock(mutex_);
  auto json = partsWithCitations(message, citations);
  threadBackend(message.threadID).setParts(json, message.id);
  return json;
}

// An index for which selectingVariant gives no message is reported as messageNotFound, the same as
// an unknown message.
StoredMessage ChatStore::selectVariant(std::int64_t index, const UUID& messageID, const UUID& threadID) {
  std::lock_guard lock(mutex_);
  ChatStoreBackend& backend = threadBackend(threadID);
  auto live = backend.messages(threadID);
  auto it = std::find_if(live.begin(), live.end(), [&](const StoredMessage& m) { return m.id == messageID; });
  if (it == live.end()) throw ChatStoreError::messageNotFound(messageID);
  auto selected = it->selectingVariant(index);
  if (!selected) throw ChatStoreError::messageNotFound(messageID);
  backend.updateMessage(*selected);
  return *selected;
}

void ChatStore::markCompacted(const std::vector<UUID>& ids, const UUID& summaryID, const UUID& threadID) {
  std::lock_guard lock(mutex_);
  threadBackend(threadID).markCompacted(ids, summaryID, threadID);
}

std::int64_t ChatStore::moveMessageToEnd(const UUID& messageID, const UUID& threadID) {
  std::lock_guard lock(mutex_);
  return threadBackend(threadID).moveMessageToEnd(messageID, threadID);
}

// Deletes the messages from fromSeq on, except the markers that earlier messages still depend on.
void ChatStore::deleteMessages(const UUID& threadID, std::int64_t fromSeq) {
  std::lock_guard lock(mutex_);
  ChatStoreBackend& backend = threadBackend(threadID);
  // Read before the deletion, because the cleanup needs the deleted messages' attachments and the
  // fold links of those that stay.
  auto live = backend.messages(threadID);
  auto kept = keptMarkers(live, fromSeq);
  std::vector<StoredMessage> doomed;
  for (const auto& m : live)
    if (m.seq >= fromSeq && !kept.contains(m.id.uuidString())) doomed.push_back(m);
  if (doomed.empty()) return;
  // Deleting by sequence number would take the kept markers along, so as soon as there is one the
  // messages are named by id.
  if (kept.empty()) {
    backend.deleteMessages(threadID, fromSeq);
  } else {
    std::vector<UUID> ids;
    for (const auto& m : doomed) ids.push_back(m.id);
    backend.deleteMessages(ids, threadID);
  }
  cleanUpAfterDeletion(doomed, live, threadID);
}

// Stores the marker and, if asked, the deletion of the messages from deleteFromSeq on through a
// single backend call. The write is taken by value because its deleted and unfolded lists are
// filled in here.
CompactionResult ChatStore::compact(CompactionWrite write, std::optional<std::int64_t> deleteFromSeq) {
  std::lock_guard lock(mutex_);
  ChatStoreBackend& backend = threadBackend(write.threadID);
  std::vector<StoredMessage> doomed;
  if (deleteFromSeq) {
    auto live = backend.messages(write.threadID);
    auto kept = keptMarkers(live, *deleteFromSeq);
    // Ids as text, because compactedInto holds the marker's id in that form.
    std::unordered_set<std::string> doomedTexts;
    for (const auto& m : live)
      if (m.seq >= *deleteFromSeq && !kept.contains(m.id.uuidString())) {
        doomed.push_back(m);
        write.deleted.push_back(m.id);
        doomedTexts.insert(m.id.uuidString());
      }
    // Messages that stay but were folded into a marker being deleted must be unfolded, or they
    // would point to a message that is gone.
    for (const auto& m : live)
      if (m.seq < *deleteFromSeq || kept.contains(m.id.uuidString()))
        if (m.compactedInto && doomedTexts.contains(*m.compactedInto)) write.unfolded.push_back(m.id);
  }
  write.marker.threadID = write.threadID;
  CompactionResult result = backend.compact(write);
  // Attachments are removed after the backend has stored the compaction, so an error thrown there
  // leaves them in place.
  std::set<UUID> attachmentIDs;
  for (const auto& m : doomed)
    for (const auto& ref : m.attachmentRefs()) attachmentIDs.insert(ref.id);
  if (!attachmentIDs.empty()) {
    try {
      deleteAttachments(attachmentIDs, write.threadID);
    } catch (const std::exception&) {
      // The compaction is stored; only unreferenced files would be left.
    }
  }
  return result;
}

// Works on exactly the messages named: keptMarkers is not consulted, so a marker in the list is
// deleted even if others are folded into it, and the cleanup then unfolds those. Ids not found in
// the thread are ignored, and duplicates count once.
void ChatStore::deleteMessages(const std::vector<UUID>& ids, const UUID& threadID) {
  std::lock_guard lock(mutex_);
  ChatStoreBackend& backend = threadBackend(threadID);
  auto live = backend.messages(threadID);
  std::unordered_set<UUID> wanted(ids.begin(), ids.end());
  std::vector<StoredMessage> doomed;
  std::vector<UUID> doomedIDs;
  for (const auto& m : live)
    if (wanted.contains(m.id)) {
      doomed.push_back(m);
      doomedIDs.push_back(m.id);
    }
  if (doomed.empty()) return;
  backend.deleteMessages(doomedIDs, threadID);
  cleanUpAfterDeletion(doomed, live, threadID);
}

// Repairs what a deletion leaves behind: fold links to deleted markers are cleared and the deleted
// messages' attachments are removed. The list `all` may still contain the deleted messages, as
// they are skipped. If a marker covering messages 1 to 3 is deleted alone, those three become the
// orphans.
void ChatStore::cleanUpAfterDeletion(const std::vector<StoredMessage>& deleted, const std::vector<StoredMessage>& all,
                                     const UUID& threadID) {
  std::lock_guard lock(mutex_);
  std::unordered_set<std::string> deletedTexts;
  std::unordered_set<UUID> deletedIDs;
  for (const auto& m : deleted) {
    deletedTexts.insert(m.id.uuidString());
    deletedIDs.insert(m.id);
  }
  std::vector<UUID> orphans;
  for (const auto& m : all)
    if (!deletedIDs.contains(m.id) && m.compactedInto && deletedTexts.contains(*m.compactedInto))
      orphans.push_back(m.id);
  threadBackend(threadID).clearCompacted(orphans, threadID);
  std::set<UUID> attachmentIDs;
  for (const auto& m : deleted)
    for (const auto& ref : m.attachmentRefs()) attachmentIDs.insert(ref.id);
  // An error here reaches the caller, unlike in compact, which swallows it.
  if (!attachmentIDs.empty()) deleteAttachments(attachmentIDs, threadID);
}

}  // namespace ChatKit
