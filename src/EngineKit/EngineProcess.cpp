/*
 * Launches an engine as a child process, captures its output, notices its exit, polls its health
 * route until it is ready, and stops it; further down it adds up process memory from /proc. The
 * state lives in a shared Core. An output thread runs Core's loop, moving pipe data to the log
 * writer and the ring, reaping the child and publishing the exit code under the mutex. The
 * accessors and the start, stop and wait coroutines learn of the exit from that code instead of
 * calling waitpid themselves. The destructor ends the thread first, then kills and reaps an engine
 * whose exit was not yet collected.
 */
#include "EngineKit/EngineProcess.hpp"

#include "EngineKit/EngineReaper.hpp"
#include "EngineKit/LogRing.hpp"
#include "EngineKit/ProcessControl.hpp"

#include <conc/Clock.hpp>
#include <conc/Continuation.hpp>
#include <conc/Sleep.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace EngineKit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The watchdog: blocks reading its standard input, whose only writer is the
// application; end of file means the application has gone, and the engine's
// whole group is killed. The group id follows "--" because /bin/kill would
// otherwise be free to read "-<n>" as an option.
constexpr const char* watchdogScript = "read _ || true; /bin/kill -KILL -- -\"$1\" 2>/dev/null || true";

std::string errorText(int error) { return std::strerror(error); }

