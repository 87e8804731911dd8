// The workspace's QML (panes, tab bars, chips, the menu) offscreen.
#include "ViewsTestEnvironment.hpp"

#include <QAccessible>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <fstream>

#include <support/PdfWriter.hpp>

#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/qt/QtMainExecutor.hpp>
#include <Orvane/Views/workspace/WorkspaceViewModel.hpp>

namespace {

using Orvane::WorkspaceDropEdge;
using Orvane::WorkspaceTab;

class WorkspaceViewTest : public ViewsTest::FreshHome {
 protected:
  WorkspaceViewTest() {
    // File tabs show the preview, drawn with the design system and Markdown.
    OrvaneViews::registerViewTypes();
    OrvaneViews::registerMarkdownViews(engine);
    engine.addImportPath(OrvaneViews::qmlImportPath);
    engine.rootContext()->setContextProperty("workspaceModel", &workspace);
  }
  ~WorkspaceViewTest() override { window.reset(); }

  void show() {
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views\nimport Orvane.Views.Workspace\n"
        "ApplicationWindow { width: 900; height: 600; visible: true\n"
        "  header: WorkspaceMenu { workspace: workspaceModel }\n"
        "  WorkspaceView { anchors.fill: parent; workspace: workspaceModel\n"
        "    mainContent: Rectangle { objectName: 'mainContent'; color: 'white' } } }",
        QUrl("qrc:/test/WorkspaceHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    window->requestActivate();
    ASSERT_TRUE(processEventsUntil([&] { return !visible("mainContent").empty() && window->isActive(); }));
  }

  // The named items shown in the window's scene (items that loaders made are
  // found through the item tree, not as the window's object children).
  std::vector<QQuickItem*> visible(const char* name) const {
    std::vector<QQuickItem*> out;
    if (!window) return out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      if (item->objectName() == QLatin1String(name) && item->width() > 0) out.push_back(item);
      for (auto* child : item->childItems()) walk(child);
    };
    walk(window->contentItem());
    return out;
  }
  QQuickItem* chip(const QString& title) const {
    for (auto* c : visible("tabChip"))
      if (c->property("tab").toMap().value("title").toString() == title) return c;
    return nullptr;
  }
  void click(QQuickItem* item) {
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseMove(window.get(), at.toPoint());
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, at.toPoint(), 20);
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, at.toPoint(), 20);
    processEventsUntil([] { return true; });
  }
  void key(Qt::Key key, Qt::KeyboardModifiers mods) { QTest::keyClick(window.get(), key, mods); }

  OrvaneViews::QtMainExecutor main;
  OrvaneViews::WorkspaceViewModel workspace{{main, {}, [this] { return home().string(); }}};
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

}  // namespace

TEST_F(WorkspaceViewTest, OnlyTheMainTabShowsTheMainContentWithoutTabBars) {
  show();
  EXPECT_TRUE(visible("workspaceTabBar").empty());
  workspace.openFile(QString::fromStdString((home() / "notes.txt").string()));
  ASSERT_TRUE(processEventsUntil([&] { return visible("workspaceTabBar").size() == 1; }));
  EXPECT_TRUE(visible("mainContent").empty());  // the file is the active tab now
}

TEST_F(WorkspaceViewTest, ChipsBordersAndCloseButtons) {
  show();
  workspace.openFile(QStringLiteral("/p/a.txt"));
  workspace.model().open(WorkspaceTab::file("/p/b.txt"), WorkspaceDropEdge::trailing);
  ASSERT_TRUE(processEventsUntil([&] { return visible("tabChip").size() == 3; }));
  auto* main = chip("Chat");
  auto* a = chip("a.txt");
  auto* b = chip("b.txt");
  ASSERT_TRUE(main && a && b);
  // The main chip has no close button and 8 points of trailing padding.
  EXPECT_EQ(main->findChild<QQuickItem*>("closeTabButton")->isVisible(), false);
  EXPECT_EQ(a->findChild<QQuickItem*>("closeTabButton")->isVisible(), true);
  // The active chip of the focused pane: 1.5; of another pane: 1; inactive: none.
  auto border = [](QQuickItem* c) { return c->property("border").value<QObject*>()->property("width").toDouble(); };
  EXPECT_EQ(border(b), 1.5);
  EXPECT_EQ(border(a), 1.0);
  EXPECT_EQ(border(main), 0.0);

  // A click on an inactive chip of the other pane focuses that pane and activates the tab.
  click(main);
  ASSERT_TRUE(processEventsUntil([&] { return border(chip("Chat")) == 1.5; }));
  EXPECT_EQ(workspace.model().layout().focusedPaneID, workspace.model().layout().panes[0].id);
  EXPECT_EQ(workspace.model().layout().panes[0].activeTabID, "main");

  // The close button closes its tab.
  click(chip("a.txt")->findChild<QQuickItem*>("closeTabButton"));
  ASSERT_TRUE(processEventsUntil([&] { return !workspace.model().layout().paneID("file:/p/a.txt"); }));
}

