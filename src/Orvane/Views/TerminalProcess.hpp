// A shell on a pseudo-terminal, watched from the Qt event loop: the child
// starts in a session of its own with the terminal as its controlling
// terminal, its output arrives through a socket notifier on the master side,
// and its end through a process file descriptor, which is also the only way
// signals reach it, so no signal is ever sent once it has been reaped (its
// process id may belong to another process by then).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <Orvane/workspace/WorkspaceTerminal.hpp>

class QSocketNotifier;

namespace OrvaneViews {

class TerminalProcess {
 public:
  struct Callbacks {
    // Bytes the program wrote to the terminal.
    std::function<void(std::string_view)> output;
    // Once, after the process ended and was reaped (also when it could not
    // start: the child then ends with status 127).
    std::function<void(int status)> exited;
  };

  TerminalProcess(Callbacks callbacks);
  // Hangs up and terminates a process still running, and reaps it later.
  ~TerminalProcess();
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // Starts the launch's executable with exactly its argument vector and
  // environment in its folder, on a new terminal of the given size. False
  // when no terminal or process could be made.
  bool start(const Orvane::TerminalLaunch& launch, int rows, int columns);

  std::optional<pid_t> processID() const { return pid_; }
  bool hasEnded() const { return reaped_; }

  // Sends through the process file descriptor; false (and nothing sent) when
  // the process has ended or was never started.
  bool signal(int number);
  // Writes to the terminal (what the user types); kept and sent when the
  // terminal can take it.
  void write(std::string_view bytes);
  void resize(int rows, int columns);
  // Closes the terminal and sends SIGTERM; the end is no longer reported.
  void terminate();

 private:
  // Reads until the terminal has nothing more or `budget` bytes were taken.
  void readOutput(std::size_t budget);
  void flushInput();
  void processEnded();
  void closeMaster();

  Callbacks callbacks_;
  int master_ = -1;
  int pidfd_ = -1;
  std::optional<pid_t> pid_;
  bool reaped_ = false;
  bool terminated_ = false;
  std::string pendingInput_;
  std::unique_ptr<QSocketNotifier> readNotifier_;
  std::unique_ptr<QSocketNotifier> writeNotifier_;
  std::unique_ptr<QSocketNotifier> exitNotifier_;
};

}  // namespace OrvaneViews
