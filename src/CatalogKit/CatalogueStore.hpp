// The application's copy of the curated model catalogue: loaded from the
// cache of earlier fetches or the copy shipped beside the program (whichever
// is newer), refreshed from the catalogue server with an entity tag when it is
// older than a time-to-live or the user asks, checked by the validator, and
// reported as a CatalogueState. A failed load or fetch never drops a held
// catalogue. An actor: state is touched only on its own serial executor; the
// request waits on the shared pool and refreshes meanwhile join it.
#pragma once

#include "CatalogKit/Catalogue.hpp"

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Session.hpp>
#include <sys/Folders.hpp>
#include <sys/Log.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CatalogKit {

// Equal when the case and its values are equal.
class CatalogueError {
 public:
  enum class Case { offline, http, invalid, undecodable, transport };

  // The machine has no usable network.
  static CatalogueError offline();
  // A status other than 200, 304 and 404 (0: not an HTTP answer).
  static CatalogueError http(int status);
  // The validator's error messages, in its order.
  static CatalogueError invalid(std::vector<std::string> messages);
  // The decoder's description of why the document does not decode.
  static CatalogueError undecodable(std::string description);
  // Any other failure of the request.
  static CatalogueError transport(std::string reason);

  Case kind() const { return case_; }
  int status() const { return status_; }
  const std::vector<std::string>& messages() const { return messages_; }
  const std::string& text() const { return text_; }

  // The case and its value, for the log.
  std::string description() const;
  // How the error is shown to the user.
  OrvaneCore::UserFacingError message() const;

  bool operator==(const CatalogueError&) const = default;

 private:
  explicit CatalogueError(Case c) : case_(c) {}
  Case case_;
  int status_ = 0;
  std::vector<std::string> messages_;
  std::string text_;
};

struct CatalogueState {
  enum class Source { bundled, cache, network };

  std::optional<Catalogue> catalogue;
  std::optional<Source> source;
  // The last successful exchange with the server (from the meta file after
  // a start from the cache; absent after a start from the shipped copy).
  std::optional<OrvaneCore::Date> fetchedAt;
  // The failure of the last load or fetch; cleared by a successful exchange.
  std::optional<CatalogueError> lastError;

  static CatalogueState empty() { return {}; }
  bool operator==(const CatalogueState&) const = default;
};

class CatalogueStore {
 public:
  // Where the catalogue is served, below the server's origin.
  static constexpr std::string_view remotePath = "/orvane/catalogue/v1/catalogue.json";
  static constexpr std::chrono::seconds requestTimeout{20};
  static constexpr int maxRedirects = 10;
  static constexpr std::size_t maxDocumentBytes = Catalogue::defaultMaxBytes;

  struct Configuration {
    // Where the document is fetched; none: the store only loads from disk
    // and never reports itself offline.
    std::optional<std::string> remoteURL;
    std::filesystem::path cacheDirectory;
    std::optional<std::filesystem::path> bundledURL;
    double ttl = 21600;

    // The catalogue address configured for this run: ORVANE_CATALOGUE_URL
    // when it holds an http(s) URL, else none (there is no catalogue server
    // to fall back on).
    static std::optional<std::string> defaultRemoteURL();
    // The shipped "catalogue.json" found from the program's own folder
    // <bin>: <bin>/../share/orvane or <bin>/share/orvane; none when absent.
    static std::optional<std::filesystem::path> bundledBeside(const std::filesystem::path& executable);
    // The application's: the address above, "catalogue" in the cache
    // folder, the copy beside the running program, six hours.
    static Configuration forApplication(const sys::Folders& folders);
  };

  using Clock = std::function<OrvaneCore::Date()>;

  CatalogueStore(Configuration configuration, http::Session session, Clock now, sys::Logger log,
                 conc::Executor& target = conc::globalExecutor());
  CatalogueStore(const CatalogueStore&) = delete;
  CatalogueStore& operator=(const CatalogueStore&) = delete;

  const Configuration& configuration() const { return configuration_; }

  conc::Task<CatalogueState> state();
  // Reads the cache and the shipped copy; never fails.
  conc::Task<CatalogueState> loadFromDisk();
  conc::Task<std::vector<CatalogueModel>> draftModels(std::string modelID);
  conc::Task<bool> isStale();
  // Loads when nothing is loaded, fetches when forced or stale (joining a
  // fetch already under way) and gives the state after it; never fails.
  conc::Task<CatalogueState> refresh(bool force);

 private:
  struct Meta {
    std::optional<std::string> etag;
    std::optional<OrvaneCore::Date> fetchedAt;
  };

  std::filesystem::path cacheFileURL() const { return configuration_.cacheDirectory / "catalogue.json"; }
  std::filesystem::path metaFileURL() const { return configuration_.cacheDirectory / "catalogue.meta.json"; }

  CatalogueState loadNow();
  bool staleNow() const;
  conc::Task<CatalogueState> fetchRemote();
  void recordFetch(std::optional<std::string> etag);
  void writeCache(std::string_view bytes);
  std::variant<Catalogue, CatalogueError> decodeAndValidate(std::string_view bytes) const;

  const Configuration configuration_;
  const http::Session session_;
  const Clock now_;
  const sys::Logger log_;
  conc::SerialExecutor executor_;
  CatalogueState state_;
  Meta meta_;
  std::optional<conc::TaskHandle<CatalogueState>> inFlight_;
};

}  // namespace CatalogKit

template <>
struct OrvaneCore::RawValues<CatalogKit::CatalogueState::Source> {
  using S = CatalogKit::CatalogueState::Source;
  static constexpr std::string_view typeName = "Source";
  static constexpr std::array<std::pair<S, std::string_view>, 3> table{{
      {S::bundled, "bundled"},
      {S::cache, "cache"},
      {S::network, "network"},
  }};
};
