// QML type BubbleOutline of module Orvane.Design: the radii of a bubble's
// corners for its size and the tail's side.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace OrvaneViews {

class BubbleOutline : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double width MEMBER width_ NOTIFY shapeChanged)
  Q_PROPERTY(double height MEMBER height_ NOTIFY shapeChanged)
  Q_PROPERTY(bool tailOnRight MEMBER tailOnRight_ NOTIFY shapeChanged)
  // The radius of the three large corners, and of the tail's corner.
  Q_PROPERTY(double largeRadius READ largeRadius NOTIFY shapeChanged)
  Q_PROPERTY(double tailRadius READ tailRadius NOTIFY shapeChanged)
 public:
  explicit BubbleOutline(QObject* parent = nullptr) : QObject(parent) {}
  double largeRadius() const;
  double tailRadius() const;

 Q_SIGNALS:
  void shapeChanged();

 private:
  double width_ = 0;
  double height_ = 0;
  bool tailOnRight_ = false;
};

}  // namespace OrvaneViews
