/*
 * Turns app state into what the transcript view draws and tells the scroller which part of it
 * changed. State bridges run the refresh methods: one path rebuilds the whole list, one replaces
 * just the streamed row, one works out status, actions and tail, and one follows the active agent.
 * The refreshes compare fresh values with copies kept from their last run, store them, and then
 * signal QML or the scroller about the differences. The scroller answers through hooks that become
 * scroll signals. The constructor runs the refreshes once, so that later changes have something to
 * be measured against.
 */
#include <Orvane/Views/chat/TranscriptModel.hpp>

#include <algorithm>

#include <QDateTime>
#include <QRegularExpression>

#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/transcript/MessageRowRules.hpp>
#include <Orvane/transcript/RunStatus.hpp>
#include <Orvane/transcript/TranscriptRows.hpp>
#include <Orvane/transcript/TranscriptScroller.hpp>

namespace OrvaneViews {

namespace {

QString roleName(EngineKit::ChatRole role) {
  switch (role) {
    case EngineKit::ChatRole::system: return QStringLiteral("system");
    case EngineKit::ChatRole::user: return QStringLiteral("user");
    case EngineKit::ChatRole::assistant: return QStringLiteral("assistant");
    case EngineKit::ChatRole::tool: return QStringLiteral("tool");
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point here when a role is added.
  return {};
}

QString kindName(Orvane::MessageRowKind kind) {
  switch (kind) {
    case Orvane::MessageRowKind::user: return QStringLiteral("user");
    case Orvane::MessageRowKind::assistant: return QStringLiteral("assistant");
    case Orvane::MessageRowKind::compaction: return QStringLiteral("compaction");
    case Orvane::MessageRowKind::plain: return QStringLiteral("plain");
  }
  return {};
}

QString bodyName(Orvane::ReplyBody body) {
  switch (body) {
    case Orvane::ReplyBody::statusLine: return QStringLiteral("status");
    case Orvane::ReplyBody::markdown: return QStringLiteral("markdown");
    case Orvane::ReplyBody::placeholder: return QStringLiteral("placeholder");
  }
  return {};
}

QDateTime dateTime(OrvaneCore::Date at, const QTimeZone& zone) {
  // The cast to milliseconds drops any finer part of the time point, and the zone decides which
  // calendar day and hour the result shows.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, zone);
}

// The locale's long date without the weekday and with the month abbreviated
// ("Mar 14, 2026", "14 Mar 2026").
QString abbreviatedDateFormat(const QLocale& locale) {
  QString format = locale.dateFormat(QLocale::LongFormat);
  // Takes out the weekday with the comma or dot and the spaces after it: "dddd, MMMM d, yyyy"
  // becomes "MMMM d, yyyy", then "MMM d, yyyy" below. A weekday at the end of a format leaves a
  // space behind, which the final trim removes.
  static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*"));
  format.remove(weekday);
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return format.trimmed();
}

// The locale's short time, hours and minutes only (some locales' short form
// carries seconds).
QString shortTimeFormat(const QLocale& locale) {
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // Removes the seconds together with the separator before them, so "h:mm:ss AP" becomes "h:mm AP"
  // and no loose colon remains.
  static const QRegularExpression seconds(QStringLiteral("[:.]ss?"));
  format.remove(seconds);
  return format;
}

}  // namespace

TranscriptModel::TranscriptModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, const RecoveryFlows& flows,
                                 std::function<bool()> canStartTurn, QObject* parent)
    : TranscriptModel(state, agentFlow, flows, std::move(canStartTurn), Formatting{}, parent) {}

// Members are built in the order the header declares them, so canStartTurn_ is filled before
// messageActions_ receives it. The parameter has been moved from by then, which is why the member
// is passed on.
TranscriptModel::TranscriptModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, const RecoveryFlows& flows,
                                 std::function<bool()> canStartTurn, Formatting formatting, QObject* parent)
    : QObject(parent),
      state_(state),
      canStartTurn_(std::move(canStartTurn)),
      formatting_(std::move(formatting)),
      agentLive_(state, agentFlow, flows),
      toolCalls_(state, agentFlow),
      messageActions_(state, flows.chat, canStartTurn_),
      chatQueue_(state, flows.chat) {
  // Must exist before the first bridge refresh: refreshAgent calls the scroller without looking at
  // started_, and it can run during construction when an agent is already active.
  scroller_ = std::make_unique<Orvane::TranscriptScroller>(
      state_.clock(), state_.mainExecutor(),
      Orvane::TranscriptScroller::Hooks{
          .scroll =
              [this](const Orvane::TranscriptScroller::Scroll& scroll) {
                // A scroll to a message is translated from its id to the row it has now. When the
                // message has no row, nothing is emitted.
                if (scroll.kind == Orvane::TranscriptScroller::Scroll::Kind::bottom) {
                  Q_EMIT scrollToEnd(scroll.animated);
                } else if (const int row = rows_.indexOf(QString::fromStdString(scroll.message.uuidString()));
                           row >= 0) {
                  Q_EMIT scrollToRow(row, scroll.animated);
                }
              },
          .target = [this] { return state_.chats.scrollTargetMessageID.get(); },
          .hasMessage =
              [this](const OrvaneCore::UUID& id) {
                return rows_.indexOf(QString::fromStdString(id.uuidString())) >= 0;
              },
          .clearTarget = [this] { state_.chats.scrollTargetMessageID.set(std::nullopt); },
          .reducedMotion = [this] { return reducedMotion_; },
          .atBottomChanged = [this](bool) { Q_EMIT isAtBottomChanged(); },
      });
  // The stream first, so the list is built with the streamed text in place.
  streamBridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refreshStream(); });
  listBridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refreshList(); });
  // The grouping choice lives in the settings, which are watched through their own registrar, so a
  // second bridge runs the same rebuild.
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), [this] { refreshList(); });
  liveBridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refreshLive(); });
  streamBridge_->refresh();
  listBridge_->refresh();
  settingsBridge_->refresh();
  liveBridge_->refresh();
  // Set last, so the first fill only records its values. Otherwise opening a thread of 12 messages
  // would look like a count change from 0 to 12 and be reported to the scroller.
  started_ = true;
}

