/*
 * Signals, checks and waits, built on POSIX kill, the facts in /proc and the system clock.
 */
#include "EngineKit/ProcessControl.hpp"

#include "EngineKit/ProcessIdentity.hpp"

#include <conc/Continuation.hpp>

#include <cerrno>
#include <csignal>

namespace EngineKit::ProcessControl {

void signalGroupOrProcess(std::int32_t group, std::int32_t pid, int signal) {
  if (group >= 2 && ::kill(-group, signal) == 0) return;
  // Any error but ESRCH means that the group exists, so there is no fall-back to the single
  // process.
  if (group >= 2 && errno != ESRCH) return;
  if (pid >= 2) ::kill(pid, signal);
}

bool hasEnded(std::int32_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A zombie still answers signal 0, so its state must be read. Unreadable facts count as still
  // running.
  auto facts = ProcessFacts::read(pid);
  return facts && facts->state == 'Z';
}

conc::Task<void> pause(conc::Duration duration) {
  co_await conc::withContinuation<void>([duration](conc::Resumer<void> resumer) {
    auto& clock = conc::systemClock();
    clock.schedule(clock.now() + duration, [resumer] { resumer.resume(); });
  });
}

}  // namespace EngineKit::ProcessControl
