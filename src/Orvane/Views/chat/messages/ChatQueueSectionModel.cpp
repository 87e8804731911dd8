/*
 * Presents the chats waiting to be sent and passes the user's actions on them to the chat flow. A
 * bridge on the app state runs the refresh, which reads what the section shows, replaces the rows
 * and announces the change. Edits, removals and files go to the flow, which owns the queue; only
 * the drop highlight and the refused-save flag are kept here. Those two are plain members, so the
 * methods that change what they show refresh the bridge by hand.
 */
#include <Orvane/Views/chat/messages/ChatQueueSectionModel.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/DroppedFiles.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneViews {

namespace {

std::vector<std::filesystem::path> queuedFilePaths(const QList<QUrl>& urls) {
  std::vector<std::filesystem::path> out;
  // URLs that are not local files are dropped without notice, so the result can be shorter than
  // the input or empty, which the callers check for.
  for (const auto& url : urls)
    if (url.isLocalFile()) out.emplace_back(url.toLocalFile().toStdString());
  return out;
}

std::optional<OrvaneCore::UUID> queuedItemID(const QString& id) { return OrvaneCore::UUID::parse(id.toStdString()); }

}  // namespace

std::string queuedChipText(std::size_t waiting) {
  // None and one both read "Queued"; 3 gives "Queued · 3 waiting".
  return waiting < 2 ? std::string("Queued") : "Queued \u00B7 " + std::to_string(waiting) + " waiting";
}

