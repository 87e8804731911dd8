/*
 * Asks web-search sources one after another and turns their results, or the reasons they failed,
 * into text for a model. The search coroutine moves to the global executor and walks the ordered
 * sources; each passes through searchOne to searchProvider, which builds the request, sends it
 * through the transport and parses the reply. Failures travel up as exceptions and become attempts
 * in the outcome, without the source's name in front and without its key. The first source with
 * results ends the walk. The methods are const and share only the callables given at construction.
 */
#include <DocKit/WebSearchClient.hpp>

#include <exception>
#include <memory>

#include <OrvaneCore/text/TextEdits.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/net/URLParts.hpp>
#include <conc/Executor.hpp>

namespace DocKit {

namespace {

// The error's description without the source's name in front.
std::string problemOf(const std::string& description, const WebSearchSource& source) {
  // searchProvider starts its messages with the provider's name or the custom label, which can
  // differ from displayName. A custom source without a name throws "Custom search: HTTP 500." but
  // displays as "Custom JSON API"; only the third form matches there, leaving "HTTP 500.". At most
  // one prefix is removed.
  for (const std::string& name : {source.displayName(), std::string(DocKit::displayName(source.provider)),
                                  source.custom ? source.custom->label() : source.displayName()}) {
    const std::string prefix = name + ": ";
    if (description.starts_with(prefix)) return description.substr(prefix.size());
  }
  return description;
}

// A problem never carries the source's key, whatever a lower layer put into
// its words (a custom template may hold the key in the URL). A text of a few
// characters would match ordinary words, and is no key anyone issues.
std::string withoutKey(std::string problem, const std::optional<std::string>& key) {
  if (!key) return problem;
  // The search uses the key without surrounding blanks, since the words of an error need not
  // repeat them.
  const std::string trimmed(OrvaneCore::TextUnits::trimmed(*key));
  if (trimmed.size() < 6) return problem;
  // Both forms are needed: a key placed in a URL is percent-encoded, so an error that quotes the
  // URL would not contain the plain form.
  for (const std::string& form : {trimmed, OrvaneCore::percentEncoded(trimmed)})
    problem = OrvaneCore::TextUnits::replacingAll(problem, form, "(key)");
  return problem;
}

}  // namespace

WebSearchClient::WebSearchClient() : WebSearchClient(&WebSearchClient::sendThroughLibcurl) {}

WebSearchClient::WebSearchClient(Transport transport)
    : WebSearchClient(std::move(transport), &OrvaneCore::NetworkAddressPolicy::resolvedAddresses) {}

// An empty connection override makes a fetch connect to the first address that was judged public.
WebSearchClient::WebSearchClient(Transport transport, Resolver resolver, ConnectionOverride connection)
    : transport_(std::move(transport)), resolver_(std::move(resolver)), connection_(std::move(connection)) {}

// Each request gets its own client, so searches running at the same time share no connection.
http::ClientResponse WebSearchClient::sendThroughLibcurl(const http::ClientRequest& request,
                                                         http::CancelToken* cancel) {
  http::Client client;
  return client.send(request, cancel);
}

WebSearchError WebSearchClient::searchError(const std::string& message) { return WebSearchError(2, message); }

// Without results there is no web text to frame, so the banner is left out. Numbering starts at 1
// and follows the order of the results.
std::string WebSearchClient::framedResults(const std::vector<WebSearchResult>& results, std::string_view query) {
  if (results.empty()) return "No web results for '" + std::string(query) + "'.";
  std::string out(untrustedBanner);
  out += "\nWeb results for '";
  out += query;
  out += "':";
  for (std::size_t i = 0; i < results.size(); ++i) {
    out += "\n" + std::to_string(i + 1) + ". " + results[i].title + "\n   " + results[i].url + "\n   " +
           results[i].snippet;
  }
  return out;
}

// Two sources that found nothing read "No web results for 'x'. Tried Brave Search: no results;
// Kagi: no results.". With no attempts, as when no source is enabled, the sentence ends after the
// query.
std::string WebSearchOutcome::modelText(std::string_view query) const {
  if (!results.empty()) return WebSearchClient::framedResults(results, query);
  std::string tried;
  for (const auto& attempt : attempts) {
    if (!tried.empty()) tried += "; ";
    tried += attempt.source + ": " + attempt.problem;
  }
  std::string out = "No web results for '";
  out += query;
  out += tried.empty() ? "'." : "'. Tried " + tried + ".";
  return out;
}

std::vector<WebSearchResult> WebSearchClient::searchProvider(WebSearchProvider provider, const std::string& query,
                                                             const std::optional<std::string>& key,
                                                             const std::optional<std::string>& baseURL,
                                                             const CustomSearchSpec* custom, std::size_t limit,
                                                             http::CancelToken* cancel) const {
  // This name must stay among the forms that problemOf strips, or the source would be named twice
  // in an attempt.
  const std::string name =
      provider == WebSearchProvider::custom && custom ? custom->label() : std::string(displayName(provider));
  auto request = makeRequest(provider, query, key, baseURL, custom, limit);
  request.maxBodyBytes = searchReplyByteLimit;
  http::ClientResponse response;
  try {
    response = transport_(request, cancel);
  } catch (const http::ClientError& e) {
    // Only the size error is reworded. Other transfer errors, cancellation among them, pass on
    // unchanged and without the source's name.
    if (e.curlCode == http::ClientError::bodyTooLargeCode) throw std::runtime_error(name + ": the reply is too large.");
    throw;
  }
  // A second check on the size, for a transport that does not enforce maxBodyBytes.
  if (response.body.size() > searchReplyByteLimit) throw std::runtime_error(name + ": the reply is too large.");
  // Must come before the general status check, which would report these two only as a bare HTTP
  // status.
  if (response.status == 401 || response.status == 403) {
    throw WebSearchError(response.status, name + ": the API key was rejected.");
  }
  if (response.status < 200 || response.status > 299) {
    throw WebSearchError(response.status, name + ": HTTP " + std::to_string(response.status) + ".");
  }
  auto results = parseResults(response.body, provider, custom);
  // parseResults applies no limit, so the surplus is cut here whatever number the request asked
  // for.
  if (results.size() > limit) results.resize(limit);
  return results;
}

std::vector<WebSearchResult> WebSearchClient::searchOne(const WebSearchSource& source, const std::string& query,
                                                        const std::optional<std::string>& key, std::size_t limit,
                                                        http::CancelToken* cancel) const {
  // The pointer reaches into the caller's source, which is enough because the call finishes before
  // returning.
  return searchProvider(source.provider, query, key, source.baseURL, source.custom ? &*source.custom : nullptr, limit,
                        cancel);
}

conc::Task<WebSearchOutcome> WebSearchClient::search(std::string query, std::vector<WebSearchSource> sources,
                                                     KeyLookup keys, std::size_t limit) const {
  const WebSearchClient self = *this;  // the search may outlive the caller's copy
  WebSearchOutcome outcome;
  const auto ordered = WebSearchSource::searchOrder(sources);
  // Nothing to ask: the outcome has neither results nor attempts, and no key is looked up.
  if (ordered.empty()) co_return outcome;
  // The caller's cancellation fails the transfer under way and every later
  // one, so each remaining source is recorded with it.
  auto cancel = std::make_shared<http::CancelToken>();
  const auto token = co_await conc::currentToken();
  const auto registration = token.onCancel([cancel] { cancel->cancel(); });
  co_await conc::hopTo(conc::globalExecutor());
  for (const auto& source : ordered) {
    // Looked up just before its source is asked, so the keys of sources after the one that answers
    // are never read.
    const auto key = keys ? keys(source) : std::nullopt;
    try {
      auto results = self.searchOne(source, query, key, limit, cancel.get());
      if (!results.empty()) {
        outcome.results = std::move(results);
        outcome.source = source;
        // Attempts recorded before this source stay in the outcome beside the results.
        co_return outcome;
      }
      // An empty answer counts as a failure to find anything, so the next source is asked.
      outcome.attempts.push_back({source.displayName(), "no results"});
    } catch (const std::exception& e) {
      outcome.attempts.push_back({source.displayName(), withoutKey(problemOf(e.what(), source), key)});
    }
  }
  co_return outcome;
}

}  // namespace DocKit
