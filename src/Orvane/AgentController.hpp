// The agent of one session thread, as the root state reads it: whether its
// turn runs and its live generation speed, both observed. The orchestration
// of agents builds on this.
#pragma once

#include <optional>

#include <Orvane/Observed.hpp>

namespace Orvane {

class AgentController {
 public:
  AgentController() = default;
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;
  virtual ~AgentController() = default;

  ObservationRegistrar& registrar() { return registrar_; }

 private:
  ObservationRegistrar registrar_;

 public:
  Observed<bool> isRunning{registrar_, "isRunning", false};
  Observed<std::optional<double>> liveTokensPerSecond{registrar_, "liveTokensPerSecond"};
};

}  // namespace Orvane
