// Watches the network while the local server listens on every interface, and
// tells the user once each time the machine joins a different network, since
// devices there can then reach the server. The warning goes straight to the
// desktop's notifications; the notification settings do not apply to it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <Orvane/server/NetworkPathReading.hpp>

namespace conc {
class Executor;
}

namespace Orvane {

class NotificationPoster;
struct UserNotification;

class NetworkChangeWatcher {
 public:
  static constexpr const char* warningIdentifier = "orvane.network-change";
  static const UserNotification& warning();

  // Without an executor or a factory nothing is watched: only the switch is
  // kept (for callers that test the switching alone).
  NetworkChangeWatcher() = default;
  NetworkChangeWatcher(conc::Executor& main, NetworkPathWatchFactory watches);
  ~NetworkChangeWatcher();
  NetworkChangeWatcher(const NetworkChangeWatcher&) = delete;
  NetworkChangeWatcher& operator=(const NetworkChangeWatcher&) = delete;

  // Active: a path watch runs; inactive: it is cancelled and the last
  // network forgotten. Main executor only.
  void setActive(bool active);
  bool isActive() const { return active_; }
  // The signature of the last reading while active; none until the first.
  std::optional<std::string> lastSignature() const;

  // Where warnings go (the desktop notifications); none: nowhere.
  std::weak_ptr<NotificationPoster> poster;

 private:
  struct Watching;
  void apply(const std::string& signature);

  conc::Executor* main_ = nullptr;
  NetworkPathWatchFactory watches_;
  bool active_ = false;
  // One per activation: readings of an earlier one find it gone.
  std::shared_ptr<Watching> watching_;
};

}  // namespace Orvane
