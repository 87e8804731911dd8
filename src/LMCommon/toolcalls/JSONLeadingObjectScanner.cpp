/*
 * Counts braces outside string literals after skipping leading whitespace, and splits the text
 * just after the brace that closes the first one; both returned views point into the caller's
 * text.
 */
#include <LMCommon/toolcalls/JSONLeadingObjectScanner.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

std::optional<JSONLeadingObjectScanner::Match> JSONLeadingObjectScanner::scan(std::string_view text) const {
  auto body = trimLeadingWhitespace(text);
  if (body.empty() || body.front() != startCharacter) return std::nullopt;
  int depth = 0;
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // For {"a":{}}x the first closing brace lowers depth from 2 to 1 and the second matches
      // here, leaving x as the rest.
      if (depth == 1) return Match{body.substr(0, i + 1), body.substr(i + 1)};
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace LMCommon