// Every spawned program starts in a group of its own with default signal
// actions, an empty signal mask and no descriptor but its standard three.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means "a new group numbered like the child's pid", which is why the pid is later
    // passed as both process and group id.
    posix_spawnattr_setpgroup(&attr, 0);
    // The setters above only store values; posix_spawn ignores them unless the matching flag is
    // set here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  // A copy would make two destructors destroy the same attribute object.
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Owns a list of descriptor actions. The child carries them out in the order they were added,
// before the program is loaded, so later actions can rely on earlier ones.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// A null-terminated vector of C strings over `strings`, which must outlive it.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  // The pointers lead into the strings' own buffers, so the strings must be neither changed nor
  // moved while the result is in use.
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Turns a waitpid status into one number: an engine that returns 3 gives 3, one killed by SIGKILL
// (9) gives 128 + 9 = 137.
std::int32_t exitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Returns a descriptor that polls readable once the process ends, or -1 where the call is not
// known at build time or the kernel refuses it. The output thread then checks for the exit on a
// timer.
int openPidFD(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace

// Shared by the process object, the output thread and suspended coroutines, so it can outlive the
// EngineProcess. The mutex guards the fields declared after it. Of those before it, the
// constructor sets what the thread uses before starting the thread, and pidFD is afterwards
// changed only on that thread.
struct EngineProcess::Core {
  struct Watchdog {
    std::int32_t pid = 0;
    int writeFD = -1;  // held only by the application
  };

  std::int32_t pid = 0;
  int port = 0;
  std::shared_ptr<EngineLogWriter> logWriter;
  std::optional<fs::path> ledger;
  int pidFD = -1;   // readable once the engine has ended; -1: poll for the exit instead
  int wakeFD = -1;  // ends the output thread
  std::thread io;

  mutable std::mutex mutex;
  LogRing log{200};
  // Empty until the child has been reaped; set once and not changed after that.
  std::optional<std::int32_t> exitCode;
  // Filled only while exitCode is empty; collectExit takes the whole list in the same locked step
  // that sets the code.
  std::vector<conc::Resumer<std::int32_t>> exitWaiters;
  std::function<void(std::int32_t)> onExit;
  // Read end of the output pipe, or -1. Whoever sets it to -1 under the mutex must close the old
  // descriptor, which keeps it from being closed twice.
  int readFD = -1;
  std::optional<Watchdog> watchdog;
  // Lets several stop() calls share a single SIGTERM.
  bool sentTerm = false;
  bool stopping = false;

  ~Core() {
    if (pidFD >= 0) ::close(pidFD);
    if (wakeFD >= 0) ::close(wakeFD);
  }

  // Reads what the engine has printed until the pipe is empty; at end of
  // file (or an error) the read end is closed.
  void drain() {
    int fd;
    {
      // The mutex is held just to copy the descriptor, not during the read or the file write, so
      // recentLines() does not wait for disk output.
      std::lock_guard lock(mutex);
      fd = readFD;
    }
    if (fd < 0) return;
    char buffer[16'384];
    bool ended = false;
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        if (logWriter) logWriter->write(chunk);
        std::lock_guard lock(mutex);
        log.append(chunk);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The pipe is empty but still has a writer. This depends on the constructor having made the
      // read end non-blocking; otherwise the read would block here and the loop would not get back
      // to poll.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // A read of 0 means that no process holds the write end any more; other errors are handled
      // the same way.
      ended = true;
      break;
    }
    if (!ended) return;
    {
      std::lock_guard lock(mutex);
      // If the descriptor was taken in the meantime, the taker closes it, and its number may
      // already belong to something else.
      if (readFD != fd) return;
      readFD = -1;
    }
    ::close(fd);
  }

  void stopWatchdog() {
    std::optional<Watchdog> taken;
    {
      std::lock_guard lock(mutex);
      // Both collectExit and the destructor come here; the swap under the lock gives the watchdog
      // to one of them, so the shell is killed and reaped once.
      taken.swap(watchdog);
    }
    if (!taken) return;
    // Killed before its pipe closes, so it never acts on a normal stop.
    ::kill(taken->pid, SIGKILL);
    int status = 0;
    while (::waitpid(taken->pid, &status, 0) < 0 && errno == EINTR) {}
    ::close(taken->writeFD);
  }

  // Reaps the engine and announces its exit. The blocking form is used after the exit descriptor
  // became readable, so the wait is short; the other form returns at once when the engine is still
  // running, as waitpid then gives 0 and not the pid.
  void collectExit(bool blocking) {
    {
      std::lock_guard lock(mutex);
      if (exitCode) return;
    }
    int status = 0;
    pid_t r;
    if (blocking) {
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
    } else {
      r = ::waitpid(pid, &status, WNOHANG);
    }
    if (r < 0 && errno == ECHILD && pidFD >= 0) {
      // Collected by someone else: the exit descriptor would stay
      // readable for ever, so fall back to asking now and then.
      ::close(pidFD);
      pidFD = -1;
    }
    if (r != pid) return;
    // The last lines reach the ring and the file before anyone learns of
    // the exit.
    drain();
    // With the engine reaped, its number can be given to another process, so neither the watchdog
    // nor the ledger may go on pointing at it.
    stopWatchdog();
    if (ledger) EngineReaper::forget(pid, *ledger);
    const std::int32_t code = exitCodeFromStatus(status);
    std::vector<conc::Resumer<std::int32_t>> waiters;
    std::function<void(std::int32_t)> callback;
    int fd = -1;
    {
      // Setting the code and taking the waiters and the callback form one step: a waiter or
      // callback registered earlier is taken here, and one that comes later finds the code set.
      std::lock_guard lock(mutex);
      if (exitCode) return;
      // The exit line is in the file before anyone can see the exit code.
      if (logWriter) logWriter->writeLine("--- port " + std::to_string(port) + " exited " + std::to_string(code));
      exitCode = code;
      waiters.swap(exitWaiters);
      fd = readFD;
      readFD = -1;
      callback = onExit;
    }
    // Descendants of the engine may still hold the write end, so end of file might be far off;
    // closing here lets the output thread finish.
    if (fd >= 0) ::close(fd);
    // Waiters and callback run without the mutex, because they may call isRunning() or
    // recentLines(), which lock it again and would deadlock.
    for (auto& w : waiters) w.resume(code);
    if (callback) callback(code);
  }

  // The output thread: drains the pipe as output arrives and collects the
  // exit, until both are done or the process object goes away.
  void run() {
    for (;;) {
      int fd;
      bool exited;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        fd = readFD;
        exited = exitCode.has_value();
      }
      if (exited && fd < 0) return;
      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {wakeFD, POLLIN, 0};
      // 99 stands for "not polled", as the array has three places at most. With the pipe closed
      // and the engine running, the wake descriptor is at 0 and the exit descriptor at 1.
      const nfds_t outputAt = fd >= 0 ? n : 99;
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
      const nfds_t exitAt = !exited && pidFD >= 0 ? n : 99;
      if (exitAt != 99) fds[n++] = {pidFD, POLLIN, 0};
      // Without an exit descriptor nothing would wake poll for the exit, so it returns every 50 ms
      // to ask; otherwise it sleeps until a descriptor is ready.
      const int timeout = !exited && pidFD < 0 ? 50 : -1;
      int ready = ::poll(fds, n, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      // Tests for any event and not just POLLIN, because a closed pipe without data is reported as
      // POLLHUP alone and drain() must still see the end of file.
      if (outputAt != 99 && fds[outputAt].revents) drain();
      if (exitAt != 99 && fds[exitAt].revents) collectExit(true);
      if (!exited && pidFD < 0) collectExit(false);
    }
  }
};

// ---- errors

EngineProcess::StartError EngineProcess::StartError::failedToLaunch(std::string message) {
  // Each of these factories fills only the fields of its own kind and leaves the rest at their
  // defaults, so operator== can simply compare them all.
  StartError e;
  e.kind = Kind::failedToLaunch;
  e.message = std::move(message);
  return e;
}
EngineProcess::StartError EngineProcess::StartError::exited(std::optional<std::int32_t> code, EngineFailure failure,
                                                            std::vector<std::string> log) {
  StartError e;
  e.kind = Kind::exited;
  e.code = code;
  e.failure = failure;
  e.log = std::move(log);
  return e;
}
EngineProcess::StartError EngineProcess::StartError::timedOut(bool answered, std::vector<std::string> log) {
  StartError e;
  e.kind = Kind::timedOut;
  e.answered = answered;
  e.log = std::move(log);
  return e;
}
EngineProcess::StartError EngineProcess::StartError::incompatibleEngineAPI(std::optional<std::int64_t> found) {
  StartError e;
  e.kind = Kind::incompatibleEngineAPI;
  e.found = found;
  return e;
}

// Builds the text anew in what_ on each call, so the returned pointer lasts until the next call on
// this object or its destruction.
const char* EngineProcess::StartError::what() const noexcept {
  switch (kind) {
    case Kind::failedToLaunch: what_ = "the engine could not be started: " + message; break;
    case Kind::exited:
      what_ = "the engine ended before it was ready" +
              (code ? " (exit code " + std::to_string(*code) + ")" : std::string(" (no exit code)"));
      break;
    case Kind::timedOut:
      what_ = answered ? "the engine answered but was not ready in time" : "the engine never answered in time";
      break;
    case Kind::incompatibleEngineAPI:
      what_ = "the engine reported Engine API version " + (found ? std::to_string(*found) : std::string("none"));
      break;
  }
  return what_.c_str();
}

// ---- ports and environment

int EngineProcess::freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw StartError::failedToLaunch("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname then tells which port it was. Closing the socket
  // gives the port up again, so another program can take it before the engine does, a case start()
  // looks for in the log.
  address.sin_port = 0;
  address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw StartError::failedToLaunch("bind() failed");
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw StartError::failedToLaunch("getsockname() failed");
  }
  ::close(fd);
  // The port is stored in network byte order: 8080 is 0x1F90, which a little-endian machine would
  // misread as 0x901F, or 36895.
  return ntohs(address.sin_port);
}

