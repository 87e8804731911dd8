#include <OrvaneCore/desktop/FolderWatcher.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace OrvaneCore {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

bool isWithin(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

}  // namespace

// One inotify instance with a watch on every folder below the roots, read by
// the stream's own thread, which gathers changes into batches and hands them
// to the owner's handler. Also woken through an event counter to stop.
struct FolderWatcher::Stream {
  const int events;
  const int wake;
  const double latency;
  const Handler handler;
  const std::vector<fs::path> roots;
  std::map<int, fs::path> watches;  // the thread's after start
  std::atomic<bool> stopping{false};
  std::thread thread;

  Stream(int events, int wake, double latency, Handler handler, std::vector<fs::path> roots)
      : events(events), wake(wake), latency(latency), handler(std::move(handler)), roots(std::move(roots)) {}

  ~Stream() {
    ::close(events);
    ::close(wake);
  }

  // Watches `folder` and every real folder below it (links are not
  // followed). With `found`, every entry met is reported too: they were made
  // after the watcher started, possibly before their folder was watched.
  void watchTree(const fs::path& folder, std::vector<std::string>* found) {
    int wd = inotify_add_watch(events, folder.c_str(), watchMask);
    if (wd < 0) return;
    watches[wd] = folder;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (found) found->push_back(it->path().string());
      std::error_code typeError;
      if (it->symlink_status(typeError).type() == fs::file_type::directory) watchTree(it->path(), found);
    }
  }

  void forgetTree(const fs::path& folder) {
    for (auto it = watches.begin(); it != watches.end();) {
      if (isWithin(it->second, folder)) {
        inotify_rm_watch(events, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  void add(std::vector<std::string>& batch, std::string path) {
    // Writes come in many small events: keep one per run of the same path.
    if (batch.empty() || batch.back() != path) batch.push_back(std::move(path));
  }

  void readEvents(std::vector<std::string>& batch) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(events, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t offset = 0; offset < n;) {
        auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Changes were lost: say that something changed at each root.
          for (const auto& root : roots) add(batch, root.string());
          continue;
        }
        auto found = watches.find(event->wd);
        if (found == watches.end()) continue;
        if (event->mask & IN_IGNORED) {
          watches.erase(found);
          continue;
        }
        fs::path path = found->second;
        if (event->len > 0 && event->name[0] != '\0') path /= event->name;
        add(batch, path.string());
        if (event->mask & IN_ISDIR) {
          if (event->mask & IN_MOVED_FROM) forgetTree(path);
          if (event->mask & (IN_CREATE | IN_MOVED_TO)) watchTree(path, &batch);
        }
      }
    }
  }

  void loop() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> batch;
    Clock::time_point deadline{};
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latency));
    while (!stopping) {
      int timeout = -1;
      if (!batch.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(0, left));
      }
      pollfd fds[2] = {{events, POLLIN, 0}, {wake, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (stopping || (ready > 0 && (fds[1].revents & POLLIN))) return;
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        bool wasEmpty = batch.empty();
        readEvents(batch);
        if (wasEmpty && !batch.empty()) deadline = Clock::now() + window;
      }
      if (!batch.empty() && Clock::now() >= deadline) {
        auto delivery = std::move(batch);
        batch.clear();
        if (!stopping) handler(delivery);
      }
    }
  }
};

FolderWatcher::FolderWatcher(const std::vector<fs::path>& folders, double latency, Handler handler) {
  if (folders.empty()) return;
  int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (events < 0) return;
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(events);
    return;
  }
  auto stream = std::make_shared<Stream>(events, wake, latency, std::move(handler), folders);
  for (const auto& folder : folders) stream->watchTree(folder, nullptr);
  stream->thread = std::thread([stream] { stream->loop(); });
  std::lock_guard guard(lock_);
  stream_ = std::move(stream);
}

FolderWatcher::~FolderWatcher() { stop(); }

bool FolderWatcher::isRunning() const {
  std::lock_guard guard(lock_);
  return stream_ != nullptr;
}

void FolderWatcher::stop() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard guard(lock_);
    stream = std::move(stream_);
    stream_.reset();
  }
  if (!stream) return;
  stream->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stream->wake, &one, sizeof one);
  if (stream->thread.get_id() == std::this_thread::get_id()) {
    // Stopped from its own handler: the thread ends once the handler returns.
    stream->thread.detach();
  } else {
    stream->thread.join();
  }
}

}  // namespace OrvaneCore
