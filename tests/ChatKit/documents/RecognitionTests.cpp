// Text recognition: the layout of recognised lines into rows, paragraphs and
// Markdown tables, the choice of languages, the size of rendered PDF pages,
// and real Tesseract on a few small rendered pages.
#include <ChatKit/documents/TableText.hpp>
#include <ChatKit/recognition/RecognizedLayout.hpp>
#include <ChatKit/recognition/TextRecognizer.hpp>

#include <images/Thumbnail.hpp>
#include <poppler-document.h>
#include <poppler-page.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "../ImageFixtures.hpp"
#include "support/PdfWriter.hpp"
#include "support/TempDirectory.hpp"

#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKitTests {
namespace {

using ChatKit::RecognizedLine;
using ChatKit::TextBox;
namespace TR = ChatKit::TextRecognizer;

// The expected texts below show that y grows upward: a line at 0.9 comes out before one at 0.8.
// With y as the lower edge, the space between two rows is the upper y minus the lower y plus its
// height, and the default height of 0.03 sets the scale for the gaps in the cases.
RecognizedLine recognizedAt(std::string text, double x, double y, double width = 0.2, double height = 0.03,
                            double confidence = 0.9) {
  return RecognizedLine{std::move(text), TextBox{x, y, width, height}, confidence};
}

TEST(RecognizedLayout, RowsParagraphsAndTables) {
  struct Case {
    const char* name;
    std::vector<RecognizedLine> lines;
    std::string text;
  };
  // In the paragraph case the limit is 0.9 * 0.03 = 0.027. From "one" to "two" the gap is 0.80 -
  // (0.742 + 0.03) = 0.028, which gives a blank line; from "two" to "three" it is 0.742 - (0.686 +
  // 0.03) = 0.026, which does not. Moving a y by a few thousandths can therefore change the
  // expected text. The table cases show that left edges may drift a little, as 0.5, 0.51 and 0.52
  // do, while 0.3 under 0.1 breaks the column.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"confidence 0.29 dropped, 0.3 kept, blank dropped",
       {recognizedAt("low", 0.1, 0.9, 0.2, 0.03, 0.29), recognizedAt("kept", 0.1, 0.8, 0.2, 0.03, 0.3),
        recognizedAt("   ", 0.1, 0.7)},
       "kept"},
      {"one row left to right, trimmed",
       {recognizedAt(" right ", 0.6, 0.5), recognizedAt("left ", 0.1, 0.505)},
       "left  right"},
      {"two columns read across",
       {recognizedAt("L1", 0.05, 0.80), recognizedAt("L2", 0.05, 0.765), recognizedAt("R1", 0.55, 0.80),
        recognizedAt("R2", 0.55, 0.765)},
       "L1  R1\nL2  R2"},
      {"a gap above 0.9 of the taller row is a paragraph",
       {recognizedAt("one", 0.1, 0.80), recognizedAt("two", 0.1, 0.742), recognizedAt("three", 0.1, 0.686)},
       "one\n\ntwo\nthree"},
      {"three rows of two cells, a title above and a line after",
       {recognizedAt("Title", 0.1, 0.9), recognizedAt("a", 0.1, 0.8), recognizedAt("b", 0.5, 0.8),
        recognizedAt("c", 0.11, 0.76), recognizedAt("d", 0.51, 0.76), recognizedAt("e", 0.1, 0.72),
        recognizedAt("f", 0.52, 0.72), recognizedAt("after", 0.1, 0.68)},
       "Title\n\n| a | b |\n| --- | --- |\n| c | d |\n| e | f |\n\nafter"},
      {"a table at the top has nothing before it",
       {recognizedAt("a", 0.1, 0.8), recognizedAt("b", 0.4, 0.8), recognizedAt("c", 0.7, 0.8),
        recognizedAt("d", 0.1, 0.76), recognizedAt("e", 0.4, 0.76), recognizedAt("f", 0.7, 0.76)},
       "| a | b | c |\n| --- | --- | --- |\n| d | e | f |"},
      {"two rows of two cells are no table",
       {recognizedAt("a", 0.1, 0.8), recognizedAt("b", 0.5, 0.8), recognizedAt("c", 0.1, 0.76),
        recognizedAt("d", 0.5, 0.76)},
       "a  b\nc  d"},
      {"columns out of line are no table",
       {recognizedAt("a", 0.1, 0.8), recognizedAt("b", 0.5, 0.8), recognizedAt("c", 0.3, 0.76, 0.1),
        recognizedAt("d", 0.5, 0.76), recognizedAt("e", 0.1, 0.72), recognizedAt("f", 0.5, 0.72)},
       "a  b\nc  d\ne  f"},
      {"bars escaped and line breaks joined in cells",
       {recognizedAt("x|y", 0.1, 0.8), recognizedAt("p\nq", 0.5, 0.8), recognizedAt("1", 0.1, 0.76),
        recognizedAt("2", 0.5, 0.76), recognizedAt("3", 0.1, 0.72), recognizedAt("4", 0.5, 0.72)},
       "| x\\|y | p q |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |"},
  };
  // The case name goes into the failure message, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(ChatKit::RecognizedLayout::text(c.lines), c.text) << c.name;

  // The widest row sets the number of columns, here three from the second row, and shorter rows
  // are filled with empty cells, the heading row included.
  EXPECT_EQ(ChatKit::TableText::markdown({{"a"}, {"b", "c", "d"}, {"e", "f"}}),
            "| a |  |  |\n| --- | --- | --- |\n| b | c | d |\n| e | f |  |");
}

