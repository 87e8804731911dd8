/*
 * Carries a checkpoint record between its struct, its table row and its JSON object, under the
 * same eight keys. The snapshot path is stored and read back as plain text. It is not derived
 * again from the sequence number, so whoever fills the record sets it, for which there is a helper
 * here.
 */
#include <ChatKit/records/StoredCheckpoint.hpp>

namespace ChatKit {

// The number is appended without padding: folder "cp" and seq 12 give "cp/12" where the separator
// is a slash.
std::string StoredCheckpoint::snapshotPathFor(const std::filesystem::path& sessionFolder, std::int64_t seq) {
  return (sessionFolder / std::to_string(seq)).string();
}

std::vector<sql::Value> StoredCheckpoint::rowValues() const {
  return sql::makeArguments(id, sessionID, seq, messageSeq, label, bytes, createdAt, snapshotPath);
}

StoredCheckpoint StoredCheckpoint::fromRow(const sql::Row& row) {
  // Filled by position in member order. seq and messageSeq are neighbours of the same type, so
  // swapping them would compile and mix up the two numberings.
  return StoredCheckpoint{row.get<UUID>("id"),
                          row.get<UUID>("session_id"),
                          row.get<std::int64_t>("seq"),
                          row.get<std::int64_t>("message_seq"),
                          RecordCoding::optionalColumn<std::string>(row, "label"),
                          row.get<std::int64_t>("bytes"),
                          row.get<Date>("created_at"),
                          row.get<std::string>("snapshot_path")};
}

JSON toJSON(const StoredCheckpoint& c, const JSONEncoder& e) {
  using RecordCoding::put;
  JSON j = JSON::object();
  put(j, "id", c.id, e);
  put(j, "session_id", c.sessionID, e);
  put(j, "seq", c.seq, e);
  put(j, "message_seq", c.messageSeq, e);
  put(j, "label", c.label, e);
  put(j, "bytes", c.bytes, e);
  put(j, "created_at", c.createdAt, e);
  put(j, "snapshot_path", c.snapshotPath, e);
  return j;
}

void fromJSON(const JSON& j, const JSONDecoder& d, StoredCheckpoint& c) {
  using RecordCoding::required;
  c.id = required<UUID>(j, "id", d);
  c.sessionID = required<UUID>(j, "session_id", d);
  c.seq = required<std::int64_t>(j, "seq", d);
  c.messageSeq = required<std::int64_t>(j, "message_seq", d);
  c.label = RecordCoding::optional<std::string>(j, "label", d);
  c.bytes = required<std::int64_t>(j, "bytes", d);
  c.createdAt = required<Date>(j, "created_at", d);
  c.snapshotPath = required<std::string>(j, "snapshot_path", d);
}

}  // namespace ChatKit
