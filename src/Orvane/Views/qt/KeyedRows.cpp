/*
 * Turns a whole new list of rows into the row signals that views follow. setRows drops repeated
 * keys, removes the rows no longer wanted, then walks the new list from the top, so that after
 * step i rows 0 to i match it. Each insert, move or removal in rows_ sits between its begin and
 * end call, as Qt's model protocol requires. countChanged comes last, and only when the size
 * differs.
 */
#include <Orvane/Views/qt/KeyedRows.hpp>

#include <QSet>

namespace OrvaneViews {

namespace {
constexpr int rowRole = Qt::UserRole + 1;
}

KeyedRows::KeyedRows(QString keyName, QObject* parent) : QAbstractListModel(parent), keyName_(std::move(keyName)) {}

int KeyedRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant KeyedRows::data(const QModelIndex& index, int role) const {
  if (role != rowRole || !index.isValid() || index.row() >= rows_.size()) return {};
  return rows_[index.row()];
}

QHash<int, QByteArray> KeyedRows::roleNames() const { return {{rowRole, "row"}}; }

QVariantMap KeyedRows::row(int index) const {
  return index >= 0 && index < rows_.size() ? rows_[index] : QVariantMap{};
}

int KeyedRows::indexOf(const QString& wanted) const {
  for (int i = 0; i < rows_.size(); ++i)
    if (key(rows_[i]) == wanted) return i;
  return -1;
}

void KeyedRows::setRows(const QVariantList& rows) {
  QList<QVariantMap> maps;
  maps.reserve(rows.size());
  for (const auto& row : rows) maps.append(row.toMap());
  setRows(std::move(maps));
}

void KeyedRows::setRows(QList<QVariantMap> rows) {
  const int before = count();
  QSet<QString> wanted;
  QList<QVariantMap> next;
  next.reserve(rows.size());
  for (auto& r : rows)
    if (!wanted.contains(key(r))) {
      // The key is noted before the map is moved from; the first row with a key wins.
      wanted.insert(key(r));
      next.append(std::move(r));
    }
  // Rows that went, from the bottom so that the indexes above stay right.
  for (int i = count() - 1; i >= 0; --i)
    if (!wanted.contains(key(rows_[i]))) {
      beginRemoveRows({}, i, i);
      rows_.removeAt(i);
      endRemoveRows();
    }
  // Then, from the top, each wanted row brought to its place: moved up from
  // further down, or inserted; the rows kept change in place.
  for (int i = 0; i < next.size(); ++i) {
    const QString k = key(next[i]);
    int at = -1;
    // The rows above i are already in place, so the search starts at i. With A, B, C held and C, A
    // wanted, B has gone by now; C is found at 1 and moved to 0, and A, then at 1, stays put.
    for (int j = i; j < rows_.size() && at < 0; ++j)
      if (key(rows_[j]) == k) at = j;
    if (at < 0) {
      beginInsertRows({}, i, i);
      rows_.insert(i, next[i]);
      endInsertRows();
      continue;
    }
    if (at != i) {
      beginMoveRows({}, at, at, {}, i);
      rows_.move(at, i);
      endMoveRows();
    }
    if (rows_[i] != next[i]) {
      rows_[i] = next[i];
      Q_EMIT dataChanged(index(i), index(i), {rowRole});
    }
  }
  if (count() != before) Q_EMIT countChanged();
}

}  // namespace OrvaneViews

#include "moc_KeyedRows.cpp"
