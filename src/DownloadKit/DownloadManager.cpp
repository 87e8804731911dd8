/*
 * Runs a stored queue of downloads on a thread pool and tells listeners about changes. Calls such
 * as enqueue and resume write to the store and then call pump, which fills free slots with queued
 * jobs through pumpLocked; watch ties each new task to ended, which frees the slot and fills it
 * again. mutex_ guards started_, the limit, active_ and interruptions_. The subscriber list has
 * its own lock, so emit also works while mutex_ is held, as when the store sets a row aside during
 * pumpLocked. For a running job, pause and cancel only note the reason in interruptions_ and
 * cancel its task.
 */
#include <DownloadKit/DownloadManager.hpp>

#include <sys/stat.h>

#include <CatalogKit/HFClient.hpp>
#include <StorageKit/ModelAvailability.hpp>

#include <DownloadKit/DownloadAuthorization.hpp>
#include <DownloadKit/DownloadFailure.hpp>
#include <DownloadKit/DownloadPaths.hpp>

namespace DownloadKit {
namespace fs = std::filesystem;

void DownloadEventQueue::push(const DownloadEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    while (events_.size() > capacity) events_.pop_front();
  }
  arrived_.notify_all();
}

std::optional<DownloadEvent> DownloadEventQueue::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate lets an event that is already waiting return at once, and sends a spurious
  // wake-up back to sleep for the time that is left.
  if (!arrived_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::vector<DownloadEvent> DownloadEventQueue::drain() {
  std::lock_guard lock(mutex_);
  std::vector<DownloadEvent> out(events_.begin(), events_.end());
  events_.clear();
  return out;
}

DownloadManager::Configuration DownloadManager::Configuration::standard(std::int64_t maxConcurrent) {
  Configuration c;
  c.token = CatalogKit::HFClient::keychainToken();
  c.hubURL = CatalogKit::HFClient::defaultBaseURL();
  c.freeSpace = [](const fs::path& folder) { return StorageKit::DiskSpace::available(folder); };
  c.volume = &DownloadManager::volumeOf;
  c.maxConcurrent = maxConcurrent;
  return c;
}

// Climbs because a destination folder may not exist yet: for /models/a/b with only /models
// present, the third stat succeeds. The climb gives up at the root, which is its own parent, or
// when a relative path runs out of parents.
std::optional<std::uint64_t> DownloadManager::volumeOf(const fs::path& folder) {
  fs::path p = folder.lexically_normal();
  while (true) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) return static_cast<std::uint64_t>(info.st_dev);
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
}

// The limit is read from config_ because the parameter has been moved from by then; this relies on
// config_ being declared before maxConcurrent_.
DownloadManager::DownloadManager(sql::Database db, StorageKit::ModelLibrary& library, Configuration configuration)
    : store_(std::move(db)),
      library_(library),
      config_(std::move(configuration)),
      maxConcurrent_(DownloadLimits::clampMaxConcurrent(config_.maxConcurrent)) {
  store_.onSetAside([this](const std::string& id, const std::string& reason) {
    emit(DownloadEvent{DownloadEvent::SetAside{id, reason}});
  });
}

DownloadManager::~DownloadManager() {
  std::vector<conc::TaskHandle<void>> running;
  {
    std::lock_guard lock(mutex_);
    // With started_ false, ended starts no queued job in the slots that become free.
    started_ = false;
    for (auto& [id, handle] : active_) {
      interruptions_[id] = Interruption::pause;
      handle.cancel();
      running.push_back(handle);
    }
  }
  // The handles were copied so that this wait happens without mutex_, which ended needs.
  // waitUntilIdle then makes sure that ended has removed each job, since its callback uses this
  // object.
  for (auto& h : running) h.get();
  waitUntilIdle();
}

// The manager keeps only a weak pointer, so a listener unsubscribes by dropping the returned
// queue; emit clears out expired entries before it sends.
std::shared_ptr<DownloadEventQueue> DownloadManager::events() {
  auto queue = std::make_shared<DownloadEventQueue>();
  std::lock_guard lock(subscribersMutex_);
  subscribers_.push_back(queue);
  return queue;
}

void DownloadManager::emit(const DownloadEvent& event) {
  std::lock_guard lock(subscribersMutex_);
  std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
  for (const auto& w : subscribers_)
    if (auto q = w.lock()) q->push(event);
}

