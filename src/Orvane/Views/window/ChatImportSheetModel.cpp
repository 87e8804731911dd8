/*
 * Turns the import progress in the root state into texts and a fraction for the sheet. The bridge
 * calls refresh, which computes all values first and signals once if one differs; cancelling goes
 * to the chat flow, and the sheet changes only when the state does.
 */
#include <Orvane/Views/window/ChatImportSheetModel.hpp>

#include <QLocale>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>

namespace OrvaneViews {

namespace ChatImportTexts {

namespace {

QString grouped(std::size_t n) { return QLocale().toString(static_cast<qulonglong>(n)); }

}  // namespace

QString headline(const Orvane::ChatImportProgress& progress) {
  QString text;
  if (progress.files > 1) text = QStringLiteral("File %1 of %2: ").arg(grouped(progress.file), grouped(progress.files));
  const QString name = qtText(progress.fileName);
  if (progress.reading) return text + QStringLiteral("Reading %1\u2026").arg(name);
  // Counts the chat being stored: 11 stored of 1,000 gives "12 of 1,000", and the minimum keeps
  // the last step at 1,000. All values go into one arg() call, so a "%1" in a file name is not
  // replaced.
  return text + QStringLiteral("Importing %1 of %2 %3 from %4")
                    .arg(grouped(std::min(progress.chats + 1, progress.chatsTotal)), grouped(progress.chatsTotal),
                         progress.chatsTotal == 1 ? QStringLiteral("chat") : QStringLiteral("chats"), name);
}

QString detail(const Orvane::ChatImportProgress& progress) {
  if (progress.reading) return {};
  return QStringLiteral("%1 of %2 messages").arg(grouped(progress.messages), grouped(progress.messagesTotal));
}

}  // namespace ChatImportTexts

ChatImportSheetModel::ChatImportSheetModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent)
    : QObject(parent), state_(state), chat_(chat) {
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

// Defined here because StateBridge is incomplete in the header, and unique_ptr needs the full type
// to delete it.
ChatImportSheetModel::~ChatImportSheetModel() = default;

void ChatImportSheetModel::cancel() { chat_.cancelChatImport(); }

void ChatImportSheetModel::refresh() {
  const auto& progress = state_.chats.chatImport();
  const bool shown = progress.has_value();
  const QString headline = progress ? ChatImportTexts::headline(*progress) : QString();
  const QString detail = progress ? ChatImportTexts::detail(*progress) : QString();
  QVariant fraction;
  // Otherwise the variant stays invalid, which QML sees as undefined; the test for zero also
  // prevents a division by zero.
  if (progress && !progress->reading && progress->messagesTotal > 0)
    fraction = static_cast<double>(progress->messages) / static_cast<double>(progress->messagesTotal);
  const bool stopping = progress && progress->stopping;
  if (shown == shown_ && headline == headline_ && detail == detail_ && fraction == fraction_ && stopping == stopping_)
    return;
  shown_ = shown;
  headline_ = headline;
  detail_ = detail;
  fraction_ = fraction;
  stopping_ = stopping;
  Q_EMIT changed();
}

}  // namespace OrvaneViews

#include "moc_ChatImportSheetModel.cpp"
