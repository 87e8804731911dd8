/*
 * Turns one attachment record into a database row or a JSON object, and rebuilds it from either.
 * Both forms use the same eight keys. The kind is an enum in memory and its raw text outside, so
 * it is converted apart from the other fields, and both decoders throw on text that names no kind.
 */
#include <ChatKit/records/StoredAttachment.hpp>

namespace ChatKit {

// The values stand in the order of `columns`, so a new column needs the same place in both lists.
std::vector<sql::Value> StoredAttachment::rowValues() const {
  return sql::makeArguments(id, threadID, std::string(OrvaneCore::rawValue(kind)), filename, mime, bytes, path,
                            extractedTextPath);
}

StoredAttachment StoredAttachment::fromRow(const sql::Row& row) {
  auto kindText = row.get<std::string>("kind");
  auto kind = OrvaneCore::fromRawValue<Kind>(kindText);
  if (!kind) throw sql::DecodeError("column \"kind\": unknown attachment kind \"" + kindText + "\"");
  // The members are filled by position. The filename, MIME type and path are all strings, so two
  // swapped lines would still compile.
  return StoredAttachment{row.get<UUID>("id"),
                          row.get<UUID>("thread_id"),
                          *kind,
                          row.get<std::string>("filename"),
                          row.get<std::string>("mime"),
                          row.get<std::int64_t>("bytes"),
                          row.get<std::string>("path"),
                          RecordCoding::optionalColumn<std::string>(row, "extracted_text_path")};
}

JSON toJSON(const StoredAttachment& a, const JSONEncoder& e) {
  using RecordCoding::put;
  JSON j = JSON::object();
  put(j, "id", a.id, e);
  put(j, "thread_id", a.threadID, e);
  j["kind"] = std::string(OrvaneCore::rawValue(a.kind));
  put(j, "filename", a.filename, e);
  put(j, "mime", a.mime, e);
  put(j, "bytes", a.bytes, e);
  put(j, "path", a.path, e);
  put(j, "extracted_text_path", a.extractedTextPath, e);
  return j;
}

// Assigns field by field, so a throw partway leaves `a` with its earlier fields already replaced.
void fromJSON(const JSON& j, const JSONDecoder& d, StoredAttachment& a) {
  using RecordCoding::required;
  a.id = required<UUID>(j, "id", d);
  a.threadID = required<UUID>(j, "thread_id", d);
  const JSON* kind = RecordCoding::member(j, "kind");
  if (kind == nullptr) throw OrvaneCore::DecodingError::keyNotFound("kind");
  a.kind = OrvaneCore::decodeRawValue<StoredAttachment::Kind>(*kind);
  a.filename = required<std::string>(j, "filename", d);
  a.mime = required<std::string>(j, "mime", d);
  a.bytes = required<std::int64_t>(j, "bytes", d);
  a.path = required<std::string>(j, "path", d);
  a.extractedTextPath = RecordCoding::optional<std::string>(j, "extracted_text_path", d);
}

}  // namespace ChatKit
