// The client of the Hugging Face hub: model searches (with a short-lived cache
// of results), a repository's detail with its files, a repository's
// "config.json", and the URLs of repository files and pages. An actor: its
// state is touched only on its own serial executor, and requests wait on the
// shared thread pool so other calls run meanwhile.
#pragma once

#include "CatalogKit/HFError.hpp"
#include "CatalogKit/HFModelConfig.hpp"
#include "CatalogKit/HFModelSummary.hpp"
#include "CatalogKit/HFRepoDetail.hpp"

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/ids/ModelFormat.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>
#include <http/Session.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CatalogKit {

// Whether `repo` is an identifier the hub could hold and that can go into a
// URL unchanged: "owner/name" with one slash, neither part empty, "." or
// "..", and only letters, digits, "-", "_" and ".". Identifiers come from
// search results, links and the user; anything else is refused before a
// request is made.
bool isValidRepoID(std::string_view repo);

class HFClient {
 public:
  using Token = std::function<std::optional<std::string>()>;
  using Clock = std::function<OrvaneCore::Date()>;

  static constexpr std::chrono::seconds requestTimeout{20};
  static constexpr int maxRedirects = 10;
  // A larger answer fails as a transport error.
  static constexpr std::size_t maxAnswerBytes = 64u << 20;

  HFClient(std::string baseURL, http::Session session, Token token, Clock now, double searchTTL,
           conc::Executor& target = conc::globalExecutor());
  HFClient(const HFClient&) = delete;
  HFClient& operator=(const HFClient&) = delete;

  // "https://huggingface.co", or HF_ENDPOINT when it holds an http(s) URL.
  static const std::string& defaultBaseURL();
  // Reads the user's token from the secret store on every call; nothing
  // when there is none or it cannot be read.
  static Token keychainToken();

  const std::string& baseURL() const { return baseURL_; }

  conc::Task<std::vector<HFModelSummary>> searchGGUF(std::string query, int limit);
  conc::Task<std::vector<HFModelSummary>> searchMLX(std::string query, int limit);
  // The hub's results in its order. Throws HFError.
  conc::Task<std::vector<HFModelSummary>> search(std::string query, OrvaneCore::ModelFormat format, HFSearchSort sort,
                                                 int limit);
  // Throws HFError; an invalid identifier is notFound without a request.
  conc::Task<HFRepoDetail> repoDetail(std::string repo);
  // Nothing for a missing or undecodable "config.json" (or an invalid
  // identifier); throws HFError for every other failure.
  conc::Task<std::optional<HFModelConfig>> modelConfig(std::string repo);

  // The URL of a file's contents; nothing when the identifier is invalid or
  // the path or revision holds an empty, "." or ".." segment (paths come
  // from the hub's answers and must not reach another route).
  std::optional<std::string> resolveURL(std::string_view repo, std::string_view path, std::string_view revision) const;
  // "Bearer <token>" when the token function gives a non-empty token.
  std::optional<std::string> authorizationHeader() const;
  // One GET with the client's headers; the body for a 2xx answer, HFError
  // otherwise. `repo` names the repository the request is made for.
  conc::Task<http::ClientResponse> send(std::string url, std::optional<std::string> repo);

  // The repository's page on the default hub (never this client's base);
  // nothing for an invalid identifier.
  static std::optional<std::string> pageURL(std::string_view repo);

 private:
  struct CachedSearch {
    OrvaneCore::Date date;
    std::vector<HFModelSummary> results;
  };

  const std::string baseURL_;
  const http::Session session_;
  const Token token_;
  const Clock now_;
  const double searchTTL_;
  conc::SerialExecutor executor_;
  std::map<std::string, CachedSearch> searchCache_;
};

}  // namespace CatalogKit
