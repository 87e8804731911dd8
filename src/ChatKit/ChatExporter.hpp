// The layouts of an exported chat: Markdown (pictures shown from relative
// paths), a JSON document, and the format enumeration. The store reads the
// thread and writes the file; these only lay out what they are given.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <OrvaneCore/RawValueEnum.hpp>

#include <ChatKit/ChatThread.hpp>
#include <ChatKit/StoredAttachment.hpp>
#include <ChatKit/StoredMessage.hpp>

namespace ChatKit {

enum class ChatExportFormat { markdown, json, html };

// "md", "json" or "html".
std::string_view fileExtension(ChatExportFormat format);

namespace ChatExporter {

inline constexpr std::int64_t schemaVersion = 1;

// {"schemaVersion", "thread", "messages", "attachments"}: pretty-printed, keys
// sorted, slashes as they are, dates in ISO 8601. Throws the encoder's error.
std::vector<std::uint8_t> json(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                               const std::vector<StoredAttachment>& attachments);

// The chat as Markdown: the title, then each message under its role. A picture
// of a message whose attachment id is in `imagePaths` is shown from that path;
// other attachments are named.
std::string markdown(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                     const std::vector<StoredAttachment>& attachments, const std::map<UUID, std::string>& imagePaths);

}  // namespace ChatExporter

namespace ChatHTML {

// The chat as one self-contained HTML page; a picture whose attachment id is
// in `imageURLs` is shown from that data URL.
std::string page(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                 const std::vector<StoredAttachment>& attachments, const std::map<UUID, std::string>& imageURLs);

}  // namespace ChatHTML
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
