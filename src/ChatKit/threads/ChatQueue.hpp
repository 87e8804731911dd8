// Messages that wait while a reply runs: per thread an ordered list of at most
// ten items, the rules for adding, editing, taking and pruning them, and the
// queue file "chat-queue.json" that keeps them across a restart.
//
// The file writes attachments in its own camelCase form ("threadID",
// "extractedTextPath", ...), not in the column-named JSON form of
// StoredAttachment ("thread_id", "extracted_text_path").
#pragma once

#include <sys/StoreFile.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

class ChatQueue {
 public:
  static constexpr std::size_t limit = 10;
  static constexpr std::size_t maxImagesPerItem = 4;

  struct Item {
    UUID id;
    std::string text;  // trimmed by the operations that set it
    std::vector<StoredAttachment> attachments;

    bool isEmpty() const { return text.empty() && attachments.empty(); }
    bool operator==(const Item&) const = default;
  };

  using Keep = std::function<bool(const UUID& thread, const std::vector<Item>& items)>;

  std::vector<Item> items(const UUID& thread) const;
  std::set<UUID> threads() const;
  const std::map<UUID, std::vector<Item>>& waiting() const { return waiting_; }

  // False for a blank text without attachments, or when ten wait already.
  bool add(std::string_view text, std::vector<StoredAttachment> attachments, const UUID& thread);
  std::optional<Item> remove(const UUID& item, const UUID& thread);
  // The first item that is not empty; empty items before it are dropped.
  std::optional<Item> takeNext(const UUID& thread);
  std::vector<Item> removeAll(const UUID& thread);
  // False when the item is missing, or the text is blank and the item has no
  // attachments.
  bool edit(const UUID& item, std::string_view text, const UUID& thread);
  std::optional<StoredAttachment> removeAttachment(const UUID& attachment, const UUID& item, const UUID& thread,
                                                   bool keepingEmpty);
  bool removeIfEmpty(const UUID& item, const UUID& thread);
  // Adds those of the thread not held yet, at most four images per item;
  // returns the ones added.
  std::vector<StoredAttachment> addAttachments(const std::vector<StoredAttachment>& attachments, const UUID& item,
                                               const UUID& thread);
  void keepQueues(const Keep& keep);
  // Drops threads not in `threads`, attachments not known for their thread,
  // and the items left empty.
  void prune(const std::set<UUID>& threads, const std::function<std::set<UUID>(const UUID&)>& attachments);
  // Restored items first, then those queued meanwhile, ten at most.
  void merge(const ChatQueue& restored);

  // The file's bytes: version 1, kept threads sorted by identifier, keys
  // sorted, compact.
  std::string encoded(const Keep& keep) const;
  // Writes the file atomically, or deletes it when nothing is kept. Throws
  // std::system_error; the old file then stays as it was.
  void save(const std::filesystem::path& file, const Keep& keep) const;
  // An empty queue when the file is missing or cannot be read; a file that
  // does not decode is set aside and reported (sys::readStoreFile).
  static ChatQueue load(const std::filesystem::path& file, const sys::StoreFileReporting& reporting = {});
  // Throws OrvaneCore::DecodingError when the bytes are not a queue file.
  static ChatQueue decode(std::string_view bytes);

  bool operator==(const ChatQueue&) const = default;

 private:
  Item* find(const UUID& item, const UUID& thread);
  std::map<UUID, std::vector<Item>> waiting_;
};

}  // namespace ChatKit
