/*
 * Runs a command in a process group of its own and collects its output through one pipe until the
 * leader has exited and the pipe has ended. runProcess prepares arguments, pipes and spawn
 * settings, then loops: read, look for the exit, look for a reason to stop, and limit the wait for
 * leftover writers. A stop sends SIGTERM to the group, and DelayedGroupKill follows with SIGKILL.
 * The leader stays unreaped until the last signal, because its number is also the group's.
 */
#include <sys/ProcessRunner.hpp>

#include <conc/Clock.hpp>
#include <textcoding/UTF8.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sys {

namespace {

using Clock = conc::BootClock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t readChunk = 65'536;
constexpr auto killDelay = std::chrono::milliseconds(1000);
// Both waits count from the leader's exit, while some other process still holds the pipe open.
constexpr auto drainKillAfter = std::chrono::milliseconds(500);
constexpr auto drainGiveUpAfter = std::chrono::milliseconds(2000);

void reap(pid_t leader) {
  int status = 0;
  while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {}
}

// The SIGKILL that follows a stop by a second. The leader is reaped by
// whichever comes last, the run's end or this kill, so its number (and the
// group's) stays reserved until no signal to the group is due any more.
class DelayedGroupKill {
 public:
  static std::shared_ptr<DelayedGroupKill> schedule(pid_t leader) {
    auto kill = std::make_shared<DelayedGroupKill>(leader);
    // The callback holds a shared pointer, so the object outlives a run that ends before the
    // second is over.
    conc::systemClock().schedule(Clock::now() + killDelay, [kill] { kill->fire(); });
    return kill;
  }
  explicit DelayedGroupKill(pid_t leader) : leader_(leader) {}

  // The run has ended and observed the leader's exit.
  void runFinished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    // The mutex and the two flags let exactly one side reap. If the leader exits 200 ms after the
    // stop, this call only sets finished_ and fire reaps later; if the kill came first, the
    // reaping happens here.
    if (sent_) reap(leader_);
  }

 private:
  void fire() {
    std::lock_guard lock(mutex_);
    ::kill(-leader_, SIGKILL);
    sent_ = true;
    if (finished_) reap(leader_);
  }

  std::mutex mutex_;
  const pid_t leader_;
  bool finished_ = false;
  bool sent_ = false;
};

// The flags record which of the two was initialised, so the destructor destroys just those when
// prepare stops halfway.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actionsReady = false;
  bool attributesReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
};

// Pipes that hold the bytes of `descriptorData`, their write ends closed.
// Each read end is moved to at least 3 + their count, so that putting them
// in place as 3, 4, … in the child never overwrites one still to be moved.
class DataPipes {
 public:
  // An error code, or 0.
  int make(const std::vector<std::string>& data) {
    // With two pieces lowest is 5: the read ends sit at 5 or above while their places in the child
    // are 3 and 4.
    const int lowest = 3 + static_cast<int>(data.size());
    for (const auto& bytes : data) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      // The bytes must fit, or writing them would wait for a reader forever.
      int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (capacity < 0) capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
      std::size_t done = 0;
      // A piece of 2 MiB asks for the 1 MiB maximum, does not fit and gives E2BIG. If resizing is
      // refused, the pipe's present capacity decides.
      int error = capacity >= 0 && bytes.size() <= static_cast<std::size_t>(capacity) ? 0 : E2BIG;
      while (done < bytes.size() && error == 0) {
        const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
      const int moved = error ? -1 : ::fcntl(fds[0], F_DUPFD_CLOEXEC, lowest);
      if (moved < 0 && !error) error = errno;
      ::close(fds[0]);
      if (error) return error;
      // From here the object owns the descriptor; its destructor also closes the earlier ones when
      // a later piece fails.
      readEnds_.push_back(moved);
    }
    return 0;
  }
  const std::vector<int>& readEnds() const { return readEnds_; }
  ~DataPipes() {
    for (int fd : readEnds_) ::close(fd);
  }

 private:
  std::vector<int> readEnds_;
};

