#include <Orvane/Views/qt/WindowVisibilityReader.hpp>

#include <QEvent>
#include <QQuickWindow>
#include <QTimer>

namespace OrvaneViews {

WindowVisibilityReader::WindowVisibilityReader(QQuickItem* parent) : QQuickItem(parent) {}

WindowVisibilityReader::~WindowVisibilityReader() { watch(nullptr); }

bool WindowVisibilityReader::windowIsVisible(const QWindow& window) {
  return window.isVisible() && window.visibility() != QWindow::Minimized && window.visibility() != QWindow::Hidden &&
         window.isExposed();
}

void WindowVisibilityReader::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange) watch(value.window);
}

void WindowVisibilityReader::watch(QWindow* window) {
  if (window == window_) return;
  if (window_) {
    window_->removeEventFilter(this);
    disconnect(visibility_);
  }
  window_ = window;
  if (!window_) return;  // leaving a window reports nothing
  window_->installEventFilter(this);
  visibility_ = connect(window_, &QWindow::visibilityChanged, this, [this] { report(); });
  // A window made in QML is shown after its items are placed: the first
  // report comes once the current work is done.
  QTimer::singleShot(0, this, [this] { report(); });
}

bool WindowVisibilityReader::eventFilter(QObject* watched, QEvent* event) {
  // Exposure changes arrive as expose events; the window's state is read
  // after the event has been handled.
  if (watched == window_ && (event->type() == QEvent::Expose || event->type() == QEvent::WindowStateChange))
    QTimer::singleShot(0, this, [this] { report(); });
  return QQuickItem::eventFilter(watched, event);
}

void WindowVisibilityReader::report() {
  if (!window_) return;
  const bool visible = windowIsVisible(*window_);
  // A window being shown is exposed a moment later: the first report waits
  // for that instead of reporting it hidden first.
  if (!lastVisible_ && !visible && window_->isVisible() && window_->visibility() != QWindow::Minimized) return;
  if (lastVisible_ == visible) return;
  lastVisible_ = visible;
  Q_EMIT changed(visible);
}

}  // namespace OrvaneViews

#include "moc_WindowVisibilityReader.cpp"
