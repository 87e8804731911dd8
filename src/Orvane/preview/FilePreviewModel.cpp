/*
 * Keeps the state behind the preview of one file: its text as edited and as last loaded or saved,
 * and the text an extractor reads from it. Plain text is loaded and saved directly in the calling
 * thread. Extraction runs on a thread of its own, which posts progress and result back to the main
 * executor. There each result is matched against the current read, so one from a stopped read is
 * dropped. Changes to the state are announced through onChange.
 */
#include <Orvane/preview/FilePreviewModel.hpp>

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include <pthread.h>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/preview/FileKinds.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/ChosenFile.hpp>
#include <sys/FileUtil.hpp>
#include <textcoding/UTF8.hpp>

namespace Orvane {

namespace fs = std::filesystem;

// One read of the file's text; dropped (and cancelled) when it is stopped or
// the view leaves, so late results are recognised and ignored.
struct FilePreviewModel::Read {
  // Shared between the model, which cancels it, and the worker thread, which hands it to the
  // extractor.
  conc::CancellationToken cancel;
};

namespace {

conc::Task<void> refreshAgent(std::shared_ptr<AgentController> agent) {
  auto summary = agent->reloadGitSummary();
  co_await summary;
  auto files = agent->refreshProjectFiles();
  co_await files;
}

}  // namespace

// The extension is taken from the member, because the parameter has already been moved from. A
// caller may supply its own extractor; otherwise the document extractor is used.
FilePreviewModel::FilePreviewModel(fs::path file, bool isEmbedded, Services services)
    : file_(std::move(file)),
      isEmbedded_(isEmbedded),
      services_(std::move(services)),
      extension_(FileKinds::extension(file_)) {
  if (!services_.extract)
    services_.extract = [](const fs::path& file, const ChatKit::TextRecognizer::Options& options,
                           const conc::CancellationToken& cancel) {
      return ChatKit::DocumentExtractor::extract(file, true, options, cancel);
    };
}

// The worker thread is detached and may outlive the model, so it is only told to stop. What it
// still posts finds `alive` expired.
FilePreviewModel::~FilePreviewModel() {
  if (read_) read_->cancel.cancel();
}

void FilePreviewModel::changed() const {
  if (onChange) onChange();
}

std::optional<std::uintmax_t> FilePreviewModel::fileSize() const {
  std::error_code error;
  const auto size = fs::file_size(file_, error);
  if (error) return std::nullopt;
  return size;
}

bool FilePreviewModel::isEditable() const { return FileKinds::isEditable(extension_, isEditing_) && !readOnlyNote_; }

bool FilePreviewModel::offersReadText() const { return FileKinds::hasReadableText(extension_); }

bool FilePreviewModel::offersEditing() const { return FileKinds::isMarkdown(extension_) && !readOnlyNote_; }

// The order matters: read text goes before everything else, and the editor is what remains.
// Markdown and tables reach it only while editing is on.
PreviewContent FilePreviewModel::content() const {
  if (showsReadText_) return readText_ ? PreviewContent::readText : PreviewContent::readingPlaceholder;
  if (FileKinds::isImage(extension_) && (!services_.decodesPicture || services_.decodesPicture(file_)))
    return PreviewContent::picture;
  if (extension_ == "pdf") return PreviewContent::pdf;
  if (FileKinds::isWebPage(extension_)) return PreviewContent::webPage;
  if (FileKinds::isQuickLook(extension_)) return PreviewContent::desktopViewer;
  if (FileKinds::isMarkdown(extension_) && !isEditing_) return PreviewContent::markdown;
  if (FileKinds::isTable(extension_) && !isEditing_) return PreviewContent::table;
  return PreviewContent::editor;
}

void FilePreviewModel::appear() { loadText(); }

// A finished text is kept for the next time. An unfinished read is dropped together with its
// switch, or the view would return to a placeholder with no read behind it.
void FilePreviewModel::disappear() {
  if (read_) read_->cancel.cancel();
  const bool had = read_ || readProgress_ || (showsReadText_ && !readText_);
  read_.reset();
  readProgress_.reset();
  if (!readText_) showsReadText_ = false;
  if (had) changed();
}

void FilePreviewModel::loadText() {
  // Unsaved edits are not overwritten when the view appears again.
  if (!FileKinds::loadsText(extension_) || isEdited()) return;
  const auto size = fileSize();
  if (!size) return;
  // Checked before reading, so that a huge file is not read just to be refused.
  if (*size > maxLoadedBytes) {
    readOnlyNote_ = std::string(tooLargeNote);
    text_.clear();
    original_.clear();
    changed();
    return;
  }
  std::optional<std::string> bytes;
  try {
    // Read as a file the user chose: a regular file only, never past the limit.
    bytes = sys::readChosenFile(file_, maxLoadedBytes);
  } catch (const std::exception&) {
    return;  // gone, no permission, not a regular file, grown past the limit: nothing changes
  }
  if (!textcoding::isValidUTF8(*bytes)) {
    // The note makes isEditable() false, so save() can't write the emptied text over the file.
    readOnlyNote_ = std::string(notUTF8Note);
    text_.clear();
    original_.clear();
  } else {
    readOnlyNote_.reset();
    text_ = std::move(*bytes);
    original_ = text_;
  }
  changed();
}

void FilePreviewModel::setText(std::string text) {
  if (readOnlyNote_ || text == text_) return;
  text_ = std::move(text);
  changed();
}

void FilePreviewModel::revert() {
  if (!isEdited()) return;
  text_ = original_;
  changed();
}

// Both failure paths leave the edited text and `original_` untouched, so the user can try again.
void FilePreviewModel::save() {
  if (!isEditable()) return;
  try {
    mode_t mode = 0644;
    struct stat info {};
    // The file keeps its permission bits: a mode of 0100755 gives 0755. 0644 applies when the file
    // can't be examined, for example because it is gone.
    if (::stat(file_.c_str(), &info) == 0) mode = info.st_mode & 07777;
    sys::writeFileAtomically(file_, text_, mode);
  } catch (const std::system_error& error) {
    saveError_ = "“" + file_.filename().string() + "” couldn't be saved: " + error.code().message() + ".";
    changed();
    return;
  } catch (const std::exception& error) {
    saveError_ = "“" + file_.filename().string() + "” couldn't be saved: " + error.what();
    changed();
    return;
  }
  // Moved forward only after the write succeeded, since revert() goes back to this text.
  original_ = text_;
  saveError_.reset();
  changed();
  if (services_.activeAgent)
    if (auto agent = services_.activeAgent()) conc::spawn(services_.main, refreshAgent(std::move(agent)));
}

void FilePreviewModel::toggleEditing() {
  if (!FileKinds::isMarkdown(extension_)) return;
  isEditing_ = !isEditing_;
  changed();
}

// Switching off leaves a running read going, and switching on again joins it. A finished text is
// shown without reading anew.
void FilePreviewModel::toggleReadText() {
  showsReadText_ = !showsReadText_;
  if (showsReadText_ && !readText_) startReading();
  changed();
}

void FilePreviewModel::stopReading() {
  if (read_) read_->cancel.cancel();
  read_.reset();
  readProgress_.reset();
  showsReadText_ = false;
  changed();
}

void FilePreviewModel::startReading() {
  if (read_) return;  // joins the read that still runs
  ChatKit::TextRecognizer::Options options;
  options.languages = ChatKit::TextRecognizer::recognitionLanguages(
      services_.recognitionLanguage ? services_.recognitionLanguage() : std::string());
  readProgress_ = std::string(readingText);
  // The pointer's identity marks this read: after a stop and a new start, `read_` points elsewhere
  // and the older read no longer matches.
  auto read = std::make_shared<Read>();
  read_ = read;

  std::weak_ptr<bool> alive = alive_;
  auto* self = this;
  auto& main = services_.main;
  // Progress is posted to the main executor, and `self` is used only there, after the check that
  // the model still lives.
  options.progress = [&main, alive, self, read](int page, int pageCount) {
    main.post([alive, self, read, page, pageCount] {
      if (alive.expired() || self->read_ != read) return;
      self->readProgress_ = "Reading scanned page " + std::to_string(page) + " of " + std::to_string(pageCount) + "…";
      self->changed();
    });
  };
  // The thread works on its own copies of the extractor, path and options and never touches the
  // model's fields directly.
  std::thread([&main, alive, self, read, extract = services_.extract, file = file_, options] {
    ::pthread_setname_np(::pthread_self(), "orvane.preview");
    std::optional<std::string> text;
    bool cancelled = false;
    try {
      const auto document = extract(file, options, read->cancel);
      text = readNote(document) + document.text;
    } catch (const conc::CancellationError&) {
      cancelled = true;
    } catch (const OrvaneCore::UserFacingError& error) {
      // A failure becomes the text shown, so the placeholder gives way to an explanation; only a
      // cancellation leaves no text.
      text = error.message();
    } catch (const std::exception&) {
      text = std::string(unreadableText);
    }
    main.post([alive, self, read, text = std::move(text), cancelled] {
      if (alive.expired()) return;
      self->finishRead(read, text, cancelled);
    });
  }).detach();
}

void FilePreviewModel::finishRead(const std::shared_ptr<Read>& read, std::optional<std::string> text, bool cancelled) {
  // A read that was stopped or left behind changes nothing.
  if (read_ != read || read->cancel.isCancelled()) return;
  // Cleared first, so that a later startReading() begins a new read instead of joining this ended
  // one.
  read_.reset();
  if (cancelled) {
    readText_.reset();
    showsReadText_ = false;
  } else {
    readText_ = std::move(text);
  }
  readProgress_.reset();
  changed();
}

// One page read and two skipped give "[1 scanned page was read from the picture and may hold
// mistakes; 2 more scanned pages were not read.]". With neither, the note is empty.
std::string FilePreviewModel::readNote(const ChatKit::ExtractedDocument& document) {
  const int n = document.recognizedPages;
  const int m = document.skippedPages;
  if (n < 1 && m < 1) return {};
  if (document.kind == ChatKit::ExtractedDocument::Kind::image)
    return "[Read from the picture; it may hold mistakes.]\n\n";
  std::string note = "[" + std::to_string(n) + " scanned " + (n == 1 ? "page was" : "pages were") +
                     " read from the picture and may hold mistakes";
  if (m > 0) note += "; " + std::to_string(m) + " more scanned pages were not read";
  return note + ".]\n\n";
}

}  // namespace Orvane
