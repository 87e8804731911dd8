// The agent's document tools: schemas and descriptors, the argument checks,
// paths inside the project, files never overwritten, the cells of a
// spreadsheet, and the Markdown-to-HTML page handed to the PDF renderer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <ChatKit/documents/DocxText.hpp>
#include <ChatKit/documents/OfficeTextExtractor.hpp>
#include <ChatKit/documents/ZipArchive.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/agent/tools/DocumentToolProvider.hpp>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using Orvane::DocumentToolProvider;

// Starts the task on the global executor and blocks the test's thread until it ends. An exception
// thrown inside the task comes out of get(), which is what lets the failure helper below catch a
// tool's error.
template <class T>
T value(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// Reads in binary mode, so the bytes of zip and PDF output arrive unchanged. A file that can't be
// opened gives an empty string rather than an error, so a missing file shows up only in what the
// caller compares.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A provider over an empty temporary project with a fake PDF renderer. The provider is declared
// last because its initializer reads the folder's path and its callback uses the members above it.
// The callback holds this, so a Tools object must stay where it was built.
struct Tools {
  TestSupport::TempDirectory folder;
  std::vector<std::string> pages;  // what the PDF renderer was given
  std::function<void()> duringRender;
  DocumentToolProvider tools{AgentKit::ProjectRoot(folder.path()),
                             [this](std::string html) { return render(this, std::move(html)); }};

  // Being a static coroutine, it keeps self and the HTML as parameters in its own frame, so
  // neither depends on the lambda that forwarded them. The page is recorded first, then the hook
  // runs, and only then are bytes returned: whatever the hook does to the disk happens before the
  // provider has a PDF to write.
  static conc::Task<std::vector<std::uint8_t>> render(Tools* self, std::string html) {
    self->pages.push_back(std::move(html));
    if (self->duringRender) self->duringRender();
    const std::string pdf = "%PDF-1.4 fake";
    co_return std::vector<std::uint8_t>(pdf.begin(), pdf.end());
  }

  // For calls expected to succeed: an error is not caught here, so it ends the test as a failure.
  std::string call(const std::string& name, const nlohmann::json& arguments) {
    return value(tools.call(name, arguments.dump()));
  }
  // Takes the arguments as raw text, so a test can also send something that is not an object. A
  // ToolCallError gives its bare message, while another exception gets a prefix, so comparing with
  // the exact message also checks the kind of error.
  std::string failure(const std::string& name, const std::string& arguments) {
    try {
      value(tools.call(name, arguments));
    } catch (const AgentKit::ToolCallError& e) {
      return e.message();
    } catch (const std::exception& e) {
      return std::string("other error: ") + e.what();
    }
    return "no error";
  }
};

// Cuts out what stands between the body tags; 6 is the length of the opening tag. The search for
// the end runs backwards, to take the last closing tag.
std::string body(const std::string& markdown) {
  const auto page = DocumentToolProvider::htmlDocument(markdown, "T");
  const auto start = page.find("<body>") + 6;
  return page.substr(start, page.rfind("</body>") - start);
}

TEST(DocumentToolProvider, SchemasAndDescriptors) {
  Tools t;
  const auto schemas = value(t.tools.toolSchemas());
  ASSERT_EQ(schemas.size(), 3u);
  // Encodes the value and parses it again, so the comparison is between JSON objects and neither
  // key order nor the line breaks in the literals matter.
  const auto json = [](const EngineKit::JSONValue& v) {
    return nlohmann::json::parse(OrvaneCore::JSONEncoder{}.encode(v));
  };
  EXPECT_EQ(json(schemas[0]), nlohmann::json::parse(R"({"type":"function","function":{"name":"create_pdf",
    "description":"Create a PDF document from Markdown.","parameters":{"type":"object","properties":{
    "path":{"type":"string","description":"File path inside the project, e.g. reports/summary.pdf"},
    "markdown":{"type":"string","description":"Content as Markdown: # headings, - bullets, | pipe | tables |, paragraphs."},
    "title":{"type":"string","description":"Document title"}},"required":["path","markdown"]}}})"));
  EXPECT_EQ(json(schemas[1])["function"]["description"], "Create a Word (.docx) document from Markdown.");
  EXPECT_EQ(json(schemas[2]), nlohmann::json::parse(R"({"type":"function","function":{"name":"create_xlsx",
    "description":"Create an Excel (.xlsx) workbook. Cells starting with = are formulas.","parameters":{"type":"object",
    "properties":{"path":{"type":"string","description":"File path inside the project, e.g. reports/summary.pdf"},
    "sheets":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},
    "rows":{"type":"array","items":{"type":"array","items":{"type":"string"}}}},"required":["name","rows"]}}},
    "required":["path","sheets"]}}})"));
  const std::pair<const char*, const char*> names[] = {
      {"create_pdf", "Create PDF"}, {"create_docx", "Create Word document"}, {"create_xlsx", "Create spreadsheet"}};
  // The three descriptors may differ only in name and display name; each has the write class and
  // the same flags.
  for (const auto& [name, display] : names)
    EXPECT_EQ(value(t.tools.descriptor(name)),
              AgentKit::ExternalToolDescriptor(name, display, false, AgentKit::ToolClass::write, false, false));
  // A name the provider doesn't own gives no descriptor instead of an error.
  EXPECT_EQ(value(t.tools.descriptor("web_search")), std::nullopt);
}

