// The root state's status line, recent errors and toast.
#pragma once

#include <optional>
#include <vector>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/Observed.hpp>

namespace Orvane {

struct StatusState {
  static constexpr std::size_t maxRecentErrors = 10;

  explicit StatusState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  Observed<std::optional<StatusItem>> status{registrar, "status"};
  // Newest first, at most 10.
  Observed<std::vector<RecentError>> recentErrors{registrar, "recentErrors"};
  Observed<std::optional<Toast>, Announce::always> toast{registrar, "toast"};
};

}  // namespace Orvane
