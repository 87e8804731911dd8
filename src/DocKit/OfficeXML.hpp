// Text put into the XML parts of the Word and Excel packages, and the lines
// of the small Markdown dialect that the document tools understand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace DocKit {

// The text with every character that XML 1.0 does not allow left out
// (U+0000 to U+0008, U+000B, U+000C, U+000E to U+001F, U+FFFE, U+FFFF; tab,
// line feed and carriage return stay) and bad UTF-8 replaced by U+FFFD, then
// "&", "<", ">" and the double quote escaped. Nothing else changes.
std::string xmlText(std::string_view text);
// The same without the escaping.
std::string xmlCharacters(std::string_view text);

namespace MarkdownLines {

// Every line of the text, empty ones included, split at line feed, vertical
// tab, form feed, carriage return (a CR LF pair is one break), U+0085,
// U+2028 and U+2029, each trimmed of white space at both ends.
std::vector<std::string> trimmedLines(std::string_view text);

// A trimmed line that begins and ends with "|".
bool isTableLine(std::string_view line);

// The cells of a table line: the "|" characters at both ends trimmed, the
// rest split at every "|" (empty cells kept), each cell trimmed. Empty when
// the row is a separator row (every character "-", ":" or a space; a row of
// empty cells included).
std::vector<std::string> tableCells(std::string_view line);

}  // namespace MarkdownLines

}  // namespace DocKit