TEST(DocumentToolProvider, CreatesANewFileOnce) {
  Tools t;
  // The path has no extension and its folder doesn't exist yet: the tool has to add .docx and
  // create reports itself, and the answer names the path with the extension.
  const auto answer = t.call("create_docx", {{"path", "reports/q3"}, {"markdown", "# Q3\nRent"}});
  const auto file = t.folder.path() / "reports" / "q3.docx";
  ASSERT_TRUE(fs::is_regular_file(file));
  const auto size = fs::file_size(file);
  EXPECT_EQ(answer, "Created reports/q3.docx (" + OrvaneCore::ByteSize::formatFile(size) + ").");
  // The expected text has 7 characters, but 8 are taken: any character after "Rent" would make the
  // comparison fail.
  EXPECT_EQ(ChatKit::DocxText::text(readFile(file)).substr(0, 8), "Q3\nRent");
  EXPECT_EQ(t.failure("create_docx", R"({"path":"reports/q3","markdown":"other"})"),
            "reports/q3.docx already exists. Pick a new file name.");
  // A folder of the target's name blocks the call just as a file does. The name is compared after
  // the extension is added, since "taken" alone doesn't exist.
  fs::create_directories(t.folder.path() / "taken.pdf");
  EXPECT_EQ(t.failure("create_pdf", R"({"path":"taken","markdown":""})"),
            "taken.pdf already exists. Pick a new file name.");
  EXPECT_EQ(fs::file_size(file), size);
  // No page reached the renderer, so the check for an existing target comes before the rendering.
  EXPECT_TRUE(t.pages.empty());
}

TEST(DocumentToolProvider, ArgumentAndPathErrors) {
  Tools t;
  fs::create_directories(t.folder.path() / ".git");
  // Missing, empty and non-string paths share one message. The last two cases have valid arguments
  // and are refused for where they point: out of the project, or into .git.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "Arguments must be a JSON object."},
      {R"({"markdown":"x"})", "path is required."},
      {R"({"path":"","markdown":"x"})", "path is required."},
      {R"({"path":3,"markdown":"x"})", "path is required."},
      {R"({"path":"a"})", "markdown is required."},
      {R"({"path":"a","markdown":5})", "markdown is required."},
      {R"({"path":"../outside.pdf","markdown":"x"})",
       "Path '../outside.pdf' is outside the project folder. Use a path relative to the project root."},
      {R"({"path":".git/x.pdf","markdown":"x"})", "'.git/x.pdf' is inside .git/, which is read-only."},
  };
  for (const auto& [arguments, message] : cases) EXPECT_EQ(t.failure("create_pdf", arguments), message) << arguments;
  // An empty list and an object count as no sheets at all. One bad element refuses the whole call,
  // even after a good one, as in the case with "x" in second place. A missing name is not an
  // error, so the empty object is refused for its rows.
  const std::pair<std::string, std::string> sheets[] = {
      {R"({"path":"s"})", "sheets is required."},
      {R"({"path":"s","sheets":[]})", "sheets is required."},
      {R"({"path":"s","sheets":{}})", "sheets is required."},
      {R"({"path":"s","sheets":[{"name":"x"}]})", "Each sheet needs rows."},
      {R"({"path":"s","sheets":[{}]})", "Each sheet needs rows."},
      {R"({"path":"s","sheets":[{"rows":[]},"x"]})", "Each sheet needs rows."},
      {R"({"path":"s","sheets":[{"rows":{}}]})", "Each sheet needs rows."},
  };
  for (const auto& [arguments, message] : sheets) EXPECT_EQ(t.failure("create_xlsx", arguments), message) << arguments;
  // The .git folder made above must still be empty and be the only entry in the project: none of
  // the refused calls left a file or folder behind.
  EXPECT_TRUE(fs::is_empty(t.folder.path() / ".git"));
  EXPECT_EQ(std::distance(fs::directory_iterator(t.folder.path()), fs::directory_iterator()), 1);
}

