// A URL text split into its components without resolving it against a base:
// scheme, user information, host, port, path, query and fragment, each still
// percent-encoded. Used where links from outside are checked strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OrvaneCore {

struct URLParts {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;  // IPv6 literals keep their brackets
  std::optional<std::string> port;  // as written, possibly empty
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Nothing when the text is not a URL: no scheme, characters that a URL
  // cannot hold, a broken percent escape or an unclosed "[".
  static std::optional<URLParts> parse(std::string_view text);

  // Name/value pairs of the query, percent-decoded; an item without "="
  // has the empty value. Nothing when a part does not decode to UTF-8.
  std::optional<std::vector<std::pair<std::string, std::string>>> queryItems() const;
};

// "%41" -> "A"; nothing for a broken escape or bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// and those in `keep` written as "%XX": "a b/c" -> "a%20b%2Fc".
std::string percentEncoded(std::string_view text, std::string_view keep = {});

}  // namespace OrvaneCore
