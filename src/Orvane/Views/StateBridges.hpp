// Several state bridges over one refresh, for a view model that reads
// observed properties of more than one registrar (the root state and the
// settings, the local server, agent controllers): each bridge watches what
// the refresh read of its own registrar.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <Orvane/Views/StateBridge.hpp>

namespace OrvaneViews {

class StateBridges {
 public:
  StateBridges(std::vector<Orvane::ObservationRegistrar*> registrars, const std::function<void()>& refresh) {
    for (auto* registrar : registrars) bridges_.push_back(std::make_unique<StateBridge>(*registrar, refresh));
    // Each bridge records its own registrar's reads in a refresh of its own.
    for (auto& bridge : bridges_) bridge->refresh();
  }

 private:
  std::vector<std::unique_ptr<StateBridge>> bridges_;
};

// Bridges over registrars that come and go (the local server, the agent
// controllers): `follow` keeps one bridge on each registrar given, made
// again when the set changes. Call it before the refresh reads them.
class FollowedBridges {
 public:
  explicit FollowedBridges(std::function<void()> refresh) : refresh_(std::move(refresh)) {}

  void follow(const std::vector<Orvane::ObservationRegistrar*>& registrars) {
    if (registrars == followed_) return;
    followed_ = registrars;
    bridges_.clear();
    for (auto* registrar : registrars) {
      bridges_.push_back(std::make_unique<StateBridge>(*registrar, refresh_));
      bridges_.back()->refresh();
    }
  }

 private:
  std::function<void()> refresh_;
  std::vector<Orvane::ObservationRegistrar*> followed_;
  std::vector<std::unique_ptr<StateBridge>> bridges_;
};

}  // namespace OrvaneViews
