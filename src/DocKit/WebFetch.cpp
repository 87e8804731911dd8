// Reading one public page. Redirects are followed here, not by libcurl, so
// that each target is judged before anything connects to it, and every
// connection goes to exactly the addresses that were judged: a name cannot
// answer a public address to the check and a local one to the connection.
#include <DocKit/WebSearchClient.hpp>

#include <algorithm>
#include <memory>

#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/net/URLParts.hpp>
#include <conc/Executor.hpp>
#include <textcoding/UTF8.hpp>

namespace DocKit {

namespace {

constexpr std::string_view userAgent = "Orvane/1.1";
// Comes on top of the character limit, so a cut page is longer than the limit by this mark and not
// cut to fit it.
constexpr std::string_view truncationMark = "\n… [truncated]";
// No bytes for this long fails the transfer; the whole of it is bounded too.
constexpr std::chrono::seconds idleLimit{15};
constexpr std::chrono::seconds transferLimit{60};

// An address that does not parse gives an empty scheme, which isWebScheme refuses. Lower-casing
// lets "HTTPS" pass like "https".
std::string lowercasedScheme(const std::string& url) {
  const auto parts = OrvaneCore::URLParts::parse(url);
  return parts ? OrvaneCore::TextUnits::lowercased(parts->scheme) : std::string();
}

bool isWebScheme(const std::string& url) {
  const auto scheme = lowercasedScheme(url);
  return scheme == "http" || scheme == "https";
}

// A port written in the URL wins, so host:8443 gives 8443; a missing or empty one gives 443 for
// https and 80 otherwise. Text that std::stoi cannot read, or a number too large for int, gives 0
// instead of an exception. Only the connection override receives the result.
int portOf(const std::string& url) {
  const auto parts = OrvaneCore::URLParts::parse(url);
  if (parts && parts->port && !parts->port->empty()) {
    try {
      return std::stoi(*parts->port);
    } catch (const std::exception&) {
      return 0;
    }
  }
  return lowercasedScheme(url) == "https" ? 443 : 80;
}

}  // namespace

RedirectGuard::RedirectGuard(WebSearchClient::BlockCheck isBlocked, WebSearchClient::Resolver resolver)
    : isBlocked_(std::move(isBlocked)), resolver_(std::move(resolver)) {}

// The checks run from cheap to costly: scheme, the caller's own judgement, then name resolution,
// so a URL refused by the first two is never looked up. An empty isBlocked_ blocks nothing.
std::optional<std::vector<WebSearchClient::Address>> RedirectGuard::admit(const std::string& url) const {
  if (!isWebScheme(url)) return std::nullopt;
  if (isBlocked_ && isBlocked_(url)) return std::nullopt;
  return OrvaneCore::NetworkAddressPolicy::publicAddresses(url, resolver_);
}

void RedirectGuard::refuse(const std::string& url) {
  std::lock_guard guard(lock_);
  if (!refused_) refused_ = url;
}

std::optional<std::string> RedirectGuard::refused() const {
  std::lock_guard guard(lock_);
  return refused_;
}

WebSearchError WebSearchClient::localAddressError(const std::string& url) {
  const auto parts = OrvaneCore::URLParts::parse(url);
  std::string host = parts && parts->host ? *parts->host : std::string();
  // An IPv6 host is shown without its brackets, so "[::1]" reads "::1" in the message.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto decoded = OrvaneCore::percentDecoded(host)) host = *decoded;
  if (host.empty()) host = url;
  return WebSearchError(2, host + " is on this computer or the local network; web_fetch only reaches public sites.");
}

conc::Task<std::string> WebSearchClient::fetch(std::string url, BlockCheck isBlocked) const {
  // Checked here as well as in admit, because a refusal there is reported as a local address with
  // code 2, while a wrong scheme must give code 1.
  if (!isWebScheme(url)) throw WebSearchError(1, "Only http and https URLs are supported.");
  const WebSearchClient self = *this;  // the fetch may outlive the caller's copy
  // Shared with the cancellation callback, which holds its own reference, so neither side can be
  // left with a dangling token.
  auto cancel = std::make_shared<http::CancelToken>();
  const auto token = co_await conc::currentToken();
  const auto registration = token.onCancel([cancel] { cancel->cancel(); });
  // fetchNow blocks on name lookup and transfer, so it must run after this hop and not on the
  // caller's executor.
  co_await conc::hopTo(conc::globalExecutor());
  co_return self.fetchNow(url, isBlocked, cancel.get());
}

// Each turn of the loop is one hop: judge the address, connect, read. The loop ends only with a
// 2xx answer or an exception, and every request gets its own time limits.
std::string WebSearchClient::fetchNow(const std::string& url, const BlockCheck& isBlocked,
                                      http::CancelToken* cancel) const {
  RedirectGuard guard(isBlocked, resolver_);
  std::string current = url;
  std::string body;
  for (int redirects = 0;; ++redirects) {
    const auto addresses = guard.admit(current);
    if (!addresses) {
      if (redirects > 0) guard.refuse(current);
      throw localAddressError(current);
    }
    http::ClientRequest request;
    request.url = current;
    request.idleTimeout = idleLimit;
    request.timeout = transferLimit;
    request.headers.set("User-Agent", userAgent);
    const auto host = OrvaneCore::NetworkAddressPolicy::host(current).value_or("");
    const int port = portOf(current);
    // The entry has libcurl's connect-to form HOST:PORT:TARGET:PORT. The empty first pair matches
    // every host and port, and the empty last port keeps the one from the URL. The URL itself
    // stays unchanged, so the server still sees the original host name. front() needs a non-empty
    // address list.
    request.connectTo.push_back("::" + (connection_
                                            ? connection_(host, port, *addresses)
                                            : OrvaneCore::NetworkAddressPolicy::addressText(addresses->front()) + ":"));

    bool keep = false;
    body.clear();
    // A fresh client per hop: no connection kept from an earlier one is
    // reused for a host whose addresses were judged again.
    http::Client client;
    const auto response = client.streamBytes(
        request,
        [&](const http::ClientResponse& head) {
          // Bodies of redirects and error answers are not collected; the status checks after the
          // transfer deal with those answers.
          keep = head.status >= 200 && head.status <= 299;
          if (!keep) return;
          std::size_t expected = 0;
          if (const auto length = head.header("Content-Length")) {
            try {
              expected = static_cast<std::size_t>(std::stoull(*length));
            } catch (const std::exception&) {
              expected = 0;
            }
          }
          // Content-Length is only a hint from the server. An unreadable one counts as 0, and a
          // huge one reserves no more than fetchByteLimit.
          body.reserve(std::min(expected, fetchByteLimit));
        },
        [&](std::string_view bytes) {
          if (!keep) return false;
          // The body never grows past the limit, so the subtraction cannot wrap. With 524000 bytes
          // held and 1000 arriving, 288 are taken, and the false returned next asks for no more.
          body.append(bytes.substr(0, fetchByteLimit - body.size()));
          return body.size() < fetchByteLimit;
        },
        cancel);

    const auto location = response.header("Location");
    if (http::isRedirectStatus(response.status) && location) {
      // A relative Location is resolved against the current hop, not the first URL. If it cannot
      // be resolved, control falls through to the status check and a 302 ends as "HTTP 302".
      const auto next = http::resolveReference(current, *location);
      if (next) {
        // The counter holds the redirects already followed, so ten are followed and the eleventh
        // throws.
        if (redirects >= fetchRedirectLimit)
          throw http::ClientError(http::ClientError::Kind::Transport, "too many redirects");
        current = *next;
        continue;
      }
    }
    if (response.status < 200 || response.status > 299) {
      throw WebSearchError(response.status, "HTTP " + std::to_string(response.status));
    }
    break;
  }

  // The byte limit can cut a multi-byte character in half, so the bytes are made valid UTF-8
  // before the text is read. Markup is removed before counting, so the character limit applies to
  // readable text only.
  std::string text = plainText(textcoding::toValidUTF8(body));
  if (OrvaneCore::TextUnits::characterCount(text) > fetchCharacterLimit) {
    text =
        std::string(OrvaneCore::TextUnits::leadingCharacters(text, fetchCharacterLimit)) + std::string(truncationMark);
  }
  // The source line names the address that was asked for, even when redirects led elsewhere.
  return std::string(untrustedBanner) + "\nSource: " + url + "\n\n" + text;
}

}  // namespace DocKit
