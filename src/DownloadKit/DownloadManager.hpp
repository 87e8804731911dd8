// The persisted queue of model downloads: adds, pauses, resumes, cancels and
// clears jobs, runs up to `maxConcurrent` of them at once (oldest first), and
// publishes every change to its subscribers. Operations run one at a time
// under the manager's lock; each running job is a task on the manager's pool
// that reports back when it ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <StorageKit/ModelLibrary.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <DownloadKit/DownloadAuthorization.hpp>
#include <DownloadKit/DownloadLimits.hpp>
#include <DownloadKit/DownloadStore.hpp>
#include <DownloadKit/JobRun.hpp>

namespace DownloadKit {

// One subscriber's events; when the listener lags, only the newest
// `capacity` are kept.
class DownloadEventQueue {
 public:
  static constexpr std::size_t capacity = 256;
  void push(const DownloadEvent& event);
  // The oldest waiting event, waiting at most `timeout`; nothing on time-out.
  std::optional<DownloadEvent> next(std::chrono::milliseconds timeout);
  std::vector<DownloadEvent> drain();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<DownloadEvent> events_;
};

class DownloadManager {
 public:
  struct Configuration {
    TokenSource token;
    std::string hubURL;  // whose host (and subdomains) gets the token
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeSpace;
    // The volume of a folder (st_dev of it or its nearest existing ancestor).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> volume;
    std::chrono::duration<double> progressInterval{0.25};
    std::vector<DownloadRetry::Duration> retryDelays = DownloadRetry::standardDelays();
    conc::Clock* clock = &conc::systemClock();
    std::int64_t maxConcurrent = DownloadLimits::defaultMaxConcurrent;

    // The application's: the keychain token, the hub's base URL, the
    // volume's free space and identity, and the standard waits.
    static Configuration standard(std::int64_t maxConcurrent);
  };

  // st_dev of the folder, or of its nearest existing ancestor.
  static std::optional<std::uint64_t> volumeOf(const std::filesystem::path& folder);

  DownloadManager(sql::Database db, StorageKit::ModelLibrary& library, Configuration configuration);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  std::shared_ptr<DownloadEventQueue> events();
  // Rows left running or verifying become queued; then queued jobs start.
  void start();
  std::vector<DownloadJob> jobs() const;
  std::optional<DownloadJob> job(const std::string& id) const;
  // Refuses a request without files or with a path that leaves the folder
  // (before anything is read or written). An unfinished job of the same
  // model is returned (resumed when paused or failed); else the space is
  // checked and a new queued job added.
  DownloadJob enqueue(const DownloadRequest& request);
  void pause(const std::string& id);
  void resume(const std::string& id);
  void cancel(const std::string& id);
  void clearFinished();
  void waitUntilIdle();
  // Pauses every running job and queues it again for the next start.
  void suspendForQuit();
  std::int64_t maxConcurrent() const;
  void setMaxConcurrent(std::int64_t n);

 private:
  enum class Interruption { pause, cancel };
  using Started = std::vector<std::pair<std::string, conc::TaskHandle<void>>>;

  void emit(const DownloadEvent& event);
  void pump();
  Started pumpLocked();
  void watch(Started started);
  void ended(const std::string& id);
  std::uint64_t reservedBytes(const std::filesystem::path& folder, const std::string& excluding);
  JobEnvironment environment();

  DownloadStore store_;
  StorageKit::ModelLibrary& library_;
  Configuration config_;
  mutable std::mutex mutex_;
  // Keeps two enqueues of the same model from both adding a row.
  std::mutex enqueueMutex_;
  std::condition_variable idle_;
  bool started_ = false;
  std::int64_t maxConcurrent_;
  std::map<std::string, conc::TaskHandle<void>> active_;
  std::map<std::string, Interruption> interruptions_;
  std::mutex subscribersMutex_;
  std::vector<std::weak_ptr<DownloadEventQueue>> subscribers_;
  conc::ThreadPool pool_{4};
};

}  // namespace DownloadKit
