/*
 * Turns one tool call into a new PDF, Word or Excel file inside the project. call() settles the
 * path and the title, builds the whole document in memory, and only then lets writeNewFile()
 * create the file, so a failed conversion leaves nothing half-made on disk. PDF content passes
 * through htmlDocument() and the injected renderer, Word content goes straight to DocKit, and
 * workbook cells are turned into text by sheet() and cellText(). The size limits are checked along
 * the way and end in one shared error text.
 */
#include <Orvane/agent/tools/DocumentToolProvider.hpp>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <AgentKit/project/ConfinedFiles.hpp>
#include <DocKit/DocxWriter.hpp>
#include <DocKit/OfficeXML.hpp>
#include <DocKit/ZipWriter.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {

namespace {

using AgentKit::ExternalToolDescriptor;
using AgentKit::ToolCallError;
using EngineKit::JSONValue;
namespace MarkdownLines = DocKit::MarkdownLines;

// Bounds on what a model may ask for; beyond them the call fails as too
// large rather than spending the machine's memory.
constexpr std::size_t maxMarkdownBytes = 8'000'000;
// Counted over all sheets of one workbook together, as is the byte limit below; sheetsFrom() keeps
// both sums.
constexpr std::size_t maxCells = 1'000'000;
constexpr std::size_t maxCellBytes = 64'000'000;
constexpr std::size_t maxRowsPerSheet = 1'048'576;  // the grid of a spreadsheet program
// Checked for each row on its own, since rows of one sheet may differ in length.
constexpr std::size_t maxColumns = 16'384;

const char* const tooLarge = "The document is too large to write.";

// A missing key and a value of another type both give null, so callers report them alike. The text
// still belongs to the object, which must outlive the pointer.
const std::string* stringMember(const JSONValue::Object& object, const std::string& key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : it->second.stringValue();
}

// Gives the extension without its dot; call() adds the dot both when it compares and when it
// appends.
std::string extensionFor(const std::string& name) {
  if (name == "create_pdf") return "pdf";
  if (name == "create_docx") return "docx";
  return "xlsx";
}

// Serves body text as well as titles, through inlineHTML(). Quotes stay as they are because the
// results are only placed between tags, never inside an attribute. Each input character is handled
// once, so the ampersand of an inserted entity is not escaped again.
std::string escapeTitle(std::string_view title) {
  std::string out;
  for (const char c : title) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Every "<open>x<close>" span with a non-empty, shortest x becomes
// "<tag>x</tag>", scanning left to right.
std::string replaceSpans(const std::string& text, std::string_view marker, const std::string& tag) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find(marker, pos);
    if (open == std::string::npos) break;
    // The extra 1 demands at least one character between the markers, so "****" stays as it is. In
    // "a **b** c" the opening marker is at 2, the search starts at 5 and finds the closing one
    // there; the inner text is the one character at 4, and scanning goes on at 7.
    const auto close = text.find(marker, open + marker.size() + 1);
    if (close == std::string::npos) break;
    const auto inner = open + marker.size();
    out.append(text, pos, open - pos);
    out += "<" + tag + ">" + text.substr(inner, close - inner) + "</" + tag + ">";
    pos = close + marker.size();
  }
  // Copies what is left after the last full span, including an opening marker that was never
  // closed, which therefore stays visible as plain text.
  out.append(text, pos);
  return out;
}

