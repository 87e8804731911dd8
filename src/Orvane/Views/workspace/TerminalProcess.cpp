#include <Orvane/Views/workspace/TerminalProcess.hpp>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OrvaneViews {

namespace {

// What the reader holds for the event loop at most: about a frame's worth of
// parsing, handed on in one batch; the reader fills the next meanwhile.
constexpr std::size_t readShare = 256 * 1024;
// What the reader takes at most after the process ended (a program it left
// running in the background may go on printing).
constexpr std::size_t drainLimit = 4 * readShare;

// Process file descriptors in waitid (Linux 5.4); glibc's enum value.
constexpr auto pidfdIdType = static_cast<idtype_t>(3);

// Through the system calls: Debian 12's C library declares its wrappers
// without C linkage for C++.
int openProcessDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int sendThroughDescriptor(int pidfd, int number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0U));
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reaps a process that nobody watches any more, so that it does not stay a
// zombie; owned by the application object, gone with it.
void reapLater(int pidfd) {
  auto* notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, pidfd] {
    siginfo_t info{};
    ::waitid(pidfdIdType, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    if (info.si_pid == 0) return;  // not ended after all
    notifier->setEnabled(false);
    ::close(pidfd);
    notifier->deleteLater();
  });
}

}  // namespace

TerminalProcess::TerminalProcess(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

TerminalProcess::~TerminalProcess() {
  exitNotifier_.reset();
  writeNotifier_.reset();
  closeMaster();
  receiver_.reset();  // and with it any delivery still queued
  if (pid_ && !reaped_ && pidfd_ >= 0) {
    if (!terminated_) {
      signal(SIGHUP);
      signal(SIGTERM);
    }
    reapLater(pidfd_);
  } else if (pidfd_ >= 0) {
    ::close(pidfd_);
  }
}

bool TerminalProcess::start(const Orvane::TerminalLaunch& launch, int rows, int columns) {
  if (pid_) return false;
  // Everything the child needs is made before the fork: between fork and
  // exec it calls only async-signal-safe functions.
  auto arguments = launch.arguments;
  auto environment = launch.environment;
  auto argv = pointersTo(arguments);
  auto envp = pointersTo(environment);
  const std::string executable = launch.executable;
  const std::string folder = launch.workingDirectory;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(std::max(rows, 1));
  size.ws_col = static_cast<unsigned short>(std::max(columns, 1));
  sigset_t none;
  sigemptyset(&none);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return false;
  if (pid == 0) {
    // The child: a new session led by it, the terminal its controlling
    // terminal and its standard streams (forkpty did that).
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) (void)::chdir("/");
    ::execve(executable.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }

  pid_ = pid;
  master_ = master;
  pidfd_ = openProcessDescriptor(pid);
  if (pidfd_ < 0) {
    // Still our unreaped child, so its id is its own.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    reaped_ = true;
    closeMaster();
    return false;
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);

  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  receiver_ = std::make_unique<QObject>();
  if (wake_ < 0) {
    terminate();
    return false;
  }
  reader_ = std::thread([this, master = master_] { readLoop(master); });
  writeNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Write);
  writeNotifier_->setEnabled(false);
  QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, [this] { flushInput(); });
  exitNotifier_ = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
  QObject::connect(exitNotifier_.get(), &QSocketNotifier::activated, [this] { processEnded(); });
  return true;
}

bool TerminalProcess::signal(int number) {
  if (!pid_ || reaped_ || pidfd_ < 0) return false;
  return sendThroughDescriptor(pidfd_, number) == 0;
}

void TerminalProcess::readLoop(int master) {
  char buffer[65536];
  pollfd watched[2] = {{master, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    bool draining = false;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return stop_ || drain_ || received_.size() < readShare; });
      if (stop_) return;
      draining = drain_;
      if (draining && received_.size() >= drainLimit) break;
    }
    if (!draining) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)::read(wake_, &count, sizeof count);
        continue;  // the flags are read again above
      }
    }
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard lock(mutex_);
      received_.append(buffer, static_cast<std::size_t>(n));
      postDelivery();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (draining) break;  // all the terminal held
      continue;
    }
    break;  // end of file or EIO: every holder of the terminal's other side has gone
  }
  std::lock_guard lock(mutex_);
  drained_ = true;
  postDelivery();
}

void TerminalProcess::postDelivery() {
  if (posted_) return;
  posted_ = true;
  QMetaObject::invokeMethod(
      receiver_.get(), [this] { deliver(); }, Qt::QueuedConnection);
}

void TerminalProcess::deliver() {
  std::string bytes;
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    posted_ = false;
    bytes.swap(received_);
    ended = drained_;
  }
  room_.notify_one();
  if (!bytes.empty() && callbacks_.output) callbacks_.output(bytes);
  // The end is reported after the last output (the handler may end this object).
  if (ended && exitStatus_) {
    const int status = *exitStatus_;
    exitStatus_.reset();
    if (auto exited = std::move(callbacks_.exited)) exited(status);
  }
}

void TerminalProcess::stopReader() {
  if (!reader_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_one();
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  reader_.join();
}

void TerminalProcess::write(std::string_view bytes) {
  if (master_ < 0) return;
  pendingInput_.append(bytes);
  flushInput();
}

void TerminalProcess::flushInput() {
  while (!pendingInput_.empty() && master_ >= 0) {
    const ssize_t n = ::write(master_, pendingInput_.data(), pendingInput_.size());
    if (n > 0) {
      pendingInput_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    pendingInput_.clear();  // the terminal is gone
  }
  if (writeNotifier_) writeNotifier_->setEnabled(!pendingInput_.empty() && master_ >= 0);
}

void TerminalProcess::resize(int rows, int columns) {
  if (master_ < 0) return;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(std::max(rows, 1));
  size.ws_col = static_cast<unsigned short>(std::max(columns, 1));
  ::ioctl(master_, TIOCSWINSZ, &size);
}

void TerminalProcess::processEnded() {
  if (reaped_ || pidfd_ < 0) return;
  siginfo_t info{};
  if (::waitid(pidfdIdType, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return;
  reaped_ = true;
  // Inside this notifier's own signal: disabled now, deleted with the process.
  exitNotifier_->setEnabled(false);
  ::close(pidfd_);
  pidfd_ = -1;
  // Reported once the reader has taken all the program wrote last.
  exitStatus_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  {
    std::lock_guard lock(mutex_);
    drain_ = true;
    if (drained_ || !reader_.joinable()) {
      drained_ = true;
      if (receiver_) postDelivery();
    }
  }
  room_.notify_one();
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }
}

void TerminalProcess::terminate() {
  terminated_ = true;
  callbacks_.exited = nullptr;
  callbacks_.output = nullptr;
  writeNotifier_.reset();
  closeMaster();
  signal(SIGTERM);
}

void TerminalProcess::closeMaster() {
  stopReader();
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  pendingInput_.clear();
  std::lock_guard lock(mutex_);
  received_.clear();
}

}  // namespace OrvaneViews
