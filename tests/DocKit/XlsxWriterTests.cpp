// The Excel writer: the parts of a small workbook, how each cell text is
// written, sheet names made valid, and the workbook read back.
#include <gtest/gtest.h>

#include <ChatKit/documents/OfficeTextExtractor.hpp>
#include <DocKit/XlsxWriter.hpp>

#include "OfficePackage.hpp"

namespace {

using DocKit::XlsxWriter::Sheet;
using DocKit::XlsxWriter::workbook;
using DocKitTests::entryText;

// The frame is compared byte for byte, so any change to the XML declaration or namespace in the
// writer has to be made here as well.
const std::string sheetHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet "
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
const std::string sheetTail = "</sheetData></worksheet>";

// Removes the fixed frame so that the cases compare rows only. If the frame is wrong, the marker
// plus the full text is returned, which matches no expected row and shows the output in the
// failure.
std::string rowsXML(const std::vector<std::vector<std::string>>& rows) {
  const auto text = DocKit::XlsxWriter::worksheet(rows);
  if (!text.starts_with(sheetHead) || !text.ends_with(sheetTail)) return "<frame broken>" + text;
  return text.substr(sheetHead.size(), text.size() - sheetHead.size() - sheetTail.size());
}

// The text goes in as given, so callers pass it already escaped, such as &quot; for a quote.
std::string str(const std::string& ref, const std::string& t) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + t + "</t></is></c>";
}
std::string num(const std::string& ref, const std::string& v) { return "<c r=\"" + ref + "\"><v>" + v + "</v></c>"; }