// Defined here because the header only forward declares the scroller and the bridge, and
// unique_ptr needs the complete types to delete them. The bridges are declared last in the class,
// so they are destroyed before the rows and the scroller their callbacks use.
TranscriptModel::~TranscriptModel() = default;

bool TranscriptModel::isAtBottom() const { return scroller_->isAtBottom(); }

QString TranscriptModel::timeText(OrvaneCore::Date at) const {
  return formatting_.locale.toString(dateTime(at, formatting_.zone).time(), shortTimeFormat(formatting_.locale));
}

QString TranscriptModel::dividerText(bool withDate, OrvaneCore::Date at) const {
  if (!withDate) return timeText(at);
  return formatting_.locale.toString(dateTime(at, formatting_.zone).date(), abbreviatedDateFormat(formatting_.locale)) +
         QStringLiteral(" ") + timeText(at);
}

// Fills what follows from the message alone. The divider and the summary fields depend on
// neighbouring rows and keep their defaults here; refreshList sets them from the layout and
// refreshStream copies them from the row it replaces.
MessageListModel::Row TranscriptModel::makeRow(const ChatKit::StoredMessage& message, bool streamed,
                                               bool folded) const {
  MessageListModel::Row row;
  row.id = message.id.uuidString();
  row.role = roleName(message.role);
  row.streaming = streamed;
  row.folded = folded;
  const auto kind = Orvane::messageRowKind(message);
  row.kind = kindName(kind);
  // While a reply streams, its text comes from the copy refreshStream took, not from the stored
  // message.
  const std::string& shown = streamed ? streamedText_ : message.content;
  row.text = qtText(shown);
  if (kind == Orvane::MessageRowKind::compaction) {
    const auto marker = Orvane::compactionMarker(message.content);
    row.compactionTitle = qtText(marker.title);
    row.handoffSummary = qtText(marker.handoffSummary);
  }
  if (kind == Orvane::MessageRowKind::user) row.attachmentCount = static_cast<int>(message.attachmentRefs().size());
  // Other kinds stop here and keep the row's defaults: a visible bubble, one variant, and no body,
  // footer or reasoning.
  if (kind != Orvane::MessageRowKind::assistant) return row;

  // A folded row carries no reasoning, and its tool call count is set to 0 below. Streaming is
  // tested first, so a streamed row keeps its reasoning even when the layout folds it.
  const std::string reasoning = streamed ? streamedReasoning_ : folded ? std::string() : message.reasoning.value_or("");
  const auto toolCalls = message.toolCalls();
  row.reasoning = qtText(reasoning);
  row.reasoningLabel = qtText(Orvane::reasoningLabel(streamed, message.reasoningMs));
  row.showsBubble = Orvane::showsBubble(streamed, shown, !toolCalls.empty());
  const auto body = Orvane::replyBody(streamed, shown);
  row.body = bodyName(body);
  if (body == Orvane::ReplyBody::placeholder) row.placeholder = qtText(Orvane::replyPlaceholder(reasoning));
  // A reply still streaming gets no footer and no citation count. They appear with the list
  // rebuild that follows when the streaming id changes, since refreshList reads that id.
  if (!streamed) {
    row.footer = qtText(Orvane::footerLine(timeText(message.createdAt).toStdString(), message));
    row.citationCount = static_cast<int>(message.citations().size());
  }
  row.toolCallCount = folded ? 0 : static_cast<int>(toolCalls.size());
  row.variantCount = static_cast<int>(message.variantCount());
  return row;
}

