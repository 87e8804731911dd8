// The Word writer: the package's parts byte for byte, the Markdown dialect's
// edge cases, characters XML forbids, and the package read back.
#include <gtest/gtest.h>

#include <ChatKit/documents/DocxText.hpp>
#include <DocKit/DocxWriter.hpp>

#include "OfficePackage.hpp"

namespace {

using DocKit::DocxWriter::document;
using DocKitTests::entryText;

// The fixed text around the content. `body` strips it, so the cases below can list only the
// paragraphs and tables.
const std::string head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
    "  <w:body>\n    ";
const std::string tail = "\n    <w:sectPr/>\n  </w:body>\n</w:document>";
const std::string tableStart =
    "<w:tbl><w:tblPr><w:tblBorders><w:top w:val=\"single\" w:sz=\"4\" w:color=\"CCCCCC\"/>"
    "<w:bottom w:val=\"single\" w:sz=\"4\" w:color=\"CCCCCC\"/><w:insideH w:val=\"single\" w:sz=\"4\" "
    "w:color=\"CCCCCC\"/></w:tblBorders></w:tblPr>";

// Gives the XML between `head` and `tail`. If either differs, the marker in front makes every
// comparison fail and the whole part is printed with it.
std::string body(const std::string& markdown) {
  const auto text = entryText(document(markdown, "Title"), "word/document.xml");
  if (!text.starts_with(head) || !text.ends_with(tail)) return "<frame broken>" + text;
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// Builds the expected paragraph with the writer's own function, so the cases test how lines are
// split and sized. The XML of a paragraph is pinned separately, as literal text.
std::string p(const std::string& text, int size = 22, bool bold = false) {
  return DocKit::DocxWriter::paragraph(text, size, bold);
}

// Cells are spelled out by hand and carry no size, unlike paragraphs. Nothing is escaped here, so
// the expected text must be passed in escaped, as in "5 &lt; 7".
std::string headerCell(const std::string& t) {
  return "<w:tc><w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + t + "</w:t></w:r></w:p></w:tc>";
}
std::string cell(const std::string& t) {
  return "<w:tc><w:p><w:r><w:t xml:space=\"preserve\">" + t + "</w:t></w:r></w:p></w:tc>";
}

TEST(DocxWriter, PartsByteForByte) {
  const auto package = document("# Costs\nRent", "Q3 report");
  ChatKit::ZipArchive zip(package);
  // The count and the order of the entries are both fixed, with the content types first.
  ASSERT_EQ(zip.entries().size(), 3u);
  EXPECT_EQ(zip.entries()[0].path, "[Content_Types].xml");
  EXPECT_EQ(zip.entries()[1].path, "_rels/.rels");
  EXPECT_EQ(zip.entries()[2].path, "word/document.xml");
  // The raw strings must match to the byte, so their line breaks and indentation are part of the
  // expectation.
  EXPECT_EQ(entryText(package, "[Content_Types].xml"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
</Types>)");
  EXPECT_EQ(entryText(package, "_rels/.rels"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>
</Relationships>)");
  EXPECT_EQ(entryText(package, "word/document.xml"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:body>
    <w:p><w:r><w:rPr><w:b/><w:sz w:val="36"/></w:rPr><w:t xml:space="preserve">Costs</w:t></w:r></w:p><w:p><w:r><w:rPr><w:sz w:val="22"/></w:rPr><w:t xml:space="preserve">Rent</w:t></w:r></w:p>
    <w:sectPr/>
  </w:body>
</w:document>)");
  // The title given to `document` does not show up as plain bytes anywhere in the package.
  EXPECT_EQ(package.find("Q3 report"), std::string::npos);
}

TEST(DocxWriter, MarkdownLines) {
  EXPECT_EQ(p("Costs", 26, true),
            "<w:p><w:r><w:rPr><w:b/><w:sz w:val=\"26\"/></w:rPr><w:t xml:space=\"preserve\">Costs</w:t></w:r></w:p>");
  // Headings of one, two and three marks get sizes 36, 30 and 26. Marks past the third stay in the
  // text, so "#### Deep" gives "# Deep" at 26, and marks without a space after them make a plain
  // paragraph. A separator row alone produces no table, and a row shorter than the header is not
  // filled up. A bullet replaces only its marker, which is why "*  item" keeps both spaces. CR LF
  // and the line separator U+2028 end a line as well.
  struct Case {
    std::string markdown, body;
  } cases[] = {
      {"", ""},
      {"\r\n\n  \t\n", ""},
      {"|---|---|", ""},
      {"| Name | Cost |\n|---|---|\n| Rent | 5 < 7 |", tableStart + "<w:tr>" + headerCell("Name") + headerCell("Cost") +
                                                           "</w:tr><w:tr>" + cell("Rent") + cell("5 &lt; 7") +
                                                           "</w:tr></w:tbl>"},
      // A line with only the leading bar continues a table; after a paragraph
      // it is a paragraph.
      {"| A |\n| b", tableStart + "<w:tr>" + headerCell("A") + "</w:tr><w:tr>" + cell("b") + "</w:tr></w:tbl>"},
      {"Intro\n| b", p("Intro") + p("| b")},
      {"| A | B |\n| 1 |",
       tableStart + "<w:tr>" + headerCell("A") + headerCell("B") + "</w:tr><w:tr>" + cell("1") + "</w:tr></w:tbl>"},
      {"#### Deep", p("# Deep", 26, true)},
      {"##### Deeper", p("## Deeper", 26, true)},
      {"####Tight", p("####Tight")},
      {"## Two\n# One\n#Title", p("Two", 30, true) + p("One", 36, true) + p("#Title")},
      {"*  item\n- b", p("\xE2\x80\xA2  item") + p("\xE2\x80\xA2 b")},
      {"  Say \"hi\" & **bold** `code` 'x'  ", p("Say \"hi\" & **bold** `code` 'x'")},
      {"a\r\nb\xE2\x80\xA8"
       "c",
       p("a") + p("b") + p("c")},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.markdown), c.body) << c.markdown;
  // The escaped form itself, not only the helper's.
  EXPECT_NE(body("\"").find(">&quot;<"), std::string::npos);
}

TEST(DocxWriter, CharactersXMLForbidsAreLeftOut) {
  // The length is given because the text holds a NUL, where a plain C string would end; 14 also
  // takes in the literal's closing NUL. The pieces are split after \x0B and \xBE because a hex
  // escape would swallow a following "c" or "d" as another digit. The three bytes EF BF BE are
  // U+FFFE, which XML forbids, while \x7F in the table is allowed.
  const std::string markdown = std::string(
                                   "a\0b\x0B"
                                   "c\xEF\xBF\xBE"
                                   "d\x01\te\x1F",
                                   14) +
                               "\n| x\x02 | \x7F |";
  const auto package = document(markdown, "");
  const auto xml = entryText(package, "word/document.xml");
  EXPECT_TRUE(DocKitTests::parsesAsXML(xml)) << xml;
  // The NUL vanishes without splitting the text, so "a" and "b" end up side by side.
  EXPECT_NE(xml.find(">ab</w:t>"), std::string::npos);
  // The vertical tab breaks the line; the tab stays.
  EXPECT_NE(xml.find(">cd\te</w:t>"), std::string::npos);
  for (const auto* part : {"[Content_Types].xml", "_rels/.rels"})
    EXPECT_TRUE(DocKitTests::parsesAsXML(entryText(package, part)));
}

TEST(DocxWriter, ReadsBackAsParagraphsAndATable) {
  // Reads the package with ChatKit's own reader, so the writer is checked by code other than
  // itself. The searches are for fragments, which leaves the spacing around the table open.
  const auto text =
      ChatKit::DocxText::text(document("# Report\nFirst line\n- point\n| A | B |\n|---|---|\n| 1 | 2 |\nEnd", "t"));
  EXPECT_NE(text.find("Report\nFirst line\n\xE2\x80\xA2 point\n"), std::string::npos) << text;
  EXPECT_NE(text.find("| A | B |"), std::string::npos) << text;
  EXPECT_NE(text.find("| 1 | 2 |"), std::string::npos) << text;
  EXPECT_NE(text.find("End"), std::string::npos) << text;
}

}  // namespace
