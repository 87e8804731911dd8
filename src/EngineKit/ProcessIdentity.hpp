// Names one process beyond the reuse of process ids (its id with its start
// time) and reads the few facts of a process that the engine runtime needs
// from /proc.
#pragma once

#include <cstdint>
#include <optional>

namespace EngineKit {

// The facts of one process as /proc/<pid>/stat and /proc/<pid>/status give
// them.
struct ProcessFacts {
  std::int32_t pid = 0;
  std::int32_t parentPID = 0;
  std::int32_t processGroup = 0;
  std::uint32_t userID = 0;      // effective user id
  char state = '?';              // 'Z' once it has ended but is not yet collected
  std::uint64_t startTicks = 0;  // clock ticks after boot at which it started

  // None when the process does not exist or its facts cannot be read whole.
  static std::optional<ProcessFacts> read(std::int32_t pid);
};

struct ProcessIdentity {
  std::int32_t pid = 0;
  // The start time counted from boot (the kernel's only stable start time:
  // the wall-clock boot time moves with clock adjustments), split into whole
  // seconds and microseconds.
  std::uint64_t startSec = 0;
  std::uint64_t startUsec = 0;

  // The identity of a running process; none for an id of 0 or below or when
  // its facts cannot be read.
  static std::optional<ProcessIdentity> of(std::int32_t pid);
  static ProcessIdentity from(const ProcessFacts& facts);

  // A process with this id runs now and started at the recorded time.
  bool isRunning() const;

  bool operator==(const ProcessIdentity&) const = default;
};

}  // namespace EngineKit
