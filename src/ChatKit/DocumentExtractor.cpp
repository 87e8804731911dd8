#include <ChatKit/DocumentExtractor.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <utf8proc.h>

#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKit {

namespace {

bool isValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {  // plain ASCII, the bulk of most text, needs no decoding
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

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
  if (!isValidUTF8(bytes)) throw OrvaneCore::UserFacingError::unsupportedFileType(lowercaseExtension(file));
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
