// Reading a chat export file into chats to import: ChatGPT and Claude
// conversations.json, an LM Studio conversation, this application's own JSON
// export and a bare list of role and content messages. The checks come in
// their order: the size the file system reports (an oversized file is never
// read), the byte count, JSON, a known shape, at least one chat with text.
// The file must be a regular file; it is read, never mapped.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <ChatKit/import/ImportedChat.hpp>

namespace ChatKit {

class ChatImportError : public std::exception {
 public:
  // notJSON: the file does not even begin like JSON (a ZIP archive, say);
  // damagedJSON: it does, and breaks further on; newerExport: this
  // application's export in a format newer than it reads.
  enum class Kind { tooLarge, notJSON, unknownFormat, nothingToImport, damagedJSON, newerExport };
  explicit ChatImportError(Kind kind) : kind_(kind) {}
  // What is wrong ("a byte that is not UTF-8 text", ...) and the offset of
  // the byte where it shows.
  static ChatImportError damagedJSON(std::string problem, std::size_t byte);
  static ChatImportError newerExport(std::int64_t version);

  Kind kind() const { return kind_; }
  const std::string& problem() const { return problem_; }
  std::size_t byte() const { return byte_; }
  std::int64_t version() const { return version_; }
  const char* what() const noexcept override;
  bool operator==(const ChatImportError& other) const {
    return kind_ == other.kind_ && problem_ == other.problem_ && byte_ == other.byte_ && version_ == other.version_;
  }

 private:
  Kind kind_;
  std::string problem_;
  std::size_t byte_ = 0;
  std::int64_t version_ = 0;
};

struct ChatImporter {
  using JSON = nlohmann::ordered_json;

  enum class Source { chatGPT, claude, lmStudio, orvane, messages };
  // "ChatGPT", "Claude", "LM Studio", "Orvane" or "a message list".
  static std::string_view label(Source source);

  struct Result {
    Source source = Source::orvane;
    std::vector<ImportedChat> chats;  // at least one, in document order
    bool operator==(const Result&) const = default;
  };

  // 512 MiB: a larger file is refused before it is read.
  static constexpr std::uintmax_t maxFileBytes = 536'870'912;
  // Characters of a title taken from a document.
  static constexpr std::size_t maxTitleLength = 120;

  // Throws ChatImportError, and the file system's read errors as they are.
  static Result importFile(const std::filesystem::path& file);
  // Throws ChatImportError.
  static Result importData(std::string_view bytes);

  // The common assembly of one chat: nothing without messages; the title
  // made one line of printable text (line breaks and blanks of any kind as
  // one space, other control and format characters dropped), trimmed and
  // cut to 120 characters, else the default title of the first user
  // message, made printable alike, else "New chat"; the system prompt
  // trimmed (none when blank); the date given, else the first message's.
  static std::optional<ImportedChat> makeChat(const std::optional<std::string>& title, std::optional<Date> createdAt,
                                              const std::optional<std::string>& systemPrompt,
                                              std::vector<ImportedChat::Message> messages);

  // The readers of one document (or one conversation of a document); each
  // yields nothing when the shapes it needs are missing.
  static std::optional<ImportedChat> readChatGPTConversation(const JSON& conversation);
  static std::optional<ImportedChat> readClaudeConversation(const JSON& conversation);
  static std::optional<ImportedChat> readLMStudioConversation(const JSON& conversation);
  static std::optional<ImportedChat> readOrvaneExport(const JSON& document);
  static std::optional<ImportedChat> readMessageList(const JSON& messages, const std::optional<std::string>& title);
};

}  // namespace ChatKit

template <>
struct OrvaneCore::RawValues<ChatKit::ChatImporter::Source> {
  static constexpr std::string_view typeName = "ChatImporter.Source";
  using S = ChatKit::ChatImporter::Source;
  static constexpr std::array<std::pair<S, std::string_view>, 5> table{{
      {S::chatGPT, "chatGPT"},
      {S::claude, "claude"},
      {S::lmStudio, "lmStudio"},
      {S::orvane, "orvane"},
      {S::messages, "messages"},
  }};
};
