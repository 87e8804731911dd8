#include <ChatKit/DocumentExtractor.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <textcoding/UTF8.hpp>

#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKit {

namespace {

std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + file.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  return bytes;
}

std::string plainText(const std::filesystem::path& file) {
  std::string bytes = readWholeFile(file);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  if (!textcoding::isValidUTF8(bytes)) throw OrvaneCore::UserFacingError::unsupportedFileType(lowercaseExtension(file));
  return bytes;
}

}  // namespace

ExtractedDocument DocumentExtractor::extract(const std::filesystem::path& file, bool recognizeText,
                                             const std::vector<std::string>& /*languages*/,
                                             const ExtractionProgress& progress,
                                             const conc::CancellationToken& cancel) {
  cancel.throwIfCancelled();
  std::string extension = lowercaseExtension(file);
  auto known = FileType::forExtension(extension);
  ExtractedDocument doc;
  doc.contentType = known ? *known : FileType::data();

  if (doc.contentType.isImage) {
    // A picture holds text only for a recogniser, and there is none here.
    if (recognizeText) {
      if (progress) progress(1, 1);
      cancel.throwIfCancelled();
      doc.skippedPages = 1;
    }
    return doc;
  }
  // Files of no known type are tried as text, as source code and notes often
  // carry extensions that no table lists.
  if (known && !known->isText) throw OrvaneCore::UserFacingError::unsupportedFileType(extension);
  doc.text = plainText(file);
  cancel.throwIfCancelled();
  return doc;
}

}  // namespace ChatKit
