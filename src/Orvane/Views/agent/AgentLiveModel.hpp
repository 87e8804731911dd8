// The live agent section's view model: the blocks of the active session's
// current turn (status, streamed reply, running command, approval card,
// question card, waiting messages, plan banner, how the turn ended, errors)
// as properties, and every decision of the user handed back to the session's
// controller or to the root state. It follows the root state's active agent
// and re-reads on every observed change.
#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <Orvane/Views/agent/ActiveAgentFollower.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>

namespace Orvane {
class AgentController;
class AgentFlow;
class AppState;
class ChatFlow;
}  // namespace Orvane

namespace OrvaneViews {

// Every property changes together: one notification for the lot.
#define ORVANE_LIVE_PROPERTY(type, name)         \
  Q_PROPERTY(type name READ name NOTIFY changed) \
 public:                                         \
  type name() const { return shown_.name; }      \
                                                 \
 private:

class AgentLiveModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

  struct Shown {
    bool present = false;
    bool isRunning = false;
    bool hasChatModel = false;
    // Status line and live reply.
    bool statusLine = false;
    QString retryNote;
    QString statusText;
    QString statusSymbol;
    QString memoryText;
    bool liveReply = false;
    QString streamingText;
    QString streamingReasoning;
    bool runningCommand = false;
    // Approval card.
    bool approval = false;
    QString approvalCallID;
    QString originLine;
    QString approvalIcon;
    QString approvalTitle;
    QString approvalSubtitle;
    QString approvalBody;
    QString approvalBodyText;
    QVariantList diffRows;
    QString diffMore;
    QStringList folderRows;
    QString folderMore;
    QString folderLabel;
    QString primaryTitle;
    bool primaryDestructive = false;
    QString primaryHelp;
    QStringList warnings;
    bool alwaysAllowButton = false;
    QString alwaysAllowHelp;
    QString alwaysAllowAccessibility;
    bool alwaysAllowMenu = false;
    QString menuHelp;
    QString everyCommandItem;
    QString approveAllTitle;
    QString approveAllHelp;
    QString confirmTitle;
    QString confirmMessage;
    QString confirmButton;
    // Question card.
    bool question = false;
    QString questionID;
    QString questionText;
    QVariantList questionChoices;
    bool allowsOther = false;
    QString answerPlaceholder;
    bool answerFocused = false;
    // Waiting messages.
    bool queue = false;
    QString queueHeader;
    QString queueChip;
    QStringList queuedMessages;
    QVariantList queuedChips;  // per message: [{mention, icon, text, removeHelp, missing}]
    int editingQueued = -1;
    bool canSendNow = false;
    // Plans.
    bool planBanner = false;
    bool planningLabel = false;
    QString planExplanation;
    bool canEditPlan = false;
    QString planText;
    QString planHistoryTitle;
    // How the turn ended.
    bool failedTurn = false;
    QString failedTitle;
    QString failedIcon;
    QString failedExplanation;
    bool failedEngine = false;
    QString summaryText;
    bool retryEnabled = false;
    QString recoveryTitle;
    QString turnEndNotice;
    bool turnEndContinue = false;
    bool errorLine = false;
    QString errorMessage;
    QStringList undoWarnings;
    bool operator==(const Shown&) const = default;
  };