// Used when the caller passes no environment; one passed to the constructor goes to the engine
// unfiltered.
std::map<std::string, std::string> EngineProcess::engineEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env) {
    // Engine tuning the application did not choose, and whatever tells the
    // dynamic loader to load other code into the engine: macOS's DYLD_
    // variables and on Linux every LD_ variable (LD_PRELOAD, LD_LIBRARY_PATH,
    // LD_AUDIT, ...) and the loader's tunables.
    if (name.starts_with("LLAMA_ARG_") || name.starts_with("GGML_") || name == "DYLD_LIBRARY_PATH" ||
        name == "DYLD_INSERT_LIBRARIES" || name.starts_with("LD_") || name == "GLIBC_TUNABLES")
      continue;
    out.emplace(name, value);
  }
  return out;
}

std::map<std::string, std::string> EngineProcess::currentEnvironment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, as values may contain more: "A=b=c" gives the name A and
    // the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::string EngineProcess::startLine(const fs::path& program, int port, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  // The stamp takes 20 characters and a terminator for a four-digit year, so it fits.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return "--- " + program.filename().string() + " port " + std::to_string(port) + " started " + stamp;
}

// ---- starting

EngineProcess::EngineProcess(const EngineLaunch& launch, int port, std::shared_ptr<EngineLogWriter> logWriter,
                             std::optional<fs::path> pidLedgerDirectory)
    : EngineProcess(launch.executableURL, launch.arguments, port, std::move(logWriter), launch.environment,
                    launch.currentDirectoryURL, std::move(pidLedgerDirectory)) {}

