// Puts downloaded engine builds on disk beside (not inside) the application
// and makes one the active build: the download with its size and SHA-256
// checks, the archive's listing checked before anything is unpacked,
// unpacking with bsdtar into a staging folder, the build signature and a
// "--version" self-test, then the exchange into the version folder, the
// "current.json" record and pruning. Also rolls an engine back to its
// previous build and keeps the list of refused versions "blocked.json".
//
// Layout under the installs folder: ENGINE/VERSION/ one build;
// ENGINE/.tmp/VERSION.tar.gz the download, VERSION.staging/ the unpacked
// archive while it is checked, VERSION.old a replaced build during an
// exchange; current.json and blocked.json at the top.
//
// An actor: its operations run one at a time on its own serial executor and
// give way to others only while an install waits for the download or a
// child process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <EngineKit/EngineInstall.hpp>
#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>
#include <OrvaneCore/net/FileTransfer.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/Folders.hpp>
#include <sys/Log.hpp>

#include "UpdaterKit/EngineInstallError.hpp"
#include "UpdaterKit/EngineManifest.hpp"

namespace UpdaterKit {

class EngineInstaller {
 public:
  // Which signer an installed build must carry.
  struct SignaturePolicy {
    enum class Kind { teamID, pinned, skip };
    Kind kind = Kind::pinned;
    std::string teamID;  // teamID: the signer's identifier

    static SignaturePolicy team(std::string id) { return {Kind::teamID, std::move(id)}; }
    static SignaturePolicy pinned() { return {Kind::pinned, {}}; }
    static SignaturePolicy skip() { return {Kind::skip, {}}; }
    bool operator==(const SignaturePolicy&) const = default;
  };

  struct Configuration {
    std::filesystem::path installsDirectory;
    OrvaneCore::TransferConfiguration session;
    SignaturePolicy signaturePolicy = SignaturePolicy::pinned();
    double selfTestTimeout = 20;  // seconds
    std::uint64_t maxUnpackedBytes = std::uint64_t{1} << 32;

    // The engine registry's installs folder, pinned signer, 20 s, 4 GiB.
    static Configuration forApplication(const sys::Folders& folders);
  };

  // The identifier of the maker's build-signing key (a build setting).
  static const std::string& pinnedSigner();

  // Tar runs with these limits; a listing longer than the cap is refused
  // rather than checked in part.
  static constexpr double tarTimeoutSeconds = 60;
  static constexpr std::int64_t listingOutputCap = 16 << 20;
  static constexpr std::string_view tarPath = "/usr/bin/bsdtar";
  static constexpr std::string_view blockedFileName = "blocked.json";

  // The summed entry sizes of a checked listing, or why it was refused.
  struct ListingCheck {
    std::optional<std::string> failure;
    std::uint64_t totalBytes = 0;
    bool overflowed = false;  // the sum did not fit 64 bits
  };
  // Checks the long listing bsdtar prints for "--numeric-owner -tvzf": only
  // files, folders and links that stay inside the archive. Touches no file.
  static ListingCheck checkListing(std::string_view listing);
  // A path's components without "." and empty parts; nothing when it is
  // absolute or climbs with "..".
  static std::optional<std::vector<std::string>> pathComponents(std::string_view path);

  // The version an engine printed for "--version", if any.
  static std::optional<OrvaneCore::EngineVersion> reportedVersion(std::string_view output, OrvaneCore::EngineID engine);

  // Touches nothing on disk.
  EngineInstaller(Configuration configuration, sys::Logger log, conc::Executor& target = conc::globalExecutor());
  EngineInstaller(const EngineInstaller&) = delete;
  EngineInstaller& operator=(const EngineInstaller&) = delete;

  const Configuration& configuration() const { return configuration_; }
  std::filesystem::path temporaryDirectory(OrvaneCore::EngineID engine) const;

  // Downloads, checks and activates the release. A second install of the
  // same engine and version while one runs waits for it and shares its
  // result. Throws EngineInstallError only.
  conc::Task<EngineKit::EngineInstall> install(EngineManifest::Release release, OrvaneCore::EngineID engine,
                                               OrvaneCore::FileTransfer::Progress progress = {});
  conc::Task<void> download(EngineManifest::Archive archive, std::filesystem::path destination,
                            OrvaneCore::FileTransfer::Progress progress = {});
  conc::Task<void> selfTest(std::filesystem::path executable, OrvaneCore::EngineID engine,
                            OrvaneCore::EngineVersion expected);

  // Installed version folders, newest first (hidden names, other names and
  // bundled versions skipped).
  conc::Task<std::vector<OrvaneCore::EngineVersion>> installedVersions(OrvaneCore::EngineID engine);
  conc::Task<void> prune(OrvaneCore::EngineID engine, std::vector<OrvaneCore::EngineVersion> keeping);
  // The newest runnable installed version other than the active one.
  conc::Task<std::optional<OrvaneCore::EngineVersion>> rollbackTarget(OrvaneCore::EngineID engine);
  // Activates the rollback target (none: the shipped build), then blocks and
  // deletes the version that was active. Throws EngineInstallError::io.
  conc::Task<std::optional<OrvaneCore::EngineVersion>> rollBack(OrvaneCore::EngineID engine);
  conc::Task<std::unordered_set<OrvaneCore::EngineVersion>> blockedVersions(OrvaneCore::EngineID engine);
  conc::Task<void> block(OrvaneCore::EngineVersion version, OrvaneCore::EngineID engine);
  conc::Task<void> unblock(OrvaneCore::EngineVersion version, OrvaneCore::EngineID engine);

 private:
  using BlockedMap = std::map<std::string, std::vector<std::string>>;

  conc::Task<EngineKit::EngineInstall> performInstall(EngineManifest::Release release, OrvaneCore::EngineID engine,
                                                      OrvaneCore::FileTransfer::Progress progress);
  // The half after the download: listing, unpacking, checks, activation.
  conc::Task<EngineKit::EngineInstall> unpackAndActivate(const EngineManifest::Release& release,
                                                         OrvaneCore::EngineID engine);
  EngineKit::EngineInstall activate(const EngineManifest::Release& release, OrvaneCore::EngineID engine,
                                    const std::filesystem::path& staging);
  void verifySignature(const std::filesystem::path& staging, OrvaneCore::EngineID engine) const;
  std::optional<std::string> expectedSigner() const;

  std::vector<OrvaneCore::EngineVersion> installedNow(OrvaneCore::EngineID engine) const;
  void pruneNow(OrvaneCore::EngineID engine, const std::vector<OrvaneCore::EngineVersion>& keeping) const;
  std::optional<OrvaneCore::EngineVersion> rollbackTargetNow(OrvaneCore::EngineID engine) const;
  std::optional<OrvaneCore::EngineVersion> currentVersion(OrvaneCore::EngineID engine) const;
  BlockedMap readBlocked() const;
  void writeBlocked(const BlockedMap& blocked) const;
  void blockNow(const OrvaneCore::EngineVersion& version, OrvaneCore::EngineID engine) const;
  void unblockNow(const OrvaneCore::EngineVersion& version, OrvaneCore::EngineID engine) const;

  const Configuration configuration_;
  const sys::Logger log_;
  conc::SerialExecutor executor_;
  // Installs under way, by engine and version.
  std::map<std::string, conc::TaskHandle<EngineKit::EngineInstall>> inFlight_;
};

}  // namespace UpdaterKit
