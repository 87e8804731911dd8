/*
 * Finds the closest flickable ancestor and sends it a copy of the wheel event, moved to its
 * coordinates.
 */
#include <Orvane/Views/web/WheelPassthrough.hpp>

#include <QCoreApplication>
#include <QWheelEvent>

namespace OrvaneViews {

WheelPassthrough::WheelPassthrough(QQuickItem* parent) : QQuickItem(parent) {
  setAcceptedMouseButtons(Qt::NoButton);
  setAcceptHoverEvents(false);
}

void WheelPassthrough::wheelEvent(QWheelEvent* event) {
  QQuickItem* flickable = parentItem();
  while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
  // With no flickable around it, the item leaves the event unaccepted for others to handle.
  if (!flickable) {
    event->ignore();
    return;
  }
  const QPointF at = flickable->mapFromItem(this, event->position());
  QWheelEvent handed(at, event->globalPosition(), event->pixelDelta(), event->angleDelta(), event->buttons(),
                     event->modifiers(), event->phase(), event->inverted(), event->source(), event->pointingDevice());
  // The constructor takes no timestamp, and the flickable needs the original one to work out
  // scrolling speed.
  handed.setTimestamp(event->timestamp());
  QCoreApplication::sendEvent(flickable, &handed);
  event->accept();
}

}  // namespace OrvaneViews

#include "moc_WheelPassthrough.cpp"