// An explicit choice and the automatic one follow different rules. A chosen language that is not
// installed gives an empty list, while the automatic choice falls back to something installed
// where it can.
TEST(TextRecognizerLanguages, ChosenFromTheInstalledOnes) {
  const std::vector<std::string> installed = {"deu", "eng", "fra"};
  EXPECT_EQ(TR::recognitionLanguages("", installed), std::vector<std::string>{});
  EXPECT_EQ(TR::recognitionLanguages("xyz", installed), std::vector<std::string>{});
  // English is added as a second language to another choice, so choosing English itself must not
  // list it twice.
  EXPECT_EQ(TR::recognitionLanguages("eng", installed), std::vector<std::string>{"eng"});
  EXPECT_EQ(TR::recognitionLanguages("deu", installed), (std::vector<std::string>{"deu", "eng"}));
  // The added English also has to be installed; here it is not, so German stands alone.
  EXPECT_EQ(TR::recognitionLanguages("deu", {"deu"}), std::vector<std::string>{"deu"});

  // An empty list: the locale's language, then English, else the first installed.
  EXPECT_EQ(TR::automaticLanguages(installed, "de_DE.UTF-8"), (std::vector<std::string>{"deu", "eng"}));
  // French is the locale's language but is not installed, so the choice falls through to English.
  EXPECT_EQ(TR::automaticLanguages({"eng"}, "fr_FR.UTF-8"), std::vector<std::string>{"eng"});
  // The locale "C" names no language and English is missing, which leaves the first installed
  // entry.
  EXPECT_EQ(TR::automaticLanguages({"fra", "spa"}, "C"), std::vector<std::string>{"fra"});
  EXPECT_EQ(TR::automaticLanguages({}, "en_US"), std::vector<std::string>{});
}

// The caller owns the returned document. Throwing when poppler gives back null ends the test with
// a clear message, so callers can use the result without checking it.
std::unique_ptr<poppler::document> openedPDF(const std::filesystem::path& file, const std::string& bytes) {
  writeFile(file, bytes);
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  if (!document) throw std::runtime_error("poppler cannot open the test PDF");
  return document;
}

TEST(TextRecognizerPages, RenderedAtTheirSizeWithTheirRotation) {
  // The expected sizes fit a scale of 2400 pixels over the longer side, held to at most 4 pixels
  // per point. For 792 points that is 2400 / 792 = 3.03, and 612 * 3.03 rounds to 1855. For 100
  // points it would be 24, so 4 applies and gives 400 by 200.
  EXPECT_EQ(TR::pageImageSize(612, 792, 0), (TR::PixelSize{1855, 2400}));
  EXPECT_EQ(TR::pageImageSize(100, 50, 0), (TR::PixelSize{400, 200}));
  // A quarter turn swaps the sides of the result, not of the page handed in.
  EXPECT_EQ(TR::pageImageSize(100, 50, 90), (TR::PixelSize{200, 400}));
  // At 4 pixels per point this page would be only 4 pixels wide, and the next one 2 pixels high.
  // Such slivers give no size at all instead of a tiny picture.
  EXPECT_EQ(TR::pageImageSize(1, 100, 0), std::nullopt);
  EXPECT_EQ(TR::pageImageSize(100, 0.5, 270), std::nullopt);

  TestSupport::TempDirectory dir;
  // The first page keeps the default size of the writer, which has to match the 612 by 792 points
  // computed above for the 1855 by 2400 check to hold.
  TestSupport::PdfPage letter, turned, thin;
  turned.width = 100;
  turned.height = 50;
  turned.rotate = 90;
  thin.width = 1;
  auto document = openedPDF(dir.path() / "pages.pdf", TestSupport::pdfFile({letter, turned, thin}));
  // This has to stop the test on failure, because the pages created next are dereferenced without
  // a null check.
  ASSERT_EQ(document->pages(), 3);
  // Page indexes start at zero. The caller owns each page, and as these pointers are declared
  // after the document they are destroyed before it.
  std::unique_ptr<poppler::page> first(document->create_page(0)), second(document->create_page(1)),
      third(document->create_page(2));
  auto letterImage = TR::pageImage(*first);
  ASSERT_TRUE(letterImage);
  EXPECT_EQ(letterImage->width, 1855);
  EXPECT_EQ(letterImage->height, 2400);
  EXPECT_EQ(letterImage->rgba[0], 255);  // drawn on white
  auto turnedImage = TR::pageImage(*second);
  ASSERT_TRUE(turnedImage);
  EXPECT_EQ(turnedImage->width, 200);
  EXPECT_EQ(turnedImage->height, 400);
  EXPECT_EQ(TR::pageImage(*third), std::nullopt);
}

