// Turns one file on disk into plain text for a language model and says how
// the text was obtained. The file's type decides the route: PDF page text
// (recognising pages that carry almost none), pictures through text
// recognition, RTF, Word .doc and OpenDocument text as rich text, DOCX, EPUB,
// XLSX and PPTX through their readers, and plain text and source code through
// the text decoder. Reads only the given file, writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <conc/CancellationToken.hpp>

#include <ChatKit/attachments/FileType.hpp>
#include <ChatKit/recognition/TextRecognizer.hpp>

namespace ChatKit {

struct ExtractedDocument {
  // The route that produced the text; rich text covers RTF, .doc and .odt.
  enum class Kind { pdf, text, docx, xlsx, pptx, rtf, epub, image };

  std::string filename;  // the last path component
  std::string text;
  Kind kind = Kind::text;
  FileType contentType = FileType::data();
  std::optional<int> pageCount;  // PDF only
  int recognizedPages = 0;       // PDF pages read by recognition; 1 for a picture
  int skippedPages = 0;          // short PDF pages left unrecognised past the cap

  static std::string_view rawValue(Kind kind);
  static std::optional<Kind> kindNamed(std::string_view rawValue);

  bool operator==(const ExtractedDocument&) const = default;
};

// Called before a page is recognised, with its 1-based number and the page count.
using ExtractionProgress = std::function<void(int page, int pageCount)>;

class DocumentExtractor {
 public:
  // A PDF with more pages is refused as too long before any page is read.
  static constexpr int maxPDFPages = 10'000;
  // Page text stops being gathered once this many characters have been read.
  static constexpr std::int64_t maxPDFCharacters = 40'000'000;
  // A file read whole (every route but PDF and pictures) is refused beyond this.
  static constexpr std::uintmax_t maxFileBytes = 1u << 30;

  // Lower-case names that mark a file as text, as its extension or its whole name.
  static const std::unordered_set<std::string>& textExtensions();
  // The rich-text extensions: rtf, doc and odt.
  static bool isRichText(std::string_view extension);

  // Throws OrvaneCore::UserFacingError for every failure of the file (the
  // message is for the user), conc::CancellationError when `cancel` is
  // cancelled while a PDF is read. `recognizer` defaults to Tesseract.
  static ExtractedDocument extract(const std::filesystem::path& file, bool recognizeText,
                                   const TextRecognizer::Options& options = {},
                                   const conc::CancellationToken& cancel = conc::CancellationToken(),
                                   const PageRecognizer* recognizer = nullptr);

  // The PDF route with a bound of its own on the characters gathered.
  static ExtractedDocument extractPDF(const std::filesystem::path& file, bool recognizeText,
                                      const TextRecognizer::Options& options, const conc::CancellationToken& cancel,
                                      const PageRecognizer& recognizer, std::int64_t maxCharacters = maxPDFCharacters);

  // The text of a file that declares no encoding: a byte-order mark, else
  // UTF-8, else the encoding a charset detector names (converted without
  // loss), else Windows-1252, else ISO Latin 1. Nothing when a marked text
  // is malformed; the empty string for no bytes.
  static std::optional<std::string> decodeText(std::string_view bytes);

  // Whether the plain-text route reads a file of this lower-case extension,
  // type and name.
  static bool isText(std::string_view extension, const FileType& type, std::string_view filename);
};

}  // namespace ChatKit
