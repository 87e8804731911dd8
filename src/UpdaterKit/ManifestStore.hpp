// The application's view of the engines manifest: fetched from the maker's
// server at most once per time-to-live and revalidated with the entity tag of
// the last answer, verified with its detached signature, refused when older
// than one accepted before, and kept with its signature in the installs
// folder so that the last good manifest serves while the network is away.
// An actor: state is touched only on its own serial executor; one fetch runs
// at a time and refreshes that arrive meanwhile share its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Session.hpp>
#include <sys/Folders.hpp>
#include <sys/Log.hpp>

#include "UpdaterKit/EngineManifest.hpp"
#include "UpdaterKit/ManifestError.hpp"
#include "UpdaterKit/ManifestVerifier.hpp"

namespace UpdaterKit {

struct ManifestState {
  std::optional<EngineManifest> manifest;     // the last accepted manifest
  std::optional<OrvaneCore::Date> fetchedAt;  // when the server last confirmed it
  std::optional<ManifestError> lastError;     // of the last attempt; none after a success

  static ManifestState empty() { return {}; }
  bool operator==(const ManifestState&) const = default;
};

class ManifestStore {
 public:
  // The Linux application reads its own manifest, beside the Mac one.
  static constexpr std::string_view remotePath = "/orvane/engines/v1/linux-x86_64/engines.json";
  static constexpr std::chrono::seconds requestTimeout{20};
  static constexpr int maxRedirects = 10;
  // Bodies are held whole before they are verified: these bound them.
  static constexpr std::size_t maxManifestBytes = 8u << 20;
  static constexpr std::size_t maxSignatureBytes = 4096;

  static constexpr const char* manifestFileName = "engines.json";
  static constexpr const char* signatureFileName = "engines.json.sig";
  static constexpr const char* metaFileName = "engines.meta.json";

  struct Configuration {
    std::string remoteURL;
    std::filesystem::path cacheDirectory;  // the installs folder
    ManifestVerifier verifier;
    double ttl = 86400;  // seconds a confirmed manifest counts as fresh

    // https on the maker's server (a build setting) with remotePath.
    static const std::string& defaultRemoteURL();
    // The application's: the address above, the installs folder of the
    // engine registry (beside the downloaded builds), the verifier with the
    // maker's key and one day.
    static Configuration forApplication(const sys::Folders& folders);
  };

  using Clock = std::function<OrvaneCore::Date()>;

  // Touches neither the disk nor the network.
  ManifestStore(Configuration configuration, http::Session session, Clock now, sys::Logger log,
                conc::Executor& target = conc::globalExecutor());
  ManifestStore(const ManifestStore&) = delete;
  ManifestStore& operator=(const ManifestStore&) = delete;

  conc::Task<ManifestState> state();
  // Reads the three cache files; the application calls it once at launch.
  conc::Task<ManifestState> loadCache();
  conc::Task<bool> isStale();
  // Fetches when forced or stale, joining a fetch already under way, and
  // gives the state after it; never fails.
  conc::Task<ManifestState> refresh(bool force);

  // The remote URL with ".sig" appended to its last path component.
  static std::string signatureURL(const std::string& remoteURL);

 private:
  struct Meta {
    std::optional<std::string> etag;
    std::optional<OrvaneCore::Date> fetchedAt;
    std::optional<OrvaneCore::Date> acceptedGeneratedAt;
  };

  std::filesystem::path cacheFile(const char* name) const { return configuration_.cacheDirectory / name; }
  ManifestState loadNow();
  bool staleNow() const;
  conc::Task<ManifestState> performFetch();
  void markFetched(std::optional<std::string> etag);
  void writeCache(std::string_view manifest, std::string_view signature);
  // The manifest through the verifier, refused when older than accepted.
  EngineManifest checked(std::string_view manifest, std::optional<std::string_view> signature) const;

  const Configuration configuration_;
  const http::Session session_;
  const Clock now_;
  const sys::Logger log_;
  conc::SerialExecutor executor_;
  ManifestState state_;
  Meta meta_;
  bool loaded_ = false;
  std::optional<conc::TaskHandle<ManifestState>> inFlight_;
};

}  // namespace UpdaterKit
