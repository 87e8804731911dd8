// Document text extraction through every route, on files made here: plain
// text and source code, rich text, Office and book files, pictures, and PDFs
// with text and scanned pages read by a scripted recogniser. Also the bounds
// that keep a hostile PDF from running without end, and document framing.
#include <ChatKit/documents/DocumentExtractor.hpp>
#include <ChatKit/retrieval/DocumentFraming.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "../ImageFixtures.hpp"
#include "ZipWriter.hpp"
#include "support/PdfWriter.hpp"
#include "support/TempDirectory.hpp"

#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKitTests {
namespace {

namespace fs = std::filesystem;
using ChatKit::DocumentExtractor;
using ChatKit::ExtractedDocument;
using OrvaneCore::UserFacingError;
using DocKind = ExtractedDocument::Kind;

// The error a call throws, as its case and its message.
template <class F>
std::pair<UserFacingError::Case, std::string> extractionFailure(F f) {
  try {
    f();
  } catch (const UserFacingError& e) {
    return {e.kind(), e.message()};
  }
  ADD_FAILURE() << "no UserFacingError thrown";
  return {UserFacingError::Case::unknown, ""};
}

// Returns the same lines for every page and counts its calls; can cancel a
// token on a given call.
class ScriptedRecognizer final : public ChatKit::PageRecognizer {
 public:
  explicit ScriptedRecognizer(std::string text) : text_(std::move(text)) {}
  std::vector<ChatKit::RecognizedLine> recognize(const poppler::page&, const std::vector<std::string>&) const override {
    if (++calls == cancelOnCall && token) token->cancel();
    return {ChatKit::RecognizedLine{text_, ChatKit::TextBox{0.1, 0.5, 0.8, 0.05}, 0.9}};
  }
  mutable std::atomic<int> calls = 0;
  int cancelOnCall = 0;
  const conc::CancellationToken* token = nullptr;

 private:
  std::string text_;
};

class DocumentExtractorTest : public ::testing::Test {
 protected:
  TestSupport::TempDirectory dir;
  fs::path put(const std::string& name, const std::string& bytes) {
    writeFile(dir.path() / name, bytes);
    return dir.path() / name;
  }
  fs::path pdf(const std::string& name, const std::vector<TestSupport::PdfPage>& pages) {
    return put(name, TestSupport::pdfFile(pages));
  }
};

TestSupport::PdfPage pdfTextPage(const std::string& line) {
  TestSupport::PdfPage page;
  page.text(72, 700, 12, line);
  return page;
}

TEST_F(DocumentExtractorTest, TextRoutesByExtensionAndName) {
  struct Case {
    std::string name, bytes, text, type;
  };
  const std::vector<Case> cases = {
      {"notes.TXT", "plain words", "plain words", "public.plain-text"},
      {"Makefile", "all:\n\tcc a.c\n", "all:\n\tcc a.c\n", "public.data"},
      {"Dockerfile", "FROM debian\n", "FROM debian\n", "public.data"},
      {"logo.svg", "<svg><text>hi</text></svg>", "<svg><text>hi</text></svg>", "public.svg-image"},
      {"page.html", "<p>kept <b>markup</b></p>", "<p>kept <b>markup</b></p>", "public.html"},
      {"empty.txt", "", "", "public.plain-text"},
      {"script.rst", "Title\n=====\n", "Title\n=====\n", "public.data"},
  };
  for (const auto& c : cases) {
    auto doc = DocumentExtractor::extract(put(c.name, c.bytes), false);
    EXPECT_EQ(doc.kind, DocKind::text) << c.name;
    EXPECT_EQ(doc.text, c.text) << c.name;
    EXPECT_EQ(doc.filename, c.name);
    EXPECT_EQ(doc.contentType.identifier, c.type) << c.name;
    EXPECT_EQ(doc.pageCount, std::nullopt);
    EXPECT_EQ(doc.recognizedPages + doc.skippedPages, 0);
  }
  EXPECT_EQ(
      extractionFailure([&] { DocumentExtractor::extract(put("README2", "x"), true); }),
      std::make_pair(UserFacingError::Case::unsupportedFileType, std::string("Orvane can't read this kind of file.")));
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(put("tool.exe", "MZ"), true); }).second,
            "Orvane can't read .exe files. Try a PDF, Word, text or code file.");
  EXPECT_EQ(ExtractedDocument::rawValue(DocKind::rtf), "rtf");
  EXPECT_EQ(ExtractedDocument::kindNamed("image"), DocKind::image);
  EXPECT_EQ(ExtractedDocument::kindNamed("Image"), std::nullopt);
}

