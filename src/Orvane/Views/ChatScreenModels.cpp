/*
 * Keeps the properties of the chat screen and its composer in step with the root state. Each model
 * owns a StateBridge on the state's registrar with refresh() as its callback, and refresh()
 * signals only the flags that really changed. Typed text takes a shorter way: setText works out
 * canSend from the permission the last refresh stored.
 */
#include <Orvane/Views/ChatScreenModels.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/Views/StateBridge.hpp>

namespace OrvaneViews {

// ---- ComposerModel

ComposerModel::ComposerModel(Orvane::AppState& state, Actions actions, QObject* parent)
    : QObject(parent), state_(state), actions_(std::move(actions)) {
  // Created in the body, once the members that refresh() reads are set.
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

ComposerModel::~ComposerModel() = default;

void ComposerModel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  Q_EMIT textChanged();
  // Text of spaces alone trims to nothing and keeps Send disabled.
  const bool canSend = turnCanStart_ && !text_.trimmed().isEmpty();
  if (canSend != canSend_) {
    canSend_ = canSend;
    Q_EMIT canSendChanged();
  }
}

void ComposerModel::refresh() {
  // Kept for setText; without the action no turn can start.
  turnCanStart_ = actions_.canStartTurn ? actions_.canStartTurn() : false;
  const bool canStop = state_.turn.generatingThreadID().has_value();
  const bool canSend = turnCanStart_ && !text_.trimmed().isEmpty();
  if (canSend != canSend_) {
    canSend_ = canSend;
    Q_EMIT canSendChanged();
  }
  if (canStop != canStop_) {
    canStop_ = canStop;
    Q_EMIT canStopChanged();
  }
}

void ComposerModel::send() {
  if (!canSend_ || !actions_.send) return;
  // Clearing through setText also switches Send off.
  if (actions_.send(text_.trimmed().toStdString())) setText({});
}

void ComposerModel::stop() {
  if (canStop_) state_.stopGeneration();
}

// ---- ChatScreenModel

ChatScreenModel::ChatScreenModel(Orvane::AppState& state, ComposerModel::Actions actions, QObject* parent)
    : QObject(parent), state_(state), composer_(state, actions), transcript_(state, actions.canStartTurn) {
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
