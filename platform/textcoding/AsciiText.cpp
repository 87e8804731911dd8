/*
 * Changes and compares ASCII letters byte by byte, and trims by narrowing a view. Trimmed results
 * point into the caller's text and must not outlive it.
 */
#include <textcoding/AsciiText.hpp>

namespace textcoding {

namespace {

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmedOf(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  // Empty text, or text of trimmed characters only, ends here, so the search from the back below
  // finds a character.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowered(c);
  return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowered(a[i]) != lowered(b[i])) return false;
  return true;
}

std::string_view trimmedBlanks(std::string_view text) { return trimmedOf(text, " \t"); }

std::string_view trimmedASCIIWhitespace(std::string_view text) { return trimmedOf(text, " \t\n\r\v\f"); }

}  // namespace textcoding