TEST_F(WorkspaceViewTest, DropsTakeOnlyTabsOfTheLayout) {
  show();
  workspace.openFile(QStringLiteral("/p/a.txt"));
  const QString first = QString::fromStdString(workspace.model().layout().panes[0].id.uuidString());
  EXPECT_FALSE(workspace.acceptsDrop());  // no tab is dragged: foreign text is refused
  workspace.startDrag(QStringLiteral("file:/p/a.txt"));
  EXPECT_TRUE(workspace.acceptsDrop());
  workspace.drop(QStringLiteral("some text"), first, QStringLiteral("trailing"));
  EXPECT_FALSE(workspace.acceptsDrop());
  EXPECT_EQ(workspace.paneCount(), 1);
  workspace.startDrag(QStringLiteral("file:/p/a.txt"));
  workspace.drop(QStringLiteral("file:/p/a.txt"), first, workspace.dropZone(390, 150, 400, 300));
  EXPECT_EQ(workspace.paneCount(), 2);
  EXPECT_EQ(workspace.draggingTabID(), QString());
}

TEST_F(WorkspaceViewTest, TheMenu) {
  show();
  auto* menu = window->findChild<QObject*>("workspaceMenu");
  ASSERT_TRUE(menu);
  auto item = [&](const char* name) { return window->findChild<QObject*>(name); };
  auto* items = item("workspaceMenuItems");
  QMetaObject::invokeMethod(items, "open");
  // Beginner mode: no terminal items, the short help text.
  EXPECT_FALSE(item("newTerminal")->property("visible").toBool());
  EXPECT_EQ(workspace.menuHelp(), QStringLiteral("Tabs and splits"));
  EXPECT_FALSE(item("splitRight")->property("enabled").toBool());  // one tab
  EXPECT_FALSE(item("closeTab")->property("enabled").toBool());    // the main tab

  workspace.setPowerMode(true);
  EXPECT_EQ(workspace.menuHelp(), QStringLiteral("Terminals, tabs and splits"));
  EXPECT_TRUE(item("newTerminal")->property("visible").toBool());
  QMetaObject::invokeMethod(items, "close");
  processEventsUntil([&] { return !items->property("visible").toBool(); });

  // Ctrl+` twice: two terminal tabs with different ids, in the home folder.
  key(Qt::Key_QuoteLeft, Qt::ControlModifier);
  key(Qt::Key_QuoteLeft, Qt::ControlModifier);
  std::vector<WorkspaceTab> terminals;
  for (const auto& tab : workspace.model().layout().allTabs())
    if (tab.asTerminal()) terminals.push_back(tab);
  ASSERT_EQ(terminals.size(), 2u);
  EXPECT_NE(terminals[0].id(), terminals[1].id());
  EXPECT_EQ(terminals[0].asTerminal()->cwd, home().string());
  EXPECT_EQ(terminals[0].title(), "Terminal \u2014 " + home().filename().string());
  EXPECT_TRUE(item("closeTab")->property("enabled").toBool());
  EXPECT_TRUE(item("splitRight")->property("enabled").toBool());
  // The shown terminal is labelled "Terminal" for assistive technology.
  ASSERT_TRUE(processEventsUntil([&] { return !visible("Terminal").empty(); }));
  QAccessibleInterface* terminal = QAccessible::queryAccessibleInterface(visible("Terminal").front());
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->text(QAccessible::Name), QStringLiteral("Terminal"));

  // Four panes: the edge terminals and the splits are disabled.
  workspace.newTerminal(QStringLiteral("trailing"));
  workspace.newTerminal(QStringLiteral("bottom"));
  workspace.newTerminal(QStringLiteral("bottom"));
  ASSERT_EQ(workspace.paneCount(), 4);
  EXPECT_FALSE(item("newTerminalRight")->property("enabled").toBool());
  EXPECT_FALSE(item("newTerminalBelow")->property("enabled").toBool());
  EXPECT_FALSE(item("splitRight")->property("enabled").toBool());
  EXPECT_TRUE(item("newTerminal")->property("enabled").toBool());
  workspace.model().shutDownTerminals();
}

