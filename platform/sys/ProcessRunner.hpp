// Runs one program to its end and hands back how it ended, the tail (or the
// head) of its merged standard output and error (or of its standard output
// alone), and how long it ran. The program leads a process group (or a
// session) of its own, so that stopping it on a time-out or a cancellation
// also stops everything it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sys {

// Shared between a run and whoever may cancel it.
class ProcessControl {
 public:
  void cancel() {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  bool isCancelled() const {
    std::lock_guard lock(mutex_);
    return flag_;
  }

 private:
  mutable std::mutex mutex_;
  bool flag_ = false;
};

struct ProcessEnding {
  enum class Kind { exited, signalled, failedToStart, timedOut, cancelled };
  Kind kind = Kind::exited;
  std::int32_t code = 0;  // exited: the status; signalled: the signal
  std::string message;    // failedToStart

  static ProcessEnding exited(std::int32_t status) { return {Kind::exited, status, {}}; }
  static ProcessEnding signalled(std::int32_t signal) { return {Kind::signalled, signal, {}}; }
  static ProcessEnding failedToStart(std::string message) { return {Kind::failedToStart, 0, std::move(message)}; }
  static ProcessEnding timedOut() { return {Kind::timedOut, 0, {}}; }
  static ProcessEnding cancelled() { return {Kind::cancelled, 0, {}}; }
  bool operator==(const ProcessEnding&) const = default;
};

struct ProcessResult {
  ProcessEnding ending;
  std::string output;  // the kept tail or head, invalid UTF-8 replaced by U+FFFD
  std::int64_t droppedBytes = 0;
  std::chrono::duration<double> duration{0};  // on the boot-time clock, which runs during sleep
  bool operator==(const ProcessResult&) const = default;
};

struct ProcessRequest {
  std::vector<std::string> arguments;              // the first is the program's absolute path
  std::map<std::string, std::string> environment;  // complete: nothing of ours is passed on
  std::string directory;
  std::chrono::duration<double> timeout{120};
  std::int64_t outputCap = 102'400;
  bool newSession = false;     // a session of its own (no controlling terminal) rather than only a group
  bool discardErrors = false;  // standard error goes to /dev/null instead of into the output
  bool keepsHead = false;      // beyond outputCap the first bytes are kept rather than the last
  // Handed to the program on descriptors 3, 4, …, each as the read end of a
  // pipe that holds these bytes (at most 64 KiB each), for programs that read
  // settings from a descriptor.
  std::vector<std::string> descriptorData;
};

using OutputCallback = std::function<void(const std::string&)>;

// Blocks the calling thread until the program has ended and its output is
// read. `onOutput` gets the output as it comes, in whole UTF-8 characters; it
// may cancel `control` to stop the program. Standard input is /dev/null; the
// child inherits no descriptor but 0-2 and those of `descriptorData`.
// On a time-out or cancellation the group gets SIGTERM and, a second later,
// SIGKILL; once the program has ended, members that still hold the output
// open are killed after 0.5 s and the run stops waiting for them after 2 s.
// The leader is reaped only after the last signal to its group, so a signal
// never reaches a group whose number was given to someone else.
ProcessResult runProcess(const ProcessRequest& request, const ProcessControl& control,
                         const OutputCallback& onOutput = {});

// The text of the complete UTF-8 characters of `bytes` (invalid sequences
// replaced) and the bytes of a trailing incomplete character.
std::pair<std::string, std::string> decodeCompleteUTF8(std::string_view bytes);

}  // namespace sys
