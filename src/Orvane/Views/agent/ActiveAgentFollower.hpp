// Follows the root state's active agent controller for a view model: after
// every observed change of the root state, its settings or the active
// controller it calls `refresh`, and it moves to another controller when the
// active one changes.
#pragma once

#include <functional>
#include <memory>

namespace Orvane {
class AppState;
class AgentController;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

class ActiveAgentFollower {
 public:
  ActiveAgentFollower(Orvane::AppState& state, std::function<void()> refresh);
  ~ActiveAgentFollower();
  ActiveAgentFollower(const ActiveAgentFollower&) = delete;
  ActiveAgentFollower& operator=(const ActiveAgentFollower&) = delete;

  // Starts following: the first refresh runs now.
  void start();
  // Refreshes now, recording again what the root state's part reads.
  void retrack();
  const std::shared_ptr<Orvane::AgentController>& agent() const { return agent_; }

 private:
  enum class Source { state, settings, agent };
  void follow(Source from);

  Orvane::AppState& state_;
  std::function<void()> refresh_;
  std::shared_ptr<Orvane::AgentController> agent_;
  std::unique_ptr<StateBridge> stateBridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
  std::unique_ptr<StateBridge> agentBridge_;
  bool recordingOthers_ = false;
};

}  // namespace OrvaneViews
