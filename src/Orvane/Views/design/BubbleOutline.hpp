// QML type BubbleOutline of module Orvane.Design: the SVG path data of a
// bubble's outline for a frame, an inset and the tail's side, which a
// QtQuick Shapes path draws.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace OrvaneViews {

class BubbleOutline : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double width MEMBER width_ NOTIFY shapeChanged)
  Q_PROPERTY(double height MEMBER height_ NOTIFY shapeChanged)
  Q_PROPERTY(double inset MEMBER inset_ NOTIFY shapeChanged)
  Q_PROPERTY(bool tailOnRight MEMBER tailOnRight_ NOTIFY shapeChanged)
  Q_PROPERTY(QString path READ path NOTIFY shapeChanged)
 public:
  explicit BubbleOutline(QObject* parent = nullptr) : QObject(parent) {}
  QString path() const;

 Q_SIGNALS:
  void shapeChanged();

 private:
  double width_ = 0;
  double height_ = 0;
  double inset_ = 0;
  bool tailOnRight_ = false;
};

}  // namespace OrvaneViews
