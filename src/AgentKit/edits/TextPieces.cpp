/*
 * Helpers that cut, count and label pieces of text. Those returning views allocate no copy of the
 * characters, so the caller's text must outlive the result.
 */
#include <AgentKit/edits/TextPieces.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

namespace AgentKit::TextPieces {

bool isBlank(std::string_view text) { return trimmedHorizontally(text).empty(); }

// The part after the last line feed is pushed even when empty, so the result has at least one
// piece: "" gives one empty piece and "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  // Moving on by the needle's whole length keeps hits from overlapping: "aa" is found once in
  // "aaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::string counted(long long n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::int64_t characterCount(std::string_view text) {
  return static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(text));
}

std::string_view leadingCharacters(std::string_view text, std::int64_t count) {
  // This must come before the cast below, which would turn a negative count into a huge one.
  if (count <= 0) return text.substr(0, 0);
  return OrvaneCore::TextUnits::leadingCharacters(text, static_cast<std::size_t>(count));
}

}  // namespace AgentKit::TextPieces