TEST_F(DocumentExtractorTest, RichTextOfficeAndBooks) {
  const std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Helvetica;}}{\\colortbl;\\red0\\green0\\blue0;}"
      "{\\info{\\title Hidden}}{\\*\\generator Some Writer;}\\f0 Caf\\'e9 \\uc1\\u8364?\\u-3913 xy\\par "
      "second\\line third\\tab \\{braced\\}}";
  auto doc = DocumentExtractor::extract(put("letter.rtf", rtf), false);
  EXPECT_EQ(doc.text,
            "Café €\xEF\x82\xB7"
            "y\nsecond\nthird\t{braced}");
  EXPECT_EQ(doc.kind, DocKind::rtf);
  EXPECT_EQ(doc.contentType.identifier, "public.rtf");
  // A \u value past U+10FFFF is stored as U+FFFD, never as bytes that are
  // no UTF-8 (its one stand-in character, "w", is skipped).
  EXPECT_EQ(DocumentExtractor::extract(put("far.rtf", "{\\rtf1\\ansi Hello \\u2000000 world}"), false).text,
            "Hello \xEF\xBF\xBDorld");

  EXPECT_EQ(extractionFailure([&] {
              DocumentExtractor::extract(put("picture.rtf", "{\\rtf1\\ansi{\\pict\\pngblip\\bin4 }}}{ 89504e47}\\par}"),
                                         false);
            }).first,
            UserFacingError::Case::documentHasNoText);
  const std::string deep = "{\\rtf1 " + std::string(300, '{') + "x" + std::string(301, '}');
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(put("deep.rtf", deep), false); }),
            std::make_pair(UserFacingError::Case::unsupportedFileType,
                           std::string("Orvane can't read .rtf files. Try a PDF, Word, text or code file.")));

  const std::string content =
      "<?xml version=\"1.0\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>"
      "<text:h>Title</text:h><text:p>a<text:tab/>b<text:s text:c=\"3\"/>c<text:line-break/>d<text:s/>e</text:p>"
      "</office:text></office:body></office:document-content>";
  doc = DocumentExtractor::extract(put("report.odt", package({{"content.xml", content}})), false);
  EXPECT_EQ(doc.text, "Title\na\tb   c\nd e");
  EXPECT_EQ(doc.kind, DocKind::rtf);
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(put("old.doc", "not a Word file"), false); }).second,
            "Orvane can't read .doc files. Try a PDF, Word, text or code file.");

  doc = DocumentExtractor::extract(
      put("blank.docx",
          package({{"word/document.xml",
                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body/>"
                    "</w:document>"}})),
      false);
  EXPECT_EQ(doc.text, "");
  EXPECT_EQ(doc.kind, DocKind::docx);
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(put("broken.xlsx", "PK no zip"), false); }).second,
            "Orvane can't read .xlsx files. Try a PDF, Word, text or code file.");

  const std::string containerXml =
      "<?xml version=\"1.0\"?><container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
      "<rootfile full-path=\"content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
  const std::string packageXml =
      "<?xml version=\"1.0\"?><opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\"><opf:manifest>"
      "<opf:item id=\"c1\" href=\"ch1.xhtml\"/></opf:manifest><opf:spine><opf:itemref idref=\"c1\"/></opf:spine>"
      "</opf:package>";
  ZipWriter locked;
  locked.add("META-INF/container.xml", containerXml);
  locked.add("META-INF/encryption.xml", "<encryption/>");
  locked.add("content.opf", packageXml);
  locked.add(ZipEntrySpec{"ch1.xhtml", "scrambled", 0, 1});
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(put("locked.epub", locked.build()), false); }),
            std::make_pair(UserFacingError::Case::attachmentNotAllowed,
                           std::string("This book is copy-protected, so its text can't be read.")));
  EXPECT_EQ(extractionFailure([&] {
              DocumentExtractor::extract(put("book.epub", package({{"a.txt", "x"}})), false);
            }).second,
            "Orvane can't read .epub files. Try a PDF, Word, text or code file.");
  ZipWriter empty;
  empty.add("META-INF/container.xml", containerXml);
  empty.add("content.opf", packageXml);
  empty.add("ch1.xhtml", "<html><body> </body></html>");
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(put("empty.epub", empty.build()), false); }).first,
            UserFacingError::Case::documentHasNoText);
}

