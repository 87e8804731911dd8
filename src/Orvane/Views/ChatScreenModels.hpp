// The view models of the chat screen: the screen itself (empty state or
// transcript, whose model is TranscriptModel), and the composer.
// Every rule lives here; the QML files only lay out and bind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include <Orvane/Views/MessageListModel.hpp>
#include <Orvane/Views/TranscriptModel.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class StateBridge;

// The composer: the typed text, whether Send and Stop are enabled, and what
// they do. The send action and the rule whether a turn may start come from
// the chat flow, handed in by the program.
class ComposerModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
  Q_PROPERTY(bool canStop READ canStop NOTIFY canStopChanged)
 public:
  struct Actions {
    // True when the text was taken; a text that went nowhere stays.
    std::function<bool(std::string text)> send;
    // Read inside the bridge's tracking: what it reads is watched.
    std::function<bool()> canStartTurn;
  };

  ComposerModel(Orvane::AppState& state, Actions actions, QObject* parent = nullptr);
  ~ComposerModel() override;

  QString text() const { return text_; }
  void setText(const QString& text);
  bool canSend() const { return canSend_; }
  bool canStop() const { return canStop_; }

  // Sends the trimmed text and empties the composer when it was taken;
  // nothing when Send is disabled.
  Q_INVOKABLE void send();
  Q_INVOKABLE void stop();

 Q_SIGNALS:
  void textChanged();
  void canSendChanged();
  void canStopChanged();

 private:
  void refresh();

  Orvane::AppState& state_;
  Actions actions_;
  QString text_;
  bool turnCanStart_ = false;
  bool canSend_ = false;
  bool canStop_ = false;
  std::unique_ptr<StateBridge> bridge_;
};

// The chat screen: the empty state while the active thread has no messages,
// else the transcript; the status strip and the composer stay in place.
class ChatScreenModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool showsTranscript READ showsTranscript NOTIFY showsTranscriptChanged)
  Q_PROPERTY(OrvaneViews::MessageListModel* messages READ messages CONSTANT)
  Q_PROPERTY(OrvaneViews::TranscriptModel* transcript READ transcript CONSTANT)
  Q_PROPERTY(OrvaneViews::ComposerModel* composer READ composer CONSTANT)
 public:
  ChatScreenModel(Orvane::AppState& state, ComposerModel::Actions actions, QObject* parent = nullptr);
  ~ChatScreenModel() override;

  bool showsTranscript() const { return showsTranscript_; }
  MessageListModel* messages() { return transcript_.rows(); }
  TranscriptModel* transcript() { return &transcript_; }
  ComposerModel* composer() { return &composer_; }

 Q_SIGNALS:
  void showsTranscriptChanged();

 private:
  void refresh();

  Orvane::AppState& state_;
  ComposerModel composer_;
  TranscriptModel transcript_;
  bool showsTranscript_ = false;
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
