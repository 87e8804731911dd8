// The Hugging Face token goes only to the Hugging Face host and its
// subdomains; the transfer drops it on a redirect to another host.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace DownloadKit {

using TokenSource = std::function<std::optional<std::string>()>;

// {"Authorization": "Bearer <token>"} when the URL's host is `hubHost` or
// ends with "." + `hubHost` (exact comparison) and the token is present and
// not empty; no headers otherwise. `hubURL` is the hub's base URL, whose host
// is compared.
std::map<std::string, std::string> authorizationHeaders(std::string_view url, std::string_view hubURL,
                                                        const TokenSource& token);

}  // namespace DownloadKit
