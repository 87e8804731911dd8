/*
 * Cuts text into lower-case tokens and joins them into a prefix query, or quotes the raw text
 * whole as a phrase without tokenising it.
 */
#include <sql/FTS5.hpp>

namespace sql {
namespace {

// The parameter is unsigned because plain char may be signed, and a byte such as 0xC3 would then
// be negative and fail the first test.
bool isTokenByte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::vector<std::string> fts5AsciiTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isTokenByte(c)) {
      current += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : ch;
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token.
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::optional<std::string> fts5PrefixPattern(std::string_view text) {
  auto tokens = fts5AsciiTokens(text);
  if (tokens.empty()) return std::nullopt;
  std::string pattern;
  for (const auto& token : tokens) {
    if (!pattern.empty()) pattern += ' ';
    pattern += token;
    pattern += '*';
  }
  return pattern;
}

std::string fts5Phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace sql
