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

}  // namespace OrvaneViews
