// Hostile documents end within the readers' bounds: entity declarations are
// refused, a padded worksheet stops at its cell budget, packages of tens of
// thousands of parts are read part by part without a scan of the archive for
// each, a Word document of nothing but empty paragraphs stops at the element
// budget, and a book without text that inflates past its byte budget says
// so. Each goes through the attachment route as well, where the user reads
// what happened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <ChatKit/documents/DocumentExtractor.hpp>
#include <ChatKit/documents/DocumentLimits.hpp>
#include <ChatKit/documents/DocxText.hpp>
#include <ChatKit/documents/EpubText.hpp>
#include <ChatKit/documents/OfficeTextExtractor.hpp>
#include <ChatKit/documents/ZipArchive.hpp>
#include <OrvaneCore/UserFacingError.hpp>

#include "HostileDocuments.hpp"
#include "support/TempDirectory.hpp"

namespace ChatKitTests {
namespace {

namespace fs = std::filesystem;
namespace H = Hostile;
using ChatKit::DocumentExtractor;
using ChatKit::DocumentLimitError;
using ChatKit::OfficeTextExtractor;
using LimitKind = DocumentLimitError::Kind;

std::optional<DocumentLimitError> limitOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const DocumentLimitError& e) {
    return e;
  }
  return std::nullopt;
}

std::size_t occurrences(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

class HostileDocuments : public ::testing::Test {
 protected:
  TestSupport::TempDirectory dir;
  // What the user reads when the file is attached.
  std::string attachmentMessage(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    try {
      DocumentExtractor::extract(dir.path() / name, false);
    } catch (const OrvaneCore::UserFacingError& e) {
      return e.message();
    }
    return "read";
  }
};

TEST_F(HostileDocuments, EntityDeclarationsAreRefusedBeforeAnyExpansion) {
  struct Case {
    std::string name;
    std::string bytes;
    std::function<void(const std::string&)> read;
  };
  const std::vector<Case> cases = {
      {"entities.docx", H::docxEntityExpansion(), [](const std::string& b) { ChatKit::DocxText::text(b); }},
      {"entities.pptx", H::pptxEntityExpansion(), [](const std::string& b) { OfficeTextExtractor::pptxText(b); }},
      {"entities.xlsx", H::xlsxSharedStringEntityExpansion(),
       [](const std::string& b) { OfficeTextExtractor::xlsxText(b); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.bytes.size(), 2000u);  // a kilobyte that expands to 10 GB
    EXPECT_EQ(limitOf([&] { c.read(c.bytes); }), DocumentLimitError(LimitKind::declaresEntities));
    EXPECT_EQ(attachmentMessage(c.name, c.bytes), "This document is too large or damaged to read.");
  }
  // A book's package with a document type declaration is refused alike.
  ZipWriter book;
  book.add("META-INF/container.xml", "<container><rootfiles><rootfile full-path=\"c.opf\"/></rootfiles></container>");
  book.add("c.opf", H::entityDeclaration("package", 100'000) + "<package><metadata>" + H::repeated("&a;", 100'000) +
                        "</metadata></package>");
  EXPECT_EQ(limitOf([&] { ChatKit::EpubText::text(book.build()); }), DocumentLimitError(LimitKind::declaresEntities));
}

TEST_F(HostileDocuments, PaddingToTheLastColumnStopsAtTheCellBudget) {
  // One short cell at column GR per row pads each row to 200 cells.
  const std::string workbook = H::xlsxLastColumnRows(300'000);
  const std::string text = OfficeTextExtractor::xlsxText(workbook);
  // The rows that keep the table within the budget (10,000 rows of 200
  // cells, the header among them), each on a line, and the separator line.
  const auto keptRows = static_cast<std::size_t>(ChatKit::DocumentLimits::maxTableCells / 200);
  EXPECT_EQ(occurrences(text, "\n"), keptRows + 1);
  EXPECT_TRUE(text.ends_with("|  |  | 1 |")) << text.substr(text.size() - 20);
  EXPECT_LT(text.size(), 8'000'000u);

  // A narrow table is untouched, and a wide row late in a sheet counts for
  // the narrow rows before it, which the table pads out to its width.
  const std::string narrow = H::repeated("<row><c r=\"A1\"><v>1</v></c></row>", 20'000);
  const std::string sheet =
      "<worksheet><sheetData>" + narrow + "<row><c r=\"GR1\"><v>wide</v></c></row></sheetData></worksheet>";
  const std::string late =
      OfficeTextExtractor::xlsxText(ZipWriter().add(ZipEntrySpec{"xl/worksheets/sheet1.xml", sheet, 8}).build());
  EXPECT_EQ(occurrences(late, "\n"), 20'001u);  // the heading line, the separator, 19,999 more rows
  EXPECT_EQ(late.find("wide"), std::string::npos);
}

TEST_F(HostileDocuments, PackagesOfTensOfThousandsOfPartsAreReadPartByPart) {
  const std::string deck = OfficeTextExtractor::pptxText(H::pptxManySlides());
  EXPECT_EQ(occurrences(deck, "## Slide "), 65'534u);
  EXPECT_TRUE(deck.ends_with("## Slide 65534\n"));
  EXPECT_EQ(OfficeTextExtractor::xlsxText(H::xlsxManySheets()), "");
  const std::string book = ChatKit::EpubText::text(H::epubManyEntries());
  EXPECT_EQ(occurrences(book, "x"), static_cast<std::size_t>(ChatKit::EpubText::maxChapters));
}

TEST_F(HostileDocuments, EmptyParagraphsEndAtTheElementBudget) {
  const std::string word = H::docxEmptyParagraphs(ChatKit::DocumentLimits::maxElements + 1);
  EXPECT_EQ(limitOf([&] { ChatKit::DocxText::text(word); }), DocumentLimitError(LimitKind::tooManyElements));
  // Within the budget, empty paragraphs are only line breaks.
  const std::string fewer = H::docxEmptyParagraphs(1000);
  EXPECT_EQ(ChatKit::DocxText::text(fewer), "");
}

TEST_F(HostileDocuments, ABookThatInflatesPastItsBudgetIsNotCalledCopyProtected) {
  // Chapters that each declare the largest entry but inflate to less: every
  // failed read is charged its declared size, and the budget runs out.
  ZipWriter zip;
  zip.add("META-INF/container.xml", "<container><rootfiles><rootfile full-path=\"c.opf\"/></rootfiles></container>");
  zip.add("c.opf", "<package><manifest><item id=\"x\" href=\"x.xhtml\"/></manifest><spine>" +
                       H::repeated("<itemref idref=\"x\"/>", 10) + "</spine></package>");
  zip.add(ZipEntrySpec{"x.xhtml", "", 8, 0, static_cast<std::uint32_t>(ChatKit::ZipArchive::maxEntrySize),
                       deflateRaw(std::string(1 << 16, ' '))});
  EXPECT_EQ(attachmentMessage("large.epub", zip.build()), "This book is too large or damaged to read.");
}

TEST_F(HostileDocuments, AChosenFileMustBeARegularFile) {
  const fs::path fifo = dir.path() / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    DocumentExtractor::extract(fifo, false);
    ADD_FAILURE() << "a FIFO was read";
  } catch (const OrvaneCore::UserFacingError& e) {
    EXPECT_EQ(e.kind(), OrvaneCore::UserFacingError::Case::unsupportedFileType);
  }
}

}  // namespace
}  // namespace ChatKitTests
