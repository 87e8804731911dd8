// WrappingRow (module Orvane.Design): places its children left to right at
// their implicit sizes and starts a new line when the next does not fit, by
// the rules of WrappingLayout. Its implicit width is that of one line; its
// implicit height is that of the lines at its width. A child wider than the
// row is given the row's width. A child without an implicit size counts with
// the size its maker gave it and keeps that size.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickItem>

#include <Orvane/Views/design/WrappingLayout.hpp>

namespace OrvaneViews {

class WrappingRow : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)
 public:
  explicit WrappingRow(QQuickItem* parent = nullptr);

  double spacing() const { return layout_.spacing; }
  void setSpacing(double spacing);

 Q_SIGNALS:
  void spacingChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void updatePolish() override;

 private:
  void watch(QQuickItem* child);
  static bool isPlaced(const QQuickItem* child);
  static bool hasImplicitSize(const QQuickItem* child);
  std::vector<WrappingLayout::Size> childSizes() const;

  WrappingLayout layout_;
  bool placing_ = false;
};

}  // namespace OrvaneViews