TEST(DocumentToolProvider, Extensions) {
  Tools t;
  // The extension is matched without regard to case and the given spelling is kept. A different
  // extension is not replaced: notes.txt becomes notes.txt.pdf.
  const std::pair<std::string, std::string> cases[] = {
      {"report", "report.pdf"}, {"Report.PDF", "Report.PDF"}, {"notes.txt", "notes.txt.pdf"}};
  for (const auto& [path, written] : cases) {
    // "Created " has 8 characters, so for report.pdf the first 18 are compared and the size that
    // follows is left out.
    EXPECT_EQ(t.call("create_pdf", {{"path", path}, {"markdown", "x"}}).substr(0, 8 + written.size()),
              "Created " + written);
    EXPECT_TRUE(fs::is_regular_file(t.folder.path() / written)) << written;
  }
  // Without a title argument the page is titled with the file name, less its extension.
  EXPECT_TRUE(t.pages.at(0).find("<title>report</title>") != std::string::npos);
  // Empty Markdown is accepted, unlike an empty path. The given title wins over the file name and
  // is escaped for HTML.
  t.call("create_pdf", {{"path", "titled"}, {"markdown", ""}, {"title", "A & <B>"}});
  EXPECT_TRUE(t.pages.back().find("<title>A &amp; &lt;B&gt;</title>") != std::string::npos);
  EXPECT_EQ(readFile(t.folder.path() / "titled.pdf"), "%PDF-1.4 fake");
}

TEST(DocumentToolProvider, AFileMadeMeanwhileIsNotOverwritten) {
  Tools t;
  const auto target = t.folder.path() / "race.pdf";
  // Creates the target while the page is being rendered, after the provider has found the name
  // free. The temporary stream closes at the end of the statement, so the text is on disk before
  // the renderer returns.
  t.duringRender = [&] { std::ofstream(target) << "someone else's"; };
  // The prefix shows that this is not the ToolCallError of the early check: the refusal comes from
  // the later write, which must not replace a file. The rest of the message isn't compared.
  EXPECT_TRUE(t.failure("create_pdf", R"({"path":"race","markdown":"x"})").starts_with("other error: "));
  EXPECT_EQ(readFile(target), "someone else's");
}

TEST(DocumentToolProvider, Workbooks) {
  Tools t;
  // One cell of each JSON type: numbers stay numbers, booleans become the texts TRUE and FALSE,
  // null and nested values become empty text, and a text starting with = becomes a formula without
  // the sign. Rows that are not arrays ("x" and 7) are written as empty rows, so they keep their
  // places as rows 4 and 5.
  t.call("create_xlsx", {{"path", "cells"}, {"sheets", nlohmann::json::parse(R"([{"name":"Data","rows":[
      [1, 2.5, true, null], [false, "=A1*2", [1], {"a":1}], [], "x", 7]}])")}});
  const auto xlsx = readFile(t.folder.path() / "cells.xlsx");
  ChatKit::ZipArchive zip(xlsx);
  EXPECT_NE(zip.data(*zip.entry("xl/workbook.xml")).find("<sheet name=\"Data\""), std::string::npos);
  const auto sheet = zip.data(*zip.entry("xl/worksheets/sheet1.xml"));
  // These are fragments of the sheet's XML. The text cells stop after the closing t tag, so what
  // follows inside the cell is left open.
  for (const auto* cell :
       {"<c r=\"A1\"><v>1.0</v></c>", "<c r=\"B1\"><v>2.5</v></c>", "<c r=\"C1\" t=\"inlineStr\"><is><t>TRUE</t>",
        "<c r=\"D1\" t=\"inlineStr\"><is><t></t>", "<c r=\"A2\" t=\"inlineStr\"><is><t>FALSE</t>",
        "<c r=\"B2\"><f>A1*2</f></c>", "<c r=\"C2\" t=\"inlineStr\"><is><t></t>",
        "<row r=\"3\"></row><row r=\"4\"></row><row r=\"5\"></row>"})
    EXPECT_NE(sheet.find(cell), std::string::npos) << cell << " in " << sheet;

  // Converts a single element without writing a workbook. With 0 as the second argument, an
  // element without a name becomes Sheet1; the empty workbook below shows the same default in a
  // saved file.
  const auto sheetOf = [](const nlohmann::json& element) {
    return DocumentToolProvider::sheet(
        EngineKit::JSONValue(AgentKit::ExternalToolSchema::parseArguments(element.dump())), 0);
  };
  EXPECT_EQ(sheetOf({{"rows", nlohmann::json::array()}}), (DocKit::XlsxWriter::Sheet{"Sheet1", {}}));
  EXPECT_EQ(sheetOf({{"name", "Q"}, {"rows", nlohmann::json::array()}}), (DocKit::XlsxWriter::Sheet{"Q", {}}));
  t.call("create_xlsx", {{"path", "empty"}, {"sheets", nlohmann::json::parse(R"([{"rows":[]}])")}});
  const auto empty = readFile(t.folder.path() / "empty.xlsx");
  ChatKit::ZipArchive emptyZip(empty);
  EXPECT_NE(emptyZip.data(*emptyZip.entry("xl/workbook.xml")).find("<sheet name=\"Sheet1\""), std::string::npos);
}

