// The state and rules of the file preview, without Qt: which content a file
// gets, its text as loaded and as edited, saving and reverting, and the text
// the document extractor reads from it (the text a chat or an agent gets),
// read once off the main thread with its progress, stop and note. Lives on
// the main thread; `onChange` tells the view to look again.
//
// Edits are never lost or forced onto a file: an edited text is not reloaded
// when the view comes back, and a file that is not UTF-8 text or is too large
// opens read-only with a note instead of as an empty editor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/documents/DocumentExtractor.hpp>
#include <conc/CancellationToken.hpp>

namespace conc {
class Executor;
}

namespace Orvane {

class AgentController;

enum class PreviewContent {
  readText,
  readingPlaceholder,
  picture,
  pdf,
  webPage,
  desktopViewer,
  markdown,
  table,
  editor
};

class FilePreviewModel {
 public:
  static constexpr std::uintmax_t maxLoadedBytes = 32 * 1024 * 1024;
  static constexpr std::string_view notUTF8Note = "This file isn't UTF-8 text, so it can't be edited here.";
  static constexpr std::string_view tooLargeNote = "This file is too large to show here.";
  static constexpr std::string_view readingText = "Reading the file…";
  static constexpr std::string_view unreadableText = "No text could be read from this file.";

  using Extract = std::function<ChatKit::ExtractedDocument(
      const std::filesystem::path&, const ChatKit::TextRecognizer::Options&, const conc::CancellationToken&)>;

  struct Services {
    conc::Executor& main;
    // By default the document extractor with recognition of pictures and
    // scanned pages; it runs on a thread of its own.
    Extract extract;
    // The recognition language setting; absent: automatic.
    std::function<std::string()> recognitionLanguage;
    // The active coding agent, refreshed after a save; may give none.
    std::function<std::shared_ptr<AgentController>()> activeAgent;
    // Whether the picture file decodes; absent: it does.
    std::function<bool(const std::filesystem::path&)> decodesPicture;
  };

  FilePreviewModel(std::filesystem::path file, bool isEmbedded, Services services);
  // Cancels a running read.
  ~FilePreviewModel();
  FilePreviewModel(const FilePreviewModel&) = delete;
  FilePreviewModel& operator=(const FilePreviewModel&) = delete;

  std::function<void()> onChange;

  const std::filesystem::path& file() const { return file_; }
  bool isEmbedded() const { return isEmbedded_; }
  const std::string& extension() const { return extension_; }
  const std::string& text() const { return text_; }
  const std::string& originalText() const { return original_; }
  bool isEditing() const { return isEditing_; }
  const std::optional<std::string>& saveError() const { return saveError_; }
  bool showsReadText() const { return showsReadText_; }
  const std::optional<std::string>& readText() const { return readText_; }
  const std::optional<std::string>& readProgress() const { return readProgress_; }
  bool isReading() const { return read_ != nullptr; }
  // Why the text cannot be edited (not UTF-8, too large); the editor is then read-only.
  const std::optional<std::string>& readOnlyNote() const { return readOnlyNote_; }
  // The file's size in bytes, when it could be read.
  std::optional<std::uintmax_t> fileSize() const;

  bool isEdited() const { return text_ != original_; }
  // "Revert" and "Save" are shown (they are enabled while edited).
  bool isEditable() const;
  bool offersReadText() const;
  bool offersEditing() const;
  PreviewContent content() const;

  // Coming on screen: loads the text unless it is edited. Leaving the
  // screen: a running read is cancelled and the read state reset.
  void appear();
  void disappear();
  void loadText();
  void setText(std::string text);
  void revert();
  // Writes the text atomically; afterwards refreshes the active agent's git
  // summary and project files (not awaited).
  void save();
  void toggleEditing();
  // Switching on reads the text unless it was read; a read still running is
  // joined, not started again.
  void toggleReadText();
  void stopReading();

  // The line put before the read text for recognised or skipped pages.
  static std::string readNote(const ChatKit::ExtractedDocument& document);

 private:
  struct Read;
  void startReading();
  void finishRead(const std::shared_ptr<Read>& read, std::optional<std::string> text, bool cancelled);
  void changed() const;

  std::filesystem::path file_;
  bool isEmbedded_;
  Services services_;
  std::string extension_;
  std::string text_;
  std::string original_;
  bool isEditing_ = false;
  std::optional<std::string> saveError_;
  bool showsReadText_ = false;
  std::optional<std::string> readText_;
  std::optional<std::string> readProgress_;
  std::optional<std::string> readOnlyNote_;
  std::shared_ptr<Read> read_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace Orvane