EngineProcess::EngineProcess(fs::path executableURL, std::vector<std::string> arguments, int port,
                             std::shared_ptr<EngineLogWriter> logWriter,
                             std::optional<std::map<std::string, std::string>> environment,
                             std::optional<fs::path> currentDirectory, std::optional<fs::path> pidLedgerDirectory)
    : executableURL_(std::move(executableURL)),
      arguments_(std::move(arguments)),
      port_(port),
      core_(std::make_shared<Core>()) {
  auto& core = *core_;
  core.port = port;
  core.logWriter = std::move(logWriter);
  core.ledger = std::move(pidLedgerDirectory);
  // Written before anything can fail, so a failed launch leaves it too.
  if (core.logWriter) core.logWriter->writeLine(startLine(executableURL_, port, std::chrono::system_clock::now()));

  int output[2];
  // Close-on-exec keeps a program spawned elsewhere in the application from inheriting the write
  // end and so holding back the end of file.
  if (::pipe2(output, O_CLOEXEC) != 0) throw StartError::failedToLaunch("pipe() failed: " + errorText(errno));

  const fs::path folder = currentDirectory ? *currentDirectory : executableURL_.parent_path();
  const auto env = environment ? *environment : engineEnvironment(currentEnvironment());

  std::vector<std::string> argStrings;
  argStrings.push_back(executableURL_.string());
  argStrings.insert(argStrings.end(), arguments_.begin(), arguments_.end());
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  // Taken only after both string vectors are complete, since adding strings could move the buffers
  // these pointers refer to.
  auto argv = cStrings(argStrings);
  auto envp = cStrings(envStrings);

  pid_t child = 0;
  int spawnError;
  {
    FileActions fa;
    // An engine that reads its standard input gets end of file at once.
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    // Output and errors share one pipe, so their lines arrive in the order written. The copies
    // made by dup2 do not carry the close-on-exec flag.
    posix_spawn_file_actions_adddup2(&fa.actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&fa.actions, output[1], 2);
    // Must follow the dup2 actions, which still need the pipe's original descriptor.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    const std::string folderText = folder.string();
    // The folder is empty when the program path has no folder part; the child then stays in the
    // application's current directory.
    if (!folderText.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, folderText.c_str());
    SpawnAttributes attributes;
    // posix_spawn returns the error number itself, so errno is not consulted. The parent's write
    // end is closed right afterwards, because while it stayed open the pipe could not reach end of
    // file.
    spawnError = ::posix_spawn(&child, argStrings[0].c_str(), &fa.actions, &attributes.attr, argv.data(), envp.data());
  }
  ::close(output[1]);
  if (spawnError != 0) {
    ::close(output[0]);
    throw StartError::failedToLaunch(errorText(spawnError));
  }
  core.pid = child;
  ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);

  if (core.ledger) EngineReaper::record(child, child, executableURL_, *core.ledger);

  // The watchdog shell; without one the engine simply runs unguarded.
  std::optional<Core::Watchdog> watchdog;
  int guard[2];
  if (::pipe2(guard, O_CLOEXEC) == 0) {
    // After the script, "_" becomes $0 and the engine's pid becomes $1, the group that the script
    // kills.
    std::vector<std::string> shArgs = {"/bin/sh", "-c", watchdogScript, "_", std::to_string(child)};
    std::vector<std::string> shEnv = {"PATH=/bin:/usr/bin"};
    auto shArgv = cStrings(shArgs);
    auto shEnvp = cStrings(shEnv);
    FileActions fa;
    posix_spawn_file_actions_adddup2(&fa.actions, guard[0], 0);
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    // Also closes the shell's copy of the pipe's write end; with that open, the shell would keep
    // its own input alive and not notice the application's end.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    // In a group of its own, the shell is not hit by a Ctrl-C that the terminal sends to the
    // application's group.
    SpawnAttributes attributes;
    pid_t shell = 0;
    int error = ::posix_spawn(&shell, "/bin/sh", &fa.actions, &attributes.attr, shArgv.data(), shEnvp.data());
    ::close(guard[0]);
    if (error == 0)
      watchdog = Core::Watchdog{shell, guard[1]};
    else
      ::close(guard[1]);
  }

  // The thread that reaps the child does not run yet, so the pid still names this engine even if
  // it has already ended.
  core.pidFD = openPidFD(child);
  core.wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(core.mutex);
    core.readFD = output[0];
    core.watchdog = watchdog;
  }
  // Started last, because the thread reads the fields set above without the lock. The lambda holds
  // its own reference, which keeps Core alive for a detached thread.
  core.io = std::thread([c = core_] { c->run(); });
}

