/*
 * Gathers what the live agent section shows into one `Shown` value and passes the user's answers
 * on. The follower calls `refresh`, which builds a fresh value with `read` and signals only if it
 * differs from the last. `read` condenses the controller into `LiveInputs`, lets `liveBlocks`
 * choose the blocks, then fills in their texts. The slots don't edit `shown_`; they act on the
 * controller, the flows or the root state, and the result comes back through the next refresh.
 * Most of them do nothing without a controller.
 */
#include <Orvane/Views/agent/AgentLiveModel.hpp>

#include <variant>

#include <QPointer>

#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/agent/AgentCardTexts.hpp>
#include <Orvane/Views/agent/ApprovalCardTexts.hpp>
#include <Orvane/Views/agent/DiffRows.hpp>
#include <Orvane/Views/agent/ShownDiffList.hpp>
#include <Orvane/Views/agent/SubSessionReports.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/transcript/RunStatus.hpp>

namespace OrvaneViews {

namespace {

QStringList texts(const std::vector<std::string>& list) {
  QStringList out;
  for (const auto& item : list) out.append(qtText(item));
  return out;
}

QString bodyName(ApprovalCard::Body body) {
  switch (body) {
    case ApprovalCard::Body::none: return QStringLiteral("none");
    case ApprovalCard::Body::diff: return QStringLiteral("diff");
    case ApprovalCard::Body::folderMoves: return QStringLiteral("folderMoves");
    case ApprovalCard::Body::command: return QStringLiteral("command");
    case ApprovalCard::Body::arguments: return QStringLiteral("arguments");
  }
  return {};
}

// True only when there is a status and it holds the loading alternative; `read` uses it to keep
// Retry disabled while a model loads.
bool loadingModel(const Orvane::AppState& state) {
  const auto& status = state.status.status();
  return status && std::holds_alternative<Orvane::StatusItem::Loading>(status->value);
}

// Copies the card chosen by `approvalCard` into the approval fields. Optional texts that are
// absent become empty strings.
void readApproval(auto& shown, const Orvane::AppState& state, const Orvane::AgentController& agent,
                  const AgentKit::PendingAction& action) {
  const bool power = state.settings().mode() == Orvane::AppMode::power;
  const auto& persona = agent.persona();
  const auto card = approvalCard(action, power, persona ? std::optional(persona->name) : std::nullopt,
                                 agent.root.url().filename().string());
  shown.approvalCallID = qtText(action.callID);
  shown.originLine = card.originLine ? qtText(*card.originLine) : QString();
  shown.approvalIcon = qtText(card.icon);
  shown.approvalTitle = qtText(card.title);
  shown.approvalSubtitle = qtText(card.subtitle);
  shown.approvalBody = bodyName(card.body);
  shown.approvalBodyText = qtText(card.bodyText);
  // Only a planned write has a diff, and only one that moves a folder has folder rows. For other
  // actions these fields keep the defaults of the fresh `Shown`.
  if (const auto* write = std::get_if<AgentKit::PlannedWrite>(&action.kind)) {
    const auto diff = shownDiff(write->diff, approvalDiffCap);
    shown.diffRows = diffRowList(diff);
    shown.diffMore = diffMoreText(diff);
    if (write->folderMove) {
      const auto list = folderMoveList(write->folderMove->files);
      shown.folderRows = texts(list.rows);
      shown.folderMore = list.more ? qtText(*list.more) : QString();
      shown.folderLabel = qtText(list.accessibilityLabel);
    }
  }
  shown.primaryTitle = qtText(card.primaryTitle);
  shown.primaryDestructive = card.primaryKind == ApprovalCard::PrimaryKind::destructive;
  shown.primaryHelp = qtText(card.primaryHelp);
  shown.warnings = texts(action.warnings);
  shown.alwaysAllowButton = card.alwaysAllowButton;
  shown.alwaysAllowHelp = qtText(card.alwaysAllowHelp);
  shown.alwaysAllowAccessibility = qtText(card.alwaysAllowAccessibility);
  shown.alwaysAllowMenu = card.alwaysAllowMenu;
  shown.menuHelp = qtText(card.menuHelp);
  shown.everyCommandItem = card.everyCommandItem ? qtText(*card.everyCommandItem) : QString();
  shown.approveAllTitle = card.approveAllTitle ? qtText(*card.approveAllTitle) : QString();
  shown.approveAllHelp = qtText(card.approveAllHelp);
  shown.confirmTitle = qtText(card.confirmTitle);
  shown.confirmMessage = qtText(card.confirmMessage);
  shown.confirmButton = qtText(card.confirmButton);
}

}  // namespace

AgentLiveModel::AgentLiveModel(Orvane::AppState& state, Orvane::AgentFlow& agent, const RecoveryFlows& recovery,
                               QObject* parent)
    : QObject(parent),
      state_(state),
      agentFlow_(agent),
      recovery_(recovery),
      chat_(recovery.chat),
      follower_(state, [this] { refresh(); }) {
  // Following starts once all members are built, because the callback runs `refresh`, which reads
  // them.
  follower_.start();
}

AgentLiveModel::~AgentLiveModel() = default;

// Comparing whole values means an announcement that changes nothing visible causes no signal.
void AgentLiveModel::refresh() {
  auto next = read();
  if (next == shown_) return;
  shown_ = std::move(next);
  Q_EMIT changed();
}

// Starts from an empty `Shown` each time, so the texts of a block that has gone fall back to their
// defaults without being cleared one by one.
AgentLiveModel::Shown AgentLiveModel::read() const {
  Shown shown;
  // Set before the controller check, so it is right without a session too; `planIsApprovable`
  // relies on it.
  const bool hasModel = state_.loadedChatModel().has_value();
  shown.hasChatModel = hasModel;
  if (!agent_) return shown;
  const auto& agent = *agent_;
  shown.present = true;
  shown.isRunning = agent.isRunning();

  LiveInputs in;
  in.isRunning = agent.isRunning();
  in.hasPending = agent.pending().has_value();
  in.hasQuestion = agent.pendingQuestion().has_value();
  in.hasQueued = !agent.queuedMessages().empty();
  in.planReady = agent.planReady();
  in.planMode = agent.planMode();
  in.hasRunningCommand = agent.isRunningCommand();
  in.hasStreamedText = !agent.streamingText().empty();
  in.hasStreamedReasoning = !agent.streamingReasoning().empty();
  in.lastEnd = agent.lastEnd();
  in.hasError = agent.errorMessage().has_value();
  const auto blocks = liveBlocks(in);

  shown.statusLine = blocks.statusLine;
  if (blocks.statusLine) {
    // A retry note takes the place of the status text, the symbol and the memory text, which stay
    // empty while it is there.
    if (const auto& note = agent.retryNote()) {
      shown.retryNote = qtText(*note);
    } else {
      const auto status = Orvane::runStatus(state_, &agent);
      shown.statusText = qtText(status.text());
      shown.statusSymbol = qtText(status.symbol());
      // Memory is shown only once a positive amount has been measured. When the hardware is
      // unknown, the total is passed as 0.
      if (const auto& metrics = state_.models.metrics(); metrics && metrics->memoryBytes && *metrics->memoryBytes > 0) {
        const auto total = state_.hardware() ? state_.hardware()->physicalMemoryBytes : 0;
        shown.memoryText = qtText(Orvane::memoryUsageText(*metrics->memoryBytes, total));
      }
    }
  }
  shown.liveReply = blocks.liveReply;
  if (blocks.liveReply) {
    shown.streamingText = qtText(agent.streamingText());
    shown.streamingReasoning = qtText(agent.streamingReasoning());
  }
  shown.runningCommand = blocks.runningCommand;

  shown.approval = blocks.approval;
  // The dereference needs `liveBlocks` to choose the approval block only when `hasPending` is set;
  // a change to that rule must keep this.
  if (blocks.approval) readApproval(shown, state_, agent, *agent.pending());

  shown.question = blocks.question;
  // Depends on the question itself and not on the block flag, so the fields are filled whenever
  // one is pending.
  if (const auto& question = agent.pendingQuestion()) {
    shown.questionID = qtText(question->id.uuidString());
    shown.questionText = qtText(question->question);
    for (const auto& choice : OrvaneViews::questionChoices(question->choices)) {
      // A choice without a digit is passed as 0: only the first nine have one, so the tenth gets
      // 0.
      shown.questionChoices.append(QVariantMap{{QStringLiteral("title"), qtText(choice.title)},
                                               {QStringLiteral("help"), qtText(choice.help)},
                                               {QStringLiteral("digit"), choice.digit.value_or(0)}});
    }
    shown.allowsOther = question->allowsOther;
    shown.answerPlaceholder = qtText(OrvaneViews::answerPlaceholder(!question->choices.empty()));
    shown.answerFocused = answerFieldFocused(!question->choices.empty(), question->allowsOther);
  }

  shown.queue = blocks.queue;
  if (blocks.queue) {
    const auto& queued = agent.queuedMessages();
    // The header is given whether or not a run is on, but the chip only during a run: two messages
    // read "2 waiting", and after the run the chip is empty.
    shown.queueHeader = qtText(OrvaneViews::queueHeader(agent.isRunning(), agent.queuedKeptFromLastRun()));
    shown.queueChip = agent.isRunning() ? QStringLiteral("%1 waiting").arg(queued.size()) : QString();
    shown.queuedMessages = texts(queued);
    // Each message gets one entry, even when it names no files, so `queuedChips` and
    // `queuedMessages` share their indexes.
    for (std::size_t i = 0; i < queued.size(); ++i) {
      const auto found = agent.queuedFiles(static_cast<std::int64_t>(i));
      QVariantList chips;
      for (const auto& chip : mentionChips(found.files, found.missing)) {
        chips.append(QVariantMap{{QStringLiteral("mention"), qtText(chip.mention)},
                                 {QStringLiteral("icon"), qtText(chip.icon)},
                                 {QStringLiteral("text"), qtText(chip.text)},
                                 {QStringLiteral("removeHelp"), qtText(chip.removeHelp)},
                                 {QStringLiteral("missing"), chip.missing}});
      }
      // Wrapped in a QVariant so that the chips go in as one nested list; appending the bare list
      // would join its elements to the outer one.
      shown.queuedChips.append(QVariant(chips));
    }
    // -1 stands for no message being edited. Sending now needs a loaded chat model and no open
    // edit.
    const auto& editing = agent.editingQueued();
    shown.editingQueued = editing ? static_cast<int>(*editing) : -1;
    shown.canSendNow = hasModel && !editing;
  }

  shown.planBanner = blocks.planBanner;
  shown.planningLabel = blocks.planningLabel;
  if (blocks.planBanner) {
    shown.planExplanation = qtText(OrvaneViews::planReadyExplanation(agent.restoredPlanFrom()));
    // The controller may have no plan text; the banner can still show, but then editing is off and
    // the text is empty.
    const auto& plan = agent.planText();
    shown.canEditPlan = plan.has_value();
    shown.planText = plan ? qtText(*plan) : QString();
    std::vector<std::int64_t> numbers;
    for (const auto& version : agent.planVersions()) numbers.push_back(version.number);
    const auto history = OrvaneViews::planHistoryTitle(numbers);
    shown.planHistoryTitle = history ? qtText(*history) : QString();
  }

  shown.failedTurn = blocks.failedTurn;
  // `failedEnd` decides from the run state and the last end alone, so the card's texts don't hang
  // on the block flag above.
  if (const auto failed = failedEnd(agent.isRunning(), agent.lastEnd())) {
    const auto card = OrvaneViews::failedTurn(*failed);
    shown.failedTitle = qtText(card.title);
    shown.failedIcon = qtText(card.icon);
    shown.failedExplanation = qtText(card.explanation);
    shown.failedEngine = card.failed;
    // A summary needs at least one step: 0 reasoning steps and 1 tool call show it, 0 and 0 don't.
    if (const auto& summary = agent.lastRunSummary(); summary && summary->reasoningSteps + summary->toolCalls >= 1) {
      shown.summaryText = qtText(summary->text());
    }
    shown.retryEnabled = hasModel && !loadingModel(state_);
    // Only an engine failure gets a recovery title. `recover` builds its error from the same text,
    // so the button does what its title says.
    if (card.failed) shown.recoveryTitle = qtText(agentFlow_.agentErrorForDisplay(failed->text).recoveryTitle());
  }
  shown.turnEndNotice = blocks.turnEndNotice ? qtText(*blocks.turnEndNotice) : QString();
  shown.turnEndContinue = blocks.turnEndContinue;
  shown.errorLine = blocks.errorLine;
  // Like the approval, this relies on `liveBlocks`: the error line may be chosen only when
  // `hasError` is set.
  if (blocks.errorLine) shown.errorMessage = qtText(*agent.errorMessage());
  shown.undoWarnings = texts(agent.undoWarnings());
  return shown;
}

void AgentLiveModel::approve() {
  if (agent_) agent_->answerApproval(AgentKit::ApprovalAnswer::approve);
}

void AgentLiveModel::skip() {
  if (agent_) agent_->answerApproval(AgentKit::ApprovalAnswer::skip);
}

// The flow needs the tool of the waiting action, so nothing happens when the action has already
// been answered.
void AgentLiveModel::alwaysAllow() {
  if (!agent_ || !agent_->pending()) return;
  agentFlow_.alwaysAllowTool(agent_->pending()->tool, agent_);
}

void AgentLiveModel::allowCommandInProject() {
  if (!agent_ || !agent_->pending()) return;
  // The command is handed over before the answer below, while the pointer into the pending action
  // can still be used. Any other kind of action is only approved.
  if (const auto* command = std::get_if<AgentKit::PendingAction::Command>(&agent_->pending()->kind)) {
    agentFlow_.approveAndAllowCommand(command->command);
  }
  agent_->answerApproval(AgentKit::ApprovalAnswer::approve);
}

void AgentLiveModel::confirmApproveAll() {
  if (!agent_) return;
  // Keep the controller: setting the scope may answer and end the turn.
  const auto agent = agent_;
  const bool power = state_.settings().mode() == Orvane::AppMode::power;
  // The scope goes first so that it is already in force when the approved turn moves on. Power
  // mode sets everything, other modes edits, the same choice as in the folder bar.
  agent->approveScope.set(power ? Orvane::AgentController::ApproveScope::everything
                                : Orvane::AgentController::ApproveScope::edits);
  agent->answerApproval(AgentKit::ApprovalAnswer::approve);
}

void AgentLiveModel::answerChoice(const QString& choice) {
  if (agent_) agent_->answerQuestion(choice.toStdString());
}

// Applies the same rule as `answerTyped`, so an answer that passes here is one that method would
// send, given a session.
bool AgentLiveModel::canAnswer(const QString& typed) const { return typedAnswer(typed.toStdString()).has_value(); }

// Returns whether an answer was sent. Text of spaces alone is trimmed to nothing, so the result is
// false and the question stays open.
bool AgentLiveModel::answerTyped(const QString& typed) {
  const auto answer = typedAnswer(typed.toStdString());
  if (!answer || !agent_) return false;
  agent_->answerQuestion(*answer);
  return true;
}

// No value, as opposed to an empty string, tells the controller that the question was skipped.
void AgentLiveModel::skipQuestion() {
  if (agent_) agent_->answerQuestion(std::nullopt);
}

void AgentLiveModel::stopCommand() {
  if (agent_) agent_->stopCommand();
}

// Passes no text when the plan was not edited; the edited variant below passes the sheet's text
// instead.
void AgentLiveModel::approvePlan() { agentFlow_.approvePlan(std::nullopt); }

void AgentLiveModel::approveEditedPlan(const QString& text) { agentFlow_.approvePlan(text.toStdString()); }

// Plan mode is left only between runs. The agent notice is cleared along with it, and written only
// when there is one.
void AgentLiveModel::leavePlanMode() {
  const auto agent = state_.activeAgent();
  if (!agent || agent->isRunning()) return;
  agent->setPlanMode(false);
  if (state_.agents.agentNotice()) state_.agents.agentNotice.set(std::nullopt);
}

void AgentLiveModel::openPlanHistory() {
  if (!state_.agents.showPlanHistorySheet()) state_.agents.showPlanHistorySheet.set(true);
}

void AgentLiveModel::continueTurn() { agentFlow_.continueAgent(); }

void AgentLiveModel::retry() { agentFlow_.retryAgent(); }

// Works from the last end's text, so without one there is nothing to recover from. Opening help is
// handled here through a callback that may be unset; the other recoveries go to `performRecovery`.
void AgentLiveModel::recover() {
  if (!agent_ || !agent_->lastEnd()) return;
  const auto error = agentFlow_.agentErrorForDisplay(agent_->lastEnd()->text);
  if (error.recovery() == OrvaneCore::UserFacingError::Recovery::openHelp) {
    if (state_.openHelpWindow) state_.openHelpWindow();
    return;
  }
  performRecovery(error.recovery(), error, state_, recovery_);
}

void AgentLiveModel::editQueued(int index) {
  if (agent_) agent_->beginEditingQueued(index);
}

// Saving and cancelling end the edit through the same controller call: a draft is the new text, no
// value gives the edit up.
void AgentLiveModel::saveQueuedEdit(const QString& draft) {
  if (agent_) agent_->finishEditingQueued(draft.toStdString());
}

void AgentLiveModel::cancelQueuedEdit() {
  if (agent_) agent_->finishEditingQueued(std::nullopt);
}

void AgentLiveModel::removeQueued(int index) {
  if (agent_) agent_->removeQueued(index);
}

void AgentLiveModel::removeMention(const QString& mention, int index) {
  if (agent_) agent_->removeFileReference(mention.toStdString(), index);
}

// The chooser may answer after this model is gone, so the callback holds a QPointer, which turns
// null on deletion, and checks it first. The draft is captured as it stood at the call; an empty
// choice emits nothing.
void AgentLiveModel::chooseFilesForDraft(const QString& draft) {
  chat_.chooseAgentFiles([self = QPointer<AgentLiveModel>(this), draft](std::vector<std::filesystem::path> files) {
    if (!self || files.empty()) return;
    Q_EMIT self->draftFilesAdded(qtText(self->chat_.expandMessageReferences(files, draft.toStdString())));
  });
}

// Takes the local files of a drop and ignores other URLs. Returns false when no local file is left
// or there is no session, so the caller can tell that nothing was taken.
bool AgentLiveModel::dropFiles(int index, const QList<QUrl>& urls, const QString& draft) {
  std::vector<std::filesystem::path> files;
  for (const auto& url : urls) {
    if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
  }
  if (files.empty() || !agent_) return false;
  // Files dropped on the message being edited go into its draft, through the signal, and not into
  // the queued message. With no edit open the optional is empty and equals no index.
  if (agent_->editingQueued() == index) {
    Q_EMIT draftFilesAdded(qtText(chat_.expandMessageReferences(files, draft.toStdString())));
    return true;
  }
  // Files are attached first, because the notice needs the refusals that come back; the pasted
  // pictures are dealt with last, when the paths are no longer needed here.
  const auto refusals = agent_->attachFiles(files, index);
  chat_.noticeGivenFiles(files, refusals);
  state_.pastedPictures().remove(files);
  return true;
}

// Checks the last published state, so it follows the same condition as the button. The queue may
// still have nothing to give, and then nothing is sent.
void AgentLiveModel::sendNow() {
  if (!shown_.canSendNow) return;
  const auto agent = state_.activeAgent();
  if (!agent) return;
  if (auto text = agent->takeQueuedForSending()) agentFlow_.sendToAgent(std::move(*text), agent);
}

// Both texts are brought to the composed Unicode form first, so an "é" typed as one character
// equals one made of "e" and a combining accent and doesn't count as an edit. The qualified name
// reaches the free function; the bare one would find this method.
bool AgentLiveModel::planIsEdited(const QString& text, const QString& original) const {
  return OrvaneViews::planIsEdited(text.normalized(QString::NormalizationForm_C).toStdString(),
                                   original.normalized(QString::NormalizationForm_C).toStdString());
}

// Without a loaded chat model the rule is told that approval isn't possible, whatever the text.
bool AgentLiveModel::planIsApprovable(const QString& text) const {
  return OrvaneViews::planIsApprovable(text.toStdString(), shown_.hasChatModel);
}

// Uses the method above, so the title follows the same normalized comparison.
QString AgentLiveModel::planApproveTitle(const QString& text, const QString& original) const {
  return qtText(OrvaneViews::planApproveTitle(planIsEdited(text, original)));
}

double AgentLiveModel::reasoningTextSize(double textSize) const { return OrvaneViews::reasoningTextSize(textSize); }

QString AgentLiveModel::subSessionLabel(int index, const QString& task) const {
  return qtText(OrvaneViews::subSessionLabel(index, task.toStdString()));
}

// Writes the report under the cache folder's "sub-sessions" and returns its path; an empty string
// means that no path came back.
QString AgentLiveModel::writeSubSessionReport(int index, const QString& task, const QString& summary) const {
  const auto path = OrvaneViews::writeSubSessionReport(state_.locations().cache / "sub-sessions", index,
                                                       task.toStdString(), summary.toStdString());
  return path ? QString::fromStdString(path->string()) : QString();
}

}  // namespace OrvaneViews

#include "moc_AgentLiveModel.cpp"