TEST_F(WorkspaceViewTest, ThePointerDragsChipsAndDividers) {
  show();
  workspace.openFile(QStringLiteral("/p/a.txt"));
  workspace.model().open(WorkspaceTab::file("/p/b.txt"), WorkspaceDropEdge::trailing);
  ASSERT_TRUE(
      processEventsUntil([&] { return visible("tabChip").size() == 3 && visible("splitDivider").size() == 1; }));
  auto press = [&](QPointF at) {
    QTest::mouseMove(window.get(), at.toPoint());
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
  };
  // Moves in small steps, as a hand does, so that the drag starts past its
  // threshold and the drop areas see the pointer pass.
  auto moveTo = [&](QPointF from, QPointF to) {
    for (int step = 1; step <= 20; ++step) {
      QTest::mouseMove(window.get(), (from + (to - from) * step / 20.0).toPoint(), 10);
      QCoreApplication::processEvents();
    }
  };
  auto centreOf = [](QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); };

  // The divider between the two panes: dragged 100 points to the right, the
  // first pane grows by 100.
  auto* divider = visible("splitDivider").front();
  const auto children = visible("splitChild");
  ASSERT_EQ(children.size(), 2u);
  const double firstWidth = children[0]->width();
  const QPointF grip = centreOf(divider);
  press(grip);
  moveTo(grip, grip + QPointF(100, 0));
  QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, (grip + QPointF(100, 0)).toPoint());
  ASSERT_TRUE(processEventsUntil([&] { return std::abs(children[0]->width() - (firstWidth + 100)) < 1.5; }))
      << children[0]->width();

  // The chip "a.txt" dragged onto the middle of the other pane moves its tab
  // there; no pane is added and the drag is over.
  auto* a = chip("a.txt");
  auto* otherPane = visible("paneContent").back();
  const QPointF from = centreOf(a), to = centreOf(otherPane);
  press(from);
  moveTo(from, to);
  EXPECT_EQ(workspace.draggingTabID(), QStringLiteral("file:/p/a.txt"));
  QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, to.toPoint());
  ASSERT_TRUE(processEventsUntil([&] { return workspace.model().layout().panes[1].tabs.size() == 2; }));
  EXPECT_EQ(workspace.paneCount(), 2);
  EXPECT_EQ(workspace.model().layout().paneID("file:/p/a.txt"), workspace.model().layout().panes[1].id);
  EXPECT_EQ(workspace.draggingTabID(), QString());
}