EngineProcess::~EngineProcess() {
  auto& core = *core_;
  core.stopWatchdog();
  if (core.ledger) EngineReaper::forget(core.pid, *core.ledger);
  {
    std::lock_guard lock(core.mutex);
    // Set before the wake-up, so the thread sees it at the top of its loop or is woken from poll.
    // It does not read the eventfd, which therefore stays readable.
    core.stopping = true;
  }
  if (core.wakeFD >= 0) {
    std::uint64_t one = 1;
    (void)!::write(core.wakeFD, &one, sizeof one);
  }
  if (core.io.joinable()) {
    // The last owner may let go from inside the exit callback, on the
    // output thread itself; that thread then ends on its own.
    if (core.io.get_id() == std::this_thread::get_id())
      core.io.detach();
    else
      core.io.join();
  }
  int fd;
  bool running;
  {
    std::lock_guard lock(core.mutex);
    fd = core.readFD;
    core.readFD = -1;
    // Also true for an engine that ended before the thread collected its exit; the wait below then
    // reaps it.
    running = !core.exitCode;
  }
  if (fd >= 0) ::close(fd);
  if (running) {
    ProcessControl::signalGroupOrProcess(core.pid, core.pid, SIGKILL);
    // Waited for, so that no ended engine is left behind as a zombie; a
    // killed process ends at once.
    int status = 0;
    while (::waitpid(core.pid, &status, 0) < 0 && errno == EINTR) {}
  }
}

// ---- state

std::int32_t EngineProcess::pid() const { return core_->pid; }

// Turns false only when the output thread has published the exit, slightly after the engine has
// really ended.
bool EngineProcess::isRunning() const {
  std::lock_guard lock(core_->mutex);
  return !core_->exitCode;
}

std::vector<std::string> EngineProcess::recentLines() const {
  std::lock_guard lock(core_->mutex);
  return core_->log.snapshot();
}

EngineClient EngineProcess::client() const { return EngineClient(EngineClient::baseURL(port_), true, {}); }

