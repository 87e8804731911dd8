// The one error type of web search and web fetch: the domain
// "WebSearchClient", a code and a message. Code 1 is a URL scheme other than
// http or https, code 2 a source that cannot be asked as configured or a
// fetch target on this computer or the local network; any other code is the
// HTTP status of an answer outside 200 to 299.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace DocKit {

class WebSearchError : public std::runtime_error {
 public:
  static constexpr std::string_view domain = "WebSearchClient";

  WebSearchError(int code, const std::string& message) : std::runtime_error(message), code(code) {}

  int code;
};

}  // namespace DocKit