TEST(DocumentToolProvider, TooLargeInputWritesNothing) {
  Tools t;
  nlohmann::json rows = nlohmann::json::array();
  const nlohmann::json row(std::vector<int>(1000, 1));
  // 1001 rows of 1000 cells make 1,001,000 cells in a single sheet.
  for (int i = 0; i < 1001; ++i) rows.push_back(row);
  EXPECT_EQ(t.failure("create_xlsx", nlohmann::json{{"path", "big"}, {"sheets", {{{"rows", rows}}}}}.dump()),
            "The document is too large to write.");
  // Here there are no cells at all, but 65,536 sheets, so the number of sheets must be limited
  // apart from the number of cells.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 65536; ++i) many.push_back({{"rows", nlohmann::json::array()}});
  EXPECT_EQ(t.failure("create_xlsx", nlohmann::json{{"path", "many"}, {"sheets", many}}.dump()),
            "The document is too large to write.");
  // The refusal comes before anything is created, so not even a partial file remains.
  EXPECT_TRUE(fs::is_empty(t.folder.path()));
}

TEST(DocumentToolProvider, MarkdownPage) {
  // The less obvious rules: a blank line ends a list, so the next bullet starts a new one; the
  // line of dashes in a table is dropped, and the first row is a header even without it; a table
  // line needs its closing pipe, or it is a paragraph; empty or unpaired marks stay as typed; a
  // heading needs a space after its #; and each plain line is a paragraph of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"- a\n- b\nDone", "<ul><li>a</li><li>b</li></ul><p>Done</p>"},
      {"* a\n\n- b", "<ul><li>a</li></ul><ul><li>b</li></ul>"},
      {"- a\r\n- b", "<ul><li>a</li><li>b</li></ul>"},
      {"| A | B |\n|---|---|\n| 1 | 2 |", "<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>"},
      {"| A |\n| b", "<table><tr><th>A</th></tr></table><p>| b</p>"},
      {"- x\n| A |", "<ul><li>x</li></ul><table><tr><th>A</th></tr></table>"},
      {"**x** and `y`", "<p><b>x</b> and <code>y</code></p>"},
      {"**** `` a*b \"q\" <i>", "<p>**** `` a*b \"q\" &lt;i&gt;</p>"},
      {"**a** **b**", "<p><b>a</b> <b>b</b></p>"},
      {"### Three\n## Two\n# One\n#None", "<h3>Three</h3><h2>Two</h2><h1>One</h1><p>#None</p>"},
      {"one\ntwo", "<p>one</p><p>two</p>"},
  };
  for (const auto& [markdown, html] : cases) EXPECT_EQ(body(markdown), html) << markdown;
  // Compares the whole page for empty Markdown, so a change to the style sheet has to be made here
  // too.
  EXPECT_EQ(DocumentToolProvider::htmlDocument("", "a&b"),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>a&amp;b</title><style>\n"
            "body{font:11pt -apple-system,Helvetica,sans-serif;color:#111;margin:0;line-height:1.45}\n"
            "h1:first-child,h2:first-child,h3:first-child,p:first-child{margin-top:0}\n"
            "h1{font-size:20pt}h2{font-size:15pt}h3{font-size:12.5pt}\n"
            "table{border-collapse:collapse;width:100%;margin:8pt 0}th,td{border:1px solid #ccc;padding:4pt "
            "6pt;text-align:left}th{background:#f2f2f2}\n"
            "</style></head><body></body></html>");
}

// The Word writer treats the same Markdown differently from the HTML page: bold and code marks
// stay in the text as typed, and a table line without its closing pipe still joins the table
// instead of becoming a paragraph.
TEST(DocumentToolProvider, DocxKeepsWhatThePageInterprets) {
  Tools t;
  t.call("create_docx", {{"path", "lit"}, {"markdown", "**x** `y`\n| A |\n| b"}});
  const auto text = ChatKit::DocxText::text(readFile(t.folder.path() / "lit.docx"));
  EXPECT_NE(text.find("**x** `y`"), std::string::npos) << text;
  EXPECT_NE(text.find("| b |"), std::string::npos) << text;  // the open line is a further row
}

}  // namespace
