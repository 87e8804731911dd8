/*
 * Talks to the Hugging Face hub: builds URLs from checked parts, sends the requests and decodes
 * the answers. search, repoDetail and modelConfig all go through send, which turns a failed
 * exchange or a status outside 2xx into an HFError. decodeOrThrow does the same for bodies that
 * search and repoDetail cannot read. The coroutines start by hopping to the client's serial
 * executor, which guards the search cache without a lock, and send leaves it only while a request
 * waits.
 */
#include "CatalogKit/HFClient.hpp"

#include <OrvaneCore/desktop/Keychain.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/net/URLParts.hpp>
#include <http/NetworkError.hpp>
#include <textcoding/UTF8.hpp>

#include <cstdlib>

namespace CatalogKit {

using OrvaneCore::JSON;

namespace {

// Explicit ASCII ranges keep the result independent of the locale and refuse bytes of multi-byte
// characters. Dots are allowed inside a part, so "a.b" passes although "." and ".." do not.
bool isRepoPart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// "a/b c/d" -> "a/b%20c/d"; nothing when a segment is empty, "." or "..",
// so that the text cannot climb out of or step around its place in the URL.
std::optional<std::string> encodedSegments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, trailing or doubled slash produces an empty segment, so "/a", "a/", "a//b" and
    // the empty text are all refused.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    // Encoding goes segment by segment so that the separating slashes stay as they are.
    out += OrvaneCore::percentEncoded(segment);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Strips every trailing slash of the base first: "base//" and "api/models" give "base/api/models".
// The relative part is not encoded here, so callers must pass text that is already fit for a URL.
std::string appendPath(std::string_view base, std::string_view relative) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/" + std::string(relative);
}

// Expects a URL without a query of its own. Items keep their order and names may repeat: a=1 and
// b=2 append "?a=1&b=2", and no items leave the URL unchanged.
std::string withQuery(std::string url, const std::vector<std::pair<std::string, std::string>>& items) {
  char separator = '?';
  for (const auto& [name, value] : items) {
    url += separator;
    url += OrvaneCore::percentEncoded(name);
    url += '=';
    url += OrvaneCore::percentEncoded(value);
    separator = '&';
  }
  return url;
}

// The message of an error answer: a non-empty JSON "error" string, else the
// first 500 bytes as text, trimmed; nothing when that is empty.
std::optional<std::string> errorMessage(std::string_view body) {
  // A body that is not JSON is normal for an error answer, so a parse failure just falls through
  // to the plain text.
  try {
    JSON json = OrvaneCore::JSONDecoder::parse(body);
    if (json.is_object()) {
      auto it = json.find("error");
      if (it != json.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    }
  } catch (const std::exception&) {}
  // The cut at 500 bytes can split a multi-byte character, so the text is made valid UTF-8 after
  // it.
  std::string text = textcoding::toValidUTF8(body.substr(0, 500));
  std::string_view trimmed = OrvaneCore::TextUnits::trimmed(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Names what was not found when a 404 belongs to no repository. Falls back to the encoded path if
// decoding fails, and to empty text if the URL does not parse.
std::string requestPath(const std::string& url) {
  auto parts = OrvaneCore::URLParts::parse(url);
  if (!parts) return {};
  return OrvaneCore::percentDecoded(parts->path).value_or(parts->path);
}

// Parsing and decoding share one try block, so malformed JSON and JSON of the wrong shape both end
// as undecodable.
template <class Decode>
auto decodeOrThrow(const std::string& body, Decode decode) {
  try {
    return decode(OrvaneCore::JSONDecoder::parse(body));
  } catch (const OrvaneCore::DecodingError& e) {
    throw HFError::undecodable(e.description());
  } catch (const JSON::exception& e) {
    throw HFError::undecodable(e.what());
  }
}

}  // namespace

bool isValidRepoID(std::string_view repo) {
  // Splits at the first slash. In "a/b/c" the second part is "b/c", which isRepoPart refuses
  // because a slash is not an allowed character.
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return isRepoPart(repo.substr(0, slash)) && isRepoPart(repo.substr(slash + 1));
}

HFClient::HFClient(std::string baseURL, http::Session session, Token token, Clock now, double searchTTL,
                   conc::Executor& target)
    : baseURL_(std::move(baseURL)),
      session_(std::move(session)),
      token_(std::move(token)),
      now_(std::move(now)),
      searchTTL_(searchTTL),
      executor_(target) {}

const std::string& HFClient::defaultBaseURL() {
  // The environment is read once, on the first call; a later change of HF_ENDPOINT has no effect
  // in this process.
  static const std::string url = [] {
    std::string fallback = "https://huggingface.co";
    const char* endpoint = std::getenv("HF_ENDPOINT");
    if (!endpoint || !*endpoint) return fallback;
    auto parts = OrvaneCore::URLParts::parse(endpoint);
    // Paths are appended to this text as they are, so after a query or fragment they would no
    // longer be part of the path.
    if (!parts || (parts->scheme != "https" && parts->scheme != "http") || !parts->host || parts->host->empty() ||
        parts->query || parts->fragment || parts->user)
      return fallback;
    // The checked scheme and host ensure a character other than a slash, so the loop stops before
    // the text is empty.
    std::string text = endpoint;
    while (text.back() == '/') text.pop_back();
    return text;
  }();
  return url;
}

HFClient::Token HFClient::keychainToken() {
  return []() -> std::optional<std::string> {
    // A failed read counts as having no token: the request then goes out without an Authorization
    // header instead of failing.
    try {
      return OrvaneCore::Keychain::appService.readString(OrvaneCore::Keychain::Account::huggingFaceToken);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

std::optional<std::string> HFClient::authorizationHeader() const {
  auto token = token_ ? token_() : std::nullopt;
  if (!token || token->empty()) return std::nullopt;
  return "Bearer " + *token;
}

conc::Task<http::ClientResponse> HFClient::send(std::string url, std::optional<std::string> repo) {
  co_await conc::hopTo(executor_);
  http::ClientRequest request;
  request.url = url;
  request.headers.set("Accept", "application/json");
  if (auto authorization = authorizationHeader()) request.headers.set("Authorization", *authorization);
  request.timeout = requestTimeout;
  request.maxRedirects = maxRedirects;
  request.maxBodyBytes = maxAnswerBytes;

  // The wait happens on the pool; the actor takes other calls meanwhile.
  co_await conc::hopTo(conc::globalExecutor());
  std::optional<http::ClientResponse> answer;
  // co_await is not allowed inside a catch handler, so the failure is stored and thrown only after
  // the hop back to the executor.
  std::optional<HFError> failure;
  try {
    answer = session_.send(request);
  } catch (const http::ClientError& e) {
    failure = http::meansOffline(http::networkErrorKind(e)) ? HFError::offline() : HFError::transport(e.what());
  } catch (const std::exception& e) {
    failure = HFError::transport(e.what());
  }
  co_await conc::hopTo(executor_);
  if (failure) throw *failure;

  const int status = answer->status;
  // Only 2xx counts as success; a redirect status that still arrives here ends in the last throw.
  if (status >= 200 && status <= 299) co_return std::move(*answer);
  // For a named repository the refusal becomes accessRequired and the hub's message is dropped. A
  // search has no repository, so it keeps the status and message.
  if (status == 401 || status == 403) {
    if (repo) throw HFError::accessRequired(*repo);
    throw HFError::server(
        status,
        errorMessage(answer->body).value_or("Hugging Face refused the request (HTTP " + std::to_string(status) + ")."));
  }
  if (status == 404) throw HFError::notFound(repo ? *repo : requestPath(url));
  throw HFError::server(
      status, errorMessage(answer->body).value_or("Hugging Face returned HTTP " + std::to_string(status) + "."));
}

conc::Task<std::vector<HFModelSummary>> HFClient::searchGGUF(std::string query, int limit) {
  return search(std::move(query), OrvaneCore::ModelFormat::gguf, HFSearchSort::downloads, limit);
}

conc::Task<std::vector<HFModelSummary>> HFClient::searchMLX(std::string query, int limit) {
  return search(std::move(query), OrvaneCore::ModelFormat::mlx, HFSearchSort::downloads, limit);
}

conc::Task<std::vector<HFModelSummary>> HFClient::search(std::string query, OrvaneCore::ModelFormat format,
                                                         HFSearchSort sort, int limit) {
  co_await conc::hopTo(executor_);
  const std::string trimmed(OrvaneCore::TextUnits::trimmed(query));
  const std::string sortParameter(OrvaneCore::rawValue(sort));
  const std::string filter = format == OrvaneCore::ModelFormat::mlx ? "mlx" : "gguf";
  // Holds everything that changes the request, so different searches do not share an entry. The
  // query is trimmed and lowercased here only for the key: " Llama" and "llama" share one entry,
  // while the request keeps the typed case.
  const std::string key =
      filter + "|" + sortParameter + "|" + OrvaneCore::TextUnits::lowercased(trimmed) + "|" + std::to_string(limit);

  // The age must be strictly below the limit: with a limit of 60 seconds, 59.9 is fresh and 60 is
  // not.
  const auto isFresh = [this](const CachedSearch& entry) {
    return std::chrono::duration<double>(now_() - entry.date).count() < searchTTL_;
  };
  if (auto it = searchCache_.find(key); it != searchCache_.end() && isFresh(it->second)) co_return it->second.results;

  std::vector<std::pair<std::string, std::string>> items;
  if (!trimmed.empty()) items.emplace_back("search", trimmed);
  items.emplace_back("filter", filter);
  items.emplace_back("sort", sortParameter);
  items.emplace_back("limit", std::to_string(limit));
  if (format == OrvaneCore::ModelFormat::mlx) {
    for (const char* field : {"downloads", "likes", "tags", "gated", "pipeline_tag", "library_name", "lastModified",
                              "createdAt", "safetensors"})
      items.emplace_back("expand[]", field);
  }
  // The executor takes other calls during this wait, so two equal searches that overlap both miss
  // the cache and both send; the later answer replaces the earlier one.
  auto answer = co_await send(withQuery(appendPath(baseURL_, "api/models"), items), std::nullopt);

  auto results = decodeOrThrow(answer.body, [](const JSON& json) {
    // An answer that is valid JSON but no array is reported as undecodable through decodeOrThrow.
    if (!json.is_array()) throw OrvaneCore::DecodingError::typeMismatch("Expected to decode an array of models.");
    std::vector<HFModelSummary> list;
    list.reserve(json.size());
    for (const auto& item : json) list.push_back(HFModelSummary::fromJSON(item));
    return list;
  });

  // Expired entries are misses anyway; dropping them here keeps the cache
  // from growing with every distinct query.
  std::erase_if(searchCache_, [&](const auto& entry) { return !isFresh(entry.second); });
  // Reached only after a complete decode, so a failed search is not cached and a repeat asks the
  // hub again. The entry's age counts from the answer, not from the request.
  searchCache_[key] = CachedSearch{now_(), results};
  co_return results;
}

conc::Task<HFRepoDetail> HFClient::repoDetail(std::string repo) {
  co_await conc::hopTo(executor_);
  // Must come before the URL is built, because the identifier goes into the path unencoded.
  if (!isValidRepoID(repo)) throw HFError::notFound(repo);
  auto url = withQuery(appendPath(baseURL_, "api/models/" + repo), {{"blobs", "true"}});
  auto answer = co_await send(std::move(url), repo);
  co_return decodeOrThrow(answer.body, [](const JSON& json) { return HFRepoDetail::fromJSON(json); });
}

conc::Task<std::optional<HFModelConfig>> HFClient::modelConfig(std::string repo) {
  co_await conc::hopTo(executor_);
  auto url = resolveURL(repo, "config.json", "main");
  if (!url) co_return std::nullopt;
  std::optional<http::ClientResponse> answer;
  try {
    answer = co_await send(std::move(*url), repo);
  } catch (const HFError& e) {
    // Only notFound is swallowed, leaving answer empty; a refused, failed or offline request still
    // reaches the caller.
    if (e.kind() != HFError::Case::notFound) throw;
  }
  if (!answer) co_return std::nullopt;
  // Does not use decodeOrThrow, since here an unreadable configuration means the same as a missing
  // one.
  try {
    co_return HFModelConfig::decode(answer->body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::optional<std::string> HFClient::resolveURL(std::string_view repo, std::string_view path,
                                                std::string_view revision) const {
  if (!isValidRepoID(repo)) return std::nullopt;
  // Both texts may hold several segments. Repository "a/b", revision "main" and path "x/y z.gguf"
  // give the base followed by "/a/b/resolve/main/x/y%20z.gguf".
  auto encodedRevision = encodedSegments(revision);
  auto encodedPath = encodedSegments(path);
  if (!encodedRevision || !encodedPath) return std::nullopt;
  return appendPath(baseURL_, std::string(repo) + "/resolve/" + *encodedRevision + "/" + *encodedPath);
}

std::optional<std::string> HFClient::pageURL(std::string_view repo) {
  if (!isValidRepoID(repo)) return std::nullopt;
  return appendPath(defaultBaseURL(), repo);
}

}  // namespace CatalogKit