ChatQueueSectionModel::ChatQueueSectionModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent)
    : QObject(parent), state_(state), chat_(chat) {
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

ChatQueueSectionModel::~ChatQueueSectionModel() = default;

// Reads everything the section shows, so that a change of any of it draws
// the section again.
void ChatQueueSectionModel::refresh() {
  (void)headerText();
  (void)sendNowEnabled();
  // The rows are replaced before changed() goes out, so a handler that reads them sees the new
  // list.
  rows_.setRows(items());
  (void)addFilesHelp();
  Q_EMIT changed();
}

bool ChatQueueSectionModel::replyRunning() const {
  const auto agent = state_.activeAgent();
  // An agent that is active but not running does not count as a reply in progress.
  return state_.tasks.generationTask() || (agent && agent->isRunning());
}

QString ChatQueueSectionModel::headerText() const {
  // A running reply is tested first, so chats kept from an earlier session are described as unsent
  // only once nothing is running.
  if (replyRunning()) return QStringLiteral("Waiting for this reply to finish");
  if (chat_.hasKeptQueuedChats()) return QStringLiteral("Not sent: the app was closed first");
  return QStringLiteral("Not sent: the reply stopped first");
}

QString ChatQueueSectionModel::chipText() const { return qtText(queuedChipText(chat_.queuedChats().size())); }

bool ChatQueueSectionModel::sendNowEnabled() const {
  // Nothing can be sent from here while a queued chat is open for editing, even when a turn could
  // start.
  return chat_.canStartTurn() && !state_.queues.editingQueuedChat();
}

QVariantList ChatQueueSectionModel::items() const {
  const auto editing = state_.queues.editingQueuedChat();
  QVariantList out;
  for (const auto& item : chat_.queuedChats()) {
    QStringList names;
    QVariantList files;
    for (const auto& a : item.attachments) {
      const QString name = qtText(a.filename);
      names << name;
      files.push_back(QVariantMap{
          {QStringLiteral("id"), qtText(a.id.uuidString())},
          {QStringLiteral("symbol"),
           a.kind == ChatKit::StoredAttachment::Kind::image ? QStringLiteral("photo") : QStringLiteral("doc.text")},
          {QStringLiteral("filename"), name},
          {QStringLiteral("help"), QStringLiteral("Take %1 off this message").arg(name)},
          {QStringLiteral("accessibility"), QStringLiteral("Take %1 off the waiting message").arg(name)}});
    }
    out.push_back(QVariantMap{{QStringLiteral("id"), qtText(item.id.uuidString())},
                              {QStringLiteral("text"), qtText(item.text)},
                              {QStringLiteral("files"), names.join(QStringLiteral(", "))},
                              {QStringLiteral("inEdit"), editing == item.id},
                              {QStringLiteral("dropTarget"), dropTarget_ == item.id},
                              {QStringLiteral("attachments"), files}});
  }
  return out;
}

QString ChatQueueSectionModel::editingID() const {
  const auto editing = state_.queues.editingQueuedChat();
  return editing ? qtText(editing->uuidString()) : QString();
}

QString ChatQueueSectionModel::refusal() const {
  const auto editing = state_.queues.editingQueuedChat();
  // The flag alone is not enough: once the edit is closed the text disappears, though the flag
  // stays set until the next edit or save.
  if (!refused_ || !editing) return {};
  for (const auto& item : chat_.queuedChats()) {
    if (item.id != *editing) continue;
    // A file can stand in for text, so the message offers that way out only when the chat has
    // none.
    return item.attachments.empty() ? QStringLiteral("A message needs some text or a file.")
                                    : QStringLiteral("A message needs some text.");
  }
  return {};
}

bool ChatQueueSectionModel::addFilesEnabled() const { return !chat_.attachBlocker(); }

QString ChatQueueSectionModel::addFilesHelp() const {
  const auto blocked = chat_.attachBlocker();
  return blocked ? qtText(*blocked) : QStringLiteral("Add files to this waiting message");
}

void ChatQueueSectionModel::sendNow() {
  if (sendNowEnabled()) chat_.sendNextQueuedChat();
}

void ChatQueueSectionModel::edit(const QString& id) {
  const auto uuid = queuedItemID(id);
  if (!uuid) return;
  // Clears a refusal left from an earlier edit, which would otherwise show at once on the newly
  // opened chat.
  refused_ = false;
  chat_.editQueuedChat(*uuid);
  bridge_->refresh();
}

void ChatQueueSectionModel::remove(const QString& id) {
  if (const auto uuid = queuedItemID(id)) chat_.removeQueuedChat(*uuid);
}

QString ChatQueueSectionModel::textOf(const QString& id) const {
  const auto uuid = queuedItemID(id);
  for (const auto& item : chat_.queuedChats())
    if (uuid && item.id == *uuid) return qtText(item.text);
  return {};
}

bool ChatQueueSectionModel::save(const QString& draft) {
  const bool stored = chat_.finishEditingQueuedChat(draft.toStdString());
  // Counts as refused only when the edit is still open after the failed save. If the edit is gone
  // there is nowhere to show a reason, and the caller just gets false.
  refused_ = !stored && state_.queues.editingQueuedChat().has_value();
  bridge_->refresh();
  return stored;
}

void ChatQueueSectionModel::cancel() {
  // No value at all ends the edit without a draft, which differs from the empty string that save
  // passes for an empty field.
  chat_.finishEditingQueuedChat(std::nullopt);
  bridge_->refresh();
}

void ChatQueueSectionModel::removeFile(const QString& attachmentID) {
  if (const auto uuid = queuedItemID(attachmentID)) chat_.removeAttachmentFromQueuedChat(*uuid);
}

void ChatQueueSectionModel::addFiles() {
  if (addFilesEnabled()) chat_.chooseFilesForQueuedChat();
}

void ChatQueueSectionModel::dragEntered(const QString& id) {
  const auto uuid = queuedItemID(id);
  // Repeated enter events for the highlighted row stop here, so they do not redraw the section.
  if (!uuid || dropTarget_ == uuid) return;
  dropTarget_ = uuid;
  bridge_->refresh();
}

void ChatQueueSectionModel::dragLeft(const QString& id) {
  // A row that already lost the highlight to another leaves it alone.
  const auto uuid = queuedItemID(id);
  if (!uuid || dropTarget_ != uuid) return;
  dropTarget_.reset();
  bridge_->refresh();
}

bool ChatQueueSectionModel::dropURLs(const QString& id, const QList<QUrl>& urls) {
  // Wraps the URLs so that they take the same path and checks as a drop with full mime data.
  QMimeData data;
  data.setUrls(urls);
  return drop(id, data);
}

bool ChatQueueSectionModel::drop(const QString& id, const QMimeData& data) {
  // The highlight goes first, so it is cleared even when the drop is turned down below.
  dragLeft(id);
  const auto uuid = queuedItemID(id);
  if (!uuid || !state_.loadedChatModel()) return false;
  // Pictures without a file are not taken by a drop.
  const auto files = queuedFilePaths(fileURLs(data, false, state_.pastedPictures()));
  if (files.empty()) return false;
  chat_.attachFilesToQueuedChat(files, *uuid);
  return true;
}

bool ChatQueueSectionModel::pasteFromClipboard() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  // The clipboard can return null, which counts as a paste not taken.
  return data && paste(*data);
}

bool ChatQueueSectionModel::paste(const QMimeData& data) {
  const auto editing = state_.queues.editingQueuedChat();
  const QStringList formats = data.formats();
  // Looks at the format names too, so a picture offered only as "image/..." data is recognised
  // when hasImage() says no.
  const bool picture = data.hasImage() || std::any_of(formats.begin(), formats.end(),
                                                      [](const QString& f) { return f.startsWith("image/"); });
  // False means the content holds neither URLs nor a picture, so the caller can treat it as
  // something else. Every later path returns true, even when nothing gets attached.
  if (!data.hasUrls() && !picture) return false;
  const auto files = queuedFilePaths(fileURLs(data, true, state_.pastedPictures()));
  if (!editing || files.empty()) {
    state_.pastedPictures().remove(files);
    return true;
  }
  // A paste goes to the chat being edited, while a drop goes to the row it landed on.
  chat_.attachFilesToQueuedChat(files, *editing);
  return true;
}

}  // namespace OrvaneViews

#include "moc_ChatQueueSectionModel.cpp"
