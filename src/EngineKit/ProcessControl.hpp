// Signals and waits shared by the engine process and the engine reaper:
// signalling a process group with a fall-back to the process alone, telling
// whether a process has ended, and a pause that holds no thread.
#pragma once

#include <conc/Clock.hpp>
#include <conc/Task.hpp>

#include <cstdint>

namespace EngineKit::ProcessControl {

// Sends `signal` to the group `group` (which must be 2 or more, so that it
// never means "every process"), or to `pid` alone when no such group exists.
void signalGroupOrProcess(std::int32_t group, std::int32_t pid, int signal);

// True when `pid` no longer runs: no such process, or one that has ended and
// waits only to be collected by its parent. A process that cannot be
// signalled for another reason (permissions) still runs.
bool hasEnded(std::int32_t pid);

// Suspends the calling task for `duration` without holding a thread; not
// ended early by cancellation.
conc::Task<void> pause(conc::Duration duration);

}  // namespace EngineKit::ProcessControl