void DownloadManager::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  // Must come before pump, which looks only at queued rows.
  store_.requeueInterrupted();
  pump();
}

std::vector<DownloadJob> DownloadManager::jobs() const { return store_.all(); }
std::optional<DownloadJob> DownloadManager::job(const std::string& id) const { return store_.job(id); }

DownloadJob DownloadManager::enqueue(const DownloadRequest& request) {
  if (request.files.empty()) throw OrvaneCore::UserFacingError::downloadFailed("the download lists no files.");
  checkRequestPaths(request);
  std::lock_guard serial(enqueueMutex_);
  // The unfinished job keeps its own request; the new one is not merged into it. The row is read
  // again after resume to return its new state, with the earlier copy as fallback if the row has
  // gone meanwhile.
  if (auto existing = store_.unfinishedJob(request.localModelID)) {
    if (existing->state == DownloadState::paused || existing->state == DownloadState::failed) resume(existing->id);
    auto again = store_.job(existing->id);
    return again ? *again : *existing;
  }
  DownloadLimits::checkFreeSpace(request.totalBytes(),
                                 config_.freeSpace ? config_.freeSpace(request.destinationDirectory) : std::nullopt);
  DownloadJob job(request, store_.now());
  store_.insert(job);
  emit(DownloadEvent{DownloadEvent::Changed{job}});
  pump();
  return job;
}

// A running job's row is not written here. The reason is stored under the same lock as the
// cancellation, so a task asking cancelRequested cannot miss it. Only a queued row is changed
// directly; in other states the call does nothing.
void DownloadManager::pause(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = active_.find(id); it != active_.end()) {
      interruptions_[id] = Interruption::pause;
      it->second.cancel();
      return;
    }
  }
  auto row = store_.job(id);
  if (!row || row->state != DownloadState::queued) return;
  auto changed = store_.update(id, [](DownloadJob& j) { j.state = DownloadState::paused; });
  emit(DownloadEvent{DownloadEvent::Changed{changed}});
}

void DownloadManager::resume(const std::string& id) {
  auto row = store_.job(id);
  if (row && (row->state == DownloadState::paused || row->state == DownloadState::failed)) {
    auto changed = store_.update(id, [](DownloadJob& j) {
      j.state = DownloadState::queued;
      j.error.reset();
    });
    emit(DownloadEvent{DownloadEvent::Changed{changed}});
  }
  pump();
}

void DownloadManager::cancel(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = active_.find(id); it != active_.end()) {
      interruptions_[id] = Interruption::cancel;
      it->second.cancel();
      return;
    }
  }
  // With no task running, the job is removed here; for a running one the task learns through
  // cancelRequested that this was a cancel and not a pause.
  if (auto row = store_.job(id)) removeJob(*row, environment());
}

// Finished jobs lose only their row, while failed ones go through removeJob, the same path as
// cancelling a job that is not running.
void DownloadManager::clearFinished() {
  for (const auto& done : store_.jobs(DownloadState::done)) {
    store_.remove(done.id);
    emit(DownloadEvent{DownloadEvent::Removed{done.id}});
  }
  for (const auto& failed : store_.jobs(DownloadState::failed)) removeJob(failed, environment());
}

void DownloadManager::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return active_.empty(); });
}

void DownloadManager::suspendForQuit() {
  std::vector<std::string> snapshot;
  {
    std::lock_guard lock(mutex_);
    if (active_.empty()) return;
    // Keeps ended from starting the next queued jobs while the running ones wind down.
    started_ = false;
    for (auto& [id, handle] : active_) {
      snapshot.push_back(id);
      interruptions_[id] = Interruption::pause;
      handle.cancel();
    }
  }
  waitUntilIdle();
  for (const auto& id : snapshot) {
    try {
      auto row = store_.job(id);
      // A job that finished or failed before the cancellation took hold keeps that state. Jobs
      // that were not running are not in the snapshot, so those paused earlier stay paused.
      if (!row || row->state != DownloadState::paused) continue;
      auto changed = store_.update(id, [](DownloadJob& j) { j.state = DownloadState::queued; });
      emit(DownloadEvent{DownloadEvent::Changed{changed}});
    } catch (const std::exception&) {}
  }
}

std::int64_t DownloadManager::maxConcurrent() const {
  std::lock_guard lock(mutex_);
  return maxConcurrent_;
}

