#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/agent/AgentExplainerModel.hpp>

#include <Orvane/state/AppState.hpp>

namespace OrvaneViews {

AgentExplainerModel::AgentExplainerModel(Orvane::AppState& state, QObject* parent) : AgentFaceModel(state, parent) {
  start();
}

QVariantMap AgentExplainerModel::read() const {
  return {{QStringLiteral("primaryTitle"), state_.chats.projects().empty()
                                               ? QStringLiteral("Choose a Project Folder\u2026")
                                               : QStringLiteral("Start Coding")}};
}

void AgentExplainerModel::notNow() {
  state_.settings().agentExplainerSeen.set(true);
  state_.agents.showAgentExplainer.set(false);
}

void AgentExplainerModel::goOn() {
  state_.settings().agentExplainerSeen.set(true);
  state_.agents.showAgentExplainer.set(false);
  state_.flows().agent.startCoding();
}

}  // namespace OrvaneViews

#include "moc_AgentExplainerModel.cpp"