namespace {

// A file in the test's home, written as given.
std::string previewFile(const std::filesystem::path& home, const std::string& name, const std::string& bytes) {
  const auto path = home / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

}  // namespace

TEST_F(WorkspaceViewTest, AFileTabPreviewsTheFileByItsType) {
  show();
  struct Case {
    std::string name;
    std::string bytes;
    const char* content;
    std::vector<const char*> buttons;  // visible besides "Reveal"
  };
  const std::vector<Case> cases{
      {"notes.txt", "plain text\n", "fileEditor", {"revertButton", "saveButton"}},
      {"data.csv", "name,size\na,1\nb,2\n", "tableView", {}},
      {"readme.md", "# Title\n\nSome *text*.\n", "markdownPreview", {"editButton"}},
      {"talk.key", "keynote", "desktopViewerCard", {}},
      // This program has no web engine: a page shows its source, read-only.
      {"page.html", "<p>Hello</p>", "fileEditor", {}},
      {"letter.docx", "docx", "desktopViewerCard", {"readTextButton"}},
      {"scan.PDF",
       TestSupport::pdfFile({TestSupport::PdfPage{}.text(72, 700, 24, "Page one")}),
       "pdfView",
       {"readTextButton"}},
  };
  const std::vector<const char*> allButtons{"readTextButton", "editButton", "revertButton", "saveButton", "doneButton"};
  for (const auto& c : cases) {
    workspace.openFile(QString::fromStdString(previewFile(home(), c.name, c.bytes)));
    ASSERT_TRUE(processEventsUntil([&] { return visible(c.content).size() == 1; })) << c.name;
    EXPECT_EQ(visible("previewFileName").at(0)->property("text").toString().toStdString(), c.name);
    EXPECT_EQ(visible("revealButton").size(), 1u);
    for (const char* button : allButtons) {
      const bool expected = std::find(c.buttons.begin(), c.buttons.end(), std::string_view(button)) != c.buttons.end();
      EXPECT_EQ(visible(button).size(), expected ? 1u : 0u) << c.name << " " << button;
    }
  }
  // The table's header and rows, the PDF's page, the viewer card's "Open".
  workspace.activate(QStringLiteral("file:") + QString::fromStdString((home() / "data.csv").string()));
  ASSERT_TRUE(processEventsUntil([&] { return visible("tableRow").size() == 3; }));
  workspace.activate(QStringLiteral("file:") + QString::fromStdString((home() / "talk.key").string()));
  ASSERT_TRUE(processEventsUntil([&] { return visible("openButton").size() == 1; }));
  workspace.activate(QStringLiteral("file:") + QString::fromStdString((home() / "scan.PDF").string()));
  ASSERT_TRUE(processEventsUntil([&] { return visible("pdfPage").size() == 1; }));
  EXPECT_NEAR(visible("pdfPage")[0]->height() / visible("pdfPage")[0]->width(), 792.0 / 612.0, 0.01);
}

TEST_F(WorkspaceViewTest, ThePreviewsButtonsFollowTheModelAndEditsSurviveSwitchingTabs) {
  show();
  const auto path = previewFile(home(), "notes.txt", "first\n");
  const QString id = QStringLiteral("file:") + QString::fromStdString(path);
  workspace.openFile(QString::fromStdString(path));
  ASSERT_TRUE(processEventsUntil([&] { return visible("fileEditor").size() == 1; }));
  auto* preview = workspace.filePreview(id, QString::fromStdString(path));
  // The header shows the whole name while it has room for it, in a
  // narrower pane too.
  for (const int width : {900, 550}) {
    window->setWidth(width);
    processEventsUntil([] { return false; }, 100);
    for (const auto& fault : ViewsTest::crowding(visible("previewHeader").at(0)))
      ADD_FAILURE() << width << ": " << fault;
  }
  EXPECT_FALSE(visible("saveButton").at(0)->isEnabled());
  EXPECT_TRUE(visible("editedLabel").empty());

  visible("fileEditor")[0]->setProperty("text", QStringLiteral("first\nsecond\n"));
  ASSERT_TRUE(processEventsUntil([&] { return visible("editedLabel").size() == 1; }));
  EXPECT_TRUE(visible("saveButton").at(0)->isEnabled());

  // Away to the main tab and back: the edit is still there.
  workspace.activate(QStringLiteral("main"));
  ASSERT_TRUE(processEventsUntil([&] { return visible("fileEditor").empty(); }));
  workspace.activate(id);
  ASSERT_TRUE(processEventsUntil([&] { return visible("fileEditor").size() == 1; }));
  EXPECT_EQ(visible("fileEditor")[0]->property("text").toString(), QStringLiteral("first\nsecond\n"));
  EXPECT_EQ(workspace.filePreview(id, QString::fromStdString(path)), preview);

  click(visible("saveButton").at(0));
  ASSERT_TRUE(processEventsUntil([&] { return visible("editedLabel").empty(); }));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first\nsecond\n");
}