TEST_F(DocumentExtractorTest, PicturesNeedRecognition) {
  writePNG(dir.path() / "scan.png", 8, 8);
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(dir.path() / "scan.png", false); }).second,
            "Orvane can't read .png files. Try a PDF, Word, text or code file.");
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(put("photo.heic", "ftypheic"), false); }).second,
            "Orvane can't read .heic files. Try a PDF, Word, text or code file.");
  // HEIC does not decode here: with recognition on it is an unreadable picture.
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(dir.path() / "photo.heic", true); }).first,
            UserFacingError::Case::imageUnreadable);
}

TEST_F(DocumentExtractorTest, ScannedPagesAreRecognisedUpToTheCap) {
  const auto scanned = pdf("scan.pdf", std::vector<TestSupport::PdfPage>(150));
  ScriptedRecognizer recognizer("Recognised text of a scanned page");
  std::vector<std::pair<int, int>> progress;
  ChatKit::TextRecognizer::Options options{{"eng"}, [&](int page, int count) { progress.emplace_back(page, count); }};
  auto doc = DocumentExtractor::extract(scanned, true, options, {}, &recognizer);
  EXPECT_EQ(doc.kind, DocKind::pdf);
  EXPECT_EQ(doc.contentType.identifier, "com.adobe.pdf");
  EXPECT_EQ(doc.pageCount, 150);
  EXPECT_EQ(doc.recognizedPages, 100);
  EXPECT_EQ(doc.skippedPages, 50);
  ASSERT_EQ(progress.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(progress[static_cast<std::size_t>(i)], std::make_pair(i + 1, 150));
  EXPECT_EQ(recognizer.calls.load(), 100);

  // Recognition off: no text at all; with text pages, those pages.
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(scanned, false, options, {}, &recognizer); }).first,
            UserFacingError::Case::documentHasNoText);
  doc = DocumentExtractor::extract(
      pdf("mixed.pdf", {pdfTextPage("First page with its own text"), {}, pdfTextPage("Third page with its own text")}),
      false);
  EXPECT_EQ(doc.text, "First page with its own text\n\nThird page with its own text");
  EXPECT_EQ(doc.pageCount, 3);
}

TEST_F(DocumentExtractorTest, AShortPageKeepsTheLongerText) {
  const auto file = pdf("short.pdf", {pdfTextPage("eleven char")});
  ScriptedRecognizer longer("thirty characters of the scan.");
  ScriptedRecognizer shorter("five!");
  auto replaced = DocumentExtractor::extract(file, true, {}, {}, &longer);
  EXPECT_EQ(replaced.text, "thirty characters of the scan.");
  EXPECT_EQ(replaced.recognizedPages, 1);
  auto kept = DocumentExtractor::extract(file, true, {}, {}, &shorter);
  EXPECT_EQ(kept.text, "eleven char");
  EXPECT_EQ(kept.recognizedPages, 0);
  EXPECT_EQ(shorter.calls.load(), 1);
}

