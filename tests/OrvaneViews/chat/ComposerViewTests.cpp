/*
 * Drives the chat composer, the file panel and the attachment icon as a user would, in real Qt
 * Quick windows. Most tests set state or a property, or send a synthetic event, then run the event
 * loop until the QML side has caught up, and check items found by object name. The fixture ties
 * the parts together: one engine loads the QML, a context property links it to the model, and the
 * model's send action appends to a list the tests read. Two free helpers reach what popups draw,
 * which lies outside the composer's own items. Show the window before looking up items or sending
 * keys, as both depend on it.
 */
#include <Orvane/Views/chat/ComposerModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/qt/QuickFilePanel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentController.hpp>

#include "ComposerFixture.hpp"
#include "ViewsTestEnvironment.hpp"
#include "support/PumpMain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OrvaneCore::UUID;

// The composer's QML in an offscreen window over a root state with a chat
// model; sending goes to a recorder.
class ComposerViewTest : public ComposerTest::ComposerFixture {
 protected:
  ComposerViewTest() {
    EngineKit::LoadedModel chatModel;
    chatModel.request.modelID = OrvaneCore::OrvaneModelID("chat-model");
    state->models.loadedModels.set({chatModel});
    OrvaneViews::ComposerModel::Actions actions;
    // Stands in for the real send. It keeps the text in order of arrival and returns true, so the
    // composer treats the message as sent; the key test then expects an emptied field.
    actions.send = [this](std::string text) {
      sent.push_back(std::move(text));
      return true;
    };
    model = std::make_unique<OrvaneViews::ComposerModel>(*state, state->flows().chat, state->flows().agent,
                                                         state->flows().loading, actions);
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    // The name must match the "composer: composerModel" binding in show(), and it has to be set
    // before that component is created. The engine does not take ownership, so the unique_ptr
    // below keeps the model alive.
    engine.rootContext()->setContextProperty("composerModel", model.get());
  }
  // The window's items bind to the model and belong to the engine's QML, so the window has to go
  // while both still exist. The member order gives the same sequence: window, engine, sent, then
  // model.
  ~ComposerViewTest() override { window.reset(); }

  // Loads a host window of the given width with the composer along its bottom edge. It returns
  // once the text field has focus, since key events sent to the window go to the focused item, and
  // once layout has given the composer a width. It returns void because the ASSERT macros need
  // that.
  void show(int width) {
    QQmlComponent component(&engine);
    component.setData(
        QByteArray("import QtQuick\nimport Orvane.Views.Chat\n"
                   "Window { width: ") +
            QByteArray::number(width) +
            "; height: 600; visible: true\n"
            "  Composer { objectName: 'composerView'; anchors.bottom: parent.bottom; width: parent.width\n"
            "    composer: composerModel } }",
        QUrl("qrc:/test/ComposerHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ASSERT_TRUE(processEventsUntil([&] {
      return item("composerText") && item("composerText")->hasActiveFocus() && item("composerView")->width() > 0;
    }));
  }
  // The items of that name anywhere under `root` in the scene.
  static void collect(QQuickItem* root, const QString& name, QList<QQuickItem*>& out) {
    // Depth first, parents before children, so the rows come out in the order of their parents'
    // child lists. It follows the visual tree because items made by a repeater or a view need not
    // be QObject children of the place they are drawn in. The root itself is not tested.
    for (auto* child : root->childItems()) {
      if (child->objectName() == name) out.push_back(child);
      collect(child, name, out);
    }
  }
  // Gives null for an item that is hidden, itself or through a parent, just as for one that does
  // not exist. A check against nullptr therefore means "not shown", whichever way the QML hides
  // it.
  QQuickItem* item(const char* name) const {
    auto* found = window ? window->findChild<QQuickItem*>(name) : nullptr;
    return found && found->isVisible() && found->window() ? found : nullptr;
  }
  QString text() const { return item("composerText")->property("text").toString(); }
  // The condition never holds, so events run for the whole limit of 50. Meant for places with no
  // single change to wait for.
  void settle() {
    processEventsUntil([] { return false; }, 50);
  }

  std::unique_ptr<OrvaneViews::ComposerModel> model;
  std::vector<std::string> sent;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

