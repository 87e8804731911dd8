// Several state bridges over one refresh, for a view model that reads
// observed properties of more than one registrar (the root state and the
// settings, the local server, agent controllers): each bridge watches what
// the refresh read of its own registrar.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <Orvane/Views/qt/StateBridge.hpp>

namespace OrvaneViews {

class StateBridges {
 public:
  StateBridges(std::vector<Orvane::ObservationRegistrar*> registrars, const std::function<void()>& refresh) {
    for (auto* registrar : registrars) {
      const std::size_t index = bridges_.size();
      bridges_.push_back(std::make_unique<StateBridge>(*registrar, [this, refresh, index] {
        refresh();
        // What the refresh reads of the other registrars may have changed
        // with it (a value read only in some states): they record again.
        recordOthers(index);
      }));
    }
    // Each bridge records its own registrar's reads in a refresh of its own.
    if (!bridges_.empty()) bridges_.front()->refresh();
  }

  // Runs the refresh again, each bridge recording its reads anew (after a
  // change that another registrar announced).
  void refresh() {
    if (!bridges_.empty()) bridges_.front()->refresh();
  }

 private:
  void recordOthers(std::size_t index) {
    if (recording_) return;
    recording_ = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{recording_};
    for (std::size_t other = 0; other < bridges_.size(); ++other)
      if (other != index) bridges_[other]->refresh();
  }

  std::vector<std::unique_ptr<StateBridge>> bridges_;
  bool recording_ = false;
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
