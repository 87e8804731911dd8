/*
 * Moves a damaged store file to the first free numbered name, takes its companions along under the
 * same number, then logs the move and adds a record to the application's list. The main file goes
 * first, so companions are touched only once a number is secured. DamagedFiles guards its records
 * and its listener with one mutex.
 */
#include <sys/StoreFile.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace sys {
namespace fs = std::filesystem;

namespace {

constexpr int maxCopies = 10'000;

std::string withSuffix(const fs::path& path, std::string_view suffix) { return path.string() + std::string(suffix); }

// Renames without ever replacing what is at `to`: false when something is.
bool renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& error) {
  // The check and the rename are one step, so a file created at the target meanwhile is not
  // overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  // A file system without the flag: a hard link fails as well when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    // A taken name leaves the error clear, which tells the caller to try the next number.
    if (errno != EEXIST) error = std::error_code(errno, std::generic_category());
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

void DamagedFiles::add(DamagedFile file) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(file));
    listener = listener_;
  }
  // Called on a copy after the lock is released, so the listener may itself call take or
  // setListener without deadlock.
  if (listener) listener();
}

std::vector<DamagedFile> DamagedFiles::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(waiting_, {});
}

void DamagedFiles::setListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::optional<fs::path> setAsideDamagedFile(const fs::path& file, std::string_view reason,
                                            const StoreFileReporting& reporting,
                                            const std::vector<std::string>& companionSuffixes) {
  std::error_code error;
  std::optional<fs::path> keptAs;
  // With "settings.json.damaged-1" present, n = 1 fails without an error and n = 2 is tried; a
  // real error ends the loop.
  for (int n = 1; n <= maxCopies && !error && !keptAs; ++n) {
    const fs::path target = withSuffix(file, ".damaged-" + std::to_string(n));
    // A number is free only when none of the companions' names is taken either.
    bool taken = false;
    for (const auto& suffix : companionSuffixes) taken = taken || fs::exists(withSuffix(target, suffix), error);
    if (taken || error) continue;
    if (renameNoReplace(file, target, error)) keptAs = target;
  }
  if (!keptAs) {
    // Without an error here, every number up to maxCopies was taken.
    if (reporting.log)
      reporting.log->error(file.string() + " is damaged (" + std::string(reason) + ") and could not be set aside" +
                           (error ? ": " + error.message() : std::string()));
    return std::nullopt;
  }
  for (const auto& suffix : companionSuffixes) {
    // A companion that cannot be moved does not change the result, since the main file already has
    // its new name.
    std::error_code ignored;
    const fs::path companion = withSuffix(file, suffix);
    if (fs::exists(companion, ignored)) renameNoReplace(companion, withSuffix(*keptAs, suffix), ignored);
  }
  if (reporting.log)
    reporting.log->error(file.string() + " is damaged (" + std::string(reason) + "): kept aside as " +
                         keptAs->filename().string());
  if (reporting.damaged) reporting.damaged->add(DamagedFile{file, *keptAs, std::string(reason)});
  return keptAs;
}

}  // namespace sys