void EngineProcess::setOnExit(std::function<void(std::int32_t)> onExit) {
  std::optional<std::int32_t> code;
  {
    // Storing the callback and reading the code under one lock means that either collectExit finds
    // the callback or this call finds the code, so the callback neither misses the exit nor hears
    // of it twice.
    std::lock_guard lock(core_->mutex);
    core_->onExit = onExit;
    code = core_->exitCode;
  }
  if (code && onExit) onExit(*code);
}

conc::Task<std::int32_t> EngineProcess::waitForExit() {
  // The copy in the coroutine frame keeps Core alive while the coroutine is suspended.
  auto core = core_;
  // The registration captures by reference: g++ 12 destroys a lambda
  // temporary that owns a shared pointer twice inside a co_await.
  const std::int32_t code = co_await conc::withContinuation<std::int32_t>([&](conc::Resumer<std::int32_t> resumer) {
    std::optional<std::int32_t> known;
    {
      // Checking and registering must be one step: an exit between the two would leave a waiter
      // that nobody resumes.
      std::lock_guard lock(core->mutex);
      if (core->exitCode)
        known = core->exitCode;
      else
        core->exitWaiters.push_back(resumer);
    }
    if (known) resumer.resume(*known);
  });
  co_return code;
}

// ---- readiness and stopping

conc::Task<void> EngineProcess::start(Timeouts timeouts, std::optional<std::int64_t> expectedEngineAPI,
                                      std::function<void(LoadPhase)> onPhase) {
  auto core = core_;
  const EngineClient client = this->client();
  auto& clock = conc::systemClock();
  const auto began = clock.now();
  std::optional<conc::Instant> firstAnswer;
  if (onPhase) onPhase(LoadPhase::starting());
  for (;;) {
    co_await conc::checkCancellation();
    std::optional<std::int32_t> code;
    {
      std::lock_guard lock(core->mutex);
      code = core->exitCode;
    }
    // Looked at before each request, because after an exit another program may be answering on the
    // same port.
    if (code) {
      auto lines = recentLines();
      auto failure = EngineLogClassifier::classify(code, lines);
      throw StartError::exited(code, failure, std::move(lines));
    }
    std::optional<EngineClient::HealthReport> report;
    try {
      report = co_await client.healthReport();
    } catch (const conc::CancellationError&) {
      throw;
    } catch (const std::exception&) {
      // Refused or timed out: no answer this time.
    }
    if (report) {
      // Checked on the first answer, even while the model is still loading, so a mismatch does not
      // cost the whole load time.
      if (expectedEngineAPI && report->engineAPI != expectedEngineAPI)
        throw StartError::incompatibleEngineAPI(report->engineAPI);
      if (report->health.kind == EngineClient::Health::Kind::ok) {
        if (onPhase) onPhase(LoadPhase::ready());
        co_return;
      }
      // Switches from the start limit to the load limit. With the standard times, a first answer
      // after 4 s allows loading until about 304 s, while the time passed to onPhase still counts
      // from the beginning.
      if (!firstAnswer) firstAnswer = clock.now();
      if (onPhase)
        onPhase(LoadPhase::loading(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - began)));
    }
    const auto now = clock.now();
    if (!firstAnswer) {
      if (now - began > timeouts.start) {
        auto lines = recentLines();
        // An engine that could not get its port may linger without exiting; its log gives the real
        // cause, which is reported as an exit without a code instead of a timeout.
        if (EngineLogClassifier::classify(std::nullopt, lines) == EngineFailure::portInUse)
          throw StartError::exited(std::nullopt, EngineFailure::portInUse, std::move(lines));
        throw StartError::timedOut(false, std::move(lines));
      }
    } else if (now - *firstAnswer > timeouts.load) {
      throw StartError::timedOut(true, recentLines());
    }
    // Counted from after the answer, so a slow health request lengthens the cycle and requests do
    // not pile up.
    co_await conc::sleepUntil(now + timeouts.pollInterval);
  }
}

