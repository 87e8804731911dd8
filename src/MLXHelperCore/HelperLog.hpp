// The helper program's one log: each line is "orvane-mlx-helper: " and a text,
// written at once to standard error and, once a log file has been opened, to
// that file too. Lines from any thread never interleave.
#pragma once

#include <mutex>
#include <string_view>

namespace MLXHelperCore {

class HelperLog {
 public:
  static constexpr std::string_view prefix = "orvane-mlx-helper: ";

  // The process's log, writing to standard error.
  static HelperLog& shared();

  // A log that writes to `errorDescriptor` in place of standard error (tests).
  explicit HelperLog(int errorDescriptor);
  ~HelperLog();
  HelperLog(const HelperLog&) = delete;
  HelperLog& operator=(const HelperLog&) = delete;

  // Writes one line; never fails towards the caller. A destination that
  // refuses a write does not keep the line from the other one.
  void operator()(std::string_view text);

  // Copies later lines into the file at `path` (a leading "~" expanded),
  // creating its folders and the file when missing and keeping what it
  // holds: lines are written from its end at the time it is opened. A file
  // that cannot be opened is not reported; lines then go to standard error only.
  void open(std::string_view path);

 private:
  std::mutex lock_;
  int errorDescriptor_;
  int file_ = -1;
};

// All code writes through this one log.
inline HelperLog& log = HelperLog::shared();

}  // namespace MLXHelperCore
