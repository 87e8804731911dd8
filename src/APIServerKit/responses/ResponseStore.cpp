/*
 * Keeps entries in a map by ID, beside a vector of IDs in first-stored order and a running byte
 * total, all guarded by one mutex. Storing measures the entry, inserts it, then evicts from the
 * front until both bounds hold or only the new entry is left. Evictions and removals share
 * evictLocked, which updates map, vector and total together and needs the mutex already held.
 */
#include <APIServerKit/responses/ResponseStore.hpp>

#include <algorithm>
#include <memory>

namespace APIServerKit {

namespace {

constexpr std::size_t perValue = 16;

std::size_t entryBytes(const ResponseStore::Entry& entry) {
  std::size_t bytes = estimatedBytes(entry.response) + (entry.owner ? entry.owner->size() : 0);
  for (const auto& message : entry.conversation) bytes += estimatedBytes(message);
  return bytes;
}

}  // namespace

std::size_t estimatedBytes(const EngineKit::JSONValue& value) {
  std::size_t bytes = perValue;
  if (const auto* text = value.stringValue()) bytes += text->size();
  if (const auto* array = value.arrayValue())
    for (const auto& element : *array) bytes += estimatedBytes(element);
  // The object {"a":"hi"} counts 16 for itself, 1 for the key and 16 + 2 for the text, 35 in all.
  if (const auto* object = value.objectValue())
    for (const auto& [key, member] : *object) bytes += key.size() + estimatedBytes(member);
  return bytes;
}

ResponseStore::ResponseStore(std::int64_t limit, std::size_t byteLimit)
    : limit_(std::max<std::int64_t>(limit, 1)), byteLimit_(byteLimit) {}

void ResponseStore::put(const std::string& id, Entry entry) {
  const std::size_t bytes = entryBytes(entry);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) {
    order_.push_back(id);
    entries_.emplace(id, Stored{std::move(entry), bytes});
  } else {
    bytes_ -= found->second.bytes;
    found->second = Stored{std::move(entry), bytes};
  }
  bytes_ += bytes;
  while (order_.size() > static_cast<std::size_t>(limit_)) evictLocked(order_.front());
  // Large conversations push out the oldest entries, never the one just stored.
  for (std::size_t i = 0; bytes_ > byteLimit_ && i < order_.size();) {
    // If a, b and c are stored and a is replaced by something huge, i steps past a, then b and c
    // are evicted; a stays even when it alone exceeds the limit.
    if (order_[i] == id) {
      ++i;
      continue;
    }
    evictLocked(order_[i]);
  }
}

void ResponseStore::evictLocked(std::string id) {
  auto found = entries_.find(id);
  if (found != entries_.end()) {
    bytes_ -= found->second.bytes;
    entries_.erase(found);
  }
  std::erase(order_, id);
}

std::optional<ResponseStore::Entry> ResponseStore::entry(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  return found->second.entry;
}

bool ResponseStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!entries_.contains(id)) return false;
  evictLocked(id);
  return true;
}

std::shared_ptr<ResponseStore> makeResponseStore(std::int64_t limit) { return std::make_shared<ResponseStore>(limit); }

std::size_t ResponseStore::storedBytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace APIServerKit
