// The XML-based readers (DOCX, EPUB, XLSX, PPTX). The first byte picks the
// reader and whether the rest is the archive itself or XML parts, split at
// lines of "----", that are packed into a stored ZIP under the paths the reader
// looks for. Every failure must be one of the readers' declared errors.
#include <ChatKit/documents/DocxText.hpp>
#include <ChatKit/documents/EpubText.hpp>
#include <ChatKit/documents/OfficeTextExtractor.hpp>
#include <ChatKit/documents/ZipArchive.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ZipWriter.hpp"

namespace {

std::vector<std::string> fuzzParts(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 4) {
    auto end = rest.find("\n----\n", start);
    parts.emplace_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 6;
  }
  parts.resize(4);
  return parts;
}

std::string fuzzPackage(int kind, std::string_view rest) {
  auto parts = fuzzParts(rest);
  ChatKitTests::ZipWriter zip;
  auto put = [&](std::string name, std::string text) { zip.add(std::move(name), std::move(text), 0); };
  switch (kind) {
    case 0: put("word/document.xml", parts[0]); break;
    case 1:
      put("META-INF/container.xml",
          "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>");
      put("OEBPS/content.opf", parts[0]);
      put("OEBPS/a.xhtml", parts[1]);
      put("OEBPS/b.xhtml", parts[2]);
      put("META-INF/encryption.xml", parts[3]);
      break;
    case 2:
      put("xl/worksheets/sheet1.xml", parts[0]);
      put("xl/sharedStrings.xml", parts[1]);
      put("xl/worksheets/sheet2.xml", parts[2]);
      break;
    default:
      put("ppt/slides/slide1.xml", parts[0]);
      put("ppt/notesSlides/notesSlide1.xml", parts[1]);
      put("ppt/slides/slide2.xml", parts[2]);
      break;
  }
  return zip.build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] & 3;
  const bool raw = data[0] & 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = raw ? std::string(rest) : fuzzPackage(kind, rest);
  try {
    switch (kind) {
      case 0: (void)ChatKit::DocxText::text(bytes); break;
      case 1: (void)ChatKit::EpubText::text(bytes); break;
      case 2: (void)ChatKit::OfficeTextExtractor::xlsxText(bytes); break;
      default: (void)ChatKit::OfficeTextExtractor::pptxText(bytes); break;
    }
  } catch (const ChatKit::ZipArchive::ZipError&) {
  } catch (const ChatKit::EpubText::EpubError&) {}
  return 0;
}
