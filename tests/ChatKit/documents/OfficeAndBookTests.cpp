/*
 * Feeds small Office and EPUB packages, built in memory, to the document readers and compares the
 * result with an exact text or an exact error. Helpers in unnamed namespaces wrap fragments into
 * complete XML parts; `package` turns name and content pairs into archive bytes, while `ZipWriter`
 * is used where an entry needs an odd method, declared size or raw payload. Readers take those
 * bytes directly, so no test here touches the disk. Expected strings pin separators, padding and
 * numbering too, so a change in layout shows up as a failure. The last test runs the readers from
 * several threads over the same const inputs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <ChatKit/documents/DocumentLimits.hpp>
#include <ChatKit/documents/DocxText.hpp>
#include <ChatKit/documents/EpubText.hpp>
#include <ChatKit/documents/OfficeTextExtractor.hpp>
#include <ChatKit/documents/ZipArchive.hpp>

#include "ZipWriter.hpp"

using ChatKit::OfficeTextExtractor;
using ChatKit::ZipArchive;
using ChatKitTests::package;
using ChatKitTests::ZipEntrySpec;
using ChatKitTests::ZipWriter;
namespace DocxText = ChatKit::DocxText;
namespace EpubText = ChatKit::EpubText;

namespace {

// Returns the thrown `Error`, or nullopt when the call returns normally, so comparing with an
// expected error also fails if nothing was thrown. An exception of another type is not caught here
// and fails the test, which keeps a `ZipError` from passing for a `DocumentLimitError`.
template <typename Error>
std::optional<Error> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// `ns` is the URI bound to the `w` prefix, a parameter so that a test can try another
// WordprocessingML namespace with the same body.
std::string docx(const std::string& body,
                 const std::string& ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main") {
  return package({{"word/document.xml", "<?xml version=\"1.0\"?><w:document xmlns:w=\"" + ns + "\"><w:body>" + body +
                                            "</w:body></w:document>"}});
}
// The text goes in unescaped here and in the other helpers, so callers must pass text that is
// already valid XML.
std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
std::string cell(const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; }
std::string row(const std::string& inner) { return "<w:tr>" + inner + "</w:tr>"; }
// The empty `w:tblPr` stands before the rows as in real tables, so the reader has to pass over a
// child that is not a row.
std::string table(const std::string& inner) { return "<w:tbl><w:tblPr/>" + inner + "</w:tbl>"; }

}  // namespace

TEST(DocxText, ParagraphsTablesAndLeftOutText) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  };
  // A `w:tab` under `w:tabs` defines a tab stop and yields nothing, while one in a run yields a
  // tab, or a blank inside a table cell. The first row is followed by the separator line even when
  // it is the only row. A nested table is flattened into its outer cell: "outer", "in1" and "in2"
  // become one cell, "outer in1 in2". With a paragraph inside a paragraph, the inner one is
  // written first and the outer one contributes only what follows it, so "before" is absent from
  // the expected text.
  const std::vector<Case> cases = {
      {"empty paragraph kept", para("Hello") + "<w:p/>" + para("World"), "Hello\n\nWorld"},
      {"tab in a run", "<w:p><w:pPr><w:tabs><w:tab/></w:tabs></w:pPr><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>",
       "a\tb"},
      {"tab in a cell", table(row(cell("<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>"))), "| a b |\n| --- |"},
      {"two by two", table(row(cell(para("h1")) + cell(para("h2"))) + row(cell(para("x")) + cell(para("y")))),
       "| h1 | h2 |\n| --- | --- |\n| x | y |"},
      {"nested table", table(row(cell(para("outer") + table(row(cell(para("in1")) + cell(para("in2"))))))),
       "| outer in1 in2 |\n| --- |"},
      {"paragraph inside a paragraph",
       "<w:p><w:r><w:t>before</w:t></w:r><w:r><w:pict><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:pict></w:r>"
       "<w:r><w:t>after</w:t></w:r></w:p>",
       "inner\nafter"},
      {"deleted text and field codes",
       "<w:p><w:r><w:t>kept </w:t></w:r><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
       "<w:r><w:instrText>PAGE</w:instrText></w:r><w:r><w:t>end</w:t><w:br/><w:t>line</w:t></w:r></w:p>",
       "kept end\nline"},
      {"foreign elements ignored", "<w:p><w:r><x:t xmlns:x=\"urn:other\">no</x:t><w:t>yes</w:t></w:r></w:p>", "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DocxText::text(docx(c.body)), c.text);
  }
  // The same elements under the strict Open XML namespace must read like the transitional ones,
  // whereas the `urn:other` element in the cases above is ignored although its local name is also
  // `t`.
  EXPECT_EQ(DocxText::text(docx(para("strict") + para("too"), "http://purl.oclc.org/ooxml/wordprocessingml/main")),
            "strict\ntoo");
}

TEST(DocxText, Failures) {
  EXPECT_EQ(errorOf<ZipArchive::ZipError>([] {
              DocxText::text(package({{"word/other.xml", "<a/>"}}));
            }),
            ZipArchive::ZipError::missingEntry("word/document.xml"));
  // Malformed XML inside an intact archive is reported with the archive's own `corrupt` error, so
  // callers see one kind of failure for both.
  EXPECT_EQ(errorOf<ZipArchive::ZipError>([] {
              DocxText::text(package({{"word/document.xml", "<w:document><w:p>"}}));
            }),
            ZipArchive::ZipError::corrupt());
  EXPECT_EQ(errorOf<ZipArchive::ZipError>([] { DocxText::text("not a zip at all, just words"); }),
            ZipArchive::ZipError::notAZip());
  // Deep nesting stops at the parser's depth limit instead of the stack.
  std::string deep;
  // None of these 100,000 tags is closed, so the part is malformed at any depth; what matters is
  // that the reader comes back with an error and does not exhaust the stack.
  for (int i = 0; i < 100'000; ++i) deep += "<a>";
  EXPECT_EQ(errorOf<ZipArchive::ZipError>([&] {
              DocxText::text(package({{"word/document.xml", deep}}));
            }),
            ZipArchive::ZipError::corrupt());
  // A document type declaration is refused before any of it is read: an
  // external entity is never loaded and internal ones never expand.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
      "<w:p><w:r><w:t>a&x;b</w:t></w:r></w:p></w:body></w:document>";
  // The refusal is a `DocumentLimitError`, not the `ZipError` that malformed XML gives, so the two
  // causes stay distinguishable.
  EXPECT_EQ(errorOf<ChatKit::DocumentLimitError>([&] {
              DocxText::text(package({{"word/document.xml", external}}));
            }),
            ChatKit::DocumentLimitError(ChatKit::DocumentLimitError::Kind::declaresEntities));
}

namespace {

// The folder of `path` is the base for the hrefs in the package document: with the default,
// "text/ch1.xhtml" means "OEBPS/text/ch1.xhtml".
std::string container(const std::string& path = "OEBPS/content.opf") {
  return "<?xml version=\"1.0\"?><container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
         "<rootfile full-path=\"" +
         path + "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
}
// `items` are id and href pairs, and `spine` lists ids in reading order. The two are not checked
// against each other, so a test can name an id without an item or repeat one. The `opf:` prefix
// makes the reader cope with qualified element names.
std::string opf(const std::vector<std::pair<std::string, std::string>>& items, const std::vector<std::string>& spine) {
  std::string out = "<?xml version=\"1.0\"?><opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\"><opf:manifest>";
  for (const auto& [id, href] : items) out += "<opf:item id=\"" + id + "\" href=\"" + href + "\"/>";
  out += "</opf:manifest><opf:spine>";
  for (const auto& id : spine) out += "<opf:itemref idref=\"" + id + "\"/>";
  return out + "</opf:spine></opf:package>";
}
// The title "T" is there to be left out: no expected book text contains it.
std::string xhtml(const std::string& body) {
  return "<html><head><title>T</title></head><body>" + body + "</body></html>";
}

}  // namespace

// The spine order differs from the manifest order, and each href tests one rule of path resolution
// against the OEBPS folder.
TEST(EpubText, ReadingOrderAndPaths) {
  const std::string book = package({
      {"META-INF/container.xml", container()},
      {"OEBPS/content.opf", opf({{"c1", "text/ch1.xhtml#start"},
                                 {"c2", "../x.xhtml"},
                                 {"c3", "text/ch%203.xhtml"},
                                 {"pic", "text/pic.xhtml"}},
                                {"c2", "missing", "c1", "pic", "c3"})},
      {"OEBPS/text/ch1.xhtml", xhtml("<p>Chapter one</p>")},
      {"x.xhtml", xhtml("<h1>Top</h1>")},
      {"OEBPS/text/ch 3.xhtml", xhtml("<p>Three</p>")},
      {"OEBPS/text/pic.xhtml", xhtml("<img src=\"a.png\"/>")},
  });
  // The order is c2, c1, c3. "../x.xhtml" climbs out of OEBPS to "x.xhtml", "#start" is cut off,
  // and "%20" becomes the blank in "ch 3.xhtml". The unknown id "missing" and the chapter with
  // only a picture are skipped without leaving an extra blank line.
  EXPECT_EQ(EpubText::text(book), "Top\n\nChapter one\n\nThree");
  // Empty and "." segments vanish and ".." removes the segment before it: a, b, .., c leaves
  // "a/c".
  EXPECT_EQ(EpubText::normalizedPath("/a//./b/../c/"), "a/c");
  // A ".." with nothing left to remove is dropped, so a path cannot climb above the archive's
  // root.
  EXPECT_EQ(EpubText::normalizedPath("../../x.xhtml"), "x.xhtml");
  EXPECT_EQ(EpubText::normalizedPath("OEBPS/text/../../x.xhtml"), "x.xhtml");
}

TEST(EpubText, ProtectedEmptyAndNotABook) {
  using Kind = EpubText::EpubError::Kind;
  ZipWriter locked;
  locked.add("META-INF/container.xml", container("content.opf"));
  // This entry is what sets the protected book apart from the damaged one below, which has none.
  locked.add("META-INF/encryption.xml", "<encryption/>");
  locked.add("content.opf", opf({{"c1", "ch1.xhtml"}}, {"c1"}));
  locked.add(ZipEntrySpec{"ch1.xhtml", "scrambled", 0, 1});
  EXPECT_EQ(errorOf<EpubText::EpubError>([&] { EpubText::text(locked.build()); }),
            EpubText::EpubError(Kind::isProtected));
  // Without text and without encryption, chapters that fail to inflate make
  // a damaged book, not a protected one.
  ZipWriter broken;
  broken.add("META-INF/container.xml", container("content.opf"));
  broken.add("content.opf", opf({{"c1", "ch1.xhtml"}}, {"c1"}));
  // The payload is not valid deflate data: the low three bits of 0xFF select the reserved block
  // type 3, so inflating fails at the first block, whatever the declared size of 1000.
  broken.add(ZipEntrySpec{"ch1.xhtml", "", 8, 0, 1000, std::string("\xFF\xFF\xFF\xFF")});
  EXPECT_EQ(errorOf<EpubText::EpubError>([&] { EpubText::text(broken.build()); }), EpubText::EpubError(Kind::damaged));

  // A chapter that reads well but holds no text gives an empty string and no error; only failed
  // reads make a book damaged.
  const std::string pictures = package({{"META-INF/container.xml", container("content.opf")},
                                        {"content.opf", opf({{"c1", "ch1.xhtml"}}, {"c1"})},
                                        {"ch1.xhtml", xhtml("<img src=\"p.jpg\"/>")}});
  EXPECT_EQ(EpubText::text(pictures), "");

  EXPECT_EQ(errorOf<EpubText::EpubError>([] {
              EpubText::text(package({{"content.opf", "<package/>"}}));
            }),
            EpubText::EpubError(Kind::notAnEpub));
  // A container whose `rootfile` lacks `full-path` counts the same as no container at all, since
  // neither leads to a package document.
  EXPECT_EQ(errorOf<EpubText::EpubError>([] {
              EpubText::text(package({{"META-INF/container.xml", "<container><rootfile/></container>"}}));
            }),
            EpubText::EpubError(Kind::notAnEpub));
}

TEST(EpubText, StopsAtTheCharacterLimit) {
  // Five chapters of 10,000,000 characters: the fourth crosses the limit and stays whole; the fifth is not read.
  const std::string big = xhtml("<p>" + std::string(10'000'000, 'a') + "</p>");
  ZipWriter zip;
  zip.add("META-INF/container.xml", container("c.opf"));
  // Item "a" appears four times in the spine, so one stored entry supplies four chapters and is
  // counted each time it is read.
  zip.add("c.opf", opf({{"a", "a.xhtml"}, {"b", "b.xhtml"}}, {"a", "a", "a", "a", "b"}));
  zip.add("a.xhtml", big);
  zip.add("b.xhtml", xhtml("<p>late</p>"));
  const std::string text = EpubText::text(zip.build());
  // Four chapters and the three two-byte separators between them: 40,000,006 bytes.
  EXPECT_EQ(text.size(), 4 * 10'000'000u + 3 * 2);
  EXPECT_EQ(text.find("late"), std::string::npos);
}

TEST(EpubText, ReadingOrderNamingOneHugeEntryStaysWithinItsByteBudget) {
  // 3000 reading-order entries all naming one entry that declares 256 MiB of
  // markup. The payload inflates to less than declared, so each read fails;
  // the budget still runs out after two attempts and the rest are skipped.
  ZipWriter zip;
  zip.add("META-INF/container.xml", container("c.opf"));
  zip.add("c.opf", opf({{"x", "blank.xhtml"}}, std::vector<std::string>(3000, "x")));
  // The entry declares `maxEntrySize` but its payload inflates to only 1 << 20 = 1,048,576 blanks,
  // which keeps the test small while the budget is charged the full declared size.
  zip.add(ZipEntrySpec{"blank.xhtml", "", 8, 0, static_cast<std::uint32_t>(ZipArchive::maxEntrySize),
                       ChatKitTests::deflateRaw(std::string(1 << 20, ' '))});
  const auto started = std::chrono::steady_clock::now();
  // The budget error must win over `EpubError` `damaged`, which a book gets when its chapters
  // merely fail to inflate.
  EXPECT_EQ(errorOf<ChatKit::DocumentLimitError>([&] { EpubText::text(zip.build()); }),
            ChatKit::DocumentLimitError(ChatKit::DocumentLimitError::Kind::tooManyBytes));
  // The time is printed and not asserted, so a slow machine does not fail the test.
  std::printf("3000 chapters of one bomb entry: %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

namespace {

std::string sheet(const std::string& rows) {
  return "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData>" +
         rows + "</sheetData></worksheet>";
}
// An empty `ref` or `type` leaves the attribute out altogether, which differs from writing it
// empty: a cell without `r` takes the column after the cell before it.
std::string cellXml(const std::string& ref, const std::string& value, const std::string& type = "") {
  std::string out = "<c";
  if (!ref.empty()) out += " r=\"" + ref + "\"";
  if (!type.empty()) out += " t=\"" + type + "\"";
  return out + "><v>" + value + "</v></c>";
}
std::string rowXml(const std::string& cells) { return "<row>" + cells + "</row>"; }
// Index 0 is "zero", index 1 is empty, and index 2 joins its runs "t" and "wo" with the phonetic
// "ph", giving "twoph" in the workbook case that uses it.
const std::string sharedStrings =
    "<sst><si><t>zero</t></si><si><t/></si><si><r><t>t</t></r><r><t>wo</t></r><rPh><t>ph</t></rPh></si></sst>";

}  // namespace

TEST(OfficeText, Workbooks) {
  struct Case {
    std::string name;
    // Parts are stored in the order given; the first case puts sheet10 ahead of sheet1, so the
    // right order can only come from the numbers in the names.
    std::vector<std::pair<std::string, std::string>> parts;
    std::string text;
  };
  // Headings count positions among the sorted sheets, so sheet10 becomes "Sheet 3", and an empty
  // sheet keeps its position without a heading. A name whose number is too large for 64 bits, or
  // is no number, is not read. Column GS is the 201st (7 × 26 + 19), one past the last column
  // read, so "far" is dropped, as are the lower-case and four-letter references. A row of blanks
  // disappears. A shared index is trimmed before use (" 2\t" is 2), and one out of range, such as
  // 5, shows its raw value.
  const std::vector<Case> cases = {
      {"number order",
       {{"xl/worksheets/sheet10.xml", sheet(rowXml(cellXml("A1", "ten")))},
        {"xl/worksheets/sheet2.xml", sheet(rowXml(cellXml("A1", "two")))},
        {"xl/worksheets/sheet1.xml", sheet(rowXml(cellXml("A1", "one")))},
        {"xl/worksheets/sheet99999999999999999999.xml", sheet(rowXml(cellXml("A1", "huge")))},
        {"xl/worksheets/sheetx.xml", sheet(rowXml(cellXml("A1", "x")))}},
       "## Sheet 1\n| one |\n| --- |\n\n## Sheet 2\n| two |\n| --- |\n\n## Sheet 3\n| ten |\n| --- |"},
      {"empty first sheet",
       {{"xl/worksheets/sheet1.xml", sheet("")}, {"xl/worksheets/sheet2.xml", sheet(rowXml(cellXml("A1", "data")))}},
       "## Sheet 2\n| data |\n| --- |"},
      {"columns, gaps and empty rows",
       {{"xl/worksheets/sheet1.xml",
         sheet(rowXml(cellXml("A1", "a") + cellXml("C1", "c") + cellXml("GS1", "far")) + rowXml(cellXml("A2", " ")) +
               rowXml(cellXml("B5", "b") + cellXml("", "next") + cellXml("a6", "lower") + cellXml("ABCD6", "four")))}},
       "## Sheet 1\n| a |  | c |\n| --- | --- | --- |\n|  | b | next |"},
      {"shared strings",
       {{"xl/sharedStrings.xml", sharedStrings},
        {"xl/worksheets/sheet1.xml",
         sheet(rowXml(cellXml("A1", "0", "s") + cellXml("B1", " 2\t", "s") + cellXml("C1", "5", "s") +
                      cellXml("D1", "1", "s") + "<c r=\"E1\" t=\"inlineStr\"><is><t>inline</t></is></c>"))}},
       "## Sheet 1\n| zero | twoph | 5 |  | inline |\n| --- | --- | --- | --- | --- |"},
      {"missing shared strings",
       {{"xl/worksheets/sheet1.xml", sheet(rowXml(cellXml("A1", "0", "s") + cellXml("B1", "1", "b")))}},
       "## Sheet 1\n| 0 | 1 |\n| --- | --- |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OfficeTextExtractor::xlsxText(package(c.parts)), c.text);
  }
  // A workbook without sheets is reported as lacking the first sheet, by that fixed name.
  EXPECT_EQ(errorOf<ZipArchive::ZipError>([] {
              OfficeTextExtractor::xlsxText(package({{"xl/workbook.xml", "<w/>"}}));
            }),
            ZipArchive::ZipError::missingEntry("xl/worksheets/sheet1.xml"));
  // The index counts from 0 and the row number is ignored: AA is 26 + 1 = 27, so 26, and ZZZ is 26
  // × 676 + 26 × 26 + 26 = 18278, so 18277.
  EXPECT_EQ(OfficeTextExtractor::columnIndex("A1"), 0);
  EXPECT_EQ(OfficeTextExtractor::columnIndex("AA7"), 26);
  EXPECT_EQ(OfficeTextExtractor::columnIndex("ZZZ1"), 18277);
  EXPECT_EQ(OfficeTextExtractor::columnIndex("1A"), std::nullopt);
}

TEST(OfficeText, CharacterBudgetCutsAtTheCrossingCell) {
  // 7,999,990 bytes before the last row; its second cell crosses 8,000,000.
  std::string rows;
  const std::string chunk(999'999, 'x');
  // Counting cell text alone, eight chunks make 7,999,992 bytes; "first" brings them to 7,999,997
  // and still fits, while the eleven letters of the next cell would reach 8,000,008.
  for (int i = 0; i < 8; ++i) rows += rowXml(cellXml("A" + std::to_string(i + 1), chunk));
  rows += rowXml(cellXml("A9", "first") + cellXml("B9", std::string(11, 'y')) + cellXml("C9", "after"));
  const std::string text =
      OfficeTextExtractor::xlsxText(package({{"xl/worksheets/sheet1.xml", sheet(rows)},
                                             {"xl/worksheets/sheet2.xml", sheet(rowXml(cellXml("A1", "later")))}}));
  // The crossing cell is dropped whole, not cut, and the row keeps the cell before it. Reading
  // then ends for the entire workbook, so neither the third cell nor the second sheet appears.
  EXPECT_TRUE(text.ends_with("\n| first |")) << text.substr(text.size() - 40);
  EXPECT_EQ(text.find("yyy"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_EQ(text.find("Sheet 2"), std::string::npos);
}

TEST(OfficeText, Presentations) {
  // The prefixes are bound to the bare URIs "p" and "a", so these slides read only as long as the
  // reader does not insist on the full namespace URIs.
  auto slide = [](const std::string& paragraphs) {
    return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:txBody>" + paragraphs +
           "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  };
  auto p = [](const std::string& runs) { return "<a:p>" + runs + "</a:p>"; };
  auto r = [](const std::string& text) { return "<a:r><a:t>" + text + "</a:t></a:r>"; };
  const std::string deck = package({
      {"ppt/slides/slide5.xml", slide(p(r("Fifth")))},
      {"ppt/slides/slide2.xml", slide(p(r("Split ") + r("run")) + p("") + p(r("Second")))},
      {"ppt/slides/slide7.xml", slide("")},
      {"ppt/notesSlides/notesSlide5.xml", slide(p(r("note one")) + p(r("note two")))},
      {"ppt/notesSlides/notesSlide2.xml", "<broken"},
      {"ppt/notesSlides/notesSlide1.xml", slide(p(r("wrong slide")))},
  });
  // Slides 2, 5 and 7 are renumbered 1, 2 and 3, but notes are matched by the number in the file
  // name: notesSlide5 goes with slide5. Notes for a slide that does not exist are ignored, and
  // broken notes are left out without losing their slide. Runs join directly, empty paragraphs
  // vanish, note paragraphs join with a blank, and a slide without text keeps its heading.
  EXPECT_EQ(OfficeTextExtractor::pptxText(deck),
            "## Slide 1\nSplit run\nSecond\n\n## Slide 2\nFifth\nNotes: note one note two\n\n## Slide 3\n");
  EXPECT_EQ(errorOf<ZipArchive::ZipError>([] {
              OfficeTextExtractor::pptxText(package({{"ppt/x.xml", "<x/>"}}));
            }),
            ZipArchive::ZipError::missingEntry("ppt/slides/slide1.xml"));
}

TEST(DocumentReaders, ReadDifferentDocumentsOnSeveralThreadsAtOnce) {
  const std::string word = docx(para("Hello") + table(row(cell(para("a")) + cell(para("b")))));
  const std::string workbook = package({{"xl/worksheets/sheet1.xml", sheet(rowXml(cellXml("A1", "v")))}});
  const std::string deck = package({{"ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>s</a:t></a:r></a:p></p:sld>"}});
  const std::string book = package({{"META-INF/container.xml", container("c.opf")},
                                    {"c.opf", opf({{"a", "a.xhtml"}}, {"a"})},
                                    {"a.xhtml", xhtml("<p>chapter</p>")}});
  // Each document is read once on this thread first, so the workers have a result from undisturbed
  // reads to compare with.
  const std::string expectedWord = DocxText::text(word), expectedSheet = OfficeTextExtractor::xlsxText(workbook),
                    expectedDeck = OfficeTextExtractor::pptxText(deck), expectedBook = EpubText::text(book);
  // Workers only count mismatches in an atomic, and the single assertion runs on the main thread
  // after they end.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures the inputs, the expected texts and the counter by reference, so the
    // threads must be joined before this scope ends. An exception that escaped a reader here would
    // terminate the process.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (DocxText::text(word) != expectedWord || OfficeTextExtractor::xlsxText(workbook) != expectedSheet ||
            OfficeTextExtractor::pptxText(deck) != expectedDeck || EpubText::text(book) != expectedBook) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The comparisons above show only that reads agree with each other; this pins the actual text of
  // one of them.
  EXPECT_EQ(expectedBook, "chapter");
}
