// The sidebar's list model.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace OrvaneViews {

// The rows of the sidebar list, each a map of named values (its roles).
class SidebarRows : public QAbstractListModel {
  Q_OBJECT
  // Known to QML as the type of the sidebar's `rows`; made by the sidebar.
  // (Not final: the registration derives from a default-constructible type.)
  QML_ANONYMOUS
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // Same keys in the same order: only the changed rows are announced;
  // otherwise the list is reset.
  void setRows(QList<QVariantMap> rows);
  const QList<QVariantMap>& rows() const { return rows_; }
  Q_INVOKABLE QVariantMap row(int index) const {
    return index >= 0 && index < rows_.size() ? rows_[index] : QVariantMap{};
  }
  Q_INVOKABLE int indexOf(const QString& key) const;

 private:
  QList<QVariantMap> rows_;
};

}  // namespace OrvaneViews
