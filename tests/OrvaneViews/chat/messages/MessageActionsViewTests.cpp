// A message row's action surfaces in QML, offscreen over a real transcript:
// the inline editor with real key presses (Escape, Return, Shift+Return), the
// caret at the end of a long message, the context menu opened with Shift+F10,
// and the action bar shown on hover.
#include <memory>
#include <string>

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest/QTest>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/chat/TranscriptModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using EngineKit::ChatRole;
using OrvaneCore::UUID;

// Hosts a MessageList in a 640 by 600 window and checks each action twice: in the QML items and in
// the state behind them. The constructor builds the root state and readies the QML engine; a test
// then puts messages into the state and calls show(), which makes the transcript model and the
// window over it. Effects pass through the main executor and the Qt event loop, so a test calls
// pump() after an action before it looks at the result. Items are found by objectName, so the
// names in the QML are part of what the tests depend on.
class MessageActionsViewTest : public ViewsTest::FreshHome {
 protected:
  MessageActionsViewTest() {
    state = makeRootState(defaults, settings, main, clock);
    // The appearance model is one shared instance for the process, so the destructor sets this
    // back to false for the tests that follow.
    Orvane::AppearanceModel::shared().setReduceMotion(true);
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(engine);
  }
  ~MessageActionsViewTest() override {
    Orvane::AppearanceModel::shared().setReduceMotion(false);
    // Items that Loaders let go are deleted later; their textures with them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The window goes before the transcript, because its MessageList still refers to the object
    // that `transcript` owns.
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    transcript.reset();
    // Queued work runs here while the state and the engine still exist; members are destroyed only
    // after this body.
    main.runUntilIdle();
  }

  void show() {
    transcript = std::make_unique<OrvaneViews::TranscriptModel>(
        *state, state->flows().agent, OrvaneViews::recoveryFlows(state->flows()), [] { return true; });
    // The context property is a bare pointer that the engine does not own, and it must be set
    // before create() so that the binding finds it.
    engine.rootContext()->setContextProperty("transcriptModel", transcript.get());
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views.Chat\nWindow { width: 640; height: 600; visible: true\n"
        "  MessageList { anchors.fill: parent; transcript: transcriptModel } }",
        QUrl("qrc:/test/MessageActionsHost.qml"));
    // The cast gives null when creation fails or the root is no window. The ASSERT below leaves
    // only show(), not the calling test, which is why items() checks for a missing window.
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    pump();
  }
  // Runs for the whole time given, with no early exit. Executor work, Qt events and deferred
  // deletes take turns, so what one step queues is picked up by the next step or the next round.
  void pump(int ms = 80) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
      main.runUntilIdle();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // Walks the visual tree, parents before children, and so also finds hidden and transparent
  // items. Popups are not items and never turn up here.
  static void collect(QQuickItem* from, const QString& name, QList<QQuickItem*>& found) {
    if (from->objectName() == name) found.push_back(from);
    for (auto* child : from->childItems()) collect(child, name, found);
  }
  QList<QQuickItem*> items(const char* name) const {
    QList<QQuickItem*> found;
    if (window) collect(window->contentItem(), QString::fromLatin1(name), found);
    return found;
  }
  QQuickItem* item(const char* name) const {
    const auto found = items(name);
    return found.isEmpty() ? nullptr : found.front();
  }
  ChatKit::StoredMessage message(ChatRole role, std::string content) {
    return ViewsTest::storedMessage(thread, role, std::move(content));
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  QQmlEngine engine;
  std::unique_ptr<OrvaneViews::TranscriptModel> transcript;
  std::unique_ptr<QQuickWindow> window;
  UUID thread = UUID::random();
};

TEST_F(MessageActionsViewTest, InlineEditorKeys) {
  auto user = message(ChatRole::user, "Short question");
  state->chats.messages.set({user});
  show();
  auto* actions = transcript->messageActions();
  const QString id = QString::fromStdString(user.id.uuidString());
  actions->startEditing(id);
  pump();
  auto* field = item("inlineEditorField");
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->hasActiveFocus());
  EXPECT_EQ(field->property("text").toString(), "Short question");
  // "Short question" has 5 + 1 + 8 = 14 characters, so 14 is the position behind the last one.
  EXPECT_EQ(field->property("cursorPosition").toInt(), 14) << "the caret at the end";
  EXPECT_FALSE(item("userBubble")->isVisible()) << "the editor replaces the bubble";

  // Escape cancels and hands the focus to the composer.
  const auto requests = state->chats.composerFocusRequest();
  QTest::keyClick(window.get(), Qt::Key_Escape);
  pump();
  EXPECT_TRUE(actions->editingMessageID().isEmpty());
  // The counter is compared with the value read before Escape. Closing by Escape adds one and
  // closing by Return adds one more, hence `requests + 2` at the end.
  EXPECT_EQ(state->chats.composerFocusRequest(), requests + 1);
  EXPECT_EQ(state->chats.messages()[0].content, "Short question");
  EXPECT_FALSE(item("inlineEditorField"));