// Writes the collected rows as one table, the first row as header cells, and empties them so the
// next table starts afresh. With no rows it does nothing, which lets htmlDocument() call it before
// every line that is not part of a table.
void appendTable(std::vector<std::vector<std::string>>& rows, std::string& out) {
  if (rows.empty()) return;
  out += "<table>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "<tr>";
    const char* cell = r == 0 ? "th" : "td";
    for (const auto& text : rows[r])
      out += std::string("<") + cell + ">" + DocumentToolProvider::inlineHTML(text) + "</" + cell + ">";
    out += "</tr>";
  }
  out += "</table>";
  rows.clear();
}

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// whatever the locale: 0.1 becomes "0.1" and 2.0 becomes "2". That form fits the buffer with room
// to spare.
std::string doubleText(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// Null, arrays and objects become empty text instead of an error, so the cells after them stay in
// their columns.
std::string cellText(const JSONValue& value) {
  if (const auto* s = value.stringValue()) return *s;
  if (const auto* i = value.intValue()) return std::to_string(*i);
  if (const auto* d = value.doubleValue()) return doubleText(*d);
  if (const auto* b = value.boolValue()) return *b ? "TRUE" : "FALSE";
  return {};
}

// Converts the sheets in the order given. Both sums run across sheets and are compared after each
// one, so the work stops at the first sheet that goes over: two sheets of 600,000 cells pass after
// the first and fail at 1,200,000 after the second.
std::vector<DocKit::XlsxWriter::Sheet> sheetsFrom(const JSONValue::Object& arguments) {
  const auto found = arguments.find("sheets");
  const auto* list = found == arguments.end() ? nullptr : found->second.arrayValue();
  if (!list || list->empty()) throw ToolCallError("sheets is required.");
  std::vector<DocKit::XlsxWriter::Sheet> sheets;
  std::size_t cells = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    sheets.push_back(DocumentToolProvider::sheet((*list)[i], i));
    for (const auto& row : sheets.back().rows) {
      cells += row.size();
      for (const auto& cell : row) bytes += cell.size();
    }
    if (cells > maxCells || bytes > maxCellBytes) throw ToolCallError(tooLarge);
  }
  return sheets;
}

