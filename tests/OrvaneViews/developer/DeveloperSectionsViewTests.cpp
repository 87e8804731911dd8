// The developer page's sections after the API keys as the page draws them:
// the models pickers, aliases named after library models, origins, the
// agent API's key rows, the client snippets and their copies, the page's
// sections in real QML and the status row stacking on a narrow row.
#include <Orvane/Views/developer/DeveloperSectionsModel.hpp>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>
#include <StorageKit/LocalModel.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/developer/DeveloperSettingsModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>

#include "DeveloperPageFixture.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

// Fills in only the two fields these tests read back and leaves the rest at their defaults. The id
// is what an alias stores, and the display name is what the model picker and the alias rows show
// for it.
StorageKit::LocalModel developerSectionsLibraryModel(const char* id, const char* name) {
  StorageKit::LocalModel model;
  model.id = id;
  model.displayName = name;
  return model;
}

// Adds the sections model to the developer page fixture. The tests write to the settings, the
// server state or the model's setters, then read the result back through the view maps, so both
// directions of the link are exercised.
class DeveloperSectionsViewTest : public ViewsTest::DeveloperPageTest {
 protected:
  DeveloperSectionsViewTest() {
    // The order matters to the index-based tests: the picker puts "Choose a model" at row 0, so
    // Qwen3 4B is index 1 and Gemma 3 1B is index 2.
    state->models.libraryModels.set({developerSectionsLibraryModel("file:/models/qwen.gguf", "Qwen3 4B"),
                                     developerSectionsLibraryModel("file:/models/gemma.gguf", "Gemma 3 1B")});
  }
  // The result of the cast is dereferenced at once, so the page has to hand out a
  // DeveloperSectionsModel here.
  OrvaneViews::DeveloperSectionsModel& sections() const {
    return *qobject_cast<OrvaneViews::DeveloperSectionsModel*>(page->sections());
  }
  // Asks the model again on each call. An expectation after a setter must call this anew, because
  // a map kept from before holds the old values.
  QVariantMap s() const { return sections().view(); }
  // A key that is absent from the view gives an empty list, not a failure, so an emptiness check
  // alone does not prove that the key exists.
  QStringList strings(const char* key) const { return s()[key].toStringList(); }

  // The page alone in a window of the given width, laid out and painted.
  std::unique_ptr<QQuickWindow> showPage(QQmlEngine& engine, int width) {
    // Types and import path have to be in place before setData, which compiles the source and
    // resolves its imports.
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views.Developer\n"
        "Window { property var developer\n"
        "  DeveloperSettingsPage { anchors.fill: parent; model: developer } }",
        QUrl("qrc:/developer-sections-test/Page.qml"));
    // The page is passed as an initial property so that the bindings to `developer` see it from
    // their first evaluation. The component ends with this function, but the engine is the
    // caller's and must outlive the returned window.
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"developer", QVariant::fromValue<QObject*>(page.get())}})));
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed creation is
    // recorded here and the null window returned for the caller to assert on.
    EXPECT_TRUE(window) << component.errorString().toStdString();
    if (!window) return window;
    window->resize(width, 3000);
    OrvaneViews::paintWindow(window.get());
    window->show();
    // No event loop runs in the test, so the events that show and lay out the window are pumped by
    // hand, for about 100 ms at most.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return window;
  }
};

// Every item below `item` (itself included) with that object name, in tree order.
void developerItemsNamed(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& found) {
  // Follows the visual children rather than the QObject children, which also reaches delegates
  // created by a Repeater. Matches are appended, so pass an empty vector to count them.
  if (item->objectName() == name) found.push_back(item);
  for (auto* child : item->childItems()) developerItemsNamed(child, name, found);
}

}  // namespace