void TranscriptModel::refreshList() {
  const auto& messages = state_.chats.messages();
  const bool group = state_.settings().groupActivity();
  // Watched for the streamed row's place; its text comes from the stream bridge.
  const auto streamedID = state_.turn.streamingMessageID();
  const auto zone = formatting_.zone;
  // Days are numbered in the display zone, so messages at 23:50 and 00:10 local time get
  // consecutive numbers although they are only 20 minutes apart.
  const auto day = [&zone](OrvaneCore::Date at) { return dateTime(at, zone).date().toJulianDay(); };
  const auto layout = Orvane::transcriptRows(messages, group, expanded_, day);

  // Holds pointers into the message list, valid only while that list is left alone, so the map
  // must not outlive this call.
  std::unordered_map<OrvaneCore::UUID, const ChatKit::StoredMessage*> byID;
  byID.reserve(messages.size());
  for (const auto& message : messages) byID.emplace(message.id, &message);
  std::vector<MessageListModel::Row> rows;
  rows.reserve(layout.size());
  for (const auto& entry : layout) {
    // Throws if the layout names a message that is not in the list, so every entry's messageID
    // must come from the messages passed in above.
    const auto& message = *byID.at(entry.messageID);
    auto row = makeRow(message, streamedID && *streamedID == message.id, entry.folded);
    if (entry.divider)
      row.divider = dividerText(entry.divider->kind == Orvane::TimeDivider::Kind::dateAndTime, entry.divider->at);
    if (entry.summaryOwner) {
      row.summaryOwner = QString::fromStdString(entry.summaryOwner->uuidString());
      // The owner is looked up leniently, unlike the row's own message: without an owner or a run
      // summary the row still names its owner, with empty text and zero counts.
      if (const auto owner = byID.find(*entry.summaryOwner); owner != byID.end() && owner->second->runSummary) {
        const auto& summary = *owner->second->runSummary;
        row.summaryText = qtText(summary.text());
        row.summaryReasoningSteps = summary.reasoningSteps;
        row.summaryToolCalls = summary.toolCalls;
      }
      row.summaryExpanded = expanded_.contains(*entry.summaryOwner);
    }
    rows.push_back(std::move(row));
  }
  // The rows go in before the scroller hears of any change, because its hooks look messages up in
  // them.
  rows_.apply(std::move(rows));

  // What changed, for the scrolling rules.
  const std::optional<OrvaneCore::UUID> first = messages.empty() ? std::nullopt : std::optional(messages.front().id);
  const std::optional<OrvaneCore::UUID> last = messages.empty() ? std::nullopt : std::optional(messages.back().id);
  // The three comparisons tell changes apart. An appended message changes the count and the last
  // id, an older one put in front changes the count and the first id, and a last message swapped
  // for another changes only the last id.
  const bool countChanged = messages.size() != messageCount_;
  const bool firstChanged = first != firstID_;
  const bool lastChanged = last != lastID_;
  messageCount_ = messages.size();
  firstID_ = first;
  lastID_ = last;
  if (!started_) return;
  if (countChanged) scroller_->messageCountChanged();
  if (lastChanged) scroller_->lastMessageChanged(!messages.empty());
  if (firstChanged) scroller_->firstMessageChanged();
}

