/*
 * Both functions read the text byte by byte and share one table of entities, so UTF-8 sequences
 * pass through unchanged.
 */
#include "Orvane/Views/markdown/RichTextHtml.hpp"

namespace OrvaneViews {

namespace {

bool appendEntity(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; return true;
    case '<': out += "&lt;"; return true;
    case '>': out += "&gt;"; return true;
    case '"': out += "&quot;"; return true;
    case '\'': out += "&#39;"; return true;
    default: return false;
  }
}

}  // namespace

std::string escapedHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text)
    if (!appendEntity(out, c)) out += c;
  return out;
}

std::string escapedPreformatted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (appendEntity(out, c)) continue;
    // A carriage return is dropped only in front of a line feed, so a CR LF pair gives one line
    // break and not a stray character before it; a lone one is copied as it is.
    if (c == ' ')
      out += "&nbsp;";
    else if (c == '\t')
      out += "&nbsp;&nbsp;&nbsp;&nbsp;";
    else if (c == '\n')
      out += "<br>";
    else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    else
      out += c;
  }
  return out;
}

}  // namespace OrvaneViews
