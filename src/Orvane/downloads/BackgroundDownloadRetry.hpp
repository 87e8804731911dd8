// Keeps the background download that onboarding started going without the
// user: retries after growing pauses, waits while the machine is offline and
// tells its owner when the network comes back. Confined to the main executor;
// the network watcher's thread only hands readings over to it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <OrvaneCore/UserFacingError.hpp>
#include <conc/Clock.hpp>
#include <conc/Executor.hpp>
#include <sys/NetworkPathMonitor.hpp>

#include <Orvane/state/Observed.hpp>

namespace Orvane {

class BackgroundDownloadRetry : public std::enable_shared_from_this<BackgroundDownloadRetry> {
 public:
  // The pause before each timed retry, by the number of retries made so far.
  static constexpr std::array<std::chrono::seconds, 5> pauses{std::chrono::seconds(10), std::chrono::seconds(30),
                                                              std::chrono::seconds(120), std::chrono::seconds(300),
                                                              std::chrono::seconds(600)};

  // Without a monitor factory nothing watches the network: readings come only
  // through `networkReading` (tests feed them).
  BackgroundDownloadRetry(conc::Executor& main, conc::Clock& clock,
                          sys::NetworkPathMonitor::Factory monitors = nullptr);
  ~BackgroundDownloadRetry();
  BackgroundDownloadRetry(const BackgroundDownloadRetry&) = delete;
  BackgroundDownloadRetry& operator=(const BackgroundDownloadRetry&) = delete;

  ObservationRegistrar& registrar() { return registrar_; }

 private:
  ObservationRegistrar registrar_;

 public:
  Observed<std::int64_t> attempts{registrar_, "attempts", 0};
  Observed<bool> gaveUp{registrar_, "gaveUp", false};
  Observed<bool> isOnline{registrar_, "isOnline", true};
  // Called on the main executor when the network comes back.
  std::function<void()> onOnline;

  // Starts the network monitor once (its readings reach `networkReading` on
  // the main executor); publishes the last reading.
  void start();
  bool isStarted() const { return started_; }
  // A reading of the network watcher (online when an interface is up and a
  // default route exists), handed over on the main executor.
  void networkReading(bool online);
  // Publishes the last reading; the network coming back resets and calls
  // `onOnline`.
  void updateOnline();
  // Cancels the pending retry and starts counting afresh.
  void reset();
  // Schedules the next timed retry for a failure, waits for the network, or
  // gives up.
  void handleFailure(const OrvaneCore::UserFacingError& error, std::function<void()> retry);
  bool hasPendingRetry() const { return timer_.has_value(); }

  static bool isRetryable(const OrvaneCore::UserFacingError& error);

 private:
  void cancelTimer();

  conc::Executor& main_;
  conc::Clock& clock_;
  sys::NetworkPathMonitor::Factory monitors_;
  std::unique_ptr<sys::NetworkPathMonitor> monitor_;
  bool started_ = false;
  bool pathOnline_ = true;
  std::optional<conc::TimerId> timer_;
  // Bumped by every cancel, so that a retry already handed to the main
  // executor when its timer was cancelled does nothing.
  std::uint64_t generation_ = 0;
};

}  // namespace Orvane
