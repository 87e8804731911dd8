// The text measures the shared types use: user-perceived characters
// (extended grapheme clusters), canonical composition, lower-casing and the
// Unicode properties the splitters and matchers ask about. UTF-8 throughout;
// bytes that are not UTF-8 count one character each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvaneCore::TextUnits {

// The text cut into its extended grapheme clusters, in order.
std::vector<std::string_view> characters(std::string_view text);
// The number of characters, counted without keeping them.
std::size_t characterCount(std::string_view text);
// The text's first `count` characters (the whole text when it has no more).
std::string_view leadingCharacters(std::string_view text, std::size_t count);
// Canonical composition (NFC); invalid UTF-8 is returned unchanged.
std::string composed(std::string_view text);
// Every code point in its simple lower-case form.
std::string lowercased(std::string_view text);
// Each word (a run of letters and digits) with its first code point in title
// case and the rest in lower case: "notes" gives "Notes", "my AGENT" "My Agent".
std::string capitalisedWords(std::string_view text);

// The code points of the text (an invalid byte becomes U+FFFD).
std::u32string codePoints(std::string_view text);
// The first code point of a character.
char32_t firstCodePoint(std::string_view character);

bool isWhiteSpace(char32_t c);
// The text without white space and line breaks (isWhiteSpace) at both ends.
std::string_view trimmed(std::string_view text);
// The same, as a string of its own.
std::string trimmedText(std::string_view text);
// General categories Cc and Cf.
bool isControlOrFormat(char32_t c);
// Characters with a numeric value (categories Nd, Nl and No).
bool isNumeric(char32_t c);
// Letters (categories Lu, Ll, Lt, Lm and Lo).
bool isLetter(char32_t c);

// Reports every non-empty line of `text` that a line break ends (line feed,
// vertical tab, form feed, carriage return, CR LF, U+0085, U+2028, U+2029)
// and returns how many bytes those lines and breaks take; what follows the
// last break is left for a later call, so text that arrives in pieces can be
// split as it comes.
std::size_t forEachEndedLine(std::string_view text, const std::function<void(std::string_view)>& line);
// Every non-empty line of the whole text, the last one with or without a break.
std::vector<std::string_view> nonEmptyLines(std::string_view text);

}  // namespace OrvaneCore::TextUnits
