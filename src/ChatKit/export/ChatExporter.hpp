// The layouts of an exported chat: Markdown (pictures shown from relative
// paths), a JSON document of the stored records, and the format enumeration.
// The store reads the thread and writes the file; these only lay out what
// they are given.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/StoredMessage.hpp>

namespace ChatKit {

enum class ChatExportFormat { markdown, json, html };

// "md", "json" or "html": the extension proposed for the file.
std::string_view fileExtension(ChatExportFormat format);

namespace ChatExporter {

inline constexpr std::int64_t schemaVersion = 1;

// The JSON export: {"schema_version", "thread", "messages", "attachments"}.
struct Document {
  std::int64_t schemaVersion = ChatExporter::schemaVersion;
  ChatThread thread;
  std::vector<StoredMessage> messages;
  std::vector<StoredAttachment> attachments;
  bool operator==(const Document&) const = default;
};

// Strict: the four keys, every required record key with its type; throws
// OrvaneCore::DecodingError otherwise (and for text that is not JSON).
Document decodeDocument(std::string_view text);

// The document's text: pretty-printed, keys sorted at every level, slashes
// unescaped, dates as whole-second UTC with "Z", unset values left out.
// Throws std::domain_error for a number that is not finite.
std::vector<std::uint8_t> json(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                               const std::vector<StoredAttachment>& attachments);

// The chat as Markdown: the title, the system prompt quoted, then each
// message under its role with its attachments (a picture whose id is in
// `imagePaths` shown from that relative path), tool results and tool calls
// fenced. Empty assistant messages without parts are left out.
std::string markdown(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                     const std::vector<StoredAttachment>& attachments, const std::map<UUID, std::string>& imagePaths);

// `text` in a fence of backticks longer than any run inside it (at least
// three), with `language` after the opening fence.
std::string codeFence(std::string_view text, std::string_view language);

}  // namespace ChatExporter
}  // namespace ChatKit

template <>
struct OrvaneCore::RawValues<ChatKit::ChatExportFormat> {
  static constexpr std::string_view typeName = "ChatExportFormat";
  static constexpr std::array<std::pair<ChatKit::ChatExportFormat, std::string_view>, 3> table{{
      {ChatKit::ChatExportFormat::markdown, "markdown"},
      {ChatKit::ChatExportFormat::json, "json"},
      {ChatKit::ChatExportFormat::html, "html"},
  }};
};
