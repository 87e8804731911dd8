// Reading a file that one of the application's stores keeps (settings,
// queues, caches, records, the database). A file that no longer decodes is
// never dropped or overwritten in silence: it is moved aside under a numbered
// name that never replaces an earlier copy ("<name>.damaged-1", then
// "-2", ...), the reason is logged, and the damage is reported to the
// application, which tells the user once. The store then starts from what it
// could rebuild, or empty.
#pragma once

#include <sys/FileUtil.hpp>
#include <sys/Log.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sys {

struct DamagedFile {
  std::filesystem::path file;    // where the store keeps it
  std::filesystem::path keptAs;  // where the damaged copy is now
  std::string reason;
  bool operator==(const DamagedFile&) const = default;
};

// The damaged store files found while the application runs, each to be told
// to the user once. Thread-safe; the application's launch owns the one list.
class DamagedFiles {
 public:
  void add(DamagedFile file);
  // Those not taken before, oldest first.
  std::vector<DamagedFile> take();
  // Runs after each add, on the thread that found the damage; a later
  // listener replaces the earlier one.
  void setListener(std::function<void()> listener);

 private:
  std::mutex mutex_;
  std::vector<DamagedFile> waiting_;
  std::function<void()> listener_;
};

// Where a store reports a damaged file: its log and the application's list.
struct StoreFileReporting {
  StoreFileReporting() = default;
  StoreFileReporting(Logger log, DamagedFiles* damaged = nullptr) : log(std::move(log)), damaged(damaged) {}
  std::optional<Logger> log;
  DamagedFiles* damaged = nullptr;
};

// Moves `file` (and the companions named by `companionSuffixes`, such as a
// database's "-wal" and "-shm", under the same number) aside, logs why and
// reports it. Returns where the file was kept; nothing when it could not be
// moved, which is logged too.
std::optional<std::filesystem::path> setAsideDamagedFile(const std::filesystem::path& file, std::string_view reason,
                                                         const StoreFileReporting& reporting,
                                                         const std::vector<std::string>& companionSuffixes = {});

// The store's value decoded from its file: nothing when there is no file;
// when `decode` throws, the file is set aside as above and nothing is given.
// A file that cannot be read at all (no permission) throws std::system_error
// and stays where it is.
template <class Decode>
auto readStoreFile(const std::filesystem::path& file, Decode&& decode, const StoreFileReporting& reporting)
    -> std::optional<std::invoke_result_t<Decode&, const std::string&>> {
  const auto text = readFileIfExists(file);
  if (!text) return std::nullopt;
  try {
    return decode(*text);
  } catch (const std::exception& e) {
    setAsideDamagedFile(file, e.what(), reporting);
    return std::nullopt;
  }
}

}  // namespace sys
