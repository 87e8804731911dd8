/*
 * Turns Markdown lines into WordprocessingML and packs the result with two fixed parts into a zip
 * archive held in memory. The text is first cut into trimmed lines; runs of lines starting with
 * "|" are gathered into one table, and every other non-empty line becomes a paragraph whose size
 * and weight depend on its opening marks. Cell and paragraph text passes through xmlText on its
 * way into the markup, so callers hand over plain text, not XML.
 */
#include <DocKit/DocxWriter.hpp>

#include <vector>

#include <DocKit/OfficeXML.hpp>
#include <DocKit/ZipWriter.hpp>

namespace DocKit::DocxWriter {

namespace {

// The part name here, the relationship target below and the entry name in document() must agree on
// word/document.xml, or a reader can't find the main part.
const char* const contentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
    "  <Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
    "</Types>";

// The target has no leading slash: it is resolved from the package root, since these relationships
// belong to the package as a whole.
const char* const packageRelationships =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "  <Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>\n"
    "</Relationships>";

// The first row given is the header and is set in bold. Rows are written with as many cells as
// they have, without padding to equal length. Each cell wraps its text in a paragraph, because a
// Word table cell must contain one.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::string out =
      "<w:tbl><w:tblPr><w:tblBorders>"
      "<w:top w:val=\"single\" w:sz=\"4\" w:color=\"CCCCCC\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\" w:color=\"CCCCCC\"/>"
      "<w:insideH w:val=\"single\" w:sz=\"4\" w:color=\"CCCCCC\"/>"
      "</w:tblBorders></w:tblPr>";
  bool header = true;
  for (const auto& row : rows) {
    out += "<w:tr>";
    for (const auto& cell : row) {
      out += "<w:tc><w:p><w:r>";
      if (header) out += "<w:rPr><w:b/></w:rPr>";
      out += "<w:t xml:space=\"preserve\">" + xmlText(cell) + "</w:t></w:r></w:p></w:tc>";
    }
    out += "</w:tr>";
    header = false;
  }
  return out + "</w:tbl>";
}

// Expects a trimmed line. Each mark is tested with its following space, so "#tag" and a bare "###"
// come out as plain paragraphs. Sizes are half-points: 36, 30 and 26 are 18, 15 and 13 points for
// the headings, and 22 is 11 points for the rest.
std::string lineParagraph(std::string_view line) {
  if (line.starts_with("### ")) return paragraph(line.substr(4), 26, true);
  // Deeper headings come out at the third level, keeping their further marks:
  // "#### Deep" as "# Deep".
  if (const auto marks = line.find_first_not_of('#');
      marks != std::string_view::npos && marks > 3 && line[marks] == ' ')
    return paragraph(line.substr(3), 26, true);
  if (line.starts_with("## ")) return paragraph(line.substr(3), 30, true);
  if (line.starts_with("# ")) return paragraph(line.substr(2), 36, true);
  // The bullet is an ordinary character, U+2022 and a space, in the paragraph's text; it isn't a
  // Word list item.
  if (line.starts_with("- ") || line.starts_with("* "))
    return paragraph("\xE2\x80\xA2 " + std::string(line.substr(2)), 22, false);
  return paragraph(line, 22, false);
}

}  // namespace

std::string paragraph(std::string_view text, int halfPoints, bool bold) {
  std::string out = "<w:p><w:r><w:rPr>";
  if (bold) out += "<w:b/>";
  out += "<w:sz w:val=\"" + std::to_string(halfPoints) + "\"/></w:rPr>";
  // Without xml:space="preserve" Word may drop spaces at the ends of the run.
  out += "<w:t xml:space=\"preserve\">" + xmlText(text) + "</w:t></w:r></w:p>";
  return out;
}

std::string document(std::string_view markdown, std::string_view /*title*/) {
  const auto lines = MarkdownLines::trimmedLines(markdown);
  std::string body;
  // The loop header doesn't advance `i`, so each branch must. The table branch does because a
  // table line begins with "|", which lets its inner loop take at least that line.
  for (std::size_t i = 0; i < lines.size();) {
    const std::string& line = lines[i];
    if (line.empty()) {
      ++i;
    } else if (MarkdownLines::isTableLine(line)) {
      // A table runs on while lines begin with "|", closed or not.
      std::vector<std::vector<std::string>> rows;
      for (; i < lines.size() && lines[i].starts_with('|'); ++i) {
        auto cells = MarkdownLines::tableCells(lines[i]);
        // Separator rows such as "|---|---|" come back without cells and are left out here; a
        // table made only of them writes nothing.
        if (!cells.empty()) rows.push_back(std::move(cells));
      }
      if (!rows.empty()) body += table(rows);
    } else {
      body += lineParagraph(line);
      ++i;
    }
  }
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
      "  <w:body>\n"
      "    ";
  text += body;
  // The section properties must be the last child of the body, after all paragraphs and tables.
  text += "\n    <w:sectPr/>\n  </w:body>\n</w:document>";
  return ZipWriter::archive({ZipWriter::Entry("[Content_Types].xml", contentTypes),
                             ZipWriter::Entry("_rels/.rels", packageRelationships),
                             ZipWriter::Entry("word/document.xml", std::move(text))});
}

}  // namespace DocKit::DocxWriter
