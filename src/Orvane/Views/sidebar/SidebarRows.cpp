/*
 * Serves the sidebar's rows to QML as a flat list whose roles are looked up by name in each row's
 * map. setRows compares the new keys with the old ones and either resets the list or announces
 * just the rows that differ, so keys have to be unique and stable.
 */
#include <Orvane/Views/sidebar/SidebarRows.hpp>

namespace OrvaneViews {

namespace {

// The position sets the role number: "key" is Qt::UserRole + 1. A row value not named here can't
// be read as a role.
const QStringList roleList{"kind",     "key",       "title",         "subtitle", "count",     "selectable",
                           "selected", "isPrivate", "pinned",        "badge",    "expanded",  "missing",
                           "path",     "archived",  "snippet",       "threadID", "projectID", "messageID",
                           "indent",   "folder",    "accessibleName"};

}  // namespace

// A valid parent is a row, and rows have no children.
int SidebarRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_.size(); }

QVariant SidebarRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const int at = role - Qt::UserRole;
  if (at < 0 || at >= roleList.size()) return {};
  return rows_[index.row()].value(roleList[at]);
}

QHash<int, QByteArray> SidebarRows::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roleList.size(); ++i) names.insert(Qt::UserRole + i, roleList[i].toUtf8());
  return names;
}

int SidebarRows::indexOf(const QString& key) const {
  for (int i = 0; i < rows_.size(); ++i)
    if (rows_[i].value("key").toString() == key) return i;
  return -1;
}

void SidebarRows::setRows(QList<QVariantMap> rows) {
  bool sameShape = rows.size() == rows_.size();
  // Order counts too: the same keys rearranged cause a reset.
  for (int i = 0; sameShape && i < rows.size(); ++i) sameShape = rows[i].value("key") == rows_[i].value("key");
  if (!sameShape) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  for (int i = 0; i < rows.size(); ++i) {
    if (rows[i] == rows_[i]) continue;
    rows_[i] = std::move(rows[i]);
    Q_EMIT dataChanged(index(i), index(i));
  }
}

}  // namespace OrvaneViews

#include "moc_SidebarRows.cpp"
