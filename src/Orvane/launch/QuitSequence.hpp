// Quitting in order: the running turn stops and its last write lands, the
// coding sessions end, the server's keys and usage are saved and the server
// stops, downloads are suspended for the next launch, memory extraction gets
// its last chance, the engines stop and the private folders go.
#pragma once

#include <chrono>
#include <exception>
#include <string_view>

#include <conc/Clock.hpp>
#include <conc/Task.hpp>

namespace Orvane {

class AppState;

class QuitSequence {
 public:
  static constexpr std::chrono::seconds stoppedTurnWait{5};
  static constexpr std::chrono::seconds agentStopWait{5};
  static constexpr std::chrono::seconds memoryFlushLimit{20};

  explicit QuitSequence(AppState& state) : state_(state) {}
  QuitSequence(const QuitSequence&) = delete;
  QuitSequence& operator=(const QuitSequence&) = delete;

  conc::Task<void> prepareToQuit();
  // Waits, up to `limit` each, for sessions still opening, then shuts every
  // coding session's controller down and waits, up to `limit`
  // for each, until its events have run out: a controller whose consumer
  // still waits for an event when the main loop ends is never freed.
  conc::Task<void> shutDownAgents(conc::Duration limit);

 private:
  void noteQuitFailure(std::string_view step, const std::exception_ptr& failure);

  AppState& state_;
};

}  // namespace Orvane
