// The views around the agent in tests: the live section's fixture (a real
// agent controller over a real chat store, the active session of a root
// state) with the around-the-agent models over that state, and an offscreen
// window that hosts a QML snippet over them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <Orvane/desktop/FolderChooser.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/agent/AgentViewsModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "AgentLiveFixture.hpp"

namespace agentviewstest {

// A folder panel that records what it was asked and answers as told.
class ScriptedFolderChooser final : public Orvane::FolderChooser {
 public:
  std::vector<Orvane::FolderChooserRequest> asked;
  // Handed over as it stands; nullopt until a test sets it.
  std::optional<std::filesystem::path> answer;
  void choose(const Orvane::FolderChooserRequest& request, Completion done) override {
    asked.push_back(request);
    // Answers before choose returns, so a test needs no pumping to get the completion called.
    done(answer);
  }
};

class AgentViewsFixture : public agentlivetest::AgentLiveFixture {
 protected:
  AgentViewsFixture() {
    views = std::make_unique<OrvaneViews::AgentViewsModel>(*state, state->flows().agent);
    chooser = std::make_shared<ScriptedFolderChooser>();
    // Shared with the state, so a test can set the answer and read the requests afterwards.
    state->folderChooser = chooser;
  }
  ~AgentViewsFixture() override {
    // The window's items depend on the engine, and the engine's context holds a bare pointer to
    // the views model, so they go in that order. The base destructor then still has the state and
    // controller to wind down.
    window.reset();
    engine.reset();
    views.reset();
  }

  // Hosts `body` (QML using `viewsModel`) in a visible window.
  void host(const std::string& body) {
    OrvaneViews::registerViewTypes();
    engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(*engine);
    // The context does not take ownership; the fixture keeps the model alive for as long as the
    // engine.
    engine->rootContext()->setContextProperty("viewsModel", views.get());
    QQmlComponent component(engine.get());
    component.setData(("import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views.Agent\n"
                       "Window { width: 900; height: 760; visible: true\n" +
                       body + " }")
                          .c_str(),
                      QUrl("qrc:/test/AgentViewsHost.qml"));
    // Null when the snippet does not compile or its root is no window. The assertion then prints
    // the QML errors, but it returns only from this method, not from the calling test.
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    window->requestActivate();
    settle();
  }
  // Drives both queues a view depends on: the harness's main executor, where the controller's work
  // lands, and Qt's own events. The condition is checked after each pass and once more when time
  // is up, so a result arriving at the very end still counts.
  bool pumpUntil(const std::function<bool()>& done, int milliseconds = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
      h.main.runUntilIdle();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  void settle() {
    // The condition never holds, so this pumps for the full 80 ms.
    pumpUntil([] { return false; }, 80);
  }
  // Walks the visual tree rather than the QObject tree, parents before children, and so also
  // reaches items that a view's delegates create. Empty before a window is hosted.
  QList<QQuickItem*> items(const char* name) const {
    QList<QQuickItem*> found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String(name) && item->isVisible()) found.push_back(item);
      for (auto* child : item->childItems()) walk(child);
    };
    if (window) walk(window->contentItem());
    return found;
  }
  QQuickItem* item(const char* name) const {
    const auto found = items(name);
    return found.isEmpty() ? nullptr : found.front();
  }
  void click(QQuickItem* target) {
    ASSERT_TRUE(target);
    // An unscaled 100 by 40 item at (200, 300) in the scene is clicked at (250, 320). The event
    // goes through the window, so an item lying on top would receive it instead.
    const auto centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
    settle();
  }
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Sent to the window, which passes it to the item with active focus; a test has to focus its
    // target first.
    QTest::keyClick(window.get(), k, modifiers);
    settle();
  }

  std::unique_ptr<OrvaneViews::AgentViewsModel> views;
  std::shared_ptr<ScriptedFolderChooser> chooser;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

}  // namespace agentviewstest
