// The view model of the chat screen: empty state or transcript (whose model
// is TranscriptModel), and the composer (ComposerModel).
// Every rule lives here; the QML files only lay out and bind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <Orvane/Views/chat/ComposerModel.hpp>
#include <Orvane/Views/empty/EmptyChatModel.hpp>
#include <Orvane/Views/chat/MessageListModel.hpp>
#include <Orvane/Views/chat/TranscriptModel.hpp>
#include <Orvane/Views/agent/AgentViewsModel.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;
struct RecoveryFlows;

// The chat screen: the empty state while the active thread has no messages,
// else the transcript; the status strip and the composer stay in place.
class ChatScreenModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(bool showsTranscript READ showsTranscript NOTIFY showsTranscriptChanged)
  // Members of this model; QML reads them through properties and never owns them.
  Q_PROPERTY(OrvaneViews::MessageListModel* messages READ messages CONSTANT)
  Q_PROPERTY(OrvaneViews::TranscriptModel* transcript READ transcript CONSTANT)
  Q_PROPERTY(OrvaneViews::ComposerModel* composer READ composer CONSTANT)
  Q_PROPERTY(OrvaneViews::EmptyChatModel* emptyChat READ emptyChat CONSTANT)
  Q_PROPERTY(OrvaneViews::AgentViewsModel* agentViews READ agentViews CONSTANT)
 public:
  // The flows are handed to the parts: the agent's and the recovery flows
  // (with the chat, load and library flows among them).
  ChatScreenModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, const RecoveryFlows& flows,
                  ComposerModel::Actions actions, QObject* parent = nullptr);
  ~ChatScreenModel() override;

  bool showsTranscript() const { return showsTranscript_; }
  MessageListModel* messages() { return transcript_.rows(); }
  TranscriptModel* transcript() { return &transcript_; }
  ComposerModel* composer() { return &composer_; }
  EmptyChatModel* emptyChat() { return &emptyChat_; }
  AgentViewsModel* agentViews() { return &agentViews_; }

 Q_SIGNALS:
  void showsTranscriptChanged();

 private:
  void refresh();

  Orvane::AppState& state_;
  ComposerModel composer_;
  TranscriptModel transcript_;
  EmptyChatModel emptyChat_;
  AgentViewsModel agentViews_;
  bool showsTranscript_ = false;
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
