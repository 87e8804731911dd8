#include <Orvane/Views/agent/ActiveAgentFollower.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneViews {

ActiveAgentFollower::ActiveAgentFollower(Orvane::AppState& state, std::function<void()> refresh)
    : state_(state), refresh_(std::move(refresh)) {}

ActiveAgentFollower::~ActiveAgentFollower() = default;

void ActiveAgentFollower::start() {
  stateBridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { follow(Source::state); });
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), [this] { follow(Source::settings); });
  stateBridge_->refresh();
  settingsBridge_->refresh();
}

void ActiveAgentFollower::retrack() {
  if (stateBridge_) stateBridge_->refresh();
}

void ActiveAgentFollower::follow(Source from) {
  const auto agent = state_.activeAgent();
  const bool changed = agent != agent_;
  if (changed) {
    agent_ = agent;
    agentBridge_ =
        agent_ ? std::make_unique<StateBridge>(agent_->registrar(), [this] { follow(Source::agent); }) : nullptr;
  }
  refresh_();
  // A tracking scope keeps the reads made inside it from the scope around
  // it, so each bridge records only its own registrar's reads. What this
  // pass read of the others may differ from their last record (a value read
  // only in some states, or a new controller): they record again.
  if (recordingOthers_) return;
  recordingOthers_ = true;
  if (from != Source::agent && agentBridge_) agentBridge_->refresh();
  if (from != Source::state && stateBridge_) stateBridge_->refresh();
  if (from != Source::settings && settingsBridge_) settingsBridge_->refresh();
  recordingOthers_ = false;
}

}  // namespace OrvaneViews