void TranscriptModel::refreshStream() {
  const auto id = state_.turn.streamingMessageID();
  const auto& streamedText = state_.turn.streamingText();
  const auto& streamedReasoning = state_.turn.streamingReasoning();
  // Both flags need the old copies, so they are worked out before the copies are overwritten. A
  // switch from one streamed message straight to another does not count as an end, and any
  // difference in the text counts as growth, even a shorter one.
  const bool ended = streamedID_ && !id;
  const bool grew = streamedText != streamedText_;
  streamedID_ = id;
  streamedText_ = streamedText;
  streamedReasoning_ = streamedReasoning;
  // During construction there are no rows yet; the copies taken above are all that the first list
  // build needs.
  if (!started_) return;
  if (id) {
    // Only the streamed row changes.
    const auto& messages = state_.chats.messages.get();
    // Searched from the back, so a streamed message at the end is found at the first step.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->id != *id) continue;
      const int at = rows_.indexOf(QString::fromStdString(id->uuidString()));
      // A message can be in the thread without having a row; there is nothing to update then.
      if (at < 0) break;
      auto row = makeRow(*it, true, false);
      const auto& current = rows_.rows()[static_cast<std::size_t>(at)];
      // makeRow leaves these fields at their defaults, so without the copies each streamed update
      // would wipe the divider and the summary row above the reply. A new field that refreshList
      // sets outside makeRow has to be copied here too.
      row.divider = current.divider;
      row.summaryOwner = current.summaryOwner;
      row.summaryText = current.summaryText;
      row.summaryExpanded = current.summaryExpanded;
      row.summaryReasoningSteps = current.summaryReasoningSteps;
      row.summaryToolCalls = current.summaryToolCalls;
      rows_.update(row);
      break;
    }
  }
  if (grew) scroller_->streamGrew();
  if (ended) scroller_->streamEnded();
}

