#include <Orvane/Views/agent/AgentFaceModel.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/Views/StateBridge.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneViews {

AgentFaceModel::AgentFaceModel(Orvane::AppState& state, QObject* parent) : QObject(parent), state_(state) {}

AgentFaceModel::~AgentFaceModel() = default;

void AgentFaceModel::start() {
  stateBridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { follow(); });
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), [this] { follow(); });
  stateBridge_->refresh();
  settingsBridge_->refresh();
}

void AgentFaceModel::follow() {
  const auto agent = state_.activeAgent();
  const bool changed = agent != agent_;
  if (changed) {
    agent_ = agent;
    agentBridge_ = agent_ ? std::make_unique<StateBridge>(agent_->registrar(), [this] { follow(); }) : nullptr;
  }
  publish();
  // The new controller's bridge records its own reads after this pass.
  if (changed && agentBridge_) agentBridge_->refresh();
}

void AgentFaceModel::refresh() {
  if (stateBridge_) stateBridge_->refresh();
}

void AgentFaceModel::publish() {
  auto next = read();
  if (next == face_) return;
  face_ = std::move(next);
  Q_EMIT changed();
}

}  // namespace OrvaneViews
