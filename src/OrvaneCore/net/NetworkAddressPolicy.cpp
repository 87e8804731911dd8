/*
 * Decides from a URL's host whether it leads to public addresses, and hands those addresses back.
 * publicAddresses takes the normalised host from the URL, lets isNonPublicHost judge its text, and
 * then either uses the literal address or asks the resolver and checks each answer. On that path a
 * missing host, an unreadable numeric form or a failed lookup counts as non-public. The name
 * checks compare exact lower-case text, so they depend on normalizedHost having run first. No
 * state is kept between calls.
 */
#include "OrvaneCore/net/NetworkAddressPolicy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

#include "OrvaneCore/text/TextUnits.hpp"
#include "OrvaneCore/net/URLParts.hpp"

namespace OrvaneCore::NetworkAddressPolicy {

namespace {

struct Range {
  std::array<std::uint8_t, 4> base;
  int prefix;
};

constexpr std::array<Range, 13> nonPublicIPv4{{
    {{0, 0, 0, 0}, 8},
    {{10, 0, 0, 0}, 8},
    {{100, 64, 0, 0}, 10},
    {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},
    {{172, 16, 0, 0}, 12},
    {{192, 0, 0, 0}, 24},
    {{192, 0, 2, 0}, 24},
    {{192, 168, 0, 0}, 16},
    {{198, 18, 0, 0}, 15},
    {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 3},
}};

std::uint32_t toNumber(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool isNonPublicIPv4(const std::uint8_t* b) {
  std::uint32_t a = toNumber(b);
  for (const auto& r : nonPublicIPv4) {
    std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
    if ((a & mask) == (toNumber(r.base.data()) & mask)) return true;
  }
  return false;
}

bool allZero(const Address& a, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (a[i] != 0) return false;
  return true;
}

bool isIPv4Mapped(const Address& a) { return a.size() == 16 && allZero(a, 0, 10) && a[10] == 0xff && a[11] == 0xff; }

// Strict form only: inet_pton wants four decimal parts. The result is already in network order, so
// the bytes are copied without swapping.
std::optional<Address> parseDottedQuad(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  Address out(4);
  std::memcpy(out.data(), &v4, 4);
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string normalizedHost(std::string_view host) {
  // Decoding comes first, so that escaped brackets, dots or letters are handled by the steps
  // below. A host that does not decode is kept as written: "fe80::1%en0" has no valid escape, and
  // its zone is cut off further down.
  std::string text = percentDecoded(host).value_or(std::string(host));
  text = TextUnits::lowercased(text);
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::optional<std::string> host(std::string_view url) {
  auto parts = URLParts::parse(url);
  if (!parts || !parts->host) return std::nullopt;
  auto normalized = normalizedHost(*parts->host);
  if (normalized.empty()) return std::nullopt;
  return normalized;
}

std::optional<Address> parseAddress(const std::string& host) {
  // A colon can only mean IPv6 here, so a failure ends the search instead of falling through to
  // the IPv4 readers.
  if (host.find(':') != std::string::npos) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
    Address out(16);
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  if (auto quad = parseDottedQuad(host)) return quad;
  in_addr v4{};
  // inet_aton also reads short, hexadecimal and single-number forms: "127.1", "0x7f000001" and
  // "2130706433" all become 127.0.0.1.
  if (inet_aton(host.c_str(), &v4) == 0) return std::nullopt;
  Address out(4);
  std::memcpy(out.data(), &v4, 4);
  return out;
}

bool isLocalName(std::string_view host) {
  if (host == "localhost" || host.find('.') == std::string_view::npos) return true;
  // The leading dot makes a suffix match whole labels only: "printer.lan" is local,
  // "my-lan.example" is not.
  for (std::string_view suffix : {".localhost", ".local", ".internal", ".home.arpa", ".lan"})
    if (endsWith(host, suffix)) return true;
  return false;
}

bool isNonPublicAddress(const Address& a) {
  if (a.size() == 4) return isNonPublicIPv4(a.data());
  if (a.size() != 16) return true;
  // ::ffff:a.b.c.d stands for an IPv4 address in the last four bytes, so the IPv4 table decides.
  if (isIPv4Mapped(a)) return isNonPublicIPv4(a.data() + 12);
  if (allZero(a, 0, 12)) return true;
  // 64:ff9b::/96 carries an IPv4 address in its last four bytes. This test must stay ahead of the
  // range check on the first byte, which would reject the prefix as a whole.
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) {
    if (!allZero(a, 4, 12)) return true;
    return isNonPublicIPv4(a.data() + 12);
  }
  // Global unicast is 2000::/3, whose first byte runs from 0x20 to 0x3f; loopback, link-local,
  // unique local and multicast addresses fall outside it.
  if (a[0] < 0x20 || a[0] > 0x3f) return true;
  if (a[0] == 0x20 && a[1] == 0x02) return isNonPublicIPv4(a.data() + 2);
  if (a[0] == 0x20 && a[1] == 0x01 && ((a[2] == 0x00 && a[3] == 0x00) || (a[2] == 0x0d && a[3] == 0xb8))) return true;
  return false;
}

bool isNonPublicHost(std::string_view hostText) {
  const std::string host = normalizedHost(hostText);
  if (host.empty()) return true;
  // Must precede the name check, because an IPv6 literal usually has no dot and isLocalName would
  // take it for a single-label name.
  if (host.find(':') != std::string::npos) {
    auto address = parseAddress(host);
    return !address || isNonPublicAddress(*address);
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    parts.push_back(std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (auto quad = parseDottedQuad(host)) {
    // Other parsers read a leading zero as octal: never trust such a form.
    for (auto part : parts)
      if (part.size() >= 2 && part.front() == '0') return true;
    return isNonPublicIPv4(quad->data());
  }
  in_addr v4{};
  // Numeric, but not four plain decimal parts. Such a host is refused whatever it stands for, so
  // "134744072" is non-public although it reads as 8.8.8.8.
  if (inet_aton(host.c_str(), &v4) != 0) return true;
  for (auto part : parts) {
    bool hexLike = part.substr(0, 2) == "0x";
    bool numeric = !part.empty();
    for (char32_t c : TextUnits::codePoints(part))
      if (!TextUnits::isNumeric(c)) numeric = false;
    if (part.empty() || (!numeric && !hexLike)) return isLocalName(host);
  }
  return true;  // only looks numeric
}

std::optional<std::vector<Address>> resolvedAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  // Frees the list on every way out, including an exception; the addresses are copied out and do
  // not depend on it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  std::vector<Address> out;
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      Address a(4);
      std::memcpy(a.data(), &sin->sin_addr, 4);
      out.push_back(std::move(a));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      Address a(16);
      std::memcpy(a.data(), &sin6->sin6_addr, 16);
      out.push_back(std::move(a));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<Address>> publicAddresses(std::string_view url, const Resolver& resolve) {
  auto name = host(url);
  if (!name || isNonPublicHost(*name)) return std::nullopt;
  // isNonPublicHost has already judged a literal, so it is returned without calling the resolver.
  if (auto literal = parseAddress(*name)) return std::vector<Address>{*literal};
  auto addresses = resolve ? resolve(*name) : std::nullopt;
  if (!addresses || addresses->empty()) return std::nullopt;
  // A single non-public answer rejects the name, since a connection could pick any of them.
  for (const auto& a : *addresses)
    if (isNonPublicAddress(a)) return std::nullopt;
  return addresses;
}

bool isNonPublicURL(std::string_view url, const Resolver& resolve) { return !publicAddresses(url, resolve); }

bool isLoopback(std::string_view url) {
  auto name = host(url);
  // Unlike the public checks, a URL without a readable host gives false here. Names are not
  // resolved, so only localhost names and literal addresses can match.
  if (!name) return false;
  if (*name == "localhost" || endsWith(*name, ".localhost")) return true;
  auto a = parseAddress(*name);
  if (!a) return false;
  if (a->size() == 4) return (*a)[0] == 127;
  if (allZero(*a, 0, 15) && (*a)[15] == 1) return true;
  return isIPv4Mapped(*a) && (*a)[12] == 127;
}

// A size other than 4 is read as 16 bytes, so callers must pass exactly 4 or 16.
std::string addressText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.size() == 4) {
    inet_ntop(AF_INET, address.data(), text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return "[" + std::string(text) + "]";
}

}  // namespace OrvaneCore::NetworkAddressPolicy
