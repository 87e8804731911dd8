// What the rich block tests share: a reply drawn by the reply view in an
// offscreen window of its own, the items found in it by name, real clicks,
// waiting on a condition, and counting the drawn pixels of a colour.
#pragma once

#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

namespace RichBlocksTest {

// Runs the event loop until `done`; false when `milliseconds` ran out first.
inline bool eventsUntil(const std::function<bool()>& done, int milliseconds = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

// Lets the program run for a while: for checking that something does not
// happen.
inline void eventsFor(int milliseconds) {
  eventsUntil([] { return false; }, milliseconds);
}

// How many pixels of `image` inside `item` are within a few steps of `colour`.
inline int pixelsOf(const QImage& image, QQuickItem* item, const QColor& colour) {
  const auto box = item->mapRectToScene(item->boundingRect()).toRect().intersected(image.rect());
  int count = 0;
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (std::abs(pixel.red() - colour.red()) < 12 && std::abs(pixel.green() - colour.green()) < 12 &&
          std::abs(pixel.blue() - colour.blue()) < 12)
        ++count;
    }
  return count;
}

class ReplyWindowTest : public ::testing::Test {
 protected:
  ReplyWindowTest() {
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerViewTypes();
    OrvaneViews::registerMarkdownViews(engine);
    engine.rootContext()->setContextProperty("replyStyle", &style);
  }
  ~ReplyWindowTest() override {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // Shows `reply` in the window the QML `host` makes (it reads the context
  // properties "reply" and "replyStyle").
  void showIn(const std::string& reply, const QByteArray& host) {
    engine.rootContext()->setContextProperty("reply", QString::fromStdString(reply));
    QQmlComponent component(&engine);
    component.setData(host, QUrl("qrc:/test/ReplyHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    QCoreApplication::processEvents();
  }

  std::vector<QQuickItem*> allNamed(const char* name, bool visibleOnly = true) const {
    std::vector<QQuickItem*> found;
    const std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
      if (visibleOnly && !item->isVisible()) return;
      if (item->objectName() == QLatin1String(name)) found.push_back(item);
      for (auto* child : item->childItems()) visit(child);
    };
    if (window) visit(window->contentItem());
    return found;
  }
  // The first item of that name, inside `inside` or anywhere in the window.
  QQuickItem* named(const char* name, QQuickItem* inside = nullptr, bool visibleOnly = true) const {
    const std::function<QQuickItem*(QQuickItem*)> visit = [&](QQuickItem* item) -> QQuickItem* {
      if (visibleOnly && !item->isVisible()) return nullptr;
      if (item->objectName() == QLatin1String(name)) return item;
      for (auto* child : item->childItems())
        if (auto* found = visit(child)) return found;
      return nullptr;
    };
    return inside ? visit(inside) : (window ? visit(window->contentItem()) : nullptr);
  }
  QStringList textsOf(const char* name) const {
    QStringList texts;
    for (auto* item : allNamed(name)) texts << item->property("text").toString();
    return texts;
  }

  // A real click at `at` in the item (its centre by default).
  void click(QQuickItem* item, QPointF at = {-1, -1}) {
    if (at.x() < 0) at = QPointF(item->width() / 2, item->height() / 2);
    const auto point = item->mapToScene(at).toPoint();
    QTest::mouseMove(window.get(), point);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, point);
    QCoreApplication::processEvents();
  }

  OrvaneViews::MarkdownStyle style;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

}  // namespace RichBlocksTest
