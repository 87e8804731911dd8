#include <AgentKit/edits/TextPieces.hpp>

#include <OrvaneCore/TextUnits.hpp>

namespace AgentKit::TextPieces {

namespace {

// Horizontal white space: Zs and the tab, never a line break.
bool isHorizontal(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length in bytes (invalid bytes count one).
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return {0xFFFD, 1};
  char32_t c = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

}  // namespace

std::string_view trimmedHorizontally(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, n] = decodeAt(text, start);
    if (!isHorizontal(c)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    auto [c, n] = decodeAt(text, p);
    if (!isHorizontal(c) || p + n != end) break;
    end = p;
  }
  return text.substr(start, end - start);
}

bool isBlank(std::string_view text) { return trimmedHorizontally(text).empty(); }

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
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::string replacingAll(std::string_view text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, start)) {
    out.append(text.substr(start, at - start));
    out.append(replacement);
    start = at + needle.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string counted(long long n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::int64_t characterCount(std::string_view text) {
  return static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(text));
}

std::string_view leadingCharacters(std::string_view text, std::int64_t count) {
  if (count <= 0) return text.substr(0, 0);
  return OrvaneCore::TextUnits::leadingCharacters(text, static_cast<std::size_t>(count));
}

}  // namespace AgentKit::TextPieces
