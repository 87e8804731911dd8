// A list that QML shows through a Repeater or a ListView, each row a map of
// named values with a key that names it across updates. An update announces
// only what changed (rows removed, inserted, moved, or changed in place), so
// the delegates of rows that stay are kept with their editors' text, focus
// and cursor, and the view keeps its scroll position. Delegates read the
// row's map as `row` (or `model.row`).
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace OrvaneViews {

class KeyedRows : public QAbstractListModel {
  Q_OBJECT
  // Known to QML as the type of the view models' row lists. (Not final: the
  // registration derives from a default-constructible type.)
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // `keyName`: the value of each row's map that names it ("id" by default).
  explicit KeyedRows(QString keyName = QStringLiteral("id"), QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The rows as they are now; rows with a key already seen earlier in the
  // list are dropped (a key names one row).
  void setRows(QList<QVariantMap> rows);
  // The same from a list of maps (as a view's face holds them).
  void setRows(const QVariantList& rows);
  const QList<QVariantMap>& rows() const { return rows_; }
  int count() const { return static_cast<int>(rows_.size()); }
  Q_INVOKABLE QVariantMap row(int index) const;
  Q_INVOKABLE int indexOf(const QString& key) const;

 Q_SIGNALS:
  void countChanged();

 private:
  QString key(const QVariantMap& row) const { return row.value(keyName_).toString(); }

  QString keyName_;
  QList<QVariantMap> rows_;
};

}  // namespace OrvaneViews
