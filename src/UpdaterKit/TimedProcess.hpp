// Runs one external program to its end under a time limit: the system's tar
// when an engine archive is listed or unpacked, an engine build when it is
// asked for its version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace UpdaterKit {

struct TimedProcessResult {
  // The exit code, or the number of the signal that ended the program (15
  // when the time limit ended it).
  std::int32_t status = 0;
  // Standard output and error as the shared pipe received them, invalid
  // UTF-8 replaced by U+FFFD.
  std::string output;
  bool timedOut = false;
  bool operator==(const TimedProcessResult&) const = default;
};

// Starts exactly `executable` (no PATH search) with only
// PATH=/usr/bin:/bin:/usr/sbin:/sbin in its environment and /dev/null as
// input, and blocks the calling thread until it has ended. Past the limit the
// program gets SIGTERM and, should it ignore that, SIGKILL a second later.
// At most `outputCap` bytes of output are kept (the last ones); a process
// it started that still holds the output open is cut off within 2 s of the
// program's end. Throws
// std::runtime_error when the program cannot be started.
TimedProcessResult runTimedProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                   double timeoutSeconds, std::int64_t outputCap = 16 << 20);

}  // namespace UpdaterKit
