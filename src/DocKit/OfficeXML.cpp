/*
 * Prepares text for XML parts and splits the small Markdown dialect into lines and table cells.
 * The XML half works character by character, filtering first and escaping afterwards. The Markdown
 * half works on bytes, which is enough because its break sequences are matched whole. tableCells
 * relies on its caller to pass one line that starts with "|", as trimmedLines delivers it.
 */
#include <DocKit/OfficeXML.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <textcoding/Markup.hpp>
#include <textcoding/UTF8.hpp>

namespace DocKit {

namespace {

bool allowedInXML(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

std::string xmlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t length = textcoding::validUTF8SequenceLength(text, pos, c);
    // A length of 0 marks a bad sequence. Only one byte is then skipped, so the scan always moves
    // on and can pick up a valid character right after it.
    if (length == 0) {
      textcoding::appendUTF8(out, 0xFFFD);
      ++pos;
      continue;
    }
    if (allowedInXML(c)) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

std::string xmlText(std::string_view text) { return textcoding::escapedMarkup(xmlCharacters(text)); }

namespace MarkdownLines {

std::vector<std::string> trimmedLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  // Adds the line that ends at `end` and restarts after the break; the break length keeps
  // multi-byte breaks out of the next line.
  auto flush = [&](std::size_t end, std::size_t breakLength) {
    lines.emplace_back(OrvaneCore::TextUnits::trimmed(text.substr(start, end - start)));
    pos = end + breakLength;
    start = pos;
  };
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '\n' || c == '\v' || c == '\f') {
      flush(pos, 1);
    } else if (c == '\r') {
      // Taking CR LF as two bytes keeps "a\r\nb" at two lines, without an empty one between them.
      flush(pos, pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1);
    } else if (text.substr(pos, 2) == "\xC2\x85") {
      flush(pos, 2);
    } else if (text.substr(pos, 3) == "\xE2\x80\xA8" || text.substr(pos, 3) == "\xE2\x80\xA9") {
      flush(pos, 3);
    } else {
      ++pos;
    }
  }
  // The rest is added even if empty, so "a\n" gives "a" and "", and empty text gives one empty
  // line.
  lines.emplace_back(OrvaneCore::TextUnits::trimmed(text.substr(start)));
  return lines;
}

bool isTableLine(std::string_view line) { return line.size() >= 1 && line.front() == '|' && line.back() == '|'; }

// "|a||b|" loses its outer bars, leaving "a||b", which splits into "a", "" and "b". A line of bars
// alone has no inner part and returns no cells.
std::vector<std::string> tableCells(std::string_view line) {
  const auto first = line.find_first_not_of('|');
  if (first == std::string_view::npos) return {};
  const std::string_view inner = line.substr(first, line.find_last_not_of('|') + 1 - first);
  std::vector<std::string> cells;
  bool separator = true;
  std::size_t start = 0;
  while (true) {
    const auto bar = inner.find('|', start);
    const auto cell =
        OrvaneCore::TextUnits::trimmed(inner.substr(start, bar == std::string_view::npos ? bar : bar - start));
    // One character other than "-", ":" or a space in a single cell makes the whole row a data
    // row.
    if (cell.find_first_not_of("-: ") != std::string_view::npos) separator = false;
    cells.emplace_back(cell);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (separator) return {};
  return cells;
}

}  // namespace MarkdownLines

}  // namespace DocKit