TEST(XlsxWriter, NoSheetsGivesAnEmptySheet1) {
  // A workbook must hold at least one sheet, so an empty list still yields one named Sheet1.
  const auto package = workbook({});
  ChatKit::ZipArchive zip(package);
  ASSERT_EQ(zip.entries().size(), 5u);
  const char* paths[] = {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                         "xl/worksheets/sheet1.xml"};
  // The order of the parts is checked as well as their presence, with the content types first.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(zip.entries()[i].path, paths[i]);
  EXPECT_EQ(entryText(package, "xl/worksheets/sheet1.xml"), sheetHead + sheetTail);
  EXPECT_EQ(entryText(package, "xl/workbook.xml"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
  <sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets>
</workbook>)");
}

TEST(XlsxWriter, TwoSheetPackageParts) {
  const auto package = workbook({Sheet{"A", {}}, Sheet{"B", {}}});
  // Each sheet adds one Override, numbered from 1 in list order and joined without a line break.
  // The comparison is exact, so whitespace in the template counts.
  EXPECT_EQ(entryText(package, "[Content_Types].xml"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>
  <Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>
</Types>)");
  EXPECT_EQ(entryText(package, "_rels/.rels"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>
</Relationships>)");
  // The ids here must agree with the r:id values in xl/workbook.xml, since that is how a sheet's
  // name finds its worksheet part.
  EXPECT_EQ(entryText(package, "xl/_rels/workbook.xml.rels"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>
</Relationships>)");
}

TEST(XlsxWriter, Cells) {
  // A number is written in floating-point form, so "1200" becomes 1200.0. A formula loses its "="
  // and is stored without a cached result.
  EXPECT_EQ(rowsXML({{"Item", "Cost"}, {"Rent", "1200"}, {"Total", "=SUM(B2:B2)"}}),
            "<row r=\"1\">" + str("A1", "Item") + str("B1", "Cost") + "</row><row r=\"2\">" + str("A2", "Rent") +
                num("B2", "1200.0") + "</row><row r=\"3\">" + str("A3", "Total") +
                "<c r=\"B3\"><f>SUM(B2:B2)</f></c></row>");
  // A leading "=" makes a formula, even when nothing follows it. Text that parses as a finite
  // number from its first to its last character becomes a number, which takes in "+5", ".5" and
  // "0x10". Everything else stays a string: a space at either end or a comma prevents the number,
  // and so do "inf", "nan" and "1e999", which overflows a double.
  struct Case {
    std::string text, element;
  } cases[] = {
      {"=A1>0 & B1<5", "<c r=\"A1\"><f>A1&gt;0 &amp; B1&lt;5</f></c>"},
      {"=", "<c r=\"A1\"><f></f></c>"},
      {"", str("A1", "")},
      {" 5", str("A1", " 5")},
      {"5 ", str("A1", "5 ")},
      {"5,0", str("A1", "5,0")},
      {"+5", num("A1", "5.0")},
      {".5", num("A1", "0.5")},
      {"0x10", num("A1", "16.0")},
      {"1e3", num("A1", "1000.0")},
      {"0.25", num("A1", "0.25")},
      {"1e20", num("A1", "1e+20")},
      {"-7", num("A1", "-7.0")},
      {"inf", str("A1", "inf")},
      {"-Infinity", str("A1", "-Infinity")},
      {"nan", str("A1", "nan")},
      {"1e999", str("A1", "1e999")},
      {std::string("a\0b\x0C"
                   "c\xEF\xBF\xBF",
                   8),
       str("A1", "abc")},
      {"say \"x\"", str("A1", "say &quot;x&quot;")},
  };
  // The case with an explicit length of 8 needs it because of the embedded NUL: five single bytes
  // plus the three of U+FFFF. XML 1.0 allows none of NUL, form feed and U+FFFF, so they are
  // dropped and "abc" remains. Its literal is split after \x0C because the following "c" would
  // otherwise be read as another hex digit.
  for (const auto& c : cases) EXPECT_EQ(rowsXML({{c.text}}), "<row r=\"1\">" + c.element + "</row>") << c.text;
  // An empty row still takes its number, so the cell after it is A2 and not A1.
  EXPECT_EQ(rowsXML({{}, {"x"}}), "<row r=\"1\"></row><row r=\"2\">" + str("A2", "x") + "</row>");
}

TEST(XlsxWriter, ColumnNames) {
  using DocKit::XlsxWriter::columnName;
  // Letters count in base 26 without a zero digit. The 26 single letters cover 0 to 25 and the 676
  // pairs cover 26 to 701, so 702 is the first name with three letters.
  const std::pair<std::size_t, std::string> cases[] = {{0, "A"},   {25, "Z"},   {26, "AA"},
                                                       {27, "AB"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& [index, name] : cases) EXPECT_EQ(columnName(index), name) << index;
  // 703 cells reach index 702, which checks that the worksheet uses the same names past Z and past
  // ZZ.
  const std::vector<std::string> row(703, "x");
  const auto xml = rowsXML({row});
  EXPECT_NE(xml.find("<c r=\"AA1\""), std::string::npos);
  EXPECT_NE(xml.find("<c r=\"AAA1\""), std::string::npos);
}

TEST(XlsxWriter, SheetNames) {
  const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  // The ampersand is the 31st character, so the cut falls right behind it. The limit counts the
  // characters of the name, not the five of "&amp;".
  const std::string cutWithAmpersand = std::string(30, 'x') + "&" + "tail";
  const std::vector<Sheet> sheets{
      Sheet{forty, {}},
      Sheet{cutWithAmpersand, {}},
      Sheet{"Q1 [draft]: a/b\\c*?", {}},
      Sheet{"'quoted'", {}},
      Sheet{"", {}},
      Sheet{"Costs", {}},
      Sheet{"COSTS", {}},
      Sheet{"costs", {}},
      Sheet{std::string(31, 'y'), {}},
      Sheet{std::string(31, 'Y'), {}},
      Sheet{"caf\xC3\xA9\x01", {}},
  };
  // Names are cut to 31 characters, each forbidden character becomes "_", outer apostrophes and
  // control characters go, and an empty name takes its position, here 5. Duplicates are found
  // without regard to case and numbered (2), (3). The suffix must fit in the limit too, so the 31
  // Y's shrink to 27 plus the four characters of " (2)".
  const std::vector<std::string> expected{forty.substr(0, 31),
                                          std::string(30, 'x') + "&",
                                          "Q1 _draft__ a_b_c__",
                                          "quoted",
                                          "Sheet5",
                                          "Costs",
                                          "COSTS (2)",
                                          "costs (3)",
                                          std::string(31, 'y'),
                                          std::string(27, 'Y') + " (2)",
                                          "caf\xC3\xA9"};
  EXPECT_EQ(DocKit::XlsxWriter::sheetNames(sheets), expected);
  const auto xml = entryText(workbook(sheets), "xl/workbook.xml");
  // Escaping has to come after the cut; the other way round, the cut could split "&amp;" and leave
  // broken XML.
  EXPECT_NE(xml.find("name=\"" + std::string(30, 'x') + "&amp;\""), std::string::npos);
  EXPECT_TRUE(DocKitTests::parsesAsXML(xml));
}

TEST(XlsxWriter, ReadsBackToTheWrittenCells) {
  const auto package = workbook({Sheet{"Budget", {{"Item", "Cost"}, {"Rent", "1200"}, {"Total", "=SUM(B2:B2)"}}},
                                 Sheet{"Notes", {{"a & b", "<x>"}}}});
  for (const auto& part : {"xl/workbook.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"})
    EXPECT_TRUE(DocKitTests::parsesAsXML(entryText(package, part))) << part;
  const auto text = ChatKit::OfficeTextExtractor::xlsxText(package);
  // Only the label is expected from the Total row, because its formula is stored without a value.
  // The escaped "a & b" and "<x>" must come back as plain text.
  for (const auto* expected : {"| Item | Cost |", "| Rent | 1200.0 |", "| Total |", "| a & b | <x> |"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
}

}  // namespace