// The first caller sends SIGTERM; later ones only wait, each for its own grace period. With 5,000
// ms and pauses of 50 ms the code is checked about 100 times; a grace of zero goes on to SIGKILL
// without a pause.
conc::Task<std::int32_t> EngineProcess::stop(std::chrono::milliseconds grace) {
  auto core = core_;
  bool sendTerm = false;
  std::optional<std::int32_t> code;
  {
    std::lock_guard lock(core->mutex);
    code = core->exitCode;
    if (!code && !core->sentTerm) {
      core->sentTerm = true;
      sendTerm = true;
    }
  }
  if (code) co_return *code;
  if (sendTerm) ProcessControl::signalGroupOrProcess(core->pid, core->pid, SIGTERM);
  auto& clock = conc::systemClock();
  const auto deadline = clock.now() + grace;
  while (clock.now() < deadline) {
    {
      std::lock_guard lock(core->mutex);
      code = core->exitCode;
    }
    if (code) co_return *code;
    co_await ProcessControl::pause(50ms);
  }
  {
    std::lock_guard lock(core->mutex);
    // Catches an exit that was published during the last pause.
    code = core->exitCode;
  }
  if (code) co_return *code;
  ProcessControl::signalGroupOrProcess(core->pid, core->pid, SIGKILL);
  const std::int32_t killed = co_await waitForExit();
  co_return killed;
}

// ---- memory

namespace {

// The kernel lists children per thread, so the file of each thread is read, up to `room` entries
// in total. A process that has gone gives an empty or partial list, not an error.
std::vector<std::int32_t> childrenOf(std::int32_t pid, std::size_t room) {
  std::vector<std::int32_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    long child;
    while (out.size() < room && in >> child)
      if (child > 0) out.push_back(static_cast<std::int32_t>(child));
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> EngineProcess::processFootprint(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  std::optional<std::uint64_t> resident;
  std::uint64_t anonymous = 0, swapped = 0;
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&](std::string_view key) -> std::optional<std::uint64_t> {
      if (!std::string_view(line).starts_with(key)) return std::nullopt;
      std::istringstream s(line.substr(key.size()));
      std::uint64_t kb = 0;
      if (!(s >> kb)) return std::nullopt;
      // The kernel reports these values in units of 1,024 bytes: "VmRSS: 2048 kB" becomes
      // 2,097,152 bytes.
      return kb * 1024;
    };
    if (auto v = value("VmRSS:"))
      resident = v;
    else if (auto v = value("RssAnon:"))
      anonymous = *v;
    else if (auto v = value("VmSwap:"))
      swapped = *v;
  }
  // A process that has ended but is not yet reaped has a status file without this line, and so has
  // no footprint.
  if (!resident) return std::nullopt;
  // What the process holds in memory, or its private memory counted with
  // what has been swapped out, whichever is more.
  return std::max(*resident, anonymous + swapped);
}

// Walks the process tree from the root with a stack. Pages shared between processes count once for
// each of them. A root that cannot be read gives no result, while a descendant that vanishes on
// the way adds 0.
std::optional<std::uint64_t> EngineProcess::memoryFootprint(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto root = processFootprint(pid);
  if (!root) return std::nullopt;
  std::uint64_t total = *root;
  std::vector<std::int32_t> pending = childrenOf(pid, 64);
  std::set<std::int32_t> seen = {pid};
  while (!pending.empty()) {
    // The root is in `seen` as well, so the sum covers at most 256 processes; larger trees are cut
    // off here.
    if (seen.size() >= 256) break;
    auto next = pending.back();
    pending.pop_back();
    // Processes come and go during the walk, so a pid can turn up twice; it is counted once.
    if (!seen.insert(next).second) continue;
    total += processFootprint(next).value_or(0);
    for (auto c : childrenOf(next, 64)) pending.push_back(c);
  }
  return total;
}

}  // namespace EngineKit