// Makes the missing folders and writes the bytes into a new file, below the
// project's open folder without following links; a file that exists by now
// is never replaced. A file left half-written by a failed write is removed.
void writeNewFile(const AgentKit::ProjectRoot& root, const AgentKit::ResolvedPath& target, std::string_view bytes) {
  // Working from an open folder descriptor plus a bare name means that the create and the clean-up
  // below act on the same folder, even if its path is renamed meanwhile.
  const auto [parent, name] = AgentKit::parentAndName(target.relative);
  const auto folder = AgentKit::openFolderBeneath(root.descriptor(), parent, true);
  // O_CREAT with O_EXCL checks for the name and creates the file in one step, so a file that
  // appeared after the check in call() makes this fail instead of being overwritten.
  sys::FileDescriptor file(
      ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) throw std::system_error(errno, std::generic_category(), "Couldn't create " + target.relative);
  std::size_t written = 0;
  // A write may accept fewer bytes than offered. If 4,096 of 10,000 are taken, the next round
  // starts at offset 4,096 with 5,904 left.
  while (written < bytes.size()) {
    const auto n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    // An interrupted call wrote nothing, so the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before unlinkat() can change errno. A result of 0 sets no errno, so EIO stands in
      // for it.
      const int error = n < 0 ? errno : EIO;
      ::unlinkat(folder.get(), name.c_str(), 0);
      throw std::system_error(error, std::generic_category(), "Couldn't write " + target.relative);
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

// An empty renderPDF is allowed: call() then refuses PDFs, while the other two tools keep working.
DocumentToolProvider::DocumentToolProvider(AgentKit::ProjectRoot root, RenderPDF renderPDF)
    : root_(std::move(root)), renderPDF_(std::move(renderPDF)) {}

// The title is not in the required lists because call() falls back to the file name. Cells are
// offered as strings only, though cellText() also takes numbers and booleans.
conc::Task<std::vector<JSONValue>> DocumentToolProvider::toolSchemas() {
  const auto path = JSONValue::object(
      {{"type", "string"}, {"description", "File path inside the project, e.g. reports/summary.pdf"}});
  const auto markdown = JSONValue::object(
      {{"type", "string"},
       {"description", "Content as Markdown: # headings, - bullets, | pipe | tables |, paragraphs."}});
  const auto title = JSONValue::object({{"type", "string"}, {"description", "Document title"}});
  const auto sheets = JSONValue::object(
      {{"type", "array"},
       {"items",
        JSONValue::object(
            {{"type", "object"},
             {"properties",
              JSONValue::object(
                  {{"name", JSONValue::object({{"type", "string"}})},
                   {"rows",
                    JSONValue::object(
                        {{"type", "array"},
                         {"items", JSONValue::object(
                                       {{"type", "array"}, {"items", JSONValue::object({{"type", "string"}})}})}})}})},
             {"required", JSONValue::array({"name", "rows"})}})}});
  using AgentKit::ExternalToolSchema::function;
  co_return std::vector<JSONValue>{
      function("create_pdf", "Create a PDF document from Markdown.",
               {{"path", path}, {"markdown", markdown}, {"title", title}}, {"path", "markdown"}),
      function("create_docx", "Create a Word (.docx) document from Markdown.",
               {{"path", path}, {"markdown", markdown}, {"title", title}}, {"path", "markdown"}),
      function("create_xlsx", "Create an Excel (.xlsx) workbook. Cells starting with = are formulas.",
               {{"path", path}, {"sheets", sheets}}, {"path", "sheets"}),
  };
}

// Returns none for a name that is not one of the three tools. All three are classed as writing.
conc::Task<std::optional<ExternalToolDescriptor>> DocumentToolProvider::descriptor(std::string name) {
  std::optional<std::string> display;
  if (name == "create_pdf") display = "Create PDF";
  if (name == "create_docx") display = "Create Word document";
  if (name == "create_xlsx") display = "Create spreadsheet";
  if (!display) co_return std::nullopt;
  co_return ExternalToolDescriptor(name, display, false, AgentKit::ToolClass::write, false, false);
}

// Bad paths, an existing file and missing content are reported as ToolCallError, while a failure
// to create or write the file itself comes out as std::system_error. The parameters are taken by
// value so that they live in the coroutine while the renderer is awaited.
conc::Task<std::string> DocumentToolProvider::call(std::string name, std::string arguments) {
  const auto parsed = AgentKit::ExternalToolSchema::parseArguments(arguments);
  const auto* given = stringMember(parsed, "path");
  if (!given || given->empty()) throw ToolCallError("path is required.");
  const std::string extension = extensionFor(name);
  std::string path = *given;
  // Only the comparison ignores case; the name keeps its spelling. "Report.PDF" stays as it is,
  // "report" becomes "report.pdf" and "notes.txt" becomes "notes.txt.pdf".
  if (!OrvaneCore::TextUnits::lowercased(path).ends_with("." + extension)) path += "." + extension;

  AgentKit::ResolvedPath target;
  try {
    target = root_.resolve(path, true);
  } catch (const AgentKit::PathError& e) {
    throw ToolCallError(e.message());
  }
  std::error_code error;
  // Looks at the entry itself without following a link, so a link to nothing counts as existing
  // too. This spares building a document that could not be saved; if the status can't be read, the
  // exclusive create in writeNewFile() decides.
  if (std::filesystem::symlink_status(target.url, error).type() != std::filesystem::file_type::not_found && !error)
    throw ToolCallError(target.displayPath() + " already exists. Pick a new file name.");

  const auto* givenTitle = stringMember(parsed, "title");
  // Without a usable title the file name is taken, so "reports/summary.pdf" is titled "summary".
  const std::string title =
      givenTitle && !givenTitle->empty() ? *givenTitle : std::filesystem::path(target.url).stem().string();

  std::string bytes;
  try {
    if (name == "create_xlsx") {
      bytes = DocKit::XlsxWriter::workbook(sheetsFrom(parsed));
    } else {
      const auto* markdown = stringMember(parsed, "markdown");
      if (!markdown) throw ToolCallError("markdown is required.");
      if (markdown->size() > maxMarkdownBytes) throw ToolCallError(tooLarge);
      if (name == "create_pdf") {
        if (!renderPDF_) throw ToolCallError("PDF output is not available.");
        auto rendering = renderPDF_(htmlDocument(*markdown, title));
        const auto pdf = co_await std::move(rendering);
        bytes.assign(pdf.begin(), pdf.end());
      } else {
        bytes = DocKit::DocxWriter::document(*markdown, title);
      }
    }
  } catch (const DocKit::ZipWriter::TooLarge&) {
    // A limit hit inside DocKit while packing reads the same to the model as the limits checked
    // here.
    throw ToolCallError(tooLarge);
  }

  writeNewFile(root_, target, bytes);
  co_return "Created " + target.displayPath() + " (" + OrvaneCore::ByteSize::formatFile(bytes.size()) + ").";
}

// Escaping has to come first: done afterwards, it would also escape the tags that replaceSpans()
// inserts. It leaves the markers intact, since no entity contains an asterisk or a backtick.
std::string DocumentToolProvider::inlineHTML(std::string_view text) {
  std::string escaped = escapeTitle(text);
  return replaceSpans(replaceSpans(escaped, "**", "b"), "`", "code");
}

// Walks the lines with two pieces of state: inList, while a list is open in the body, and rows, a
// table gathered but not yet written. The two never overlap, because a table line closes the list
// and any other line writes out the table first.
std::string DocumentToolProvider::htmlDocument(std::string_view markdown, std::string_view title) {
  std::string body;
  bool inList = false;
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : MarkdownLines::trimmedLines(markdown)) {
    if (MarkdownLines::isTableLine(line)) {
      if (inList) body += "</ul>";
      // A table line that yields no cells adds no row, yet it does not end the table.
      if (auto cells = MarkdownLines::tableCells(line); !cells.empty()) rows.push_back(std::move(cells));
      inList = false;
      continue;
    }
    // Must come before this line's own output, or the table would land after the text that follows
    // it.
    appendTable(rows, body);
    if (line.empty()) {
      if (inList) body += "</ul>";
      inList = false;
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      if (!inList) body += "<ul>";
      body += "<li>" + inlineHTML(std::string_view(line).substr(2)) + "</li>";
      inList = true;
    } else {
      if (inList) body += "</ul>";
      const std::string_view text(line);
      // The space belongs to each prefix, so the order of these tests does not matter, and "#tag"
      // or "#### x" becomes a paragraph with its hash signs kept.
      if (text.starts_with("### "))
        body += "<h3>" + inlineHTML(text.substr(4)) + "</h3>";
      else if (text.starts_with("## "))
        body += "<h2>" + inlineHTML(text.substr(3)) + "</h2>";
      else if (text.starts_with("# "))
        body += "<h1>" + inlineHTML(text.substr(2)) + "</h1>";
      else
        body += "<p>" + inlineHTML(text) + "</p>";
      inList = false;
    }
  }
  // The text may end inside a table or a list, with no later line to close it.
  appendTable(rows, body);
  if (inList) body += "</ul>";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escapeTitle(title) +
         "</title><style>\n"
         "body{font:11pt -apple-system,Helvetica,sans-serif;color:#111;margin:0;line-height:1.45}\n"
         "h1:first-child,h2:first-child,h3:first-child,p:first-child{margin-top:0}\n"
         "h1{font-size:20pt}h2{font-size:15pt}h3{font-size:12.5pt}\n"
         "table{border-collapse:collapse;width:100%;margin:8pt 0}th,td{border:1px solid "
         "#ccc;padding:4pt 6pt;text-align:left}th{background:#f2f2f2}\n"
         "</style></head><body>" +
         body + "</body></html>";
}

// Checks the row and column limits before copying the cells concerned; the limits for the whole
// workbook are left to sheetsFrom().
DocKit::XlsxWriter::Sheet DocumentToolProvider::sheet(const JSONValue& element, std::size_t index) {
  const auto* object = element.objectValue();
  const JSONValue::Array* rows = nullptr;
  if (object && !object->empty()) {
    const auto found = object->find("rows");
    if (found != object->end()) rows = found->second.arrayValue();
  }
  // Covers an element that is not an object, an empty object, and rows that are missing or not an
  // array. Past this point object is known to be set.
  if (!rows) throw ToolCallError("Each sheet needs rows.");
  DocKit::XlsxWriter::Sheet sheet;
  const auto* name = stringMember(*object, "name");
  // The index counts from 0 and the names from 1, so the first unnamed sheet is "Sheet1".
  sheet.name = name && !name->empty() ? *name : "Sheet" + std::to_string(index + 1);
  if (rows->size() > maxRowsPerSheet) throw ToolCallError(tooLarge);
  for (const auto& row : *rows) {
    // Added before the row is examined, so one that is not an array stays as an empty row and the
    // rows below keep their numbers.
    auto& cells = sheet.rows.emplace_back();
    const auto* list = row.arrayValue();
    if (!list) continue;
    if (list->size() > maxColumns) throw ToolCallError(tooLarge);
    for (const auto& value : *list) cells.push_back(cellText(value));
  }
  return sheet;
}

}  // namespace Orvane