  ORVANE_LIVE_PROPERTY(bool, present)
  ORVANE_LIVE_PROPERTY(bool, isRunning)
  ORVANE_LIVE_PROPERTY(bool, hasChatModel)
  ORVANE_LIVE_PROPERTY(bool, statusLine)
  ORVANE_LIVE_PROPERTY(QString, retryNote)
  ORVANE_LIVE_PROPERTY(QString, statusText)
  ORVANE_LIVE_PROPERTY(QString, statusSymbol)
  ORVANE_LIVE_PROPERTY(QString, memoryText)
  ORVANE_LIVE_PROPERTY(bool, liveReply)
  ORVANE_LIVE_PROPERTY(QString, streamingText)
  ORVANE_LIVE_PROPERTY(QString, streamingReasoning)
  ORVANE_LIVE_PROPERTY(bool, runningCommand)
  ORVANE_LIVE_PROPERTY(bool, approval)
  ORVANE_LIVE_PROPERTY(QString, approvalCallID)
  ORVANE_LIVE_PROPERTY(QString, originLine)
  ORVANE_LIVE_PROPERTY(QString, approvalIcon)
  ORVANE_LIVE_PROPERTY(QString, approvalTitle)
  ORVANE_LIVE_PROPERTY(QString, approvalSubtitle)
  ORVANE_LIVE_PROPERTY(QString, approvalBody)
  ORVANE_LIVE_PROPERTY(QString, approvalBodyText)
  ORVANE_LIVE_PROPERTY(QVariantList, diffRows)
  ORVANE_LIVE_PROPERTY(QString, diffMore)
  ORVANE_LIVE_PROPERTY(QStringList, folderRows)
  ORVANE_LIVE_PROPERTY(QString, folderMore)
  ORVANE_LIVE_PROPERTY(QString, folderLabel)
  ORVANE_LIVE_PROPERTY(QString, primaryTitle)
  ORVANE_LIVE_PROPERTY(bool, primaryDestructive)
  ORVANE_LIVE_PROPERTY(QString, primaryHelp)
  ORVANE_LIVE_PROPERTY(QStringList, warnings)
  ORVANE_LIVE_PROPERTY(bool, alwaysAllowButton)
  ORVANE_LIVE_PROPERTY(QString, alwaysAllowHelp)
  ORVANE_LIVE_PROPERTY(QString, alwaysAllowAccessibility)
  ORVANE_LIVE_PROPERTY(bool, alwaysAllowMenu)
  ORVANE_LIVE_PROPERTY(QString, menuHelp)
  ORVANE_LIVE_PROPERTY(QString, everyCommandItem)
  ORVANE_LIVE_PROPERTY(QString, approveAllTitle)
  ORVANE_LIVE_PROPERTY(QString, approveAllHelp)
  ORVANE_LIVE_PROPERTY(QString, confirmTitle)
  ORVANE_LIVE_PROPERTY(QString, confirmMessage)
  ORVANE_LIVE_PROPERTY(QString, confirmButton)
  ORVANE_LIVE_PROPERTY(bool, question)
  ORVANE_LIVE_PROPERTY(QString, questionID)
  ORVANE_LIVE_PROPERTY(QString, questionText)
  ORVANE_LIVE_PROPERTY(QVariantList, questionChoices)
  ORVANE_LIVE_PROPERTY(bool, allowsOther)
  ORVANE_LIVE_PROPERTY(QString, answerPlaceholder)
  ORVANE_LIVE_PROPERTY(bool, answerFocused)
  ORVANE_LIVE_PROPERTY(bool, queue)
  ORVANE_LIVE_PROPERTY(QString, queueHeader)
  ORVANE_LIVE_PROPERTY(QString, queueChip)
  ORVANE_LIVE_PROPERTY(QStringList, queuedMessages)
  ORVANE_LIVE_PROPERTY(QVariantList, queuedChips)
  ORVANE_LIVE_PROPERTY(int, editingQueued)
  ORVANE_LIVE_PROPERTY(bool, canSendNow)
  ORVANE_LIVE_PROPERTY(bool, planBanner)
  ORVANE_LIVE_PROPERTY(bool, planningLabel)
  ORVANE_LIVE_PROPERTY(QString, planExplanation)
  ORVANE_LIVE_PROPERTY(bool, canEditPlan)
  ORVANE_LIVE_PROPERTY(QString, planText)
  ORVANE_LIVE_PROPERTY(QString, planHistoryTitle)
  ORVANE_LIVE_PROPERTY(bool, failedTurn)
  ORVANE_LIVE_PROPERTY(QString, failedTitle)
  ORVANE_LIVE_PROPERTY(QString, failedIcon)
  ORVANE_LIVE_PROPERTY(QString, failedExplanation)
  ORVANE_LIVE_PROPERTY(bool, failedEngine)
  ORVANE_LIVE_PROPERTY(QString, summaryText)
  ORVANE_LIVE_PROPERTY(bool, retryEnabled)
  ORVANE_LIVE_PROPERTY(QString, recoveryTitle)
  ORVANE_LIVE_PROPERTY(QString, turnEndNotice)
  ORVANE_LIVE_PROPERTY(bool, turnEndContinue)
  ORVANE_LIVE_PROPERTY(bool, errorLine)
  ORVANE_LIVE_PROPERTY(QString, errorMessage)
  ORVANE_LIVE_PROPERTY(QStringList, undoWarnings)

