/*
 * Splits a raw request target into path and query without decoding either. Decoding comes later,
 * on single pieces, so that an escaped "/" or "&" is not taken for a separator. Malformed input is
 * reported as an empty optional, not by throwing.
 */
#include <http/RequestTarget.hpp>

namespace http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `prefix` must be lower case already, since only `s` is folded.
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<RequestTarget> parseTarget(std::string_view target) {
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;

  // Declared outside the loop because `target` is made to view it and is read until the end.
  std::string rooted;  // an absolute-form target reduced to its path and query
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithIgnoreCase(target, scheme)) {
      auto rest = target.substr(scheme.size());
      auto cut = rest.find_first_of("/?#");
      rooted.push_back('/');
      if (cut != std::string_view::npos) {
        auto tail = rest.substr(rest[cut] == '/' ? cut + 1 : cut);
        rooted.insert(rooted.end(), tail.begin(), tail.end());
      }
      target = rooted;
      break;
    }
  }
  if (target.empty() || target.front() != '/') return std::nullopt;

  // The fragment goes first, so a "?" inside it starts no query: "/a#b?c" has the path "/a" and an
  // empty query.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  RequestTarget out;
  auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%41" passes at i = 0 (2 < 3), "%4" fails (2 >= 2).
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Skips the empty pieces from leading, doubled and trailing slashes: "/a//b/" gives "a" and
    // "b".
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto pair = query.substr(start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto key = percentDecode(pair.substr(0, eq), true);
      if (key && *key == name) {
        if (eq == std::string_view::npos) return std::string();
        // A value that does not decode is passed over, and the search goes on to a later parameter
        // of the same name.
        if (auto value = percentDecode(pair.substr(eq + 1), true)) return value;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace http
