// Hostile documents built in code, shared by the reader tests and the
// benchmark that measures what each costs: entity expansion in Office parts,
// a worksheet padded to its last column, packages of very many parts, a Word
// document of nothing but empty paragraphs and an EPUB that inflates far
// beyond its size.
#pragma once

#include <string>
#include <string_view>

#include "ZipWriter.hpp"

namespace ChatKitTests::Hostile {

inline constexpr std::string_view wordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

inline std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// An internal subset that declares one entity of `entityBytes` letters, for a
// document whose root element is `root`.
inline std::string entityDeclaration(std::string_view root, std::size_t entityBytes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE " + std::string(root) + " [<!ENTITY a \"" +
         std::string(entityBytes, 'a') + "\">]>";
}

// The entity of `entityBytes` letters referenced `references` times in one text run.
inline std::string docxEntityExpansion(std::size_t entityBytes = 100'000, std::size_t references = 100'000) {
  const std::string xml = entityDeclaration("w:document", entityBytes) + "<w:document xmlns:w=\"" +
                          std::string(wordNamespace) + "\"><w:body><w:p><w:r><w:t>" + repeated("&a;", references) +
                          "</w:t></w:r></w:p></w:body></w:document>";
  return ZipWriter().add(ZipEntrySpec{"word/document.xml", xml, 8}).build();
}

inline std::string pptxEntityExpansion(std::size_t entityBytes = 100'000, std::size_t references = 100'000) {
  const std::string xml = entityDeclaration("p:sld", entityBytes) +
                          "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                          "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree>"
                          "<p:sp><p:txBody><a:p><a:r><a:t>" +
                          repeated("&a;", references) +
                          "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  return ZipWriter().add(ZipEntrySpec{"ppt/slides/slide1.xml", xml, 8}).build();
}

inline std::string xlsxSharedStringEntityExpansion(std::size_t entityBytes = 100'000,
                                                   std::size_t references = 100'000) {
  const std::string shared =
      entityDeclaration("sst", entityBytes) + "<sst><si><t>" + repeated("&a;", references) + "</t></si></sst>";
  const std::string sheet = "<worksheet><sheetData><row><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData></worksheet>";
  return ZipWriter()
      .add(ZipEntrySpec{"xl/sharedStrings.xml", shared, 8})
      .add(ZipEntrySpec{"xl/worksheets/sheet1.xml", sheet, 8})
      .build();
}

// `rows` rows of one short cell each in the last column read (GR), so that
// every row is padded to 200 cells.
inline std::string xlsxLastColumnRows(std::size_t rows) {
  const std::string sheet =
      "<worksheet><sheetData>" + repeated("<row><c r=\"GR1\"><v>1</v></c></row>", rows) + "</sheetData></worksheet>";
  return ZipWriter().add(ZipEntrySpec{"xl/worksheets/sheet1.xml", sheet, 8}).build();
}

// Numbered parts `prefix` + n + ".xml" for n = 1 … count, each holding `xml`.
inline std::string manyParts(std::string_view prefix, std::size_t count, std::string_view xml) {
  ZipWriter zip;
  for (std::size_t n = 1; n <= count; ++n)
    zip.add(ZipEntrySpec{std::string(prefix) + std::to_string(n) + ".xml", std::string(xml), 0});
  return zip.build();
}

inline std::string pptxManySlides(std::size_t count = 65'534) {
  return manyParts("ppt/slides/slide", count, "<p:sld/>");
}
inline std::string xlsxManySheets(std::size_t count = 65'534) {
  return manyParts("xl/worksheets/sheet", count, "<worksheet/>");
}

// A book's container and package (in `folder`, "" or ending in "/"), its
// reading order chapters c1 … cN, each the file "cN.xhtml" beside the package.
inline void addBookPackage(ZipWriter& zip, std::size_t chapters, const std::string& folder) {
  zip.add(ZipEntrySpec{
      "META-INF/container.xml",
      "<container><rootfiles><rootfile full-path=\"" + folder + "content.opf\"/></rootfiles></container>", 8});
  std::string manifest, spine;
  for (std::size_t n = 1; n <= chapters; ++n) {
    const std::string id = "c" + std::to_string(n);
    manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\"/>";
    spine += "<itemref idref=\"" + id + "\"/>";
  }
  zip.add(ZipEntrySpec{folder + "content.opf",
                       "<package><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>", 8});
}

// A book whose spine names `chapters` chapters, each its own entry.
inline std::string epubManyEntries(std::size_t chapters = 64'997) {
  ZipWriter zip;
  addBookPackage(zip, chapters, "OEBPS/");
  for (std::size_t n = 1; n <= chapters; ++n)
    zip.add(ZipEntrySpec{"OEBPS/c" + std::to_string(n) + ".xhtml", "<html><body><p>x</p></body></html>", 0});
  return zip.build();
}

// `count` empty paragraphs.
inline std::string docxEmptyParagraphs(std::size_t count) {
  const std::string xml = "<w:document xmlns:w=\"" + std::string(wordNamespace) + "\"><w:body>" +
                          repeated("<w:p/>", count) + "</w:body></w:document>";
  return ZipWriter().add(ZipEntrySpec{"word/document.xml", xml, 8}).build();
}

// A book of `chapters` chapters of `chapterBytes` blanks each: small on disk,
// past the reader's byte budget once inflated.
inline std::string epubInflating(std::size_t chapters = 6, std::size_t chapterBytes = 100u << 20) {
  ZipWriter zip;
  addBookPackage(zip, chapters, "");
  // One compressed chapter, stored under every chapter's name.
  const std::string blanks(chapterBytes, ' ');
  const std::string compressed = deflateRaw(blanks, 9);
  for (std::size_t n = 1; n <= chapters; ++n) {
    ZipEntrySpec chapter{"c" + std::to_string(n) + ".xhtml", {}, 8};
    chapter.declaredSize = static_cast<std::uint32_t>(chapterBytes);
    chapter.payload = compressed;
    zip.add(std::move(chapter));
  }
  return zip.build();
}

}  // namespace ChatKitTests::Hostile
