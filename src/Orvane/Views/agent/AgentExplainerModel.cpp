/*
 * Backs the explainer shown ahead of coding: it reads the button title from the project list, and
 * both answers write the seen setting and clear the flag that shows it.
 */
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/Views/agent/AgentExplainerModel.hpp>

#include <Orvane/state/AppState.hpp>

namespace OrvaneViews {

AgentExplainerModel::AgentExplainerModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent)
    : AgentFaceModel(state, agentFlow, parent) {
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

// The explainer is marked seen and closed before coding starts, so the flow begins with it already
// gone.
void AgentExplainerModel::goOn() {
  state_.settings().agentExplainerSeen.set(true);
  state_.agents.showAgentExplainer.set(false);
  agentFlow_.startCoding();
}

}  // namespace OrvaneViews

#include "moc_AgentExplainerModel.cpp"
