/*
 * Keeps the waiting messages in one map from thread to item list and converts that map to and from
 * the queue file. The operations here erase a thread's entry as soon as its list runs empty, and
 * takeNext depends on that when it looks at the front item. A single item may still be empty for a
 * while, when removeAttachment is told to keep it; takeNext, prune and decode drop such items.
 * save writes what encoded builds, load reads it through decode, and merge joins a loaded queue
 * with one already in use.
 */
#include <ChatKit/threads/ChatQueue.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/FileUtil.hpp>

#include <algorithm>

namespace ChatKit {

namespace {

using OrvaneCore::TextUnits::trimmedText;

// The keys must match those in attachmentFromJSON. An unset extractedTextPath is left out rather
// than written as null.
JSON attachmentJSON(const StoredAttachment& a) {
  JSON out = JSON::object();
  out["bytes"] = a.bytes;
  if (a.extractedTextPath) out["extractedTextPath"] = *a.extractedTextPath;
  out["filename"] = a.filename;
  out["id"] = a.id.uuidString();
  out["kind"] = std::string(OrvaneCore::rawValue(a.kind));
  out["mime"] = a.mime;
  out["path"] = a.path;
  out["threadID"] = a.threadID.uuidString();
  return out;
}

// Everything but extractedTextPath is read as a required field, so a new key added here as
// required would make older queue files fail to decode.
StoredAttachment attachmentFromJSON(const JSON& j, const JSONDecoder& d) {
  StoredAttachment a;
  a.id = d.field<UUID>(j, "id");
  a.threadID = d.field<UUID>(j, "threadID");
  a.kind = OrvaneCore::decodeRawValue<StoredAttachment::Kind>(d.field<JSON>(j, "kind"));
  a.filename = d.field<std::string>(j, "filename");
  a.mime = d.field<std::string>(j, "mime");
  a.bytes = d.field<std::int64_t>(j, "bytes");
  a.path = d.field<std::string>(j, "path");
  a.extractedTextPath = d.optionalField<std::string>(j, "extractedTextPath");
  return a;
}

}  // namespace

std::vector<ChatQueue::Item> ChatQueue::items(const UUID& thread) const {
  auto it = waiting_.find(thread);
  return it == waiting_.end() ? std::vector<Item>{} : it->second;
}

std::set<UUID> ChatQueue::threads() const {
  std::set<UUID> out;
  for (const auto& [thread, list] : waiting_) out.insert(thread);
  return out;
}

// The pointer leads into the stored list, so callers change the item in place. It is valid only
// until that list gains or loses items or the thread's entry is erased.
ChatQueue::Item* ChatQueue::find(const UUID& item, const UUID& thread) {
  auto it = waiting_.find(thread);
  if (it == waiting_.end()) return nullptr;
  for (auto& i : it->second)
    if (i.id == item) return &i;
  return nullptr;
}

bool ChatQueue::add(std::string_view text, std::vector<StoredAttachment> attachments, const UUID& thread) {
  auto trimmed = trimmedText(text);
  if (trimmed.empty() && attachments.empty()) return false;
  // This creates the entry for a thread not seen before, which is why the blank check comes first:
  // a refused message must not leave an empty list behind.
  auto& list = waiting_[thread];
  if (list.size() >= limit) {
    if (list.empty()) waiting_.erase(thread);
    return false;
  }
  list.push_back(Item{UUID::random(), std::move(trimmed), std::move(attachments)});
  return true;
}

std::optional<ChatQueue::Item> ChatQueue::remove(const UUID& item, const UUID& thread) {
  auto it = waiting_.find(thread);
  if (it == waiting_.end()) return std::nullopt;
  auto& list = it->second;
  auto found = std::find_if(list.begin(), list.end(), [&](const Item& i) { return i.id == item; });
  if (found == list.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element. The id passed in may itself refer to
  // an element of this list, as it does from takeNext, so it must not be used from here on.
  Item removed = std::move(*found);
  list.erase(found);
  if (list.empty()) waiting_.erase(it);
  return removed;
}

// Each pass removes the front item, so the loop ends with a usable item or with the thread's entry
// gone. Calling front needs a list that is not empty, which holds because remove erases the entry
// along with its last item.
std::optional<ChatQueue::Item> ChatQueue::takeNext(const UUID& thread) {
  while (true) {
    auto it = waiting_.find(thread);
    if (it == waiting_.end()) return std::nullopt;
    auto first = remove(it->second.front().id, thread);
    if (first && !first->isEmpty()) return first;
  }
}

std::vector<ChatQueue::Item> ChatQueue::removeAll(const UUID& thread) {
  auto it = waiting_.find(thread);
  if (it == waiting_.end()) return {};
  auto list = std::move(it->second);
  waiting_.erase(it);
  return list;
}

bool ChatQueue::edit(const UUID& item, std::string_view text, const UUID& thread) {
  auto trimmed = trimmedText(text);
  Item* found = find(item, thread);
  if (!found) return false;
  // A blank text is accepted for an item with attachments and clears its text.
  if (trimmed.empty() && found->attachments.empty()) return false;
  found->text = std::move(trimmed);
  return true;
}

std::optional<StoredAttachment> ChatQueue::removeAttachment(const UUID& attachment, const UUID& item,
                                                            const UUID& thread, bool keepingEmpty) {
  Item* found = find(item, thread);
  if (!found) return std::nullopt;
  auto& list = found->attachments;
  auto it = std::find_if(list.begin(), list.end(), [&](const StoredAttachment& a) { return a.id == attachment; });
  if (it == list.end()) return std::nullopt;
  // Copied out first, because removeIfEmpty may destroy the item and even the thread's entry,
  // after which found and list no longer point to anything.
  StoredAttachment removed = *it;
  list.erase(it);
  if (!keepingEmpty) removeIfEmpty(item, thread);
  return removed;
}

bool ChatQueue::removeIfEmpty(const UUID& item, const UUID& thread) {
  Item* found = find(item, thread);
  if (!found || !found->isEmpty()) return false;
  remove(item, thread);
  return true;
}

std::vector<StoredAttachment> ChatQueue::addAttachments(const std::vector<StoredAttachment>& attachments,
                                                        const UUID& item, const UUID& thread) {
  Item* found = find(item, thread);
  if (!found || attachments.empty()) return {};
  std::vector<StoredAttachment> added;
  // Each attachment is judged against what the item holds by then, so a duplicate within the input
  // is skipped too. With three images held, and two new images and a text file given, the first
  // image is added, the second is skipped and the file is still added.
  for (const auto& a : attachments) {
    if (a.threadID != thread) continue;
    auto& held = found->attachments;
    if (std::any_of(held.begin(), held.end(), [&](const StoredAttachment& h) { return h.id == a.id; })) continue;
    if (a.kind == StoredAttachment::Kind::image) {
      auto images = std::count_if(held.begin(), held.end(),
                                  [](const StoredAttachment& h) { return h.kind == StoredAttachment::Kind::image; });
      if (static_cast<std::size_t>(images) >= maxImagesPerItem) continue;
    }
    held.push_back(a);
    added.push_back(a);
  }
  return added;
}

void ChatQueue::keepQueues(const Keep& keep) {
  std::erase_if(waiting_, [&](const auto& entry) { return !keep(entry.first, entry.second); });
}

// The callback is asked once for each thread that stays. An item that loses its attachments
// survives if it has text.
void ChatQueue::prune(const std::set<UUID>& threads, const std::function<std::set<UUID>(const UUID&)>& attachments) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // A reference to the map's key, so it must not be used once the entry is erased.
    const UUID& thread = it->first;
    if (!threads.count(thread)) {
      it = waiting_.erase(it);
      continue;
    }
    auto known = attachments(thread);
    auto& list = it->second;
    for (auto& item : list)
      std::erase_if(item.attachments,
                    [&](const StoredAttachment& a) { return !known.count(a.id) || a.threadID != thread; });
    std::erase_if(list, [](const Item& i) { return i.isEmpty(); });
    it = list.empty() ? waiting_.erase(it) : std::next(it);
  }
}