  // A blank draft: Return does nothing and Send is disabled; Shift+Return adds a line.
  actions->startEditing(id);
  pump();
  // The first field went away with its editor, so the pointer has to be fetched again.
  field = item("inlineEditorField");
  ASSERT_TRUE(field);
  field->setProperty("text", "  ");
  // With the caret behind both spaces the new line lands at the end, giving "  \n"; at position 0
  // it would give "\n  ".
  field->setProperty("cursorPosition", 2);
  pump();
  EXPECT_FALSE(item("inlineEditorSend")->isEnabled());
  QTest::keyClick(window.get(), Qt::Key_Return);
  pump();
  EXPECT_EQ(actions->editingMessageID(), id) << "Return on a blank draft does nothing";
  QTest::keyClick(window.get(), Qt::Key_Return, Qt::ShiftModifier);
  pump();
  EXPECT_EQ(field->property("text").toString(), "  \n");
  // Edit again on the open editor gives the stored text back, caret at the end.
  field->setProperty("cursorPosition", 0);
  // The caret was just moved to 0, so finding it at 14 afterwards proves that this call placed it.
  actions->startEditing(id);
  pump();
  EXPECT_EQ(field->property("text").toString(), "Short question");
  EXPECT_EQ(field->property("cursorPosition").toInt(), 14);
  EXPECT_TRUE(field->hasActiveFocus());
  field->setProperty("text", "Better");
  pump();
  EXPECT_TRUE(item("inlineEditorSend")->isEnabled());
  QTest::keyClick(window.get(), Qt::Key_Return);
  pump();
  EXPECT_TRUE(actions->editingMessageID().isEmpty()) << "Return sends and closes the editor";
  EXPECT_EQ(state->chats.composerFocusRequest(), requests + 2);
}

TEST_F(MessageActionsViewTest, ALongMessageShowsItsCaretAtTheEnd) {
  std::string text;
  // Forty numbered lines and the closing one make 41, far more than the editor shows at once.
  for (int i = 0; i < 40; ++i) text += "Line " + std::to_string(i) + "\n";
  text += "The end";
  auto user = message(ChatRole::user, text);
  state->chats.messages.set({user});
  show();
  transcript->messageActions()->startEditing(QString::fromStdString(user.id.uuidString()));
  pump(200);
  auto* field = item("inlineEditorField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->property("cursorPosition").toInt(), field->property("length").toInt());
  // A Flickable puts its children into a content item, so the field's grandparent is the
  // Flickable. Another level of nesting in the QML would break this.
  auto* flick = field->parentItem()->parentItem();
  ASSERT_TRUE(flick);
  const double contentY = flick->property("contentY").toDouble();
  const QRectF caret = field->property("cursorRectangle").toRectF();
  EXPECT_GT(contentY, 0) << "scrolled beyond the first lines";
  // The visible part ends at contentY plus the height. With contentY 500 and height 200 the caret
  // may reach 701, one pixel being left for rounding.
  EXPECT_LE(caret.bottom(), contentY + flick->height() + 1) << "the caret is in view";
  EXPECT_LT(flick->height(), field->height()) << "12 lines at most, then it scrolls";
}

TEST_F(MessageActionsViewTest, HoverShowsTheBarAndShiftF10OpensTheMenu) {
  auto first = message(ChatRole::user, "Why is the sky blue?");
  auto second = message(ChatRole::user, "And at night?");
  state->chats.messages.set({first, second});
  show();

  // The bar is transparent until the pointer is over the row.
  auto bars = items("messageActionBar");
  ASSERT_EQ(bars.size(), 2);
  EXPECT_EQ(bars[0]->opacity(), 0);
  EXPECT_EQ(bars[1]->opacity(), 0);
  const auto overlays = items("messageRowActions");
  ASSERT_EQ(overlays.size(), 2);
  // mouseMove expects window coordinates, so the point inside the second row is mapped first. Both
  // lists come from the same walk, so equal indexes mean the same row.
  const QPointF over = overlays[1]->mapToScene(QPointF(20, 10));
  QTest::mouseMove(window.get(), over.toPoint());
  pump();
  EXPECT_EQ(bars[1]->opacity(), 1);
  EXPECT_EQ(bars[0]->opacity(), 0) << "only the row under the pointer";

  // Shift+F10 on the focused row opens its context menu with the menu titles.
  overlays[1]->forceActiveFocus();
  QTest::keyClick(window.get(), Qt::Key_F10, Qt::ShiftModifier);
  pump();
  QObject* menu = nullptr;
  // The menu is a plain QObject child of the row's overlay and not a visual item, so items() could
  // not find it.
  for (auto* child : overlays[1]->children())
    if (child->objectName() == "messageContextMenu") menu = child;
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->property("opened").toBool());
  QMetaObject::invokeMethod(menu, "close");
  pump();
}

}  // namespace
