// Whether a host or URL points at a public Internet address. The web tools
// ask before fetching anything a model chose, so that no URL can reach this
// computer, the local network or a cloud metadata address. Names count by
// every address they resolve to; anything that cannot be parsed or resolved
// counts as non-public.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvaneCore::NetworkAddressPolicy {

// 4 bytes (IPv4) or 16 bytes (IPv6), network order.
using Address = std::vector<std::uint8_t>;
using Resolver = std::function<std::optional<std::vector<Address>>(const std::string& host)>;

// Percent escapes decoded, lower case, spaces and tabs trimmed, brackets, a
// zone index and trailing dots removed.
std::string normalizedHost(std::string_view host);
// The normalised host of a URL text; nothing without one.
std::optional<std::string> host(std::string_view url);
// An IPv6 literal, or IPv4 in dotted or any numeric form the C library reads.
std::optional<Address> parseAddress(const std::string& host);
// "localhost", a single-label name, or a name under a local-only suffix.
bool isLocalName(std::string_view host);
bool isNonPublicAddress(const Address& address);
// Judged from the text alone, without resolving names.
bool isNonPublicHost(std::string_view host);
// The addresses the system resolver gives for a name; nothing when it fails.
std::optional<std::vector<Address>> resolvedAddresses(const std::string& host);
// With the host's resolved addresses (through `resolve`) for names.
bool isNonPublicURL(std::string_view url, const Resolver& resolve);
// The addresses of a URL's host when every one is public (a literal address
// itself, a name what `resolve` answered), so that a connection can be made
// to exactly the addresses judged; nothing when isNonPublicURL says true.
std::optional<std::vector<Address>> publicAddresses(std::string_view url, const Resolver& resolve);
// Whether a URL points at this computer itself.
bool isLoopback(std::string_view url);
// The address as a URL's host holds it: "203.0.113.5", or "[2001:db8::1]".
std::string addressText(const Address& address);

}  // namespace OrvaneCore::NetworkAddressPolicy