// Only threads present in the restored queue are touched. Where both queues hold the same item id,
// the current version wins, since it may have been edited meanwhile.
void ChatQueue::merge(const ChatQueue& restored) {
  for (const auto& [thread, restoredItems] : restored.waiting_) {
    auto current = items(thread);
    std::vector<Item> merged;
    for (const auto& item : restoredItems)
      if (std::none_of(current.begin(), current.end(), [&](const Item& c) { return c.id == item.id; }))
        merged.push_back(item);
    merged.insert(merged.end(), current.begin(), current.end());
    // The cut takes from the end: seven restored and six current items make 13, and the last three
    // current ones go.
    if (merged.size() > limit) merged.resize(limit);
    if (merged.empty()) {
      waiting_.erase(thread);
    } else {
      waiting_[thread] = std::move(merged);
    }
  }
}

std::string ChatQueue::encoded(const Keep& keep) const {
  // The map is ordered by identifier bytes, which is the order of their
  // canonical upper-case text too.
  JSON chats = JSON::array();
  for (const auto& [thread, list] : waiting_) {
    // An item left empty is still written here; decode drops it on the way back.
    if (list.empty() || !keep(thread, list)) continue;
    JSON items = JSON::array();
    for (const auto& item : list) {
      JSON attachments = JSON::array();
      for (const auto& a : item.attachments) attachments.push_back(attachmentJSON(a));
      JSON entry = JSON::object();
      entry["attachments"] = std::move(attachments);
      entry["id"] = item.id.uuidString();
      entry["text"] = item.text;
      items.push_back(std::move(entry));
    }
    JSON chat = JSON::object();
    chat["items"] = std::move(items);
    chat["thread"] = thread.uuidString();
    chats.push_back(std::move(chat));
  }
  JSON root = JSON::object();
  root["chats"] = std::move(chats);
  root["version"] = 1;
  JSONEncoder encoder;
  encoder.sortedKeys = true;
  return encoder.text(root);
}

