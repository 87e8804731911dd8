// Feeds arbitrary header values to the parsers that read outside input on the
// local server: the presented API key, Host, Origin, Content-Length and
// Content-Type.
#include <APIServerKit/keys/Authenticator.hpp>
#include <APIServerKit/middleware/RequestGuards.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte chooses how the rest is split into two header values.
  std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  std::string first = text.substr(0, cut), second = text.substr(cut);

  http::Headers headers{{"Authorization", first}, {"x-api-key", second}, {"Authorization", second}};
  auto key = APIServerKit::Authenticator::presentedKey(headers);
  if (key && key->empty()) __builtin_trap();
  APIServerKit::Authenticator authenticator{{}, true};
  (void)authenticator.authenticate(headers);

  (void)APIServerKit::isLoopbackHost(text);
  (void)APIServerKit::isLoopbackOrigin(text);
  (void)APIServerKit::isJSONContentType(text);
  (void)APIServerKit::hasRequestBody(http::Headers{{"Content-Length", text}});
  (void)APIServerKit::trimWhiteSpace(text);
  return 0;
}
