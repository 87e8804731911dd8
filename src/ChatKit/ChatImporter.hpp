// Reading a chat export file into conversations to import: the checks in
// their order (the size the file system reports, reading, the length read,
// JSON, a known shape, at least one conversation with text) and the shape
// this application writes itself (its JSON export, one chat or a list of
// them).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/ImportedChat.hpp>

namespace ChatKit {

class ChatImportError : public std::exception {
 public:
  enum class Kind { tooLarge, notJSON, unknownFormat, nothingToImport };
  explicit ChatImportError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;

 private:
  Kind kind_;
};

struct ChatImporter {
  enum class Source { chatGPT, claude, lmStudio, orvane, messages };
  struct Result {
    Source source = Source::orvane;
    std::vector<ImportedChat> chats;  // each with at least one message with text
  };

  // 512 MiB: a larger file is refused before it is read.
  static constexpr std::uintmax_t maxBytes = 536'870'912;

  // Throws ChatImportError, and the file system's errors as they are.
  static Result read(const std::filesystem::path& file);
  // The checks after reading.
  static Result decode(std::string_view data);
};

}  // namespace ChatKit
