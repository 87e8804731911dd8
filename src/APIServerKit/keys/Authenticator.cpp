/*
 * Finds the key in a request's headers, hashes it and looks for a stored record with the same
 * digest. authenticate takes the text from presentedKey, which trims it first, so white space
 * around a key doesn't change its hash. The required flag decides what happens without a match,
 * while a matching key is allowed and identified either way.
 */
#include <APIServerKit/keys/Authenticator.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/keys/APIKeyStore.hpp>

#include <textcoding/UTF8.hpp>

#include <algorithm>
#include <cctype>

namespace APIServerKit {

namespace {

// The length of the tab or space separator (general category Zs) that
// starts `text`, or 0.
std::size_t spaceAtStart(std::string_view t) {
  if (t.empty()) return 0;
  const auto [cp, length] = textcoding::decodeUTF8At(t, 0);
  const bool space = cp == ' ' || cp == '\t' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? length : 0;
}

std::size_t spaceAtEnd(std::string_view t) {
  // The separators accepted above take one to three bytes in UTF-8: a space one, U+00A0 two,
  // U+3000 three. A tail counts only when one separator fills all of it.
  for (std::size_t n : {1u, 2u, 3u})
    if (t.size() >= n && spaceAtStart(t.substr(t.size() - n)) == n) return n;
  return 0;
}

// Every value of the named field, joined with ", " as the framework
// combines repeated fields.
std::optional<std::string> combined(const http::Headers& headers, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [field, value] : headers) {
    if (!http::equalsIgnoreCase(field, name)) continue;
    // Repeated "Bearer a" and "Bearer b" fields become "Bearer a, Bearer b", which presentedKey
    // reads as the single token "a, Bearer b".
    out = out ? *out + ", " + value : value;
  }
  return out;
}

std::vector<std::uint8_t> bytesFromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    // A bad digit empties the result, so authenticate's size check passes over that record.
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trimWhiteSpace(std::string_view text) {
  while (std::size_t n = spaceAtStart(text)) text.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(text)) text.remove_suffix(n);
  return text;
}

// Authorization wins when it holds a usable bearer token. Another scheme, such as Basic, or an
// empty token falls through to the x-api-key field. The scheme ignores case, so "BEARER  abc "
// gives "abc".
std::optional<std::string> Authenticator::presentedKey(const http::Headers& headers) {
  if (auto authorization = combined(headers, "Authorization")) {
    std::string_view value = *authorization;
    auto start = value.find_first_not_of(' ');
    if (start != std::string_view::npos) {
      value.remove_prefix(start);
      auto end = value.find(' ');
      if (end != std::string_view::npos) {
        std::string scheme(value.substr(0, end));
        std::string_view rest = value.substr(end + 1);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto token = trimWhiteSpace(rest);
        if (!rest.empty() && scheme == "bearer" && !token.empty()) return std::string(token);
      }
    }
  }
  if (auto apiKey = combined(headers, HeaderName::apiKey)) {
    auto token = trimWhiteSpace(*apiKey);
    if (!token.empty()) return std::string(token);
  }
  return std::nullopt;
}

Authenticator::Outcome Authenticator::authenticate(const http::Headers& headers) const {
  auto key = presentedKey(headers);
  // Without a key the outcome rests on required alone, and no record is looked at.
  if (!key) return required ? Outcome::denied(std::string(missingKeyMessage)) : Outcome::allowed();

  const SHA256Digest digest = sha256(*key);
  std::optional<std::string> matched;
  // Every record is compared over every byte: neither the first differing
  // byte nor the first matching record ends the walk early.
  for (const auto& record : records) {
    auto stored = bytesFromHex(record.hash);
    // Also keeps the loop below from reading past the end of a short stored hash.
    if (stored.size() != digest.size()) continue;
    std::uint8_t difference = 0;
    // Differing bits pile up and are never cleared: 0x4f against 0x4e leaves 1, so the result is 0
    // only if all 32 bytes agree.
    for (std::size_t i = 0; i < digest.size(); ++i) difference |= static_cast<std::uint8_t>(stored[i] ^ digest[i]);
    if (difference == 0) matched = record.id;
  }
  if (matched) return Outcome::allowed(std::move(matched));
  // When no key is required, an unknown one is let through as well, but without a key id.
  return required ? Outcome::denied(std::string(invalidKeyMessage)) : Outcome::allowed();
}

}  // namespace APIServerKit
