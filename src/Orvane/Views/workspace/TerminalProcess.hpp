// A shell on a pseudo-terminal, watched from the Qt event loop: the child
// starts in a session of its own with the terminal as its controlling
// terminal, its output is read from the master side by a thread of its own
// and handed to the event loop in batches, and its end arrives through a
// process file descriptor, which is also the only way signals reach it, so no
// signal is ever sent once it has been reaped (its process id may belong to
// another process by then).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include <Orvane/workspace/WorkspaceTerminal.hpp>

class QObject;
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
  // The reader thread: reads the terminal while what it holds for the event
  // loop is under the limit (so a program printing without pause waits for
  // the parsing, and memory stays bounded); after the process ended, reads
  // what is left and stops.
  void readLoop(int master);
  // On the event loop: hands on what the reader read; once the reader has
  // stopped and nothing is left, reports the end.
  void deliver();
  // Queues a delivery unless one is queued; with the lock held.
  void postDelivery();
  void stopReader();
  void flushInput();
  void processEnded();
  void closeMaster();

  Callbacks callbacks_;
  int master_ = -1;
  int pidfd_ = -1;
  std::optional<pid_t> pid_;
  bool reaped_ = false;
  bool terminated_ = false;
  std::optional<int> exitStatus_;  // reaped, its end not yet reported
  std::string pendingInput_;
  std::unique_ptr<QSocketNotifier> writeNotifier_;
  std::unique_ptr<QSocketNotifier> exitNotifier_;

  // Shared with the reader thread, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable room_;  // the reader waits here while `received_` is full
  std::string received_;
  bool posted_ = false;   // a delivery is queued
  bool drain_ = false;    // the process ended: read what is left, then stop
  bool drained_ = false;  // the reader stopped: nothing more will come
  bool stop_ = false;
  int wake_ = -1;  // an event descriptor that wakes the reader from its wait
  std::thread reader_;
  std::unique_ptr<QObject> receiver_;  // on the event loop's thread; deliveries are queued to it
};

}  // namespace OrvaneViews
