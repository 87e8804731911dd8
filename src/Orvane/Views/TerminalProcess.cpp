#include <Orvane/Views/TerminalProcess.hpp>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OrvaneViews {

namespace {

// What one wake-up reads at most: about a frame's worth of parsing.
constexpr std::size_t readShare = 256 * 1024;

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
  readNotifier_.reset();
  writeNotifier_.reset();
  closeMaster();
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

  readNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
  // A program printing without pause fills the terminal again while it is
  // read: a share at a time, so that frames and keys get their turn between.
  QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, [this] { readOutput(readShare); });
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

void TerminalProcess::readOutput(std::size_t budget) {
  if (master_ < 0) return;
  char buffer[65536];
  for (std::size_t taken = 0; taken < budget;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      if (callbacks_.output) callbacks_.output(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of file or EIO: every holder of the terminal's other side has gone.
    if (readNotifier_) readNotifier_->setEnabled(false);
    return;
  }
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
  readOutput(SIZE_MAX);  // all it wrote last
  reaped_ = true;
  // Inside this notifier's own signal: disabled now, deleted with the process.
  exitNotifier_->setEnabled(false);
  ::close(pidfd_);
  pidfd_ = -1;
  const int status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  if (auto exited = std::move(callbacks_.exited)) exited(status);
}

void TerminalProcess::terminate() {
  terminated_ = true;
  callbacks_.exited = nullptr;
  callbacks_.output = nullptr;
  readNotifier_.reset();
  writeNotifier_.reset();
  closeMaster();
  signal(SIGTERM);
}

void TerminalProcess::closeMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  pendingInput_.clear();
}

}  // namespace OrvaneViews
