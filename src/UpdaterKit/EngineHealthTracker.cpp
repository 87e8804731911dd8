/*
 * Keeps a map from engine build to consecutive load failures and mirrors it to a JSON file. The
 * constructor loads the map; recordFailure raises a count and turns it into a verdict, while
 * recordSuccess and reset drop the entry. The methods that read or change the map hold mutex_
 * throughout, and the two helpers ending in Locked expect their caller to hold it already, since
 * locking it again would be undefined.
 */
#include "UpdaterKit/EngineHealthTracker.hpp"

#include <nlohmann/json.hpp>

#include <sys/FileUtil.hpp>

#include <jsontext/Parse.hpp>

#include <stdexcept>
#include <system_error>

namespace UpdaterKit {

namespace {

std::map<std::string, std::int64_t> readCounts(const std::filesystem::path& file,
                                               const sys::StoreFileReporting& reporting) {
  const auto decode = [](const std::string& text) {
    const auto tree = jsontext::parse(text);
    if (!tree.is_object()) throw std::runtime_error("not an object of counts");
    std::map<std::string, std::int64_t> counts;
    for (const auto& [name, value] : tree.items()) {
      // One value that is not a whole number spoils the whole file.
      if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX))
        throw std::runtime_error("a count is not a whole number");
      counts[name] = value.get<std::int64_t>();
    }
    return counts;
  };
  try {
    return sys::readStoreFile(file, decode, reporting).value_or(std::map<std::string, std::int64_t>{});
  } catch (const std::system_error&) {
    return {};  // unreadable: left where it is
  }
}

}  // namespace

EngineHealthTracker::EngineHealthTracker(std::optional<std::filesystem::path> folder,
                                         const sys::StoreFileReporting& reporting) {
  if (folder) fileURL_ = *folder / fileName;
  if (fileURL_) failures_ = readCounts(*fileURL_, reporting);
}

// Lookups and updates alike build their key here, and the file stores it as it is. A change of
// format would leave saved counts under keys that no lookup finds.
std::string EngineHealthTracker::key(OrvaneCore::EngineID engine, const OrvaneCore::EngineVersion& version) {
  return std::string(OrvaneCore::rawValue(engine)) + "/" + version.description();
}

std::int64_t EngineHealthTracker::failureCount(OrvaneCore::EngineID engine,
                                               const OrvaneCore::EngineVersion& version) const {
  std::lock_guard lock(mutex_);
  // Looks up without operator[], which would insert a zero entry and does not compile on a const
  // map.
  const auto it = failures_.find(key(engine, version));
  return it == failures_.end() ? 0 : it->second;
}

EngineHealthTracker::Verdict EngineHealthTracker::recordFailure(const EngineKit::EngineInstall& install) {
  if (install.source != EngineKit::EngineInstall::Source::installed) return Verdict::healthy();
  std::lock_guard lock(mutex_);
  const auto count = ++failures_[key(install.id, install.version)];
  saveLocked();
  // Successive failures of one installed build give healthy, offerRollback, rollBack, and rollBack
  // again for the fourth and later ones. The offer tests for equality, so it is made once per run
  // of failures.
  if (count >= rollBackThreshold) return {Verdict::Kind::rollBack, install.id, install.version};
  if (count == offerRollbackThreshold) return {Verdict::Kind::offerRollback, install.id, install.version};
  return Verdict::healthy();
}

void EngineHealthTracker::recordSuccess(const EngineKit::EngineInstall& install) {
  std::lock_guard lock(mutex_);
  removeLocked(key(install.id, install.version));
}

void EngineHealthTracker::reset(OrvaneCore::EngineID engine, const OrvaneCore::EngineVersion& version) {
  std::lock_guard lock(mutex_);
  removeLocked(key(engine, version));
}

void EngineHealthTracker::removeLocked(const std::string& key) {
  // Writes only if an entry was there: a success on a build without failures, the usual case,
  // costs no file access.
  if (failures_.erase(key) > 0) saveLocked();
}

void EngineHealthTracker::saveLocked() const {
  if (!fileURL_) return;
  // Housekeeping: a folder or file that cannot be written leaves the counts
  // in memory for this run.
  try {
    const std::string text = nlohmann::json(failures_).dump();
    std::error_code ec;
    std::filesystem::create_directories(fileURL_->parent_path(), ec);
    sys::writeFileAtomically(*fileURL_, text);
  } catch (const std::exception&) {}
}

}  // namespace UpdaterKit