// A 360 × 240 point page with a heading and a three-by-three table.
TestSupport::PdfPage invoicePage() {
  TestSupport::PdfPage page;
  page.width = 360;
  page.height = 240;
  page.text(30, 200, 16, "Invoice 2024");
  const std::vector<std::vector<std::string>> rows = {
      {"Item", "Count", "Price"}, {"Apple", "3", "1.50"}, {"Pear", "12", "4.25"}};
  // PDF coordinates start at the bottom left, so rows go down by subtracting: baselines at 140,
  // 108 and 76, columns at 30, 150 and 270. The wide column steps keep the words apart as cells.
  // Each row must hold three strings, since the inner loop does not ask for its length.
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < 3; ++c)
      page.text(30 + 120 * static_cast<double>(c), 140 - 32 * static_cast<double>(r), 14, rows[r][c]);
  return page;
}

TEST(TextRecognizerTesseract, ReadsARenderedPageAndATurnedPhoto) {
  // The reading below needs the English data, so the test stops here without it. Tesseract's "osd"
  // data detects orientation and script and is no language to read with, so it must not be
  // offered.
  ASSERT_NE(std::find(TR::supportedLanguages().begin(), TR::supportedLanguages().end(), "eng"),
            TR::supportedLanguages().end());
  EXPECT_EQ(std::find(TR::supportedLanguages().begin(), TR::supportedLanguages().end(), "osd"),
            TR::supportedLanguages().end());

  TestSupport::TempDirectory dir;
  auto document = openedPDF(dir.path() / "invoice.pdf", TestSupport::pdfFile({invoicePage()}));
  std::unique_ptr<poppler::page> page(document->create_page(0));
  auto bitmap = TR::pageImage(*page);
  ASSERT_TRUE(bitmap);
  const std::string text = TR::text(*bitmap, {"eng"});
  EXPECT_NE(text.find("Invoice 2024"), std::string::npos) << text;
  // Heading and cells are checked separately, and the table only up to its second row, so a
  // misread digit in the last row does not fail the test.
  EXPECT_NE(text.find("| Item | Count | Price |\n| --- | --- | --- |\n| Apple | 3 | 1.50 |"), std::string::npos)
      << text;

  // The same picture stored turned, as a camera held on its side writes it,
  // with Exif orientation 6 saying how to stand it upright.
  const images::Bitmap stored = images::oriented(*bitmap, 8);
  std::vector<std::uint8_t> rgb;
  // JPEG has no alpha channel, so three of every four bytes are copied. The end pointer is
  // exclusive and names the alpha byte, which still lies inside the pixel.
  for (std::size_t i = 0; i < stored.rgba.size(); i += 4) rgb.insert(rgb.end(), &stored.rgba[i], &stored.rgba[i + 3]);
  const auto photo = dir.path() / "photo.jpg";
  // Orientation 6 asks for a quarter turn clockwise, which undoes the three quarter turns that
  // orientation 8 applied above.
  writeFile(photo, jpegFromRGB(static_cast<int>(stored.width), static_cast<int>(stored.height), rgb, 6));
  const std::string upright = TR::text(photo, TR::Options{});
  EXPECT_NE(upright.find("Invoice 2024"), std::string::npos) << upright;
}

TEST(TextRecognizerTesseract, DamagedOrEmptyPicturesAreUnreadable) {
  TestSupport::TempDirectory dir;
  writeFile(dir.path() / "empty.png", "");
  writeFile(dir.path() / "cut.jpg", jpegBytes(64, 64).substr(0, 100));
  // These are an empty file, a JPEG cut after 100 bytes, and a name that was never written. All
  // three must end in the same kind of error.
  for (const char* name : {"empty.png", "cut.jpg", "missing.png"}) {
    try {
      TR::text(dir.path() / name, TR::Options{});
      // Reached only when no error was thrown. An exception of another type is not caught below
      // and fails the test as well.
      ADD_FAILURE() << name << " was read";
    } catch (const OrvaneCore::UserFacingError& error) {
      EXPECT_EQ(error.kind(), OrvaneCore::UserFacingError::Case::imageUnreadable) << name;
    }
  }
}

}  // namespace
}  // namespace ChatKitTests

// fontconfig, which poppler asks for the fonts of the test PDFs, keeps a
// configuration that it never frees; that is no leak of this code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
