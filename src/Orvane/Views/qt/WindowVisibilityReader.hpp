// QML type WindowVisibilityReader (module Orvane.Views): an invisible item
// that reports, on the main thread, whether the window holding it can be seen
// — shown, not minimised and exposed — once when it is placed in a window and
// afterwards only on a change. What a desktop reports differs: on X11 a
// window covered entirely by others is not exposed, so it counts as hidden; a
// compositing window manager (and Wayland) may keep a covered window exposed,
// and then only minimising and hiding count. Another workspace unmaps the
// window on X11, which reads as hidden.
#pragma once

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QQuickItem>
#include <QWindow>

namespace OrvaneViews {

class WindowVisibilityReader : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit WindowVisibilityReader(QQuickItem* parent = nullptr);
  ~WindowVisibilityReader() override;

  // Whether a window is visible by the rule above.
  static bool windowIsVisible(const QWindow& window);

 Q_SIGNALS:
  void changed(bool visible);

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QWindow* window);
  void report();

  QPointer<QWindow> window_;
  QMetaObject::Connection visibility_;
  std::optional<bool> lastVisible_;
};

}  // namespace OrvaneViews