// Builds the spawn description; an error code, or 0.
int prepare(SpawnSetup& setup, int writeEnd, const DataPipes& data, const ProcessRequest& request) {
  if (int rc = posix_spawn_file_actions_init(&setup.actions)) return rc;
  setup.actionsReady = true;
  auto& a = setup.actions;
  if (int rc = posix_spawn_file_actions_addopen(&a, 0, "/dev/null", O_RDONLY, 0)) return rc;
  // File actions run in the order they are added. writeEnd may itself be 3 or 4, so it is copied
  // to 1 and 2 before the data pipes take those places.
  if (int rc = posix_spawn_file_actions_adddup2(&a, writeEnd, 1)) return rc;
  if (request.discardErrors) {
    if (int rc = posix_spawn_file_actions_addopen(&a, 2, "/dev/null", O_WRONLY, 0)) return rc;
  } else if (int rc = posix_spawn_file_actions_adddup2(&a, writeEnd, 2)) {
    return rc;
  }
  const auto& passed = data.readEnds();
  for (std::size_t i = 0; i < passed.size(); ++i)
    if (int rc = posix_spawn_file_actions_adddup2(&a, passed[i], 3 + static_cast<int>(i))) return rc;
  // Linux has no close-on-exec by default: without this the command would
  // inherit every descriptor the application holds open.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&a, 3 + static_cast<int>(passed.size()))) return rc;
  // The program is started after this step, so a relative program path is looked up from the
  // request's directory.
  if (int rc = posix_spawn_file_actions_addchdir_np(&a, request.directory.c_str())) return rc;

  if (int rc = posix_spawnattr_init(&setup.attributes)) return rc;
  setup.attributesReady = true;
  auto& at = setup.attributes;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // Signals that the application ignores or blocks would stay so across exec; the command starts
  // with default handling and an empty mask instead.
  if (int rc = posix_spawnattr_setsigdefault(&at, &all)) return rc;
  if (int rc = posix_spawnattr_setsigmask(&at, &none)) return rc;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Either way the child leads a group whose number is its own pid, which is what the signals to
  // -pid rely on. A new session also detaches it from the terminal.
  if (request.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (int rc = posix_spawnattr_setpgroup(&at, 0)) return rc;
  }
  return posix_spawnattr_setflags(&at, flags);
}

}  // namespace

std::pair<std::string, std::string> decodeCompleteUTF8(std::string_view bytes) {
  if (bytes.empty()) return {};
  // The tail is held back for the caller to put before the next bytes: 3 bytes with a tail of 2
  // give the first as text and the last two as the rest.
  const std::size_t cut = bytes.size() - textcoding::incompleteUTF8Tail(bytes);
  return {textcoding::toValidUTF8(bytes.substr(0, cut)), std::string(bytes.substr(cut))};
}

