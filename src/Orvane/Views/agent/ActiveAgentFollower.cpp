#include <Orvane/Views/agent/ActiveAgentFollower.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/Views/StateBridge.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneViews {

ActiveAgentFollower::ActiveAgentFollower(Orvane::AppState& state, std::function<void()> refresh)
    : state_(state), refresh_(std::move(refresh)) {}

ActiveAgentFollower::~ActiveAgentFollower() = default;

void ActiveAgentFollower::start() {
  stateBridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { follow(); });
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), [this] { follow(); });
  stateBridge_->refresh();
  settingsBridge_->refresh();
}

void ActiveAgentFollower::retrack() {
  if (stateBridge_) stateBridge_->refresh();
}

void ActiveAgentFollower::follow() {
  const auto agent = state_.activeAgent();
  const bool changed = agent != agent_;
  if (changed) {
    agent_ = agent;
    agentBridge_ = agent_ ? std::make_unique<StateBridge>(agent_->registrar(), [this] { follow(); }) : nullptr;
  }
  refresh_();
  // A tracking scope keeps the reads made inside it from the scope around
  // it, so the new controller's bridge records its own pass after this one.
  if (changed && agentBridge_) agentBridge_->refresh();
}

}  // namespace OrvaneViews
