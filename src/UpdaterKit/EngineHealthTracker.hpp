// Counts, per engine build, how many model loads in a row have failed on a
// downloaded build, keeps the counts in "health.json" of the installs folder
// so that they survive restarts, and answers each failure with a verdict:
// offer a rollback at the second, roll back from the third. Builds that ship
// inside the application never count. Each operation runs alone and has
// written the file before the next one starts.
#pragma once

#include <sys/StoreFile.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <EngineKit/EngineInstall.hpp>
#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>

namespace UpdaterKit {

class EngineHealthTracker {
 public:
  static constexpr std::int64_t offerRollbackThreshold = 2;
  static constexpr std::int64_t rollBackThreshold = 3;
  static constexpr const char* fileName = "health.json";

  struct Verdict {
    enum class Kind { healthy, offerRollback, rollBack };
    Kind kind = Kind::healthy;
    OrvaneCore::EngineID engine = OrvaneCore::EngineID::llamaCpp;
    OrvaneCore::EngineVersion version;

    static Verdict healthy() { return {}; }
    bool operator==(const Verdict& o) const {
      return kind == o.kind && (kind == Kind::healthy || (engine == o.engine && version == o.version));
    }
  };

  // Without a folder the counts live in memory only. A missing file starts
  // with no counts; a malformed one is set aside and reported first
  // (sys::readStoreFile).
  explicit EngineHealthTracker(std::optional<std::filesystem::path> folder,
                               const sys::StoreFileReporting& reporting = {});
  virtual ~EngineHealthTracker() = default;

  std::int64_t failureCount(OrvaneCore::EngineID engine, const OrvaneCore::EngineVersion& version) const;
  // Virtual so that tests of the callers can script the verdicts.
  virtual Verdict recordFailure(const EngineKit::EngineInstall& install);
  virtual void recordSuccess(const EngineKit::EngineInstall& install);
  void reset(OrvaneCore::EngineID engine, const OrvaneCore::EngineVersion& version);

  const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }

 private:
  static std::string key(OrvaneCore::EngineID engine, const OrvaneCore::EngineVersion& version);
  void removeLocked(const std::string& key);
  void saveLocked() const;

  std::optional<std::filesystem::path> fileURL_;
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> failures_;
};

}  // namespace UpdaterKit