TEST_F(DocumentExtractorTest, LockedAndDamagedPDFs) {
  const auto plain = pdf("plain.pdf", {pdfTextPage("A page of ordinary text")});
  const auto damaged = put("damaged.pdf", "%PDF-1.4\n" + std::string(64, '\0'));
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(damaged, false); }).second,
            "Orvane can't read .pdf files. Try a PDF, Word, text or code file.");
  if (!fs::exists("/usr/bin/qpdf")) GTEST_SKIP() << "qpdf is not installed";
  const std::string locked = (dir.path() / "locked.pdf").string(), owner = (dir.path() / "owner.pdf").string();
  ASSERT_EQ(
      std::system(("/usr/bin/qpdf --encrypt secret boss 256 -- '" + plain.string() + "' '" + locked + "'").c_str()), 0);
  ASSERT_EQ(std::system(("/usr/bin/qpdf --encrypt '' boss 256 -- '" + plain.string() + "' '" + owner + "'").c_str()),
            0);
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(locked, true); }),
            std::make_pair(UserFacingError::Case::unsupportedFileType,
                           std::string("Orvane can't read .pdf files. Try a PDF, Word, text or code file.")));
  EXPECT_EQ(DocumentExtractor::extract(owner, false).text, "A page of ordinary text");
}

TEST_F(DocumentExtractorTest, HostilePDFsAreBounded) {
  // Too many pages: refused before a page is read.
  ScriptedRecognizer recognizer("Recognised text of a scanned page");
  const auto huge = pdf("huge.pdf", std::vector<TestSupport::PdfPage>(DocumentExtractor::maxPDFPages + 1));
  EXPECT_EQ(extractionFailure([&] { DocumentExtractor::extract(huge, true, {}, {}, &recognizer); }).first,
            UserFacingError::Case::attachmentTooLong);
  EXPECT_EQ(recognizer.calls.load(), 0);

  // Page text stops being gathered at the character bound (40 million in
  // use, 50 here); what was read is kept.
  EXPECT_EQ(DocumentExtractor::maxPDFCharacters, 40'000'000);
  const auto wordy =
      pdf("wordy.pdf", {pdfTextPage("Thirty characters on page one"), pdfTextPage("Thirty characters on page two"),
                        pdfTextPage("Thirty characters on page 333")});
  auto doc = DocumentExtractor::extractPDF(wordy, false, {}, {}, recognizer, 50);
  EXPECT_EQ(doc.text, "Thirty characters on page one\n\nThirty characters on page two");
  EXPECT_EQ(doc.pageCount, 3);

  // A cancellation ends the call at the next page, even when that page has
  // text of its own and needs no recognition.
  conc::CancellationToken token;
  recognizer.token = &token;
  recognizer.cancelOnCall = recognizer.calls.load() + 1;
  const auto mixed =
      pdf("mixed.pdf", {{}, pdfTextPage("A page of ordinary text"), pdfTextPage("Another page of text")});
  EXPECT_THROW(DocumentExtractor::extract(mixed, true, {}, token, &recognizer), conc::CancellationError);

  // Cancelled during recognition of a scanned document: nothing is returned.
  conc::CancellationToken during;
  ScriptedRecognizer stopping("Recognised text of a scanned page");
  stopping.token = &during;
  stopping.cancelOnCall = 2;
  EXPECT_THROW(
      DocumentExtractor::extract(pdf("five.pdf", std::vector<TestSupport::PdfPage>(5)), true, {}, during, &stopping),
      conc::CancellationError);
  EXPECT_EQ(stopping.calls.load(), 2);
}

TEST(DocumentFramingDocuments, EscapedNamesAndTextsAsTheyStand) {
  using namespace ChatKit::DocumentFraming;
  EXPECT_EQ(escape("a&b\"c<d>e\nf'g\r"), "a&amp;b&quot;c&lt;d&gt;e f'g\r");
  EXPECT_EQ(escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(frameDocuments({}, "question"), "question");
  ExtractedDocument first, second;
  first.filename = "say \"hi\"\nnow.txt";
  first.text = "text with \" and\nline";
  second.filename = "b.md";
  second.text = "B";
  EXPECT_EQ(frameDocuments({first, second}, "question"),
            "<document name=\"say &quot;hi&quot; now.txt\">\ntext with \" and\nline\n</document>\n\n"
            "<document name=\"b.md\">\nB\n</document>\n\nquestion");
  EXPECT_EQ(frameDocuments({second}, ""), "<document name=\"b.md\">\nB\n</document>\n\n");
}

}  // namespace
}  // namespace ChatKitTests
