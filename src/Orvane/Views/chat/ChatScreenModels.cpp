/*
 * Builds the parts of the chat screen from the shared state and flows, and keeps one flag of its
 * own, whether there are messages to show, in step with the state. refresh() signals only when
 * that flag flips.
 */
#include <Orvane/Views/chat/ChatScreenModels.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>

namespace OrvaneViews {

// ---- ChatScreenModel

ChatScreenModel::ChatScreenModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, const RecoveryFlows& flows,
                                 ComposerModel::Actions actions, QObject* parent)
    : QObject(parent),
      state_(state),
      composer_(state, flows.chat, agentFlow, flows.loading, actions),
      transcript_(state, agentFlow, flows, actions.canStartTurn),
      emptyChat_(state, flows.chat, agentFlow, flows.loading, flows.library, actions),
      agentViews_(state, agentFlow) {
  // Made after all parts; being the last member it is also destroyed first, before the parts go.
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

ChatScreenModel::~ChatScreenModel() = default;

void ChatScreenModel::refresh() {
  const bool showsTranscript = !state_.chats.messages().empty();
  if (showsTranscript != showsTranscript_) {
    showsTranscript_ = showsTranscript;
    Q_EMIT showsTranscriptChanged();
  }
}

}  // namespace OrvaneViews

#include "moc_ChatScreenModels.cpp"