TEST_F(DeveloperSectionsViewTest, TheModelsSectionShowsTheDefaults) {
  EXPECT_TRUE(s()["autoLoad"].toBool());
  EXPECT_EQ(strings("idleUnloadLabels"), (QStringList{"Never", "5 minutes", "15 minutes", "30 minutes", "60 minutes"}));
  EXPECT_EQ(s()["idleUnloadIndex"].toInt(), 0);
  EXPECT_EQ(strings("parallelLabels"), (QStringList{"1", "2", "4", "8"}));
  EXPECT_EQ(s()["parallelIndex"].toInt(), 0);
  // The setters take picker positions, not values: index 2 of the idle labels is "15 minutes" and
  // stores 15, index 3 of the parallel labels is "8" and stores 8.
  sections().setIdleUnloadIndex(2);
  sections().setParallelSlotsIndex(3);
  sections().setAutoLoad(false);
  EXPECT_EQ(settings.apiServerIdleUnloadMinutes(), 15);
  EXPECT_EQ(s()["idleUnloadIndex"].toInt(), 2);
  EXPECT_EQ(settings.apiServerParallelSlots(), 8);
  EXPECT_FALSE(s()["autoLoad"].toBool());
  // 3 is not among 1, 2, 4 and 8, so no row matches and the index becomes -1 instead of a nearby
  // choice.
  settings.apiServerParallelSlots.set(3);  // written by hand
  EXPECT_EQ(s()["parallelIndex"].toInt(), -1);
}

TEST_F(DeveloperSectionsViewTest, AliasesNameLibraryModelsAndTheAddRowFollowsItsFields) {
  EXPECT_EQ(strings("aliasModels"), (QStringList{"Choose a model", "Qwen3 4B", "Gemma 3 1B"}));
  EXPECT_EQ(s()["newAliasModelIndex"].toInt(), 0);
  sections().setNewAliasName(QStringLiteral("  gpt-4o-mini "));
  EXPECT_FALSE(s()["canAddAlias"].toBool()) << "\"Choose a model\" still chosen";
  sections().setNewAliasModelIndex(2);
  EXPECT_EQ(s()["newAliasModelIndex"].toInt(), 2);
  EXPECT_TRUE(s()["canAddAlias"].toBool());
  // Adding empties the name and returns the picker to row 0, which leaves the add row ready for
  // the next alias.
  sections().addAlias();
  EXPECT_EQ(s()["newAliasName"].toString(), QString());
  EXPECT_EQ(s()["newAliasModelIndex"].toInt(), 0);
  // A model that left the library is shown by its id.
  settings.apiServerAliases.set({{"gpt-4o-mini", "file:/models/gemma.gguf"}, {"Claude", "file:/models/gone.gguf"}});
  // Claude comes first although it was set second, so the rows don't keep the order of the
  // assignment.
  const auto rows = s()["aliases"].toList();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap()["name"].toString(), QStringLiteral("Claude"));
  EXPECT_EQ(rows[0].toMap()["model"].toString(), QStringLiteral("file:/models/gone.gguf"));
  EXPECT_EQ(rows[1].toMap()["model"].toString(), QStringLiteral("Gemma 3 1B"));

  sections().setNewOrigin(QStringLiteral(" \t"));
  EXPECT_FALSE(s()["canAddOrigin"].toBool());
  // The trailing space is trimmed and a repeated origin is kept, giving two equal entries. Removal
  // goes by value, so one call then takes out both.
  for (int i = 0; i < 2; ++i) {
    sections().setNewOrigin(QStringLiteral("http://localhost:3000 "));
    sections().addOrigin();
  }
  EXPECT_EQ(strings("origins"), (QStringList{"http://localhost:3000", "http://localhost:3000"}));
  sections().removeOrigin(QStringLiteral("http://localhost:3000"));
  EXPECT_TRUE(strings("origins").isEmpty());
}

TEST_F(DeveloperSectionsViewTest, KeyRowsFollowTheAgentAPIAndTheKeyList) {
  // The key is created while the agent API is off, so it has no row until the switch is turned on.
  ASSERT_TRUE(server->createKey("Laptop"));
  EXPECT_TRUE(s()["elevatedKeys"].toList().isEmpty());
  sections().setAgentAPI(true);
  ASSERT_EQ(s()["elevatedKeys"].toList().size(), 1);
  ASSERT_TRUE(server->createKey("CI"));  // a new key gets its row
  const auto rows = s()["elevatedKeys"].toList();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[1].toMap()["label"].toString(), QStringLiteral("CI may raise the shell mode"));
  // The row's id names the key; its position is used here only to find the row.
  sections().setMayRaiseShellMode(rows[1].toMap()["id"].toString(), true);
  EXPECT_TRUE(s()["elevatedKeys"].toList()[1].toMap()["on"].toBool());
  sections().setAgentAPI(false);
  EXPECT_TRUE(s()["elevatedKeys"].toList().isEmpty());
  // Turning the agent API off hides the rows but keeps the stored permission, so the one raised
  // key is still in the settings.
  EXPECT_EQ(settings.headlessElevatedKeyIDs().size(), 1u);
}

