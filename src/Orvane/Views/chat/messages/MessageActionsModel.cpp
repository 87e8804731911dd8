/*
 * Answers the transcript rows' questions by message id, looking each message up afresh in the root
 * state and turning the plain rules' results into QML maps and lists. State changes reach
 * refresh(), which raises the revision and signals the rows to ask again. User actions go the
 * other way, through trigger() and the editor and variant methods into the chat flow or back into
 * the root state. The model itself keeps only the running "Copied" timers, the open preview and
 * the revision.
 */
#include <Orvane/Views/chat/messages/MessageActionsModel.hpp>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include <conc/Clock.hpp>
#include <conc/Executor.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/workspace/FilePreviewViewModel.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/chat/messages/MessageActions.hpp>
#include <Orvane/transcript/MessageRowRules.hpp>

namespace OrvaneViews {

namespace {

// Text that is not a UUID gives nullopt, which callers treat like an unknown message.
std::optional<OrvaneCore::UUID> messageUUID(const QString& id) { return OrvaneCore::UUID::parse(id.toStdString()); }

// These strings go out through actions() and come back through trigger(), so both places must
// change together; note that resume travels as "continue".
QString actionKindName(MessageAction::Kind kind) {
  switch (kind) {
    case MessageAction::Kind::copy: return QStringLiteral("copy");
    case MessageAction::Kind::regenerate: return QStringLiteral("regenerate");
    case MessageAction::Kind::resume: return QStringLiteral("continue");
    case MessageAction::Kind::edit: return QStringLiteral("edit");
    case MessageAction::Kind::fork: return QStringLiteral("fork");
  }
  return {};
}

QString attachmentKindName(AttachmentItem::Kind kind) {
  switch (kind) {
    case AttachmentItem::Kind::thumbnail: return QStringLiteral("thumbnail");
    case AttachmentItem::Kind::chip: return QStringLiteral("chip");
    case AttachmentItem::Kind::missing: return QStringLiteral("missing");
  }
  return {};
}

}  // namespace

MessageActionsModel::MessageActionsModel(Orvane::AppState& state, Orvane::ChatFlow& chat,
                                         std::function<bool()> canStartTurn, QObject* parent)
    : QObject(parent),
      state_(state),
      chat_(chat),
      canStartTurn_(std::move(canStartTurn)),
      opener_([](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }) {
  // Created once the other members are set, because its callback runs refresh(), which uses
  // canStartTurn_ and the revision. As the last declared member it is also destroyed first, before
  // anything the callback uses.
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

MessageActionsModel::~MessageActionsModel() {
  *alive_ = false;
  // Cancelling covers timers that have not fired; a task already posted to the main executor is
  // stopped by the cleared alive_ flag instead.
  for (const auto& [id, timer] : copied_) state_.clock().cancel(timer);
}

// Reads what the rows' answers depend on, so that a change of any of it
// redraws them; the streamed text is read only when copied.
void MessageActionsModel::refresh() {
  (void)state_.chats.messages();
  (void)state_.turn.streamingMessageID();
  (void)state_.tasks.generationTask();
  (void)state_.activeAgent();
  (void)state_.chats.workMode();
  (void)state_.chats.editingMessageID();
  (void)state_.composer.attachmentsByID();
  (void)state_.composer.attachmentURLs();
  // Called for the state it reads, so that a change in whether a turn can start also redraws the
  // rows.
  if (canStartTurn_) (void)canStartTurn_();
  bump();
}

// The number rises before the signal, so a row that reads it in response sees the new value.
void MessageActionsModel::bump() {
  ++revision_;
  Q_EMIT changed();
}

QString MessageActionsModel::editingMessageID() const {
  const auto& id = state_.chats.editingMessageID();
  return id ? QString::fromStdString(id->uuidString()) : QString();
}

// The pointer leads into the state's message list and holds only while that list is unchanged;
// callers copy what they need before an operation that may alter it. The search runs from the
// newest message back, and an invalid or unknown id gives null.
const ChatKit::StoredMessage* MessageActionsModel::message(const QString& id) const {
  const auto uuid = messageUUID(id);
  if (!uuid) return nullptr;
  const auto& messages = state_.chats.messages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->id == *uuid) return &*it;
  return nullptr;
}

QVariantList MessageActionsModel::actions(const QString& id, bool forBar) const {
  const auto* m = message(id);
  if (!m) return {};
  const auto last = Orvane::lastReplyID(state_.chats.messages());
  MessageActionInputs in;
  in.role = m->role;
  in.isLastReply = last && *last == m->id;
  // This describes the last reply, not necessarily this message; messageActions() uses it only
  // when isLastReply is set.
  in.canContinue = chat_.canContinueLastReply();
  // Without a callback no turn counts as startable, so the actions that need one appear disabled.
  in.canStartTurn = canStartTurn_ ? canStartTurn_() : false;
  in.hasActiveAgent = state_.activeAgent() != nullptr;
  in.isGenerating = static_cast<bool>(state_.tasks.generationTask());
  in.codeMode = state_.chats.workMode() == Orvane::WorkMode::code;
  in.copied = copied_.contains(m->id);
  QVariantList out;
  for (const auto& a : messageActions(in, forBar)) {
    out.push_back(QVariantMap{{QStringLiteral("kind"), actionKindName(a.kind)},
                              {QStringLiteral("title"), qtText(a.title)},
                              {QStringLiteral("symbol"), qtText(a.symbol)},
                              {QStringLiteral("enabled"), a.enabled}});
  }
  return out;
}

// An unknown message or an unknown kind does nothing.
void MessageActionsModel::trigger(const QString& id, const QString& kind) {
  const auto* m = message(id);
  if (!m) return;
  if (kind == QLatin1String("copy")) {
    copy(*m);
  } else if (kind == QLatin1String("regenerate")) {
    chat_.regenerateLastReply();
  } else if (kind == QLatin1String("continue")) {
    chat_.continueLastReply();
  } else if (kind == QLatin1String("edit")) {
    startEditing(id);
  } else if (kind == QLatin1String("fork")) {
    // A copy, since m points into the message list and the fork may change that list while it
    // still uses its argument.
    const auto copyOf = *m;
    chat_.forkChat(copyOf);
  }
}

bool MessageActionsModel::copied(const QString& id) const {
  const auto uuid = messageUUID(id);
  return uuid && copied_.contains(*uuid);
}

// For the reply being streamed the text comes from the turn state; for others it is the stored
// content. Each call writes the clipboard anew, but the confirmation is timed only once: a Copy at
// 0 ms and another at 800 ms still end "Copied" at 1200 ms.
void MessageActionsModel::copy(const ChatKit::StoredMessage& m) {
  const auto streamed = state_.turn.streamingMessageID();
  const std::string& text = streamed && *streamed == m.id ? state_.turn.streamingText() : m.content;
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(qtText(text));
  // A second Copy while "Copied" shows keeps the first deadline.
  if (copied_.contains(m.id)) return;
  // Copied out because the timer outlives this call, and m may be gone by then.
  const auto id = m.id;
  // The timer callback only posts to the main executor, which it holds by its own reference so
  // that it need not touch the model. The posted task checks the alive flag before using this,
  // since the model may have been destroyed in between.
  copied_[id] = state_.clock().schedule(state_.clock().now() + copiedFor,
                                        [alive = std::weak_ptr<bool>(alive_), this, id, &main = state_.mainExecutor()] {
                                          main.post([alive, this, id] {
                                            const auto live = alive.lock();
                                            if (!live || !*live) return;
                                            // Redraws only if the entry was still there.
                                            if (copied_.erase(id) > 0) bump();
                                          });
                                        });
  bump();
}

// Only user messages can be edited. The text is taken before the state is set, as setting it may
// run observers, and focusEditor follows last, when editingMessageID already names the row.
void MessageActionsModel::startEditing(const QString& id) {
  const auto* m = message(id);
  if (!m || m->role != EngineKit::ChatRole::user) return;
  const QString text = qtText(m->content);
  state_.chats.editingMessageID.set(m->id);
  Q_EMIT focusEditor(id, text);
}

// A cancel from a row that is not in edit is ignored, so it cannot close another message's editor.
void MessageActionsModel::cancelEdit(const QString& id) {
  const auto uuid = messageUUID(id);
  if (!uuid || state_.chats.editingMessageID() != uuid) return;
  state_.chats.editingMessageID.set(std::nullopt);
  // The request is a counter: going from 4 to 5 is a change, so repeated requests are each
  // noticed, which setting a flag to true twice would not achieve.
  state_.chats.composerFocusRequest.set(state_.chats.composerFocusRequest() + 1);
}

bool MessageActionsModel::canSendEdit(const QString& draft) const {
  return OrvaneViews::canSendEdit(draft.toStdString(), canStartTurn_ ? canStartTurn_() : false);
}

// A refusal returns before any state changes, so the editor stays open with its draft. Otherwise
// the editor closes and the composer gets the focus before the message is resent.
bool MessageActionsModel::sendEdit(const QString& id, const QString& draft) {
  const auto uuid = messageUUID(id);
  if (!uuid || !canSendEdit(draft)) return false;
  state_.chats.editingMessageID.set(std::nullopt);
  state_.chats.composerFocusRequest.set(state_.chats.composerFocusRequest() + 1);
  chat_.resendEditedMessage(*uuid, draft.toStdString());
  return true;
}

QVariantMap MessageActionsModel::variantSwitcher(const QString& id) const {
  const auto* m = message(id);
  if (!m) return {};
  // Switching is off while a reply is generated or an agent is active; the switcher then still
  // shows its position, with both directions disabled.
  const auto s = OrvaneViews::variantSwitcher(*m, !state_.tasks.generationTask() && state_.activeAgent() == nullptr);
  if (!s) return {};
  return {{QStringLiteral("current"), static_cast<qlonglong>(s->current)},
          {QStringLiteral("count"), static_cast<qlonglong>(s->count)},
          {QStringLiteral("previousEnabled"), s->previousEnabled},
          {QStringLiteral("nextEnabled"), s->nextEnabled},
          {QStringLiteral("position"), qtText(s->position)},
          {QStringLiteral("accessibility"), qtText(s->accessibility)}};
}

void MessageActionsModel::selectVariant(const QString& id, int index) {
  const auto* m = message(id);
  if (!m) return;
  // Copied for the same reason as in trigger(): showing another version may change the list that m
  // points into.
  const auto copyOf = *m;
  chat_.showVariant(index, copyOf);
}

// Only an unknown message gives an empty map. A message without citations gives a full one with an
// empty summary and empty lists, so rows should test those.
QVariantMap MessageActionsModel::sources(const QString& id) const {
  const auto* m = message(id);
  if (!m) return {};
  const auto card = sourcesCard(m->citations());
  QVariantList web;
  for (const auto& w : card.web)
    web.push_back(QVariantMap{{QStringLiteral("link"), qtText(w.link)},
                              {QStringLiteral("title"), qtText(w.title)},
                              {QStringLiteral("tooltip"), qtText(w.tooltip)},
                              {QStringLiteral("text"), qtText(w.text)}});
  QVariantList passages;
  for (const auto& p : card.passages)
    passages.push_back(
        QVariantMap{{QStringLiteral("title"), qtText(p.title)}, {QStringLiteral("text"), qtText(p.text)}});
  return {{QStringLiteral("symbol"), qtText(card.symbol)},
          {QStringLiteral("summary"), qtText(card.summary)},
          {QStringLiteral("web"), web},
          {QStringLiteral("passages"), passages}};
}

// The preview choice is not passed to QML; openAttachment() derives it again from the same items.
QVariantList MessageActionsModel::attachments(const QString& id) const {
  const auto* m = message(id);
  if (!m) return {};
  QVariantList out;
  for (const auto& item :
       attachmentItems(m->attachmentRefs(), state_.composer.attachmentsByID(), state_.composer.attachmentURLs())) {
    out.push_back(QVariantMap{{QStringLiteral("kind"), attachmentKindName(item.kind)},
                              {QStringLiteral("id"), qtText(item.id)},
                              {QStringLiteral("filename"), qtText(item.filename)},
                              {QStringLiteral("symbol"), qtText(item.symbol)},
                              {QStringLiteral("tooltip"), qtText(item.tooltip)},
                              {QStringLiteral("path"), qtText(item.path)}});
  }
  return out;
}

// The items are rebuilt at the click, so the current records and files decide, not those of the
// last redraw. Missing items and items without a path are skipped, and the first match ends the
// search.
void MessageActionsModel::openAttachment(const QString& messageID, const QString& attachmentID) {
  const auto* m = message(messageID);
  if (!m) return;
  for (const auto& item :
       attachmentItems(m->attachmentRefs(), state_.composer.attachmentsByID(), state_.composer.attachmentURLs())) {
    if (qtText(item.id) != attachmentID || item.kind == AttachmentItem::Kind::missing || item.path.empty()) continue;
    if (item.inPreview) {
      preview_ = std::make_unique<FilePreviewViewModel>(qtText(item.path), false, previewServices(state_));
      // Set before the signal, because both preview properties announce their change through it.
      previewMessageID_ = messageID;
      Q_EMIT previewChanged();
    } else if (opener_) {
      opener_(qtText(item.path));
    }
    return;
  }
}

// Releasing the pointer makes preview() null before previewChanged is sent, while the object
// itself lives on until the event loop deletes it. Closing with no preview open sends no signal.
void MessageActionsModel::closePreview() {
  if (!preview_) return;
  // The sheet may still hold the object while it closes.
  preview_.release()->deleteLater();
  previewMessageID_.clear();
  Q_EMIT previewChanged();
}

}  // namespace OrvaneViews

#include "moc_MessageActionsModel.cpp"
