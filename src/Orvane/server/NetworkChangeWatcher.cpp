/*
 * Warns the user when the network path changes while watching is on. Switching on makes a fresh
 * Watching and a path watch; each reading becomes a signature on the watch's thread and is posted
 * to the main executor, where apply compares it with the last one. Switching off clears the owner
 * first, so readings already posted find nothing to call.
 */
#include <Orvane/server/NetworkChangeWatcher.hpp>

#include <conc/Executor.hpp>

#include <Orvane/state/AppNotifications.hpp>

namespace Orvane {

struct NetworkChangeWatcher::Watching {
  NetworkChangeWatcher* owner = nullptr;  // read and cleared on the main executor
  std::optional<std::string> lastSignature;
  std::unique_ptr<NetworkPathWatch> watch;
};

const UserNotification& NetworkChangeWatcher::warning() {
  static const UserNotification text{
      warningIdentifier, "Orvane's API server is reachable on this network",
      "Your computer joined a different network. Devices on it can reach the server with an API key. Turn off "
      "\"Allow other devices\" in Settings \u2192 Developer if you don't want that.",
      ""};
  return text;
}

NetworkChangeWatcher::NetworkChangeWatcher(conc::Executor& main, NetworkPathWatchFactory watches)
    : main_(&main), watches_(std::move(watches)) {}

NetworkChangeWatcher::~NetworkChangeWatcher() { setActive(false); }

std::optional<std::string> NetworkChangeWatcher::lastSignature() const {
  if (!watching_) return std::nullopt;
  return watching_->lastSignature;
}

void NetworkChangeWatcher::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  if (!active) {
    if (watching_) watching_->owner = nullptr;
    // Destroying the watch ends its thread before the state goes.
    auto old = std::move(watching_);
    if (old) old->watch.reset();
    return;
  }
  if (!main_ || !watches_) return;
  watching_ = std::make_shared<Watching>();
  watching_->owner = this;
  // A weak pointer, because Watching owns the watch and the watch keeps this handler: a shared one
  // would close a cycle.
  std::weak_ptr<Watching> weak = watching_;
  conc::Executor* main = main_;
  watching_->watch = watches_([weak, main](NetworkPathReading reading) {
    // The signature is taken on the watch's thread; the rule runs on main.
    main->post([weak, signature = networkPathSignature(reading)] {
      const auto watching = weak.lock();
      if (watching && watching->owner) watching->owner->apply(signature);
    });
  });
}

void NetworkChangeWatcher::apply(const std::string& signature) {
  auto& last = watching_->lastSignature;
  // The first reading only sets the baseline. After "wifi-wlan0", an "offline" is recorded without
  // a warning; a later "wifi-wlan0" then differs from "offline" and warns.
  const bool changed = last && *last != signature && signature != "offline";
  last = signature;
  if (!changed) return;
  if (const auto target = poster.lock()) target->post(warning());
}

}  // namespace Orvane
