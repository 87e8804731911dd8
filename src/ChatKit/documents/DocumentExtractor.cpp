#include <ChatKit/documents/DocumentExtractor.hpp>

#include <array>
#include <cctype>
#include <system_error>

#include <sys/ChosenFile.hpp>

#include <ChatKit/documents/DocumentLimits.hpp>
#include <ChatKit/documents/DocxText.hpp>
#include <ChatKit/documents/EpubText.hpp>
#include <ChatKit/documents/OfficeTextExtractor.hpp>
#include <ChatKit/documents/RichText.hpp>
#include <ChatKit/documents/ZipArchive.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKit {

namespace {

using OrvaneCore::UserFacingError;

constexpr std::array<std::string_view, 8> kindNames = {"pdf", "text", "docx", "xlsx", "pptx", "rtf", "epub", "image"};

constexpr std::string_view documentTooLarge = "This document is too large or damaged to read.";
constexpr std::string_view bookTooLarge = "This book is too large or damaged to read.";

std::string readOrRefuse(const std::filesystem::path& file, const std::string& extension) {
  try {
    return sys::readChosenFile(file, DocumentExtractor::maxFileBytes);
  } catch (const sys::ChosenFileError& error) {
    if (error.kind() == sys::ChosenFileError::Kind::tooLarge)
      throw UserFacingError::attachmentNotAllowed(std::string(documentTooLarge));
    throw UserFacingError::unsupportedFileType(extension);
  } catch (const std::system_error&) {
    throw UserFacingError::unsupportedFileType(extension);
  }
}

std::string trimmedCopy(std::string_view text) { return std::string(OrvaneCore::TextUnits::trimmed(text)); }

[[noreturn]] void noText() { throw UserFacingError(UserFacingError::Case::documentHasNoText); }

std::string richText(const std::filesystem::path& file, const std::string& extension) {
  std::string text;
  try {
    if (extension == "doc") {
      text = RichText::docText(file);
    } else {
      const std::string bytes = readOrRefuse(file, extension);
      text = extension == "rtf" ? RichText::rtfText(bytes) : RichText::odtText(bytes);
    }
  } catch (const RichText::RichTextError&) {
    throw UserFacingError::unsupportedFileType(extension);
  } catch (const ZipArchive::ZipError&) {
    throw UserFacingError::unsupportedFileType(extension);
  } catch (const DocumentLimitError&) {
    throw UserFacingError::attachmentNotAllowed(std::string(documentTooLarge));
  }
  // Embedded attachments stand in the text as object replacement characters.
  for (std::size_t at; (at = text.find("\xEF\xBF\xBC")) != std::string::npos;) text.erase(at, 3);
  text = trimmedCopy(text);
  if (text.empty()) noText();
  return text;
}

std::string epubText(const std::filesystem::path& file) {
  const std::string bytes = readOrRefuse(file, "epub");
  std::string text;
  try {
    text = EpubText::text(bytes);
  } catch (const EpubText::EpubError& error) {
    if (error.kind() == EpubText::EpubError::Kind::isProtected)
      throw UserFacingError::attachmentNotAllowed("This book is copy-protected, so its text can't be read.");
    if (error.kind() == EpubText::EpubError::Kind::damaged)
      throw UserFacingError::attachmentNotAllowed(std::string(bookTooLarge));
    throw UserFacingError::unsupportedFileType("epub");
  } catch (const ZipArchive::ZipError&) {
    throw UserFacingError::unsupportedFileType("epub");
  } catch (const DocumentLimitError&) {
    throw UserFacingError::attachmentNotAllowed(std::string(bookTooLarge));
  }
  if (text.empty()) noText();
  return text;
}

std::string officeText(const std::filesystem::path& file, const std::string& extension) {
  const std::string bytes = readOrRefuse(file, extension);
  try {
    if (extension == "docx") return DocxText::text(bytes);
    if (extension == "xlsx") return OfficeTextExtractor::xlsxText(bytes);
    return OfficeTextExtractor::pptxText(bytes);
  } catch (const ZipArchive::ZipError&) {
    throw UserFacingError::unsupportedFileType(extension);
  } catch (const DocumentLimitError&) {
    throw UserFacingError::attachmentNotAllowed(std::string(documentTooLarge));
  }
}

}  // namespace

