#include <Orvane/Views/ChatScreenModels.hpp>

#include <algorithm>
#include <unordered_set>

#include <Orvane/AppState.hpp>
#include <Orvane/Views/StateBridge.hpp>

namespace OrvaneViews {

namespace {

QString roleName(EngineKit::ChatRole role) {
  switch (role) {
    case EngineKit::ChatRole::system: return QStringLiteral("system");
    case EngineKit::ChatRole::user: return QStringLiteral("user");
    case EngineKit::ChatRole::assistant: return QStringLiteral("assistant");
    case EngineKit::ChatRole::tool: return QStringLiteral("tool");
  }
  return {};
}

}  // namespace

// ---- MessageListModel

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

int MessageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole: return QString::fromStdString(row.id);
    case RoleRole: return row.role;
    case Qt::DisplayRole:
    case TextRole: return row.text;
    case StreamingRole: return row.streaming;
    default: return {};
  }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
  return {{IdRole, "messageID"}, {RoleRole, "role"}, {TextRole, "text"}, {StreamingRole, "streaming"}};
}

void MessageListModel::apply(std::vector<Row> rows) {
  // Rows whose message is gone, removed from the bottom up.
  std::unordered_set<std::string> wanted;
  for (const auto& row : rows) wanted.insert(row.id);
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (wanted.contains(rows_[static_cast<std::size_t>(i)].id)) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // The remaining ids must keep their order; a reorder resets the list.
  std::unordered_set<std::string> present;
  for (const auto& row : rows_) present.insert(row.id);
  std::vector<std::string> keptOrder;
  for (const auto& row : rows) {
    if (present.contains(row.id)) keptOrder.push_back(row.id);
  }
  if (!std::equal(keptOrder.begin(), keptOrder.end(), rows_.begin(), rows_.end(),
                  [](const std::string& id, const Row& row) { return id == row.id; })) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  // New messages inserted at their places, changed ones updated in place.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int at = static_cast<int>(i);
    if (i < rows_.size() && rows_[i].id == rows[i].id) {
      if (!(rows_[i] == rows[i])) {
        rows_[i] = rows[i];
        Q_EMIT dataChanged(index(at), index(at));
      }
      continue;
    }
    beginInsertRows({}, at, at);
    rows_.insert(rows_.begin() + at, rows[i]);
    endInsertRows();
  }
}

// ---- ComposerModel

ComposerModel::ComposerModel(Orvane::AppState& state, Actions actions, QObject* parent)
    : QObject(parent), state_(state), actions_(std::move(actions)) {
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

ComposerModel::~ComposerModel() = default;

void ComposerModel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  Q_EMIT textChanged();
  const bool canSend = turnCanStart_ && !text_.trimmed().isEmpty();
  if (canSend != canSend_) {
    canSend_ = canSend;
    Q_EMIT canSendChanged();
  }
}

void ComposerModel::refresh() {
  turnCanStart_ = actions_.canStartTurn ? actions_.canStartTurn() : false;
  const bool canStop = state_.turn.generatingThreadID().has_value();
  const bool canSend = turnCanStart_ && !text_.trimmed().isEmpty();
  if (canSend != canSend_) {
    canSend_ = canSend;
    Q_EMIT canSendChanged();
  }
  if (canStop != canStop_) {
    canStop_ = canStop;
    Q_EMIT canStopChanged();
  }
}

void ComposerModel::send() {
  if (!canSend_ || !actions_.send) return;
  if (actions_.send(text_.trimmed().toStdString())) setText({});
}

void ComposerModel::stop() {
  if (canStop_) state_.stopGeneration();
}

// ---- ChatScreenModel

ChatScreenModel::ChatScreenModel(Orvane::AppState& state, ComposerModel::Actions actions, QObject* parent)
    : QObject(parent), state_(state), composer_(state, std::move(actions)) {
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

ChatScreenModel::~ChatScreenModel() = default;

void ChatScreenModel::refresh() {
  const auto& messages = state_.chats.messages();
  const auto streamingID = state_.turn.streamingMessageID();
  std::vector<MessageListModel::Row> rows;
  rows.reserve(messages.size());
  for (const auto& message : messages) {
    const bool streaming = streamingID && *streamingID == message.id;
    // A streaming reply shows the text received so far.
    const std::string& text = streaming ? state_.turn.streamingText() : message.content;
    rows.push_back({message.id.uuidString(), roleName(message.role), QString::fromStdString(text), streaming});
  }
  messages_.apply(std::move(rows));
  const bool showsTranscript = !messages.empty();
  if (showsTranscript != showsTranscript_) {
    showsTranscript_ = showsTranscript;
    Q_EMIT showsTranscriptChanged();
  }
}

}  // namespace OrvaneViews