ProcessResult runProcess(const ProcessRequest& request, const ProcessControl& control, const OutputCallback& onOutput) {
  const auto start = Clock::now();
  auto elapsed = [&start] { return std::chrono::duration_cast<Seconds>(Clock::now() - start); };
  ProcessResult result;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.ending = ProcessEnding::failedToStart("pipe() failed: errno " + std::to_string(errno));
    result.duration = elapsed();
    return result;
  }
  const int readEnd = fds[0];
  // The parent must close its copy after the spawn, or the read end would never report the end of
  // the output.
  const int writeEnd = fds[1];

  std::vector<std::string> envStrings;
  envStrings.reserve(request.environment.size());
  for (const auto& [name, value] : request.environment) envStrings.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (const auto& word : request.arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must not change any more: a string that moves may
  // take its characters with it.
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = request.arguments.empty() ? EINVAL : 0;
  {
    // The block ends right after the spawn, which closes the parent's read ends; the child has its
    // own copies.
    DataPipes data;
    if (rc == 0) rc = data.make(request.descriptorData);
    SpawnSetup setup;
    if (rc == 0) rc = prepare(setup, writeEnd, data, request);
    if (rc == 0) rc = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
  }
  ::close(writeEnd);
  if (rc != 0) {
    ::close(readEnd);
    result.ending = ProcessEnding::failedToStart(std::strerror(rc));
    result.duration = elapsed();
    return result;
  }

  ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK);
  auto buffer = std::make_unique<char[]>(readChunk);
  bool exited = false;
  bool endOfPipe = false;
  std::optional<Clock::time_point> exitInstant;
  std::optional<ProcessEnding> stopReason;
  std::optional<ProcessEnding> ownEnding;
  std::shared_ptr<DelayedGroupKill> delayedKill;
  std::string output;
  std::string pending;

  while (!(exited && endOfPipe)) {
    if (exited || !endOfPipe) {
      pollfd p{readEnd, POLLIN, 0};
      ::poll(&p, 1, 100);
      for (;;) {
        const ssize_t got = ::read(readEnd, buffer.get(), readChunk);
        if (got == 0) {
          endOfPipe = true;
          break;
        }
        // The read end does not block, so an empty pipe gives an error here and the outer loop
        // goes on to its other checks.
        if (got < 0) break;
        const std::string_view chunk(buffer.get(), static_cast<std::size_t>(got));
        const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(request.outputCap, 0));
        // With a cap of 10, 8 bytes held and 5 new ones, keeping the head adds 2 and drops the
        // last 3; keeping the tail adds all 5 and erases the oldest 3. A negative cap counts as 0.
        if (request.keepsHead) {
          const auto room = cap - std::min(cap, output.size());
          output.append(chunk.substr(0, room));
          result.droppedBytes += static_cast<std::int64_t>(chunk.size() - std::min(room, chunk.size()));
        } else {
          output.append(chunk);
        }
        if (!request.keepsHead && static_cast<std::int64_t>(output.size()) > request.outputCap) {
          const auto excess = output.size() - static_cast<std::size_t>(std::max<std::int64_t>(request.outputCap, 0));
          output.erase(0, excess);
          result.droppedBytes += static_cast<std::int64_t>(excess);
        }
        // The callback is fed from the whole chunk, so the cap limits only the returned output.
        pending.append(chunk);
        auto [text, rest] = decodeCompleteUTF8(pending);
        pending = std::move(rest);
        if (!text.empty() && onOutput) onOutput(text);
        // A program that writes without pause keeps the pipe full: stop
        // reading so that the cancellation below is seen.
        if (control.isCancelled()) break;
      }
    } else {
      // The command closed its output but still runs. Polling an ended pipe would return at once
      // and spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    if (!exited) {
      // Observed without reaping: the leader's number, and with it the
      // group's, stays reserved until the last signal to the group.
      siginfo_t info{};
      // With WNOHANG the call also returns 0 when nothing has exited; si_pid then stays 0, which
      // tells the two apart.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
        exitInstant = Clock::now();
        ownEnding = info.si_code == CLD_EXITED ? ProcessEnding::exited(info.si_status)
                                               : ProcessEnding::signalled(info.si_status & 0x7F);
      }
    }

    // Decided once, so SIGTERM is sent once and the first reason stands. Cancellation is tested
    // before the timeout and wins if both hold.
    if (!stopReason) {
      if (control.isCancelled())
        stopReason = ProcessEnding::cancelled();
      else if (elapsed() > request.timeout)
        stopReason = ProcessEnding::timedOut();
      if (stopReason) {
        ::kill(-pid, SIGTERM);
        delayedKill = DelayedGroupKill::schedule(pid);
      }
    }

    if (exited && !endOfPipe && exitInstant) {
      const auto sinceExit = Clock::now() - *exitInstant;
      // After half a second leftovers in the group are killed. A process that moved to another
      // group is not reached and may keep the pipe open, so after two seconds the loop ends
      // without it.
      if (sinceExit > drainKillAfter) ::kill(-pid, SIGKILL);
      if (sinceExit > drainGiveUpAfter) break;
    }
  }
  ::close(readEnd);

  if (delayedKill)
    delayedKill->runFinished();
  else
    reap(pid);

  // The stop reason wins even if the command handled SIGTERM and exited with 0. Otherwise
  // ownEnding is set, because the loop is left only after the exit was seen.
  result.ending = stopReason ? *stopReason : *ownEnding;
  // The cap cuts by bytes and can split a character, so the conversion waits until the kept output
  // is final.
  result.output = textcoding::toValidUTF8(output);
  result.duration = elapsed();
  return result;
}

}  // namespace sys