// In a wide window the column keeps 820 points, centred, while the
// background and the rule span the width; rows come and go with the state.
TEST_F(ComposerViewTest, LayoutFollowsTheState) {
  show(1400);
  auto* column = item("composerColumn");
  ASSERT_NE(column, nullptr);
  EXPECT_DOUBLE_EQ(column->width(), 820);
  // (1400 - 820) / 2 leaves 290 points on either side.
  EXPECT_DOUBLE_EQ(column->x(), (1400 - 820) / 2.0);
  EXPECT_DOUBLE_EQ(item("composerView")->width(), 1400);
  EXPECT_DOUBLE_EQ(item("composerRule")->width(), 1400);

  EXPECT_EQ(item("attachmentChips"), nullptr) << "no chip row without attachments";
  EXPECT_EQ(item("agentControls"), nullptr) << "beginner chat mode";
  // Height with no optional rows, kept to compare with once the rows have appeared.
  const double bare = item("composerView")->implicitHeight();

  ChatKit::StoredAttachment a;
  a.id = UUID::random();
  a.filename = "a-rather-long-file-name-that-has-to-be-cut-in-the-middle.txt";
  a.mime = "text/plain";
  a.path = "thread/a.txt";
  // The chip needs only this record; the test writes no file at that path. The attachment, the
  // reading count and the notice are set before events run, so one wait for the chip row serves
  // the banner checks after it.
  state->composer.composerAttachments.set({a});
  state->composer.attachmentsBeingRead.set(2);
  state->agents.agentNotice.set("Heads up.");
  ASSERT_TRUE(processEventsUntil([&] { return item("attachmentChips") != nullptr; }));
  EXPECT_NE(item("readingBanner"), nullptr);
  EXPECT_EQ(item("stopReadingButton"), nullptr) << "no progress text";
  EXPECT_NE(item("agentNoticeBanner"), nullptr);
  QList<QQuickItem*> names;
  collect(item("attachmentChips"), "attachmentChipName", names);
  ASSERT_EQ(names.size(), 1);
  auto* name = names[0];
  // The name is far wider than the limit. Cutting in the middle keeps its beginning and the ".txt"
  // at its end readable.
  EXPECT_LE(name->width(), 140);
  EXPECT_EQ(name->property("elide").toInt(), Qt::ElideMiddle);
  EXPECT_TRUE(processEventsUntil([&] { return item("composerView")->implicitHeight() > bare; }))
      << "the composer grows with its rows";

  settings.mode.set(Orvane::AppMode::power);
  ChatKit::ChatThread thread(UUID::random(), "Chat", std::chrono::system_clock::now());
  state->chats.threads.set({thread});
  // Selection goes by id, so the thread is put in the list first and then selected.
  state->chats.selectedChatID.set(thread.id);
  ASSERT_TRUE(processEventsUntil([&] { return item("agentControls") != nullptr; }));
  EXPECT_NE(item("reasoningMenu"), nullptr);
  EXPECT_EQ(item("shellMenu"), nullptr) << "power chat mode: the reasoning menu only";
  EXPECT_NE(item("attachButton"), nullptr);
}

