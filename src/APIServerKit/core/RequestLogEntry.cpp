/*
 * Parses a peer address to binary and prints it back, so that different spellings of one address
 * give the same text.
 */
#include <APIServerKit/core/RequestLogEntry.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace APIServerKit {

std::string clientText(const std::optional<std::string>& remoteAddress) {
  if (!remoteAddress || remoteAddress->empty()) return "local";
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, remoteAddress->c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, text, sizeof text)) return text;
  in6_addr v6{};
  if (inet_pton(AF_INET6, remoteAddress->c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // Bytes 12 to 15 of a mapped address are the IPv4 address, already in network order.
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      if (inet_ntop(AF_INET, &v4, text, sizeof text)) return text;
    }
    if (inet_ntop(AF_INET6, &v6, text, sizeof text)) return text;
  }
  return *remoteAddress;
}

}  // namespace APIServerKit