void ChatQueue::save(const std::filesystem::path& file, const Keep& keep) const {
  bool anything = std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& entry) {
    // keep is asked here and again in encoded, so it must give the same answer both times;
    // otherwise a file without chats could be written.
    return !entry.second.empty() && keep(entry.first, entry.second);
  });
  if (!anything) {
    std::filesystem::remove(file);  // throws when an existing file cannot go
    return;
  }
  std::filesystem::create_directories(file.parent_path());
  sys::writeFileAtomically(file, encoded(keep));
}

ChatQueue ChatQueue::load(const std::filesystem::path& file, const sys::StoreFileReporting& reporting) {
  try {
    return sys::readStoreFile(
               file, [](const std::string& bytes) { return decode(bytes); }, reporting)
        .value_or(ChatQueue{});
  } catch (const std::system_error&) {
    return {};  // unreadable: left where it is
  }
}

// Strict about shape and lenient about amount: a value that is not an array where one is expected
// throws and nothing is returned, while surplus or empty items are just dropped.
ChatQueue ChatQueue::decode(std::string_view bytes) {
  JSONDecoder d;
  JSON root = JSONDecoder::parse(bytes);
  d.field<std::int64_t>(root, "version");  // any integer is accepted
  ChatQueue queue;
  const JSON& chats = d.field<JSON>(root, "chats");
  if (!chats.is_array()) throw OrvaneCore::DecodingError::typeMismatch("Expected an array.");
  for (const JSON& chat : chats) {
    UUID thread = d.field<UUID>(chat, "thread");
    const JSON& list = d.field<JSON>(chat, "items");
    if (!list.is_array()) throw OrvaneCore::DecodingError::typeMismatch("Expected an array.");
    std::vector<Item> kept;
    for (const JSON& entry : list) {
      Item item;
      item.id = d.field<UUID>(entry, "id");
      item.text = d.field<std::string>(entry, "text");
      const JSON& attachments = d.field<JSON>(entry, "attachments");
      if (!attachments.is_array()) throw OrvaneCore::DecodingError::typeMismatch("Expected an array.");
      for (const JSON& a : attachments) item.attachments.push_back(attachmentFromJSON(a, d));
      // Empty items are skipped before the limit is counted, so they take no place from real ones.
      if (!item.isEmpty() && kept.size() < limit) kept.push_back(std::move(item));
    }
    if (kept.empty()) continue;
    // Appends, because a thread may occur in several chats of the file. The entry is created only
    // when there are items for it, so no empty list enters the map.
    auto& target = queue.waiting_[thread];
    target.insert(target.end(), kept.begin(), kept.end());
  }
  // The limit above holds per chat entry only. Two entries of six and seven items for one thread
  // make 13, cut here to the first ten.
  for (auto& [thread, list] : queue.waiting_)
    if (list.size() > limit) list.resize(limit);
  return queue;
}

}  // namespace ChatKit
