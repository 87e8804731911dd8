// The record of one file, picture or folder attached to a thread: the row of
// table `attachment`, under the same keys in its JSON form. The files
// themselves live under an attachments root; `path` is relative to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

struct StoredAttachment {
  // How the attachment reaches the model: as a picture, or as text (a
  // document, a folder, or a picture whose text was read).
  enum class Kind { image, document };

  static constexpr std::string_view folderMIME = "inode/directory";

  UUID id;
  UUID threadID;
  Kind kind = Kind::document;
  std::string filename;
  std::string mime;
  std::int64_t bytes = 0;
  std::string path;  // "<THREAD-UUID>/<file name>"
  std::optional<std::string> extractedTextPath;

  // True for the folder MIME type exactly (case and blanks count).
  bool isFolder() const { return mime == folderMIME; }

  bool operator==(const StoredAttachment&) const = default;

  // Record of table `attachment`.
  static constexpr std::string_view tableName = "attachment";
  static constexpr std::array<std::string_view, 8> columns{"id",   "thread_id", "kind", "filename",
                                                           "mime", "bytes",     "path", "extracted_text_path"};
  std::vector<sql::Value> rowValues() const;
  static StoredAttachment fromRow(const sql::Row& row);
};

// Keys as the columns; "extracted_text_path" only when set. Decoding needs the
// other seven keys, and "kind" must be "image" or "document" exactly.
JSON toJSON(const StoredAttachment& a, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, StoredAttachment& a);

}  // namespace ChatKit

template <>
struct OrvaneCore::RawValues<ChatKit::StoredAttachment::Kind> {
  static constexpr std::string_view typeName = "Kind";
  static constexpr std::array<std::pair<ChatKit::StoredAttachment::Kind, std::string_view>, 2> table{{
      {ChatKit::StoredAttachment::Kind::image, "image"},
      {ChatKit::StoredAttachment::Kind::document, "document"},
  }};
};

template <>
struct std::hash<ChatKit::StoredAttachment> {
  std::size_t operator()(const ChatKit::StoredAttachment& a) const {
    return ChatKit::RecordCoding::hashFields(a.id, a.threadID, a.kind, a.filename, a.mime, a.bytes, a.path,
                                             a.extractedTextPath);
  }
};
