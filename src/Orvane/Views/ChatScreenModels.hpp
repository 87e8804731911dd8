// The view models of the chat screen: the screen itself (empty state or
// transcript), the transcript's rows keyed by message id, and the composer.
// Every rule lives here; the QML files only lay out and bind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QString>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class StateBridge;

// The transcript's rows, one per message of the active thread, keyed by the
// message's id: a change of text updates its row, a new message inserts one,
// a removed message removes one; the list is only reset when the order of
// the ids that remain changed.
class MessageListModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { IdRole = Qt::UserRole + 1, RoleRole, TextRole, StreamingRole };

  struct Row {
    std::string id;
    QString role;  // "user", "assistant", "tool" or "system"
    QString text;
    bool streaming = false;
    bool operator==(const Row&) const = default;
  };

  explicit MessageListModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Brings the rows to `rows` with the fewest row changes.
  void apply(std::vector<Row> rows);
  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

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
  Q_PROPERTY(OrvaneViews::ComposerModel* composer READ composer CONSTANT)
 public:
  ChatScreenModel(Orvane::AppState& state, ComposerModel::Actions actions, QObject* parent = nullptr);
  ~ChatScreenModel() override;

  bool showsTranscript() const { return showsTranscript_; }
  MessageListModel* messages() { return &messages_; }
  ComposerModel* composer() { return &composer_; }

 Q_SIGNALS:
  void showsTranscriptChanged();

 private:
  void refresh();

  Orvane::AppState& state_;
  MessageListModel messages_;
  ComposerModel composer_;
  bool showsTranscript_ = false;
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
