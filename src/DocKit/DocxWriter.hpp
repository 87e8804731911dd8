// A Markdown text as a minimal Word document (.docx) held in memory: headings
// of three levels, bullet items, pipe tables and plain paragraphs, one line
// each, with fixed font sizes and no styles, numbering or properties parts.
#pragma once

#include <string>
#include <string_view>

namespace DocKit::DocxWriter {

// The package's bytes. The title is accepted and written nowhere. Throws
// ZipWriter::TooLarge.
std::string document(std::string_view markdown, std::string_view title);

// One paragraph: a single run of the text with the size in half-points.
std::string paragraph(std::string_view text, int halfPoints, bool bold);

}  // namespace DocKit::DocxWriter
