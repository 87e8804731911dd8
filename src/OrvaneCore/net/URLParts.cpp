/*
 * Splits a URL text into components that are still percent-encoded, and converts between plain
 * text and percent escapes. parse first rejects the text for any bad character or escape, then
 * cuts off scheme, fragment, query and authority in turn and keeps the rest as the path. Since
 * parse leaves escapes alone, queryItems can split at "&" and "=" before decoding, and an escaped
 * "%26" stays inside its value.
 */
#include "OrvaneCore/net/URLParts.hpp"

#include <cctype>

#include <textcoding/UTF8.hpp>

namespace OrvaneCore {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Unreserved, reserved and "%" (checked separately) are the characters a URL holds.
bool isURLCharacter(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%': return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the "%". In "%41" the index is 0 and 2 is still inside the size
    // of 3; "%4" fails here.
    if (i + 2 >= text.size()) return std::nullopt;
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    // Both digits were checked above, so stoi cannot throw.
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  // Checked once over the whole result, because one character may span several escapes: "%C3%A9"
  // is valid together, "%C3" alone is not.
  if (!textcoding::isValidUTF8(out)) return std::nullopt;
  return out;
}

std::optional<URLParts> URLParts::parse(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isURLCharacter(text[i])) return std::nullopt;
    if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
  }
  URLParts parts;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  parts.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information and the first ":" inside it starts the password:
    // "u:p:q@h" gives user "u", password "p:q" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = userinfo.find(':');
      parts.user = std::string(userinfo.substr(0, c));
      if (c != std::string_view::npos) parts.password = std::string(userinfo.substr(c + 1));
    }
    std::string_view hostText = authority;
    // The colons of an IPv6 literal must not be taken for the port separator, so the closing
    // bracket is found first: "[::1]:80" gives host "[::1]" and port "80". Only a port may follow
    // the bracket.
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      hostText = authority.substr(0, close + 1);
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        parts.port = std::string(after.substr(1));
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      hostText = authority.substr(0, c);
      parts.port = std::string(authority.substr(c + 1));
    }
    // Brackets are accepted only as the pair that opens the host, so "a[b]" is no URL.
    if (hostText.find_first_of("[]") != std::string_view::npos && hostText.front() != '[') return std::nullopt;
    if (parts.port) {
      for (char ch : *parts.port)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    parts.host = std::string(hostText);
  }
  parts.path = std::string(rest);
  return parts;
}

std::optional<std::vector<std::pair<std::string, std::string>>> URLParts::queryItems() const {
  std::vector<std::pair<std::string, std::string>> items;
  if (!query || query->empty()) return items;
  std::size_t start = 0;
  // "<=" lets a trailing "&" produce a last empty item: "a=1&" has size 4, the second round starts
  // at 4, and the result is ("a", "1") and ("", "").
  while (start <= query->size()) {
    auto amp = query->find('&', start);
    if (amp == std::string::npos) amp = query->size();
    std::string_view item(query->data() + start, amp - start);
    // Only the first "=" separates, so "a=b=c" has the value "b=c". A "+" is not turned into a
    // space.
    auto eq = item.find('=');
    auto name = percentDecoded(item.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percentDecoded(item.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    items.emplace_back(std::move(*name), std::move(*value));
    start = amp + 1;
  }
  return items;
}

std::string percentEncoded(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    // A zero byte is escaped even when `keep` contains one.
    if (unreserved || (b != 0 && keep.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      out += '%';
      // High four bits first, then the low four: 0x2F becomes "%2F".
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

}  // namespace OrvaneCore
