#pragma once
// Splitting a request target into path and query, percent-decoding, and reading
// query parameters. Pure functions: the server, the router and the fuzz target
// share them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct RequestTarget {
  std::string path;   // as sent, still percent-encoded, always starting with "/"
  std::string query;  // after "?", without the fragment; may be empty
};

// Origin form ("/a/b?x=1") and absolute form ("http://host/a?x=1"). Anything
// else (no leading "/", control characters, "*") yields nothing.
std::optional<RequestTarget> parseTarget(std::string_view target);

// Decodes %XX escapes (and "+" as a space when asked, for query strings).
// Malformed escapes yield nothing.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

// The raw (still encoded) non-empty segments of a path.
std::vector<std::string_view> pathSegments(std::string_view path);

// The decoded value of the first query parameter with that (decoded) name.
// A parameter without "=" has the empty value.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name);

}  // namespace http
