// Reads the text out of an attached file. The reader is chosen by the file's
// type: plain text, data and source code are read as UTF-8; pictures give no
// text, since no text recogniser is available on this system (a picture that
// needed one counts as a skipped page). Other document formats (PDF, Office,
// e-books) are refused as unsupported until their readers exist.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <conc/CancellationToken.hpp>

#include <ChatKit/FileType.hpp>

namespace ChatKit {

struct ExtractedDocument {
  std::string text;
  FileType contentType = FileType::data();
  int recognizedPages = 0;  // pages or pictures read by text recognition
  int skippedPages = 0;     // pages that needed text recognition but were left out
};

// Called before a page is recognised, with its 1-based number and the page
// count; may be called from a worker thread.
using ExtractionProgress = std::function<void(int page, int pageCount)>;

class DocumentExtractor {
 public:
  // Throws OrvaneCore::UserFacingError (unsupportedFileType for a format it
  // cannot read or text that is not UTF-8), conc::CancellationError when
  // `cancel` is cancelled, and std::system_error when the file cannot be read.
  static ExtractedDocument extract(const std::filesystem::path& file, bool recognizeText,
                                   const std::vector<std::string>& languages = {},
                                   const ExtractionProgress& progress = {},
                                   const conc::CancellationToken& cancel = conc::CancellationToken());

  // The text of a file that declares no encoding: a byte-order mark, else
  // UTF-8, else the encoding a charset detector names (converted without
  // loss), else Windows-1252, else ISO Latin 1. Nothing when a marked text
  // is malformed; the empty string for no bytes.
  static std::optional<std::string> decodeText(std::string_view bytes);
};

}  // namespace ChatKit
