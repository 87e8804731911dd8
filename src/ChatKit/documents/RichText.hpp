// The plain characters of rich-text documents: RTF through a reader of our
// own, OpenDocument text from its content.xml, and Word .doc through the
// antiword program run as a child process.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ChatKit::RichText {

// The document could not be read: damaged, too deeply nested, or the
// converter failed.
class RichTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Groups nested deeper than this are refused.
inline constexpr int maxRTFDepth = 256;
inline constexpr std::chrono::seconds docTimeLimit{60};
// The most text taken from the converter of a .doc file.
inline constexpr std::size_t maxDocOutputBytes = 256u << 20;

// Paragraphs and line breaks as line feeds, tabs as tabs; the font, colour
// and style tables, document information, pictures and every destination
// marked ignorable are left out. Throws RichTextError.
std::string rtfText(std::string_view rtf);
// Paragraphs and headings one a line, tabs, line breaks and runs of spaces as
// written. Throws ZipArchive::ZipError and DocumentLimitError.
std::string odtText(std::string_view bytes);
// antiword's plain-text output for the file, as UTF-8. Throws RichTextError.
std::string docText(const std::filesystem::path& file);

}  // namespace ChatKit::RichText
