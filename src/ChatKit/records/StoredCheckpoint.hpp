// The stored record of one file checkpoint of an agent session: its number,
// the message from which a rewind to it cuts the conversation back, and the
// folder that holds its snapshot. The row of table `checkpoint`, under the
// same keys in its JSON form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

struct StoredCheckpoint {
  UUID id;
  UUID sessionID;
  std::int64_t seq = 0;         // the manifest's number; unique per session
  std::int64_t messageSeq = 0;  // a rewind archives the live messages from this seq on
  std::optional<std::string> label;
  std::int64_t bytes = 0;
  Date createdAt;
  std::string snapshotPath;  // the session's checkpoint folder, then seq in decimal

  // The snapshot folder of checkpoint `seq` in a session's checkpoint folder,
  // as a plain path.
  static std::string snapshotPathFor(const std::filesystem::path& sessionFolder, std::int64_t seq);

  bool operator==(const StoredCheckpoint&) const = default;

  // Record of table `checkpoint`.
  static constexpr std::string_view tableName = "checkpoint";
  static constexpr std::array<std::string_view, 8> columns{"id",    "session_id", "seq",        "message_seq",
                                                           "label", "bytes",      "created_at", "snapshot_path"};
  std::vector<sql::Value> rowValues() const;
  static StoredCheckpoint fromRow(const sql::Row& row);
};

JSON toJSON(const StoredCheckpoint& c, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, StoredCheckpoint& c);

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::StoredCheckpoint> {
  std::size_t operator()(const ChatKit::StoredCheckpoint& c) const {
    return ChatKit::RecordCoding::hashFields(c.id, c.sessionID, c.seq, c.messageSeq, c.label, c.bytes, c.createdAt,
                                             c.snapshotPath);
  }
};
