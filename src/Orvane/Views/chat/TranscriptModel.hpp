// The transcript's view model: the rows of the active thread (folded turns,
// summary rows, dividers) keyed by message id, the streamed reply's row, the
// run status chip of a reply that has no text yet, the sections after the
// last row, whether the row actions may run, and the scrolling rules. Three
// bridges keep the work of a streamed update small: the list is rebuilt when
// the messages or the grouping change, the streamed row alone when the
// streamed text grows, and the status figures on their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <QLocale>
#include <QObject>
#include <QTimeZone>
#include <QtQml/qqmlregistration.h>

#include <ChatKit/records/UUID.hpp>

#include <Orvane/Views/chat/MessageListModel.hpp>
#include <Orvane/Views/agent/AgentLiveModel.hpp>
#include <Orvane/Views/agent/ToolCallsModel.hpp>
#include <Orvane/Views/chat/messages/ChatQueueSectionModel.hpp>
#include <Orvane/Views/chat/messages/MessageActionsModel.hpp>

namespace ChatKit {
struct StoredMessage;
}
namespace Orvane {
class AgentController;
class AgentFlow;
class AppState;
class TranscriptScroller;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;
struct RecoveryFlows;

class TranscriptModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // The rows and the part models below are members of this model; QML
  // reads them through properties and never owns them.
  Q_PROPERTY(OrvaneViews::MessageListModel* rows READ rows CONSTANT)
  Q_PROPERTY(bool isAtBottom READ isAtBottom NOTIFY isAtBottomChanged)
  Q_PROPERTY(bool liveSection READ liveSection NOTIFY tailChanged)
  Q_PROPERTY(bool waitingMessages READ waitingMessages NOTIFY tailChanged)
  Q_PROPERTY(QString runStatusText READ runStatusText NOTIFY statusChanged)
  Q_PROPERTY(QString runStatusSymbol READ runStatusSymbol NOTIFY statusChanged)
  Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY statusChanged)
  Q_PROPERTY(double progress READ progress NOTIFY statusChanged)
  Q_PROPERTY(QString memoryText READ memoryText NOTIFY statusChanged)
  Q_PROPERTY(QString retryNote READ retryNote NOTIFY statusChanged)
  Q_PROPERTY(bool actionsEnabled READ actionsEnabled NOTIFY actionsChanged)
  Q_PROPERTY(QString lastReplyID READ lastReplyID NOTIFY actionsChanged)
  Q_PROPERTY(bool reducedMotion MEMBER reducedMotion_ NOTIFY reducedMotionChanged)
  Q_PROPERTY(OrvaneViews::AgentLiveModel* agentLive READ agentLive CONSTANT)
  Q_PROPERTY(OrvaneViews::ToolCallsModel* toolCalls READ toolCalls CONSTANT)
  Q_PROPERTY(OrvaneViews::MessageActionsModel* messageActions READ messageActions CONSTANT)
  Q_PROPERTY(OrvaneViews::ChatQueueSectionModel* chatQueue READ chatQueue CONSTANT)
 public:
  // How dates and times are written: the user's locale and time zone unless
  // a test fixes them.
  struct Formatting {
    QLocale locale;
    QTimeZone zone = QTimeZone::systemTimeZone();
  };

  // The flows are handed to the parts: the agent's to the live card and the
  // tool calls, the recovery flows to the live card, their chat flow to the
  // message actions and the queue.
  TranscriptModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, const RecoveryFlows& flows,
                  std::function<bool()> canStartTurn, QObject* parent = nullptr);
  TranscriptModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, const RecoveryFlows& flows,
                  std::function<bool()> canStartTurn, Formatting formatting, QObject* parent = nullptr);
  ~TranscriptModel() override;

  MessageListModel* rows() { return &rows_; }
  AgentLiveModel* agentLive() { return &agentLive_; }
  ToolCallsModel* toolCalls() { return &toolCalls_; }
  MessageActionsModel* messageActions() { return &messageActions_; }
  ChatQueueSectionModel* chatQueue() { return &chatQueue_; }
  bool isAtBottom() const;
  bool liveSection() const { return liveSection_; }
  bool waitingMessages() const { return waitingMessages_; }
  QString runStatusText() const { return runStatusText_; }
  QString runStatusSymbol() const { return runStatusSymbol_; }
  bool showsProgress() const { return showsProgress_; }
  double progress() const { return progress_; }
  QString memoryText() const { return memoryText_; }
  QString retryNote() const { return retryNote_; }
  bool actionsEnabled() const { return actionsEnabled_; }
  QString lastReplyID() const { return lastReplyID_; }
  const Orvane::TranscriptScroller& scroller() const { return *scroller_; }

  // A turn's summary row expands or folds its steps.
  Q_INVOKABLE void setExpanded(const QString& owner, bool expanded);
  // Measurements and events of the list view.
  Q_INVOKABLE void setMarkerY(double y);
  Q_INVOKABLE void setViewportHeight(double height);
  Q_INVOKABLE void setContentHeight(double height);
  Q_INVOKABLE void shown();
  Q_INVOKABLE void userTookHold();
  Q_INVOKABLE void jumpToLatest();
  Q_INVOKABLE void windowVisibilityChanged(bool visible);

 Q_SIGNALS:
  void isAtBottomChanged();
  void tailChanged();
  void statusChanged();
  void actionsChanged();
  void reducedMotionChanged();
  // Asks the list to scroll: to its end, or a row into the centre.
  void scrollToEnd(bool animated);
  void scrollToRow(int row, bool animated);

 private:
  void refreshList();
  void refreshStream();
  void refreshLive();
  void refreshAgent();
  MessageListModel::Row makeRow(const ChatKit::StoredMessage& message, bool streamed, bool folded) const;
  QString dividerText(bool withDate, OrvaneCore::Date at) const;
  QString timeText(OrvaneCore::Date at) const;

  Orvane::AppState& state_;
  std::function<bool()> canStartTurn_;
  Formatting formatting_;
  MessageListModel rows_;
  AgentLiveModel agentLive_;
  ToolCallsModel toolCalls_;
  MessageActionsModel messageActions_;
  ChatQueueSectionModel chatQueue_;
  std::unordered_set<OrvaneCore::UUID> expanded_;
  std::unique_ptr<Orvane::TranscriptScroller> scroller_;

  // What the list was built from, to tell which change started a refresh.
  std::optional<OrvaneCore::UUID> streamedID_;
  std::string streamedText_;
  std::string streamedReasoning_;
  std::size_t messageCount_ = 0;
  std::optional<OrvaneCore::UUID> firstID_;
  std::optional<OrvaneCore::UUID> lastID_;
  std::optional<OrvaneCore::UUID> activeThread_;
  std::optional<OrvaneCore::UUID> scrollTarget_;
  std::optional<std::string> approvalCall_;
  std::string agentText_;
  bool started_ = false;

  bool liveSection_ = false;
  bool waitingMessages_ = false;
  QString runStatusText_;
  QString runStatusSymbol_;
  bool showsProgress_ = false;
  double progress_ = 0;
  QString memoryText_;
  QString retryNote_;
  bool actionsEnabled_ = false;
  QString lastReplyID_;
  bool reducedMotion_ = false;

  std::shared_ptr<Orvane::AgentController> agent_;
  std::unique_ptr<StateBridge> listBridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
  std::unique_ptr<StateBridge> streamBridge_;
  std::unique_ptr<StateBridge> liveBridge_;
  std::unique_ptr<StateBridge> agentBridge_;
};

}  // namespace OrvaneViews