// Return sends, Shift+Return adds a line break at the end, a composition in
// progress is never sent, arrows move the highlight and Escape closes a list.
TEST_F(ComposerViewTest, KeysGoToTheModel) {
  show(800);
  auto* field = item("composerText");
  field->setProperty("text", "Hello");
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(sent, (std::vector<std::string>{"Hello"}));
  EXPECT_EQ(text(), "");

  field->setProperty("text", "ab");
  // The cursor stands between "a" and "b" to show that the break goes to the end and not to the
  // cursor: the result is "ab\n" with the cursor at 3, not "a\nb".
  field->setProperty("cursorPosition", 1);
  QTest::keyClick(window.get(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(text(), "ab\n");
  EXPECT_EQ(field->property("cursorPosition").toInt(), 3);
  EXPECT_EQ(sent.size(), 1u);

  field->setProperty("text", "");
  // An input method's unfinished text is held in preeditText and not in text, which stays empty
  // until a commit. The Return below must leave both the text and the sent list as they were.
  QInputMethodEvent composing("ni", {});
  QCoreApplication::sendEvent(field, &composing);
  EXPECT_EQ(field->property("preeditText").toString(), "ni");
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(sent.size(), 1u) << "Return that belongs to the composition does not send";
  EXPECT_EQ(text(), "") << "nor does it break the line";
  // An event with a commit string and no preedit ends the composition and puts the character into
  // the text.
  QInputMethodEvent commit;
  commit.setCommitString("你");
  QCoreApplication::sendEvent(field, &commit);
  EXPECT_EQ(text(), QString::fromUtf8("你"));

  field->setProperty("text", "/c");
  ASSERT_TRUE(processEventsUntil([&] { return item("listSuggestions") != nullptr; }));
  // The first Down is expected to land on row 0, not on row 1.
  QTest::keyClick(window.get(), Qt::Key_Down);
  settle();
  QList<QQuickItem*> rows;
  collect(item("listSuggestions"), "suggestionRow", rows);
  ASSERT_EQ(rows.size(), 3);
  EXPECT_TRUE(rows[0]->property("highlighted").toBool());
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_TRUE(processEventsUntil([&] { return item("listSuggestions") == nullptr; }));
  EXPECT_EQ(text(), "/c") << "Escape closed the list and kept the text";
}

// A drop of files onto a coding session's composer names them; a paste of a
// file from the clipboard does too.
TEST_F(ComposerViewTest, DropsAndPastesNameFilesInACodingSession) {
  codingSession(home() / "orchard");
  // An ofstream creates no folders, so "orchard" has to exist by this point. Each temporary closes
  // at the end of its statement, so the files are complete before the window opens.
  std::ofstream(home() / "orchard" / "main.cpp") << "int main() {}\n";
  std::ofstream(home() / "orchard" / "util.cpp") << "\n";
  show(800);

  QMimeData dragged;
  dragged.setUrls({QUrl::fromLocalFile(QString::fromStdString((home() / "orchard" / "main.cpp").string()))});
  // The composer sits at the bottom of a window 600 high, so a point 20 above the lower edge,
  // (400, 580), falls on it.
  const QPoint inside(400, static_cast<int>(window->height() - 20));
  // Qt Quick passes a drop to the items that accepted the drag's enter event, so the enter must
  // come first. The mime data lives on the stack and has to outlast both events.
  QDragEnterEvent enter(inside, Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.get(), &enter);
  EXPECT_TRUE(model->dropTargeted()) << "the drag of a file tints the composer";
  QDropEvent drop(QPointF(inside), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.get(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_FALSE(model->dropTargeted());
  // The file is named relative to the session's folder, without its full path.
  EXPECT_EQ(text(), "@main.cpp");

  // Allocated on the heap because the clipboard takes ownership in setMimeData; deleting it here
  // would free it twice.
  auto* pasted = new QMimeData;
  pasted->setUrls({QUrl::fromLocalFile(QString::fromStdString((home() / "orchard" / "util.cpp").string()))});
  QGuiApplication::clipboard()->setMimeData(pasted);
  QTest::keyClick(window.get(), Qt::Key_V, Qt::ControlModifier);
  // The pasted name is added after the dropped one, with a space between them.
  EXPECT_EQ(text(), "@main.cpp @util.cpp");
}

// Every item drawn in `window`, the popups' in its overlay too.
void walkItems(QQuickItem* from, QList<QQuickItem*>& out) {
  // Unlike collect(), this includes the starting item and filters nothing, so callers check
  // visibility themselves.
  out.push_back(from);
  for (auto* child : from->childItems()) walkItems(child, out);
}
QList<QQuickItem*> drawnItems(QQuickWindow* window) {
  QList<QQuickItem*> out;
  // Climbs from the content item to the topmost ancestor, so that items beside the content item
  // are walked as well.
  QQuickItem* root = window->contentItem();
  while (root->parentItem()) root = root->parentItem();
  walkItems(root, out);
  return out;
}

// The open dialog that a panel shows over `window`, once it is open.
QObject* openedFileDialog(QQuickWindow* window) {
  // The dialog's class is private to Qt, so it is recognised by its class name. The "opened"
  // property turns true when the popup has finished opening. Null comes back if that does not
  // happen in time, and the caller asserts on it.
  QObject* shown = nullptr;
  ViewsTest::FreshHome::processEventsUntil([&] {
    for (auto* object : window->findChildren<QObject*>())
      if (object->inherits("QQuickFileDialogImpl") && object->property("opened").toBool()) shown = object;
    return shown != nullptr;
  });
  return shown;
}

// The real attach panel: its dialog opens in the home folder (not the
// program's working folder), then in the folder of the last file chosen;
// a selected row's text reads clearly on its background, light and dark.
TEST_F(ComposerViewTest, TheAttachPanelStartsAtHomeThenWhereTheLastChoiceLayWithReadableSelectedRows) {
  fs::create_directories(home() / "orchard");
  std::ofstream(home() / "orchard" / "apple.txt") << "a\n";
  std::ofstream(home() / "orchard" / "pear.txt") << "p\n";
  const auto url = [](const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); };
  // No portal: the Qt Quick dialog, whatever the desktop running the test has.
  OrvaneViews::QuickFilePanel panel(engine, main, nullptr, QDBusConnection(QStringLiteral("no-bus")));
  Orvane::OpenPanelRequest request;
  request.title = "Attach Files or Folders";
  request.canChooseFiles = true;
  std::vector<std::vector<fs::path>> answers;
  const auto answer = [&](std::vector<fs::path> files) { answers.push_back(std::move(files)); };

  // The panel is made outside the loop, so what it remembers carries over: the light pass starts
  // at home and chooses a file in the orchard, and the dark pass must then start in the orchard.
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    OrvaneViews::applyPalette(dark);
    QQmlComponent host(&engine);
    host.setData("import QtQuick\nWindow { width: 900; height: 600; visible: true }", QUrl("qrc:/test/PanelHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(host.create()));
    ASSERT_TRUE(window);
    OrvaneViews::paintWindow(window.get());
    ASSERT_TRUE(processEventsUntil([&] { return window->isExposed(); }));
    // Each pass reads answers[0], so the answer of the pass before has to go.
    answers.clear();
    panel.open(request, answer);
    QObject* dialog = openedFileDialog(window.get());
    ASSERT_TRUE(dialog);
    const bool first = !dark;
    EXPECT_EQ(dialog->property("currentFolder").toUrl(), url(first ? home() : home() / "orchard"));
    // Into the orchard, where a file is chosen; the folder's rows are read in
    // the background, so wait for them on either showing.
    if (first) dialog->setProperty("currentFolder", url(home() / "orchard"));
    ASSERT_TRUE(processEventsUntil([&] {
      for (auto* row : drawnItems(window.get()))
        if (row->isVisible() && row->property("fileName").toString() == "apple.txt") return true;
      return false;
    }));
    // The first row selected, as a click or the arrow keys leave it.
    QQuickItem* list = nullptr;
    for (auto* item : drawnItems(window.get()))
      if (item->isVisible() && item->objectName() == "fileDialogListView") list = item;
    ASSERT_TRUE(list);
    list->setProperty("currentIndex", 0);
    QQuickItem* row = list->property("currentItem").value<QQuickItem*>();
    ASSERT_TRUE(processEventsUntil([&] {
      // Read again on each try, because the view may create or replace its current item while
      // events run. The last value read is the row measured below.
      row = list->property("currentItem").value<QQuickItem*>();
      return row && row->property("highlighted").toBool();
    }));
    // Runs for the full limit of 100, giving the highlight time to finish changing before the
    // picture is taken.
    processEventsUntil([] { return false; }, 100);
    const QImage picture = window->grabWindow();
    // Turns the row's own coordinates into whole pixels and clips them to the picture, so
    // pixelColor is not asked for a point outside it. Scene units are used as pixels, which needs
    // a device pixel ratio of 1.
    const QRect box = row->mapRectToScene(QRectF(0, 0, row->width(), row->height())).toAlignedRect() &
                      QRect(QPoint(0, 0), picture.size());
    // Sampled 3 pixels in from the right edge at mid height, away from the name at the left.
    const QColor background = picture.pixelColor(box.right() - 3, box.center().y());
    // Smoothed glyph edges blend into the background, so the strongest contrast in the left half
    // stands for the text colour. A ratio of 1 is a colour against itself: a row with no visible
    // text would stay there and fail.
    double strongest = 1;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.left() + box.width() / 2; ++x)
        strongest = std::max(strongest, ViewsTest::contrastRatio(picture.pixelColor(x, y), background));
    EXPECT_GE(strongest, 7.0) << "the file name on the selected row (it was white on pale blue)";

    dialog->setProperty("selectedFile", url(home() / "orchard" / "apple.txt"));
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(processEventsUntil([&] {
      // The panel was given this executor, so its answer may be waiting there; running Qt events
      // alone would not deliver it.
      main.runUntilIdle();
      return !answers.empty();
    }));
    EXPECT_EQ(answers[0], std::vector<fs::path>{home() / "orchard" / "apple.txt"});
    window.reset();
    // Carries out the deletions still queued by deleteLater, so that objects of this pass are gone
    // before the next window is made.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The loop ends on the dark palette, so the light one is put back.
  OrvaneViews::applyPalette(false);
}

// The attach panel's dialog hands a cancel to its reply once, as no files;
// the allowed types become its name filters.
TEST_F(ComposerViewTest, FilePanelDialogAnswersACancelOnceWithNoFiles) {
  show(600);
  std::vector<std::vector<fs::path>> answers;
  // The reply has no owner until setParent below ties it to the dialog, which then deletes it
  // along with itself.
  auto* reply = new OrvaneViews::FilePanelReply([&](std::vector<fs::path> files) { answers.push_back(files); });
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/Qt/FilePanelDialog.qml"));
  QPointer<QObject> dialog(component.createWithInitialProperties(
      {{"reply", QVariant::fromValue<QObject*>(reply)}, {"mode", "files"}, {"title", "Attach Files or Folders"}}));
  ASSERT_NE(dialog, nullptr) << component.errorString().toStdString();
  reply->setParent(dialog);
  // The dialog's finished signal is declared in QML, so it is connected by name. Deletion waits
  // for the event loop, and the QPointer turns null when it happens.
  QObject::connect(dialog, SIGNAL(finished()), dialog, SLOT(deleteLater()));
  dialog->setProperty("parentWindow", QVariant::fromValue<QObject*>(window.get()));
  QMetaObject::invokeMethod(dialog, "open");
  auto* files = dialog->findChild<QObject*>("fileDialog");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->property("title").toString(), "Attach Files or Folders");
  // Rejecting the inner file dialog acts as the user's cancel. The answer is expected within this
  // very call, with no events run in between.
  QMetaObject::invokeMethod(files, "reject");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].empty());
  processEventsUntil([&] { return dialog.isNull(); }, 1000);
  EXPECT_TRUE(dialog.isNull()) << "the dialog goes away after its answer";

  // One type with two extensions makes a single filter listing both patterns, while the general
  // data type yields none and so does not narrow the choice.
  EXPECT_EQ(OrvaneViews::QuickFilePanel::nameFilters({{"text/markdown", {"md", "markdown"}}}),
            QStringList{"Files (*.md *.markdown)"});
  EXPECT_TRUE(OrvaneViews::QuickFilePanel::nameFilters({Orvane::PanelFileType::data()}).isEmpty());
}

// The icon shows the picture when its file reads as one; otherwise the
// fallback symbol on its fill: an image document that cannot be loaded
// shows the document symbol on lime.
TEST_F(ComposerViewTest, AttachmentIconFallsBackToItsSymbol) {
  show(600);
  QImage picture(8, 8, QImage::Format_RGB32);
  picture.fill(Qt::green);
  const auto file = home() / "seedlings.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string())));
  // The first three fields go into the icon as properties, and showsPicture is the outcome to
  // expect.
  struct Case {
    QUrl source;
    const char* symbol;
    const char* fill;
    bool showsPicture;
  };
  // The first source is the file just saved; the second, gone.png, is never written, so loading it
  // must fail.
  for (const auto& c :
       {Case{QUrl::fromLocalFile(QString::fromStdString(file.string())), "photo", "pink", true},
        Case{QUrl::fromLocalFile(QString::fromStdString((home() / "gone.png").string())), "doc.text", "lime", false}}) {
    QQmlComponent component(&engine);
    component.setData(QByteArray("import Orvane.Views.Messages\nAttachmentIcon { picture: true; size: 32 }"),
                      QUrl("qrc:/test/Icon.qml"));
    std::unique_ptr<QObject> icon(
        component.createWithInitialProperties({{"source", c.source}, {"symbol", c.symbol}, {"fillName", c.fill}}));
    ASSERT_NE(icon, nullptr) << component.errorString().toStdString();
    auto* tile = icon->findChild<QQuickItem*>("attachmentIconTile");
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(processEventsUntil([&] { return icon->property("showsPicture").toBool() == c.showsPicture; }))
        << c.symbol;
    // The tile holds the fallback, so it shows exactly when the picture does not. The symbol is
    // set in both cases, even while the picture hides it.
    EXPECT_EQ(tile->isVisible(), !c.showsPicture);
    EXPECT_EQ(icon->findChild<QObject*>("attachmentIconSymbol")->property("symbol").toString(), c.symbol);
  }
}

}  // namespace