 public:
  // The live card drives the agent flow, recovers from a failed turn through
  // the recovery flows and picks files through the chat flow, one of them.
  AgentLiveModel(Orvane::AppState& state, Orvane::AgentFlow& agent, const RecoveryFlows& recovery,
                 QObject* parent = nullptr);
  ~AgentLiveModel() override;

  // The approval card.
  Q_INVOKABLE void approve();
  Q_INVOKABLE void skip();
  Q_INVOKABLE void alwaysAllow();
  Q_INVOKABLE void allowCommandInProject();
  Q_INVOKABLE void confirmApproveAll();
  // The question card.
  Q_INVOKABLE void answerChoice(const QString& choice);
  // Sends the trimmed answer; false (nothing sent) when it is blank.
  Q_INVOKABLE bool answerTyped(const QString& typed);
  Q_INVOKABLE bool canAnswer(const QString& typed) const;
  Q_INVOKABLE void skipQuestion();
  // The running command, plans and further turns.
  Q_INVOKABLE void stopCommand();
  Q_INVOKABLE void approvePlan();
  Q_INVOKABLE void approveEditedPlan(const QString& text);
  Q_INVOKABLE void leavePlanMode();
  Q_INVOKABLE void openPlanHistory();
  Q_INVOKABLE void continueTurn();
  Q_INVOKABLE void retry();
  // The recovery button of a failed turn: help opens, or the recovery the
  // error names is carried out (a model reload loads the inspected model).
  Q_INVOKABLE void recover();
  // The waiting messages.
  Q_INVOKABLE void editQueued(int index);
  Q_INVOKABLE void saveQueuedEdit(const QString& draft);
  Q_INVOKABLE void cancelQueuedEdit();
  Q_INVOKABLE void removeQueued(int index);
  Q_INVOKABLE void removeMention(const QString& mention, int index);
  // Files for the message in edit: chosen in the file panel, or dropped on
  // its row; the new draft comes back through draftFilesAdded.
  Q_INVOKABLE void chooseFilesForDraft(const QString& draft);
  // Files dropped on a row: into the draft of the row in edit, else named in
  // the waiting message itself (refusals go to the agent notice). False
  // when nothing dropped is a file.
  Q_INVOKABLE bool dropFiles(int index, const QList<QUrl>& urls, const QString& draft);
  Q_INVOKABLE void sendNow();
  // The plan edit sheet's and the live reply's rules.
  Q_INVOKABLE bool planIsEdited(const QString& text, const QString& original) const;
  Q_INVOKABLE bool planIsApprovable(const QString& text) const;
  Q_INVOKABLE QString planApproveTitle(const QString& text, const QString& original) const;
  Q_INVOKABLE double reasoningTextSize(double textSize) const;
  // A sub-agent's row: its label, and its report written into the private
  // reports folder (the path, or empty when it could not be written).
  Q_INVOKABLE QString subSessionLabel(int index, const QString& task) const;
  Q_INVOKABLE QString writeSubSessionReport(int index, const QString& task, const QString& summary) const;

  // Re-reads everything now (the bridges do it after each observed change).
  void refresh();

 Q_SIGNALS:
  void changed();
  void draftFilesAdded(const QString& draft);

 private:
  Shown read() const;

  Orvane::AppState& state_;
  Orvane::AgentFlow& agentFlow_;
  RecoveryFlows recovery_;
  Orvane::ChatFlow& chat_;
  Shown shown_;
  ActiveAgentFollower follower_;
  const std::shared_ptr<Orvane::AgentController>& agent_ = follower_.agent();
};

#undef ORVANE_LIVE_PROPERTY

}  // namespace OrvaneViews
