// One answered request of the local server, as the request log hands it to
// the application, and the text by which the server names a client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace APIServerKit {

struct RequestLogEntry {
  std::string id;                              // the request ID, also sent as "x-request-id"
  std::chrono::system_clock::time_point date;  // when the request went in
  std::string client;                          // clientText of the peer
  std::string method;
  std::string path;  // as received, without the query
  int status = 0;
  std::chrono::nanoseconds latency{0};  // on the boot-time clock
  std::optional<std::string> modelID;
  std::optional<std::string> apiKeyID;
  std::optional<std::int64_t> tokens;

  bool operator==(const RequestLogEntry&) const = default;
};

// "local" without an address; the numeric text of an IPv4 or IPv6 address
// (IPv6 compressed); an IPv4-mapped IPv6 address is written as its IPv4
// text, since a dual-stack listener reports IPv4 peers that way and logs and
// rate limits should name one client one way. Any other text is returned as
// it stands.
std::string clientText(const std::optional<std::string>& remoteAddress);

}  // namespace APIServerKit