TEST_F(DeveloperSectionsViewTest, SnippetsFollowTheServerAndTheChatModelAndCopyExactly) {
  // The curl example is the last of the four snippets. The lambda reads the view on each call, so
  // it reflects the state set just before.
  const auto curl = [&] { return v()["snippets"].toList()[3].toMap()["text"].toString(); };
  EXPECT_TRUE(curl().startsWith(QStringLiteral("curl http://127.0.0.1:1234/v1/responses")));
  EXPECT_TRUE(curl().contains(QStringLiteral("\"model\": \"<model ID from /v1/models>\"")));
  EngineKit::LoadedModel chat;
  chat.request.modelID = OrvaneCore::OrvaneModelID("file:/models/qwen.gguf");
  state->models.loadedModels.set({chat});
  EXPECT_TRUE(curl().contains(QStringLiteral("\"model\": \"file:/models/qwen.gguf\"")));
  // Only the published state changes; the snippet takes its host and port from it, so 4321
  // replaces 1234.
  server->state.set(APIServerKit::APIServer::Running{"127.0.0.1", 4321});
  EXPECT_TRUE(curl().startsWith(QStringLiteral("curl http://127.0.0.1:4321/v1/responses")));

  for (int i = 0; i < 4; ++i) {
    page->copySnippet(i);
    const auto text = v()["snippets"].toList()[i].toMap()["text"].toString();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    EXPECT_FALSE(text.endsWith(QLatin1Char('\n')));
  }
  // The clipboard still holds the last snippet copied by the loop, the curl one, and two line
  // breaks make three lines.
  EXPECT_EQ(QGuiApplication::clipboard()->text().count(QLatin1Char('\n')), 2);  // three lines, no key
  server->state.set(APIServerKit::APIServer::Stopped{});
}