void TranscriptModel::refreshLive() {
  const auto agent = state_.activeAgent();
  if (agent != agent_) {
    agent_ = agent;
    // Each agent has its own registrar, so a change of agent needs a new bridge. The shared
    // pointer in agent_ keeps the agent alive while it is being watched.
    agentBridge_ = agent_ ? std::make_unique<StateBridge>(agent_->registrar(), [this] { refreshAgent(); }) : nullptr;
    if (agentBridge_) agentBridge_->refresh();
  }
  const auto status = Orvane::runStatus(state_, nullptr);
  QString memory;
  if (const auto& metrics = state_.models.metrics(); metrics && metrics->memoryBytes && *metrics->memoryBytes > 0) {
    // A total of 0 stands for hardware that is not known.
    const auto total = state_.hardware() ? state_.hardware()->physicalMemoryBytes : 0;
    memory = qtText(Orvane::memoryUsageText(*metrics->memoryBytes, total));
  }
  const auto retry = state_.turn.chatRetryNote();
  const QString statusText = qtText(status.text(
      [this](std::int64_t n) { return formatting_.locale.toString(static_cast<qlonglong>(n)).toStdString(); }));
  const auto* prefill = std::get_if<Orvane::RunStatus::Prefill>(&status.value);
  // Converted to double before dividing, since whole numbers would give 0 until the end: 512 of
  // 2048 gives 0.25. A total of 0 gives 0, and a count past the total is held at 1.
  const double progress =
      prefill && prefill->total > 0
          ? std::clamp(static_cast<double>(prefill->done) / static_cast<double>(prefill->total), 0.0, 1.0)
          : 0.0;
  const QString retryText = retry ? qtText(*retry) : QString();
  // One signal serves all six properties, so it is sent once when any of them differs and not at
  // all when none does.
  if (statusText != runStatusText_ || qtText(status.symbol()) != runStatusSymbol_ ||
      status.showsProgressBar() != showsProgress_ || progress != progress_ || memory != memoryText_ ||
      retryText != retryNote_) {
    runStatusText_ = statusText;
    runStatusSymbol_ = qtText(status.symbol());
    showsProgress_ = status.showsProgressBar();
    progress_ = progress;
    memoryText_ = memory;
    retryNote_ = retryText;
    Q_EMIT statusChanged();
  }

  // An empty function counts as no, since calling it would throw. An active agent also turns the
  // row actions off.
  const bool enabled = (canStartTurn_ ? canStartTurn_() : false) && !agent;
  const auto last = Orvane::lastReplyID(state_.chats.messages());
  const QString lastText = last ? QString::fromStdString(last->uuidString()) : QString();
  if (enabled != actionsEnabled_ || lastText != lastReplyID_) {
    actionsEnabled_ = enabled;
    lastReplyID_ = lastText;
    Q_EMIT actionsChanged();
  }

  const auto thread = state_.activeThreadID();
  std::size_t waiting = 0;
  if (thread) waiting = state_.queues.chatQueue().items(*thread).size();
  const auto tail = Orvane::transcriptTail(agent != nullptr, waiting, state_.chats.workMode());
  if (tail.liveSection != liveSection_ || tail.waitingMessages != waitingMessages_) {
    liveSection_ = tail.liveSection;
    waitingMessages_ = tail.waitingMessages;
    Q_EMIT tailChanged();
  }

  // Both values are stored before the scroller is called, so a refresh set off by one of its
  // hooks, such as clearing the target, compares against the new ones.
  const auto target = state_.chats.scrollTargetMessageID();
  const bool threadChanged = thread != activeThread_;
  const bool targetChanged = target != scrollTarget_;
  activeThread_ = thread;
  scrollTarget_ = target;
  if (!started_) return;
  if (threadChanged) scroller_->activeThreadChanged();
  if (targetChanged) scroller_->scrollTargetChanged();
}

void TranscriptModel::refreshAgent() {
  if (!agent_) return;
  const auto& pending = agent_->pending();
  const std::optional<std::string> call = pending ? std::optional(pending->callID) : std::nullopt;
  // Compares call ids, so a request that appears, goes away or gives way to another call is each
  // reported, while the same pending call is not reported again.
  const bool approvalChanged = call != approvalCall_;
  const bool grew = agent_->streamingText() != agentText_;
  approvalCall_ = call;
  agentText_ = agent_->streamingText();
  if (approvalChanged) scroller_->approvalRequestChanged();
  if (grew) scroller_->streamGrew();
}

void TranscriptModel::setExpanded(const QString& owner, bool expanded) {
  const auto id = OrvaneCore::UUID::parse(owner.toStdString());
  if (!id) return;
  // The insert and erase results tell whether the set really changed, so expanding an expanded
  // turn rebuilds nothing. The set is a plain member outside the app state, so the list has to be
  // refreshed by hand.
  const bool changed = expanded ? expanded_.insert(*id).second : expanded_.erase(*id) > 0;
  if (changed) listBridge_->refresh();
}

// The view's measurements and events go straight to the scroller, which keeps the scrolling state
// and answers through the hooks set in the constructor.
void TranscriptModel::setMarkerY(double y) { scroller_->setMarkerY(y); }
void TranscriptModel::setViewportHeight(double height) { scroller_->setViewportHeight(height); }
void TranscriptModel::setContentHeight(double height) { scroller_->setContentHeight(height); }
void TranscriptModel::shown() { scroller_->shown(); }
void TranscriptModel::userTookHold() { scroller_->userTookHold(); }
void TranscriptModel::jumpToLatest() { scroller_->jumpToLatest(); }
void TranscriptModel::windowVisibilityChanged(bool visible) { scroller_->windowVisibilityChanged(visible); }

}  // namespace OrvaneViews

#include "moc_TranscriptModel.cpp"
