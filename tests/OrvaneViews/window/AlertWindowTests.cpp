// The modal alert the shell shows for a failure such as a diagnostics zip
// that could not be written.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <Orvane/Views/window/ViewTypes.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

class AlertWindowTest : public ViewsTest::FreshHome {};

}  // namespace

TEST_F(AlertWindowTest, ShowsTheMessageAndDetailAndOKCloses) {
  QQmlEngine engine;
  // Types and import path must be in place before the component loads its URL, or the QML can't
  // resolve the module.
  OrvaneViews::registerViewTypes();
  engine.addImportPath(OrvaneViews::qmlImportPath);
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/AlertWindow.qml"));
  // The texts are initial properties, so they are set before the window's bindings first run. The
  // pointer is null if loading fails or the root isn't a window, and the engine, declared earlier,
  // outlives it.
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
      {{"message", "Diagnostics couldn't be saved"}, {"detail", "zip exited with 1"}})));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  window->show();
  ASSERT_TRUE(processEventsUntil([&] { return window->isVisible(); }));
  EXPECT_EQ(window->title(), "Diagnostics couldn't be saved");
  EXPECT_EQ(window->findChild<QQuickItem*>("alertMessage")->property("text").toString(),
            "Diagnostics couldn't be saved");
  EXPECT_EQ(window->findChild<QQuickItem*>("alertDetail")->property("text").toString(), "zip exited with 1");
  EXPECT_EQ(window->modality(), Qt::ApplicationModal);
  auto* ok = window->findChild<QQuickItem*>("alertOK");
  ASSERT_TRUE(ok);
  // Emits the button's signal directly, so the test needs no pointer position or focus.
  QMetaObject::invokeMethod(ok, "clicked");
  EXPECT_TRUE(processEventsUntil([&] { return !window->isVisible(); }));
}
