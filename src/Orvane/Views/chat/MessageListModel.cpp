/*
 * Holds the chat's message rows as a flat Qt list and hands each field to the view through a role.
 * A whole new list goes through apply, which turns the difference into row removals, insertions
 * and change signals, so that the view can keep the delegates of untouched rows; a single changed
 * row goes through update. Both compare rows by value and stay silent when nothing differs. A map
 * from message id to row position serves update and indexOf, and has to be rebuilt whenever
 * positions shift.
 */
#include <Orvane/Views/chat/MessageListModel.hpp>

#include <algorithm>
#include <unordered_set>

namespace OrvaneViews {

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

int MessageListModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a row of this list, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole: return QString::fromStdString(row.id);
    case RoleRole: return row.role;
    // The standard display role gives the same text as TextRole, but has no name of its own in
    // roleNames.
    case Qt::DisplayRole:
    case TextRole: return row.text;
    case StreamingRole: return row.streaming;
    case KindRole: return row.kind;
    case ReasoningRole: return row.reasoning;
    case ReasoningLabelRole: return row.reasoningLabel;
    case FoldedRole: return row.folded;
    case ShowsBubbleRole: return row.showsBubble;
    case BodyRole: return row.body;
    case PlaceholderRole: return row.placeholder;
    case FooterRole: return row.footer;
    case DividerRole: return row.divider;
    case SummaryOwnerRole: return row.summaryOwner;
    case SummaryTextRole: return row.summaryText;
    case SummaryExpandedRole: return row.summaryExpanded;
    case SummaryReasoningStepsRole: return row.summaryReasoningSteps;
    case SummaryToolCallsRole: return row.summaryToolCalls;
    case CompactionTitleRole: return row.compactionTitle;
    case HandoffSummaryRole: return row.handoffSummary;
    case AttachmentCountRole: return row.attachmentCount;
    case ToolCallCountRole: return row.toolCallCount;
    case CitationCountRole: return row.citationCount;
    case VariantCountRole: return row.variantCount;
    default: return {};
  }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
  return {{IdRole, "messageID"},
          {RoleRole, "role"},
          {TextRole, "text"},
          {StreamingRole, "streaming"},
          {KindRole, "kind"},
          {ReasoningRole, "reasoning"},
          {ReasoningLabelRole, "reasoningLabel"},
          {FoldedRole, "folded"},
          {ShowsBubbleRole, "showsBubble"},
          {BodyRole, "body"},
          {PlaceholderRole, "placeholder"},
          {FooterRole, "footer"},
          {DividerRole, "divider"},
          {SummaryOwnerRole, "summaryOwner"},
          {SummaryTextRole, "summaryText"},
          {SummaryExpandedRole, "summaryExpanded"},
          {SummaryReasoningStepsRole, "summaryReasoningSteps"},
          {SummaryToolCallsRole, "summaryToolCalls"},
          {CompactionTitleRole, "compactionTitle"},
          {HandoffSummaryRole, "handoffSummary"},
          {AttachmentCountRole, "attachmentCount"},
          {ToolCallCountRole, "toolCallCount"},
          {CitationCountRole, "citationCount"},
          {VariantCountRole, "variantCount"}};
}

void MessageListModel::reindex() {
  index_.clear();
  // If an id occurs twice, the later row wins.
  for (std::size_t i = 0; i < rows_.size(); ++i) index_[rows_[i].id] = static_cast<int>(i);
}

int MessageListModel::indexOf(const QString& id) const {
  const auto found = index_.find(id.toStdString());
  return found == index_.end() ? -1 : found->second;
}

// Replaces one row in place. An unknown id is ignored, not appended, and since the id is the
// lookup key, the position map stays valid.
void MessageListModel::update(const Row& row) {
  const auto found = index_.find(row.id);
  if (found == index_.end()) return;
  auto& current = rows_[static_cast<std::size_t>(found->second)];
  if (current == row) return;
  current = row;
  // No role list is passed, which tells the view that any role may have changed.
  Q_EMIT dataChanged(index(found->second), index(found->second));
}

// With A, B, C held and A, D, C given, B is removed, A, C passes the order check, and D is
// inserted at 1.
void MessageListModel::apply(std::vector<Row> rows) {
  // Rows whose message is gone, removed from the bottom up.
  std::unordered_set<std::string> wanted;
  for (const auto& row : rows) wanted.insert(row.id);
  // Going upwards, a removal shifts only rows already checked, so i stays right.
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
  // Held A, B against new B, A fails here. So does a held id given twice, as the lengths then
  // differ.
  if (!std::equal(keptOrder.begin(), keptOrder.end(), rows_.begin(), rows_.end(),
                  [](const std::string& id, const Row& row) { return id == row.id; })) {
    beginResetModel();
    rows_ = std::move(rows);
    reindex();
    endResetModel();
    return;
  }
  // New messages inserted at their places, changed ones updated in place.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int at = static_cast<int>(i);
    // Rows before i already match the new list. The order check ensures that a mismatch here means
    // a new id, so inserting is enough.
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
  reindex();
}

}  // namespace OrvaneViews

#include "moc_MessageListModel.cpp"
