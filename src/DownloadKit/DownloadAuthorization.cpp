/*
 * Compares the host of a target URL with the hub's host and builds the bearer header only on a
 * match. The token source is called last, so a URL that fails to parse or names another host never
 * causes the token to be read.
 */
#include <DownloadKit/DownloadAuthorization.hpp>

#include <OrvaneCore/net/URLParts.hpp>

namespace DownloadKit {

std::map<std::string, std::string> authorizationHeaders(std::string_view url, std::string_view hubURL,
                                                        const TokenSource& token) {
  auto target = OrvaneCore::URLParts::parse(url);
  auto hub = OrvaneCore::URLParts::parse(hubURL);
  if (!target || !target->host || target->host->empty() || !hub || !hub->host || hub->host->empty()) return {};
  const std::string& host = *target->host;
  const std::string& hubHost = *hub->host;
  // The size test keeps the subtractions in range and requires something before the dot. For
  // "huggingface.co", the host "nothuggingface.co" has the right ending but a "t" where the dot
  // must be, so it gets no header.
  bool matches = host == hubHost || (host.size() > hubHost.size() + 1 &&
                                     host.compare(host.size() - hubHost.size(), hubHost.size(), hubHost) == 0 &&
                                     host[host.size() - hubHost.size() - 1] == '.');
  if (!matches || !token) return {};
  auto value = token();
  if (!value || value->empty()) return {};
  return {{"Authorization", "Bearer " + *value}};
}

}  // namespace DownloadKit