// Raising the limit starts more jobs at once. Lowering it stops none: from 4 to 2 with four
// running, nothing new starts until fewer than two are left.
void DownloadManager::setMaxConcurrent(std::int64_t n) {
  {
    std::lock_guard lock(mutex_);
    maxConcurrent_ = DownloadLimits::clampMaxConcurrent(n);
  }
  pump();
}

void DownloadManager::pump() {
  Started started;
  {
    std::lock_guard lock(mutex_);
    started = pumpLocked();
  }
  // Done after the lock is released, because a completion callback that ran at once would call
  // ended and lock mutex_ a second time.
  watch(std::move(started));
}

// The caller must hold mutex_ and pass the result to watch once it is released; a task that is not
// watched would never leave active_. If the store cannot be read, nothing starts.
DownloadManager::Started DownloadManager::pumpLocked() {
  Started started;
  if (!started_ || static_cast<std::int64_t>(active_.size()) >= maxConcurrent_) return started;
  std::vector<DownloadJob> queued;
  try {
    queued = store_.jobs(DownloadState::queued);
  } catch (const std::exception&) {
    return started;
  }
  for (const auto& job : queued) {
    // A row can still say queued while its task is already active, and starting it again would run
    // the job twice.
    if (active_.contains(job.id)) continue;
    if (static_cast<std::int64_t>(active_.size()) >= maxConcurrent_) break;
    // A reason left from an earlier run would make the new one look cancelled.
    interruptions_.erase(job.id);
    auto handle = conc::spawn(pool_, runJob(job.id, environment()));
    active_.emplace(job.id, handle);
    started.emplace_back(job.id, handle);
  }
  return started;
}

void DownloadManager::watch(Started started) {
  // The id is copied into the callback because the list is gone when this method returns.
  for (auto& [id, handle] : started) handle.onComplete([this, id = id] { ended(id); });
}

void DownloadManager::ended(const std::string& id) {
  Started next;
  {
    std::lock_guard lock(mutex_);
    active_.erase(id);
    interruptions_.erase(id);
    // Refilling under the same lock as the removal means that idle is signalled only when no
    // queued job took the slot, so waitUntilIdle also waits for the jobs that follow.
    next = pumpLocked();
    if (active_.empty()) idle_.notify_all();
  }
  watch(std::move(next));
}

// Adds up what the other running jobs on the same volume have yet to receive. With one job at 3 of
// 8 GB and another complete, the result is 5 GB. The ids are copied first, so the store and volume
// lookups run without mutex_. An unknown volume reserves nothing.
std::uint64_t DownloadManager::reservedBytes(const fs::path& folder, const std::string& excluding) {
  std::vector<std::string> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, handle] : active_)
      if (id != excluding) running.push_back(id);
  }
  if (!config_.volume) return 0;
  auto volume = config_.volume(folder);
  if (!volume) return 0;
  std::uint64_t sum = 0;
  for (const auto& id : running) {
    auto row = store_.job(id);
    if (!row || config_.volume(row->request.destinationDirectory) != volume) continue;
    std::uint64_t expected = row->expectedBytes ? *row->expectedBytes : row->request.totalBytes();
    std::uint64_t lacking = expected > row->receivedBytes ? expected - row->receivedBytes : 0;
    // Stops at the largest value instead of wrapping to a small one.
    sum = lacking > UINT64_MAX - sum ? UINT64_MAX : sum + lacking;
  }
  return sum;
}

// Takes no lock itself, so pumpLocked may call it, but reservedBytes and cancelRequested lock
// mutex_ when they are called later. The callbacks and pointers refer to this manager, which must
// outlive its tasks.
JobEnvironment DownloadManager::environment() {
  JobEnvironment env;
  env.store = &store_;
  env.library = &library_;
  env.emit = [this](const DownloadEvent& e) { emit(e); };
  env.freeSpace = config_.freeSpace;
  env.reservedBytes = [this](const fs::path& folder, const std::string& id) { return reservedBytes(folder, id); };
  env.headers = [this](const std::string& url) { return authorizationHeaders(url, config_.hubURL, config_.token); };
  env.cancelRequested = [this](const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = interruptions_.find(id);
    return it != interruptions_.end() && it->second == Interruption::cancel;
  };
  env.retryDelays = config_.retryDelays;
  env.clock = config_.clock;
  env.progressInterval = config_.progressInterval;
  return env;
}

}  // namespace DownloadKit
