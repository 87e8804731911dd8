// An item laid over a reply's web view that takes every scroll-wheel turn
// over it and hands it to the nearest enclosing flickable, the transcript:
// the page is shown at its full height and never scrolls itself, so turning
// the wheel over it scrolls the conversation as anywhere else. Clicks and
// hovering pass through to the page.
#pragma once

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace OrvaneViews {

class WheelPassthrough : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit WheelPassthrough(QQuickItem* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

}  // namespace OrvaneViews
