// The only reader and writer of the memory tables: notes, their full-text
// searches, usage marks, pruning and forgetting, the per-chat extraction
// cursors and the counters. Operations run one at a time; each reads in one
// read transaction or writes in one write transaction of the database.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sql/Database.hpp>

#include <ChatKit/memory/MemoryItem.hpp>

namespace ChatKit {

// Raised by `add` and `updateText` for a text that is empty once cleaned.
class MemoryError : public std::runtime_error {
 public:
  enum class Code { empty };
  explicit MemoryError(Code code) : std::runtime_error("A memory needs some text."), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

class MemoryStore {
 public:
  // The most user-perceived characters a stored note keeps.
  static constexpr std::size_t maxTextLength = 300;

  enum class Counter { recalls, extractions, extractionFailures };
  static std::string_view counterName(Counter counter);

  explicit MemoryStore(sql::Database db) : db_(std::move(db)) {}

  // All notes without a scope list, else those of the listed scopes (none for
  // an empty list); pinned first, then newest first.
  std::vector<MemoryItem> items(const std::optional<std::vector<MemoryScope>>& scopes = std::nullopt);
  std::optional<MemoryItem> item(const UUID& id);
  // Every word of the query must begin a word of the note; best match first.
  // An empty query lists the newest notes, pinned first. A negative limit counts as 0.
  std::vector<MemoryItem> search(std::string_view query, std::int64_t limit);
  // Any of the query's first 32 terms may begin a word of the note; best first.
  // A query without terms reads nothing.
  std::vector<MemoryItem> searchInScopes(std::string_view query, const std::vector<MemoryScope>& scopes,
                                         std::int64_t limit);

  // Stores the item with its cleaned text and returns that copy. An id that is
  // already stored fails (primary key) and changes nothing.
  MemoryItem add(const MemoryItem& item);
  // Replaces the text (cleaned) and drops the embedding, which no longer fits.
  void updateText(const UUID& id, std::string_view text);
  void setKind(const UUID& id, MemoryKind kind);
  void setPinned(const UUID& id, bool pinned);
  void setEmbedding(const UUID& id, const std::vector<float>& vector, const std::string& model);
  bool remove(const UUID& id);
  void deleteAll();

  // Counts one use of each note and, when any id was given, one recall.
  void markUsed(const std::vector<UUID>& ids, Date now);
  // Deletes the unpinned notes neither used nor created in the last `days`
  // days; the number deleted. Fewer than 1 day deletes nothing.
  std::int64_t prune(std::int64_t days, Date now);
  // The chat's cursor and its unpinned extracted notes; the number of notes deleted.
  std::int64_t forgetSession(const UUID& threadID);
  // Every cursor and every unpinned extracted note; the number of notes deleted.
  std::int64_t forgetExtracted();

  // The sequence number of the last message extraction read, -1 when none.
  std::int64_t cursor(const UUID& threadID);
  void setCursor(const UUID& threadID, std::int64_t lastSeq, Date now);
  void bump(Counter counter, std::int64_t amount);
  MemoryStats stats();

  // One line, list marker and surrounding quotes removed, at most 300 characters.
  static std::string cleanText(std::string_view text);

 private:
  sql::Database db_;
  std::mutex mutex_;
};

}  // namespace ChatKit
