// The store writes of one compaction of a chat's history, done as one step:
// the turn's placeholder and what follows it deleted (or nothing, when a reply
// is being continued), the marker appended, the older messages folded into
// it, and the reply placed behind the marker, either as a new placeholder or
// by moving the continued reply. A failure leaves the store as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <ChatKit/records/StoredMessage.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

// What the backend writes, all or nothing.
struct CompactionWrite {
  UUID threadID;
  // Live messages to delete, and the messages that then lose their mark
  // because the marker they were folded into is among them.
  std::vector<UUID> deleted;
  std::vector<UUID> unfolded;
  StoredMessage marker;  // appended; its seq is the store's
  std::vector<UUID> folded;
  std::optional<StoredMessage> reply;  // appended after the marker
  std::optional<UUID> moved;           // moved behind the marker
};

struct CompactionResult {
  StoredMessage marker;
  std::optional<StoredMessage> reply;  // as stored
  std::optional<std::int64_t> movedSeq;
};

}  // namespace ChatKit
