// The PDF route of the document extractor: each page's own text, and text
// recognition for pages that carry almost none, within bounds on pages,
// characters and recognised pages.
#include <ChatKit/documents/DocumentExtractor.hpp>

#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <ChatKit/recognition/RecognizedLayout.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKit {

namespace {

using OrvaneCore::UserFacingError;

// poppler reports damage of the file it reads on standard error; the reader
// handles damage itself, so those reports are dropped.
void quietPoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::int64_t characterCount(std::string_view text) {
  return static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(text));
}

std::string pageText(const poppler::page& page) {
  const poppler::byte_array utf8 = page.text().to_utf8();
  return std::string(OrvaneCore::TextUnits::trimmed(std::string_view(utf8.data(), utf8.size())));
}

}  // namespace

ExtractedDocument DocumentExtractor::extractPDF(const std::filesystem::path& file, bool recognizeText,
                                                const TextRecognizer::Options& options,
                                                const conc::CancellationToken& cancel, const PageRecognizer& recognizer,
                                                std::int64_t maxCharacters) {
  quietPoppler();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  if (!document || document->is_locked()) throw UserFacingError::unsupportedFileType("pdf");
  const int pageCount = document->pages();
  if (pageCount > maxPDFPages) throw UserFacingError(UserFacingError::Case::attachmentTooLong);

  int recognized = 0, skipped = 0;
  std::int64_t gathered = 0;
  std::string text;
  auto append = [&](const std::string& pageText) {
    if (pageText.empty()) return;
    if (!text.empty()) text += "\n\n";
    text += pageText;
    gathered += characterCount(pageText);
  };
  for (int i = 0; i < pageCount && gathered < maxCharacters; ++i) {
    // Every page, not only those recognised: a long document of text pages
    // still ends soon after the caller gives up.
    cancel.throwIfCancelled();
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    const std::string own = pageText(*page);
    if (!recognizeText || characterCount(own) >= TextRecognizer::minimumPageCharacters) {
      append(own);
      continue;
    }
    if (recognized >= TextRecognizer::maximumRecognizedPages) {
      ++skipped;
      append(own);
      continue;
    }
    if (options.progress) options.progress(i + 1, pageCount);
    std::string seen;
    try {
      seen = std::string(
          OrvaneCore::TextUnits::trimmed(RecognizedLayout::text(recognizer.recognize(*page, options.languages))));
    } catch (const conc::CancellationError&) {
      throw;
    } catch (const std::exception&) {
      // A page that cannot be read keeps its own text.
    }
    if (characterCount(own) < characterCount(seen)) {
      append(seen);
      ++recognized;
    } else {
      append(own);
    }
  }
  text = std::string(OrvaneCore::TextUnits::trimmed(text));
  if (text.empty()) throw UserFacingError(UserFacingError::Case::documentHasNoText);
  ExtractedDocument doc;
  doc.filename = file.filename().string();
  doc.text = std::move(text);
  doc.kind = ExtractedDocument::Kind::pdf;
  doc.contentType = FileType::forPath(file).isPDF() ? FileType::forPath(file) : *FileType::forExtension("pdf");
  doc.pageCount = pageCount;
  doc.recognizedPages = recognized;
  doc.skippedPages = skipped;
  return doc;
}

}  // namespace ChatKit
