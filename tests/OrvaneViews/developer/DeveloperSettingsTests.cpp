// The developer page over a real server owner (no server: its state is set
// by the test) and the file secret store: the status line, the key-dependent
// switches and their caption, a key shown once, and the page drawn inside
// the settings window.
#include <Orvane/Views/developer/DeveloperSettingsModel.hpp>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantList>

#include <cstdlib>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>

#include "DeveloperPageFixture.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

using ViewsTest::DeveloperPageTest;

}  // namespace

// Each step changes the server state or calls the page and then reads v() again, so the order
// counts: the key created midway is the one that is later revoked, and the port steps come last.
TEST_F(DeveloperPageTest, FollowsTheServerAndItsKeys) {
  EXPECT_EQ(v()["statusText"].toString(), QStringLiteral("Off"));
  EXPECT_EQ(v()["portText"].toString(), QStringLiteral("1234"));
  // No key exists yet, so the switch for other devices is off limits; creating "Laptop" further
  // down turns the same value to true.
  EXPECT_FALSE(v()["bindAllEnabled"].toBool());
  EXPECT_EQ(v()["accessCaption"].toString(),
            QStringLiteral("Create an API key below first: other devices always need one."));
  EXPECT_EQ(v()["limitLabels"].toList().front().toString(), QStringLiteral("No limit"));
  EXPECT_EQ(v()["limitIndex"].toInt(), 0);

  server->state.set(APIServerKit::APIServer::Running{"0.0.0.0", 4321});
  EXPECT_EQ(v()["statusText"].toString(), QStringLiteral("Listening on port 4321, on your network"));
  EXPECT_EQ(v()["statusDot"].toString(), QStringLiteral("running"));
  server->state.set(APIServerKit::APIServer::Stopped{});

  page->setNewKeyName(QStringLiteral("Laptop"));
  page->createKey();
  // The key text is readable only until hideRevealedKey(); after that the list still holds the
  // key, but this value is empty.
  const auto shown = v()["revealedKey"].toString();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("orvane-")));
  EXPECT_EQ(v()["newKeyName"].toString(), QString());
  ASSERT_EQ(v()["keys"].toList().size(), 1);
  EXPECT_EQ(v()["keys"].toList()[0].toMap()["lastUse"].toString(), QStringLiteral("Never used"));
  EXPECT_TRUE(v()["bindAllEnabled"].toBool());
  page->hideRevealedKey();
  EXPECT_EQ(v()["revealedKey"].toString(), QString());

  // Revoking takes the id from the key's row, not its name. The title quotes the name, which shows
  // that the id was matched to its key.
  const auto id = v()["keys"].toList()[0].toMap()["id"].toString();
  page->askToRevoke(id);
  EXPECT_EQ(v()["revokeTitle"].toString(), QStringLiteral("Revoke \u201CLaptop\u201D?"));
  // Cancelling keeps the key, so the question has to be asked again before confirmRevoke() can
  // remove it.
  page->cancelRevoke();
  EXPECT_EQ(v()["keys"].toList().size(), 1);
  page->askToRevoke(id);
  page->confirmRevoke();
  EXPECT_TRUE(v()["keys"].toList().isEmpty());
  EXPECT_EQ(v()["revokeTitle"].toString(), QString());

  // A leading plus sign is accepted: "+2000" is stored as 2000. It can be applied because it
  // differs from 1234, and once stored there is nothing left to apply.
  page->setPortText(QStringLiteral("+2000"));
  EXPECT_TRUE(v()["canApplyPort"].toBool());
  page->applyPort();
  EXPECT_EQ(settings.apiServerPort(), 2000);
  EXPECT_FALSE(v()["canApplyPort"].toBool());
}

TEST_F(DeveloperPageTest, TheSettingsWindowShowsThePage) {
  // The C++ types and the import path must be in place before the component loads, or the QML file
  // could not resolve them.
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
  settings.mode.set(Orvane::AppMode::power);
  OrvaneViews::SettingsWindowModel windowModel(*state, {});
  // The tab and the server error are both set before the window is created, so the page's first
  // drawing must already reflect them.
  state->links.settingsTab.set(OrvaneCore::SettingsSection::developer);
  server->state.set(APIServerKit::APIServerError::portInUse(1234));
  ASSERT_EQ(component.status(), QQmlComponent::Ready) << component.errorString().toStdString();
  // The cast gives null when creation fails or the root is not a window, and the assertion then
  // prints the QML error. The window holds a bare pointer to windowModel, so it must go first.
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&windowModel)}})));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  OrvaneViews::paintWindow(window.get());
  window->show();
  // Ten short rounds of event handling let queued loading and binding work finish before items are
  // looked up.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // A std::function is used because the lambda calls itself. It walks the visual child items depth
  // first and returns the first match, or null.
  const std::function<QQuickItem*(QQuickItem*, const QString&)> below = [&](QQuickItem* item,
                                                                            const QString& name) -> QQuickItem* {
    if (item->objectName() == name) return item;
    for (auto* child : item->childItems())
      if (auto* found = below(child, name)) return found;
    return nullptr;
  };
  const auto find = [&](const char* name) { return below(window->contentItem(), QString::fromLatin1(name)); };
  ASSERT_TRUE(find("developerSettingsPage"));
  ASSERT_TRUE(find("statusText"));
  EXPECT_TRUE(
      find("statusText")->property("text").toString().startsWith(QStringLiteral("Port 1234 is already in use")));
  EXPECT_FALSE(find("bindAllSwitchSwitch")->isEnabled());
  // The window is destroyed while its model and engine still exist. Deferred deletions are sent by
  // hand, as no event loop runs after this to do it.
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  server->state.set(APIServerKit::APIServer::Stopped{});
}