TEST_F(DeveloperSectionsViewTest, ThePageShowsItsNineSections) {
  // An elevated key row needs both a key and the agent API switched on. With one key, one alias
  // and one origin, each kind of row is expected exactly once below.
  ASSERT_TRUE(server->createKey("Laptop"));
  settings.headlessAgentEnabled.set(true);
  settings.apiServerAliases.set({{"gpt-4o-mini", "file:/models/qwen.gguf"}});
  settings.apiServerCORSOrigins.set({"http://localhost:3000"});
  QQmlEngine engine;
  auto window = showPage(engine, 720);
  ASSERT_TRUE(window);
  auto* root = window->contentItem();
  // The section headers, in order.
  std::vector<QQuickItem*> texts;
  // A std::function because the lambda calls itself. Items with a `header` property count as
  // sections, and hidden ones are left out.
  const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
    if (item->property("header").isValid() && item->isVisible()) texts.push_back(item);
    for (auto* child : item->childItems()) collect(child);
  };
  collect(root);
  QStringList headers;
  for (auto* item : texts) headers.append(item->property("header").toString());
  EXPECT_EQ(headers, (QStringList{"Server", "Access", "API keys", "Models", "Model aliases", "Browser access (CORS)",
                                  "Agent API", "Connect a tool", "Privacy"}));

  std::vector<QQuickItem*> aliasRows, originRows, keyRows, snippetTexts;
  developerItemsNamed(root, QStringLiteral("aliasRow"), aliasRows);
  developerItemsNamed(root, QStringLiteral("originRow"), originRows);
  developerItemsNamed(root, QStringLiteral("elevatedKey"), keyRows);
  developerItemsNamed(root, QStringLiteral("snippetText"), snippetTexts);
  ASSERT_EQ(aliasRows.size(), 1u);
  EXPECT_EQ(aliasRows[0]->property("label").toString(), QStringLiteral("gpt-4o-mini"));
  ASSERT_EQ(originRows.size(), 1u);
  EXPECT_EQ(keyRows.size(), 1u);
  ASSERT_EQ(snippetTexts.size(), 4u);
  EXPECT_EQ(snippetTexts[0]->property("text").toString(),
            QStringLiteral("OPENAI_BASE_URL=http://127.0.0.1:1234/v1\nOPENAI_API_KEY=orvane"));

  // "Off" fits beside the "Request Log…" button; a long error does not.
  auto* statusRow = ViewsTest::itemNamed(root, QStringLiteral("statusRow"));
  ASSERT_TRUE(statusRow);
  EXPECT_FALSE(statusRow->property("stacked").toBool());
  server->state.set(APIServerKit::APIServerError::portInUse(1234));
  (void)window->grabWindow();  // lays the page out again
  EXPECT_TRUE(statusRow->property("stacked").toBool());
  server->state.set(APIServerKit::APIServer::Stopped{});

  auto* add = ViewsTest::itemNamed(root, QStringLiteral("addAliasButton"));
  ASSERT_TRUE(add);
  EXPECT_FALSE(add->isEnabled());
  sections().setNewAliasName(QStringLiteral("o3"));
  sections().setNewAliasModelIndex(1);
  EXPECT_TRUE(add->isEnabled());
  // The window goes while its engine is still alive. Deferred deletions normally wait for an event
  // loop, so they are delivered by hand before the engine is destroyed.
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(DeveloperSectionsViewTest, TheStatusRowStacksWhenTooNarrow) {
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  QQmlComponent component(&engine);
  // The row's width is bound to the window's, so resizing the window is enough to narrow it. The
  // doubled backslash leaves the escape for QML to turn into the ellipsis.
  component.setData(
      "import QtQuick\nimport Orvane.Design\nimport Orvane.Views.Developer\n"
      "Window { width: 600; height: 100\n"
      "  DeveloperStatusRow { objectName: 'row'; width: parent.width; dot: 'failed'\n"
      "    text: 'Port 1234 is already in use by another program.'\n"
      "    BrutalButton { objectName: 'button'; kind: 'secondary'; controlSize: 'small';"
      " text: 'Request Log\\u2026' } } }",
      QUrl("qrc:/developer-sections-test/Row.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  OrvaneViews::paintWindow(window.get());
  window->show();
  auto* item = window->contentItem();
  auto* row = ViewsTest::itemNamed(item, QStringLiteral("row"));
  auto* line = ViewsTest::itemNamed(item, QStringLiteral("statusLine"));
  auto* button = ViewsTest::itemNamed(item, QStringLiteral("button"));
  ASSERT_TRUE(row && line && button);
  const auto settle = [] {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  };
  // Both helpers map into the row's coordinates, so edges of items with different parents can be
  // compared.
  const auto right = [&](QQuickItem* i) { return i->mapToItem(row, QPointF(i->width(), 0)).x(); };
  const auto top = [&](QQuickItem* i) { return i->mapToItem(row, QPointF(0, 0)).y(); };
  settle();
  EXPECT_FALSE(row->property("stacked").toBool());
  EXPECT_NEAR(right(button), row->width(), 0.5);
  // Beside the button, at the same height.
  EXPECT_LT(right(line), button->mapToItem(row, QPointF(0, 0)).x() + 0.5);
  // The button starts above the bottom of the status line, so the two overlap vertically and share
  // a line.
  EXPECT_LT(top(button), top(line) + line->height());

  window->setWidth(380);
  settle();
  EXPECT_TRUE(row->property("stacked").toBool());
  EXPECT_NEAR(right(line), row->width(), 0.5);
  EXPECT_NEAR(right(button), row->width(), 0.5);
  // Stacked, the button starts 6 pixels below the status line: if the line ended at y 40, the
  // button's top would be at 46.
  EXPECT_NEAR(top(button) - (top(line) + line->height()), 6, 0.5);
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