std::string_view ExtractedDocument::rawValue(Kind kind) { return kindNames[static_cast<std::size_t>(kind)]; }

std::optional<ExtractedDocument::Kind> ExtractedDocument::kindNamed(std::string_view rawValue) {
  for (std::size_t i = 0; i < kindNames.size(); ++i)
    if (kindNames[i] == rawValue) return static_cast<Kind>(i);
  return std::nullopt;
}

const std::unordered_set<std::string>& DocumentExtractor::textExtensions() {
  static const std::unordered_set<std::string> names = {
      "txt",       "text",       "md",       "markdown", "rst",    "log",   "tex",     "swift", "py",   "js",    "mjs",
      "cjs",       "jsx",        "ts",       "tsx",      "json",   "jsonl", "yaml",    "yml",   "toml", "ini",   "cfg",
      "conf",      "c",          "h",        "m",        "mm",     "cpp",   "cc",      "cxx",   "hpp",  "hh",    "rs",
      "go",        "java",       "kt",       "kts",      "scala",  "rb",    "php",     "pl",    "lua",  "r",     "cs",
      "fs",        "dart",       "zig",      "hs",       "ex",     "exs",   "erl",     "clj",   "el",   "vim",   "sh",
      "bash",      "zsh",        "fish",     "ps1",      "bat",    "sql",   "graphql", "proto", "html", "htm",   "css",
      "scss",      "sass",       "less",     "vue",      "svelte", "csv",   "tsv",     "xml",   "svg",  "plist", "env",
      "gitignore", "dockerfile", "makefile", "gradle",   "cmake"};
  return names;
}

bool DocumentExtractor::isRichText(std::string_view extension) {
  return extension == "rtf" || extension == "doc" || extension == "odt";
}

bool DocumentExtractor::isText(std::string_view extension, const FileType& type, std::string_view filename) {
  const auto& names = textExtensions();
  if (names.contains(std::string(extension))) return true;
  std::string lower(filename);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (names.contains(lower)) return true;
  if (type.isRichText()) return false;
  return type.isText();
}

ExtractedDocument DocumentExtractor::extract(const std::filesystem::path& file, bool recognizeText,
                                             const TextRecognizer::Options& options,
                                             const conc::CancellationToken& cancel, const PageRecognizer* recognizer) {
  const std::string extension = lowercaseExtension(file);
  const FileType type = FileType::forPath(file);
  if (type.isPDF())
    return extractPDF(file, recognizeText, options, cancel, recognizer ? *recognizer : PageRecognizer::tesseract());

  ExtractedDocument doc;
  doc.filename = file.filename().string();
  doc.contentType = type;
  if (type.isImage()) {
    if (!recognizeText) throw UserFacingError::unsupportedFileType(extension);
    doc.text = trimmedCopy(TextRecognizer::text(file, options));
    if (doc.text.empty()) noText();
    doc.kind = ExtractedDocument::Kind::image;
    doc.recognizedPages = 1;
    return doc;
  }
  if (isRichText(extension)) {
    doc.text = richText(file, extension);
    doc.kind = ExtractedDocument::Kind::rtf;
  } else if (extension == "epub") {
    doc.text = epubText(file);
    doc.kind = ExtractedDocument::Kind::epub;
  } else if (extension == "docx" || extension == "xlsx" || extension == "pptx") {
    doc.text = officeText(file, extension);
    doc.kind = extension == "docx"   ? ExtractedDocument::Kind::docx
               : extension == "xlsx" ? ExtractedDocument::Kind::xlsx
                                     : ExtractedDocument::Kind::pptx;
  } else if (isText(extension, type, doc.filename)) {
    auto text = decodeText(readOrRefuse(file, extension));
    if (!text) throw UserFacingError::unsupportedFileType(extension);
    doc.text = std::move(*text);
    doc.kind = ExtractedDocument::Kind::text;
  } else {
    throw UserFacingError::unsupportedFileType(extension);
  }
  return doc;
}

}  // namespace ChatKit
