// Tells its owner which paths changed below a set of folders (subfolders
// included, also those made later). Changes are gathered for `latency`
// seconds after the first one and handed over together, one call per batch,
// on the watcher's own thread; a path may appear more than once in a batch.
// Only changes made after the watcher started are reported.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OrvaneCore {

class FolderWatcher {
 public:
  using Handler = std::function<void(const std::vector<std::string>& paths)>;

  // Never fails: with no folders, or when the system refuses to watch, the
  // watcher stays without a stream and never calls `handler`.
  FolderWatcher(const std::vector<std::filesystem::path>& folders, double latency, Handler handler);
  ~FolderWatcher();  // stop()
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Stops watching; a batch being delivered finishes first, none comes
  // after. Does nothing the second time or without a stream. Safe from any
  // thread, the handler's own included.
  void stop();

  bool isRunning() const;

  // The running event stream; defined with the watcher.
  struct Stream;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace OrvaneCore
