// The one bridge from the root state's observed properties to Qt change
// signals: a view model reads what it shows inside `refresh`, the bridge
// records which properties that read, and after an announced change of one of
// them it runs `refresh` again (which re-reads and emits what differs).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>

#include <Orvane/state/Observation.hpp>

namespace OrvaneViews {

class StateBridge {
 public:
  StateBridge(Orvane::ObservationRegistrar& registrar, std::function<void()> refresh);
  StateBridge(const StateBridge&) = delete;
  StateBridge& operator=(const StateBridge&) = delete;

  // Runs the refresh now and records what it read.
  void refresh();

 private:
  void announced(std::string_view property);

  Orvane::ObservationRegistrar& registrar_;
  std::function<void()> refresh_;
  std::set<std::string> watched_;
  bool refreshing_ = false;
  Orvane::ObservationRegistrar::Token token_;
};

}  // namespace OrvaneViews
