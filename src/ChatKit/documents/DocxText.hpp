// The running text of a Word document (DOCX): paragraphs one per line, tables
// as Markdown tables, deleted text and field codes left out.
#pragma once

#include <string>
#include <string_view>

namespace ChatKit::DocxText {

// Throws ZipArchive::ZipError: the archive's own errors, missingEntry for
// "word/document.xml", corrupt for XML that does not parse; and
// DocumentLimitError for a document type declaration or too many elements.
std::string text(std::string_view bytes);

}  // namespace ChatKit::DocxText
