#include <ChatKit/ChatImporter.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <jsontext/Parse.hpp>
#include <nlohmann/json.hpp>

#include <ChatKit/ChatExporter.hpp>
#include <ChatKit/ChatThread.hpp>
#include <ChatKit/StoredMessage.hpp>
#include <OrvaneCore/TextUnits.hpp>

namespace ChatKit {

namespace fs = std::filesystem;
using OrvaneCore::JSON;

const char* ChatImportError::what() const noexcept {
  switch (kind_) {
    case Kind::tooLarge: return "The file is too large to import.";
    case Kind::notJSON: return "The file isn't JSON.";
    case Kind::unknownFormat: return "The file isn't a known chat export.";
    case Kind::nothingToImport: return "The file has no conversations with text.";
  }
  return "The chat export couldn't be read.";
}

namespace {

using Kind = ChatImportError::Kind;

// At most one byte past the limit, so that a file that grew after its size
// was read is still caught by the length check.
std::string readAtMost(const fs::path& file, std::uintmax_t size, std::uintmax_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fs::filesystem_error("cannot open the file", file, std::error_code(errno, std::generic_category()));
  std::string data;
  data.reserve(static_cast<std::size_t>(std::min(size, limit) + 1));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw fs::filesystem_error("cannot read the file", file, std::error_code(error, std::generic_category()));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > limit) break;
  }
  ::close(fd);
  return data;
}

bool isOrvaneExport(const JSON& j) {
  if (!j.is_object()) return false;
  const auto version = j.find("schemaVersion");
  return version != j.end() && version->is_number_integer() &&
         version->get<std::int64_t>() == ChatExporter::schemaVersion && j.contains("thread") &&
         j["thread"].is_object() && j.contains("messages") && j["messages"].is_array();
}

// The chat of one export; its messages with text only (tool results and
// empty replies are not part of a conversation to import).
ImportedChat orvaneChat(const JSON& j) {
  const OrvaneCore::JSONDecoder decoder;
  const ChatThread thread = decodeChatThread(j["thread"], decoder);
  ImportedChat chat;
  chat.title = thread.title;
  chat.createdAt = thread.createdAt;
  chat.systemPrompt = thread.systemPrompt;
  for (const auto& item : j["messages"]) {
    const StoredMessage message = decodeStoredMessage(item, decoder);
    if (message.role == EngineKit::ChatRole::tool) continue;
    if (OrvaneCore::TextUnits::trimmed(message.content).empty()) continue;
    chat.messages.push_back({message.role, message.content, message.createdAt});
  }
  return chat;
}

}  // namespace

ChatImporter::Result ChatImporter::read(const fs::path& file) {
  const auto size = fs::file_size(file);
  if (size > maxBytes) throw ChatImportError(Kind::tooLarge);
  const std::string data = readAtMost(file, size, maxBytes);
  if (data.size() > maxBytes) throw ChatImportError(Kind::tooLarge);
  return decode(data);
}

ChatImporter::Result ChatImporter::decode(std::string_view data) {
  JSON document;
  try {
    document = jsontext::parseOrdered(data);
  } catch (const nlohmann::json::exception&) {
    throw ChatImportError(Kind::notJSON);
  }
  std::vector<const JSON*> exports;
  if (isOrvaneExport(document)) {
    exports.push_back(&document);
  } else if (document.is_array() && !document.empty()) {
    for (const auto& item : document) {
      if (!isOrvaneExport(item)) throw ChatImportError(Kind::unknownFormat);
      exports.push_back(&item);
    }
  } else {
    throw ChatImportError(Kind::unknownFormat);
  }
  Result result;
  result.source = Source::orvane;
  for (const JSON* item : exports) {
    ImportedChat chat;
    try {
      chat = orvaneChat(*item);
    } catch (const std::exception&) {
      throw ChatImportError(Kind::unknownFormat);
    }
    if (!chat.messages.empty()) result.chats.push_back(std::move(chat));
  }
  if (result.chats.empty()) throw ChatImportError(Kind::nothingToImport);
  return result;
}

}  // namespace ChatKit
