// The transcript's QML over a real ListView in an offscreen window, its pin
// passes on the root state's manual clock: opening at the end, the jump
// button, following a stream, sending while scrolled up, the user taking
// hold, scroll targets; the typing dots and the window visibility reader.
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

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
#include <Orvane/transcript/TranscriptScroller.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using namespace std::chrono_literals;
using EngineKit::ChatRole;
using OrvaneCore::UUID;

class TranscriptViewTest : public ViewsTest::FreshHome {
 protected:
  TranscriptViewTest() {
    state = makeRootState(defaults, settings, main, clock);
    // Without animations the view's state shows at once.
    Orvane::AppearanceModel::shared().setReduceMotion(true);
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(engine);
  }
  ~TranscriptViewTest() override {
    Orvane::AppearanceModel::shared().setReduceMotion(false);
    window.reset();
    transcript.reset();
    main.runUntilIdle();
  }

  void show(int height = 400) {
    transcript = std::make_unique<OrvaneViews::TranscriptModel>(
        *state, state->flows().agent, OrvaneViews::recoveryFlows(state->flows()), [] { return true; });
    engine.rootContext()->setContextProperty("transcriptModel", transcript.get());
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport Orvane.Views.Chat\nWindow { width: 600; height: ") +
                          QByteArray::number(height) +
                          "; visible: true\n  MessageList { anchors.fill: parent; transcript: transcriptModel } }",
                      QUrl("qrc:/test/TranscriptHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    settle();
  }

  // Lets layout, the posted jobs and the pin checks run: `time` on the clock.
  void settle(conc::Duration time = 3100ms) {
    pump();
    for (auto step = 0ms; step < time; step += 50ms) {
      clock.advance(50ms);
      main.runUntilIdle();
      QCoreApplication::processEvents();
    }
    main.runUntilIdle();
    QCoreApplication::processEvents();
  }

  // A short round of events (layout, bindings, deferred deletes).
  static void pump() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // Items by name through the visual tree (a Repeater's or a list's
  // delegates are not QObject children of anything).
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
  QQuickItem* view() const { return item("transcriptView"); }
  double markerY() const { return view()->property("markerY").toDouble(); }
  bool atEnd() const { return markerY() <= view()->height() + 4; }
  bool jumpShown() const { return item("jumpToLatest")->isVisible(); }
  void scrollTo(double y) {
    view()->setProperty("contentY", y);
    QCoreApplication::processEvents();
  }

  ChatKit::StoredMessage message(ChatRole role, std::string content) {
    return ChatKit::StoredMessage(UUID::random(), thread, 0, role, std::move(content), std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
  }
  std::vector<ChatKit::StoredMessage> longChat(int count) {
    std::vector<ChatKit::StoredMessage> messages;
    for (int i = 0; i < count; ++i)
      messages.push_back(message(i % 2 ? ChatRole::assistant : ChatRole::user,
                                 "Message " + std::to_string(i) + " with a few words to wrap."));
    return messages;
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

TEST_F(TranscriptViewTest, OpensAtItsEndAndTheJumpButtonFollowsTheBottom) {
  state->chats.messages.set(longChat(80));
  show();
  EXPECT_TRUE(atEnd());
  EXPECT_FALSE(jumpShown());
  // Rows are made lazily: far fewer delegates than messages.
  EXPECT_GT(items("messageRow").size(), 3);
  EXPECT_LT(items("messageRow").size(), 40);

  const double end = view()->property("contentY").toDouble();
  scrollTo(end - 5);
  settle(300ms);
  EXPECT_TRUE(jumpShown()) << "more than 4 points from the end";
  scrollTo(end - 3);
  settle(300ms);
  EXPECT_FALSE(jumpShown()) << "within 4 points";

  scrollTo(0);
  settle(300ms);
  ASSERT_TRUE(jumpShown());
  QMetaObject::invokeMethod(item("jumpToLatest"), "clicked");
  settle(600ms);
  EXPECT_TRUE(atEnd()) << markerY() << " " << view()->height();
}

TEST_F(TranscriptViewTest, AStreamIsFollowedAtTheBottomOnly) {
  auto messages = longChat(30);
  const auto reply = message(ChatRole::assistant, "");
  messages.push_back(reply);
  state->turn.streamingMessageID.set(reply.id);
  state->chats.messages.set(messages);
  show();
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += "More streamed words on a line of their own.\n\n";
    state->turn.streamingText.set(text);
    QCoreApplication::processEvents();
  }
  settle(200ms);
  EXPECT_TRUE(atEnd());

  scrollTo(view()->property("contentY").toDouble() - 300);
  settle(200ms);
  const double up = view()->property("contentY").toDouble();
  for (int i = 0; i < 6; ++i) {
    text += "Still more words.\n\n";
    state->turn.streamingText.set(text);
    settle(100ms);
  }
  EXPECT_DOUBLE_EQ(view()->property("contentY").toDouble(), up) << "scrolled up: the view stays put";
  EXPECT_TRUE(jumpShown());

  // Sending while scrolled up (the count changes) returns to the end.
  messages.push_back(message(ChatRole::user, "Another question"));
  state->chats.messages.set(messages);
  settle();
  EXPECT_TRUE(atEnd());
}

// Rows can grow long after a reply ended (formulas and pictures finish
// drawing late): a transcript at its end keeps its end in view, one the user
// scrolled up stays where it is.
TEST_F(TranscriptViewTest, GrowthAfterTheReplyEndedIsFollowedAtTheBottomOnly) {
  auto messages = longChat(30);
  auto reply = message(ChatRole::assistant, "");
  messages.push_back(reply);
  state->turn.streamingMessageID.set(reply.id);
  state->chats.messages.set(messages);
  show();
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "Streamed words on a line of their own.\n\n";
    state->turn.streamingText.set(text);
    QCoreApplication::processEvents();
  }
  const auto stored = [&] {
    return ChatKit::StoredMessage(reply.id, thread, 30, ChatRole::assistant, text, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
  };
  messages.pop_back();
  messages.push_back(stored());
  state->chats.messages.set(messages);
  state->turn.streamingMessageID.set(std::nullopt);
  state->turn.streamingText.set("");
  settle();  // past the pin checks that follow the end of a reply
  ASSERT_TRUE(atEnd());

  const auto growLastRow = [&] {
    text += "A late line that was drawn after the reply ended.\n\n";
    messages.pop_back();
    messages.push_back(stored());
    state->chats.messages.set(messages);
    settle(200ms);
  };
  for (int i = 0; i < 3; ++i) {
    growLastRow();
    EXPECT_TRUE(atEnd()) << "growth " << i << ": " << markerY() << " " << view()->height();
    EXPECT_FALSE(jumpShown()) << "growth " << i;
  }

  // A row that grows by itself, without its message changing (a formula
  // drawn in place of its source).
  const auto lastRow = [&] {
    QQuickItem* last = nullptr;
    for (auto* row : items("messageRow"))
      if (!last || row->parentItem()->y() > last->parentItem()->y()) last = row;
    return last->parentItem();
  };
  for (int i = 0; i < 3; ++i) {
    auto* row = lastRow();
    row->setHeight(row->height() + 18);
    settle(200ms);
    EXPECT_TRUE(atEnd()) << "row growth " << i << ": " << markerY() << " " << view()->height();
    EXPECT_FALSE(jumpShown()) << "row growth " << i;
  }

  scrollTo(view()->property("contentY").toDouble() - 300);
  settle(200ms);
  const double up = view()->property("contentY").toDouble();
  growLastRow();
  EXPECT_DOUBLE_EQ(view()->property("contentY").toDouble(), up) << "scrolled up: the view stays put";
  EXPECT_TRUE(jumpShown());
}

// A reply much taller than the view, below a question whose row is no
// longer built: the list estimates that row from the built ones, so each
// change of the reply's height moves the list's origin and its position
// before its height follows. A reply whose last lines shrink (a paragraph
// laid out again as it grows) and grow again is still followed to its end.
TEST_F(TranscriptViewTest, AReplyTallerThanTheViewIsFollowedThroughShrinksAndGrowth) {
  const auto question = message(ChatRole::user, "Tell me a long story");
  const auto reply = message(ChatRole::assistant, "");
  state->turn.streamingMessageID.set(reply.id);
  state->chats.messages.set({question, reply});
  show();
  std::string text;
  int paragraph = 0;
  const auto stream = [&](const std::string& next) {
    text = next;
    state->turn.streamingText.set(text);
    settle(50ms);
  };
  while (view()->property("contentHeight").toDouble() < 5 * view()->height())
    stream(text + "Paragraph " + std::to_string(++paragraph) +
           " of the story, long enough to wrap onto a second "
           "line in the transcript's column, and then some more words.\n\n");
  ASSERT_TRUE(atEnd());
  for (int round = 0; round < 12; ++round) {
    // The last paragraph shorter, then two more.
    stream(text.substr(0, text.size() - 60) + "\n\n");
    EXPECT_TRUE(atEnd()) << "shrink " << round << ": " << markerY() << " " << view()->height();
    for (int more = 0; more < 2; ++more)
      stream(text + "Paragraph " + std::to_string(++paragraph) +
             " goes on with the story for a line or two more, "
             "as replies do.\n\n");
    EXPECT_TRUE(atEnd()) << "growth " << round << ": " << markerY() << " " << view()->height();
    EXPECT_FALSE(jumpShown()) << "round " << round;
  }
}

TEST_F(TranscriptViewTest, ADragEndsThePinPass) {
  state->chats.messages.set(longChat(60));
  show();
  state->chats.messages.set(longChat(61));  // a new pass
  settle(100ms);
  QMetaObject::invokeMethod(view(), "flick", Q_ARG(qreal, 0), Q_ARG(qreal, 4000));
  settle(100ms);
  EXPECT_FALSE(transcript->scroller().pinPassRunning());
  settle(3s);
  EXPECT_FALSE(atEnd()) << "no correction brought it back";
}

TEST_F(TranscriptViewTest, ASearchTargetIsCentredOnceItsMessagesLoad) {
  const auto chat = longChat(80);
  const auto wanted = chat[10].id;
  state->chats.scrollTargetMessageID.set(wanted);
  state->chats.messages.set({message(ChatRole::user, "another chat")});
  show();
  EXPECT_EQ(state->chats.scrollTargetMessageID(), wanted) << "unknown here: held";
  state->chats.messages.set(chat);
  settle();
  EXPECT_FALSE(state->chats.scrollTargetMessageID());
  EXPECT_FALSE(atEnd()) << "no pin pass moved it away";
  int centred = -1;
  QMetaObject::invokeMethod(view(), "indexAt", Q_RETURN_ARG(int, centred), Q_ARG(qreal, 300),
                            Q_ARG(qreal, view()->property("contentY").toDouble() + view()->height() / 2));
  EXPECT_NEAR(centred, 10, 1);
}

// A search result in the open chat while a pin pass still runs: the list
// glides to the message, and neither the pass nor the rows built and
// measured on the way (they move the list's origin from its estimate) leave
// it anywhere but centred on the message.
TEST_F(TranscriptViewTest, ASearchTargetInTheOpenChatIsCentredAndStays) {
  state->chats.messages.set(longChat(80));
  show();
  Orvane::AppearanceModel::shared().setReduceMotion(false);
  const auto chat = longChat(81);
  state->chats.messages.set(chat);  // a new pass
  settle(100ms);
  ASSERT_TRUE(transcript->scroller().pinPassRunning());
  state->chats.scrollTargetMessageID.set(chat[10].id);
  // How far the message's middle lies from the middle of the visible area.
  const auto offCentre = [&]() -> std::optional<double> {
    QQuickItem* row = nullptr;
    QMetaObject::invokeMethod(view(), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, 10));
    if (!row) return std::nullopt;
    const double middle = row->mapToItem(view(), QPointF(0, row->height() / 2)).y();
    return std::abs(middle - view()->height() / 2);
  };
  const auto describe = [&] {
    const auto off = offCentre();
    return off ? std::to_string(*off) + " px off centre" : std::string("row not built");
  };
  // The glide ends when the list no longer moves to the row.
  ASSERT_TRUE(processEventsUntil([&] {
    settle(50ms);
    return !state->chats.scrollTargetMessageID() && !view()->property("movingToRow").toBool();
  })) << describe();
  const auto off = offCentre();
  ASSERT_TRUE(off) << "the message's row is not built";
  EXPECT_LE(*off, 2) << describe();
  settle(3s);
  pump();
  EXPECT_LE(offCentre().value_or(1e9), 2) << "it did not stay: " << describe();
  EXPECT_FALSE(atEnd());
}

TEST_F(TranscriptViewTest, TypingDotsStandStillWithReducedMotion) {
  const auto reply = message(ChatRole::assistant, "");
  state->turn.streamingMessageID.set(reply.id);
  state->chats.messages.set({message(ChatRole::user, "Hi"), reply});
  show();
  ASSERT_NE(item("typingDot0"), nullptr);
  for (const char* name : {"typingDot0", "typingDot1", "typingDot2"})
    EXPECT_DOUBLE_EQ(item(name)->property("lift").toDouble(), 0) << name;
  EXPECT_TRUE(item("runStatusChip")->isVisible());
  EXPECT_EQ(item("runStatusText")->property("text").toString(), "Thinking\u2026");
  state->turn.chatRetryNote.set("Retrying…");
  QCoreApplication::processEvents();
  EXPECT_FALSE(item("runStatusChip")->isVisible());
  EXPECT_TRUE(item("retryNote")->isVisible());
}

TEST_F(TranscriptViewTest, WindowVisibilityReports) {
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Orvane.Views.Qt\nWindow { width: 200; height: 100; visible: true\n"
      "  property var reports: []\n"
      "  WindowVisibilityReader { onChanged: (visible) => reports = reports.concat([visible]) } }",
      QUrl("qrc:/test/VisibilityHost.qml"));
  window.reset(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  const auto reports = [&] { return window->property("reports").toList(); };
  ASSERT_TRUE(processEventsUntil([&] { return !reports().isEmpty(); }));
  EXPECT_EQ(reports(), (QVariantList{true})) << "one report when placed in a visible window";
  window->requestActivate();
  QCoreApplication::processEvents();
  EXPECT_EQ(reports().size(), 1) << "no report without a change";

  window->showMinimized();
  ASSERT_TRUE(processEventsUntil([&] { return reports().size() == 2; }));
  window->showNormal();
  ASSERT_TRUE(processEventsUntil([&] { return reports().size() == 3; }));
  window->hide();
  ASSERT_TRUE(processEventsUntil([&] { return reports().size() == 4; }));
  window->show();
  ASSERT_TRUE(processEventsUntil([&] { return reports().size() == 5; }));
  EXPECT_EQ(reports(), (QVariantList{true, false, true, false, true}));
}

TEST_F(TranscriptViewTest, ActionButtonAndSummaryRowShowOnlyWhatTheyHave) {
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views.Chat\nimport Orvane.Views.Messages\n"
      "Window { width: 400; height: 200; visible: true\n"
      "  property string buttonName: button.Accessible.name\n"
      "  property string buttonTip: button.ToolTip.text\n"
      "  property string buttonText: button.text\n"
      "  property string summaryName: summary.Accessible.name\n"
      "  Column {\n"
      "    MessageActionButton { id: button; title: \"Copy\"; symbol: \"doc.on.doc\" }\n"
      "    RunSummaryRow { id: summary; summary: \"Worked for 5 s \u00B7 0 steps\" } } }",
      QUrl("qrc:/test/PiecesHost.qml"));
  window.reset(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  pump();
  EXPECT_EQ(window->property("buttonName").toString(), "Copy");
  EXPECT_EQ(window->property("buttonTip").toString(), "Copy");
  EXPECT_TRUE(window->property("buttonText").toString().isEmpty()) << "the title never shows as text";
  EXPECT_EQ(window->property("summaryName").toString(), "Worked for 5 s \u00B7 0 steps. Show steps");
  // No thinking steps and no tool calls: only the check mark, the text and the chevron.
  EXPECT_FALSE(item("summaryThinkingSteps")->isVisible());
  EXPECT_FALSE(item("summaryToolCalls")->isVisible());
}

// Inline code with no place to break (a path, a long identifier) wraps
// inside the reply's bubble: nothing is drawn right of the bubble, in a
// paragraph and in a list item, in a narrow window.
TEST_F(TranscriptViewTest, InlineCodeWithoutBreakPointsStaysInsideTheBubble) {
  const std::string path = "/home/someone/.cache/orvane/build-cache/objects/0f/9a3c5e7d1b2f4a6c8e0d2b4f6a8c0e2d.o";
  const std::string name = "SomeVeryLongTypeNameWithoutAnyBreakPointsInsideItAtAllWhatsoeverFactory";
  const std::string full = "It is in `" + path + "` and `" + name + "` reads it.\n\n- `" + name + name + "`\n";
  // Streamed a few characters at a time, as a reply arrives, then stored.
  auto reply = message(ChatRole::assistant, "");
  state->turn.streamingMessageID.set(reply.id);
  state->chats.messages.set({message(ChatRole::user, "Where is it?"), reply});
  ASSERT_NO_FATAL_FAILURE(show());
  window->resize(360, 400);
  for (std::size_t end = 3; end < full.size(); end += 7) {
    state->turn.streamingText.set(full.substr(0, end));
    pump();
  }
  state->turn.streamingText.set(full);
  settle(200ms);
  state->turn.streamingMessageID.set(std::nullopt);
  state->chats.messages.set({message(ChatRole::user, "Where is it?"), message(ChatRole::assistant, full)});
  settle();
  auto* bubble = item("replyBubble");
  ASSERT_TRUE(bubble);
  const QRectF inBubble = bubble->mapRectToScene(bubble->boundingRect());
  ASSERT_LE(inBubble.right(), window->width());
  const auto texts = items("markdownParagraph");
  ASSERT_FALSE(texts.isEmpty());
  for (auto* text : texts) {
    const QRectF at = text->mapRectToScene(QRectF(0, 0, text->property("contentWidth").toReal(), text->height()));
    EXPECT_LE(at.right(), inBubble.right()) << text->property("text").toString().toStdString();
  }
  // Drawn: right of the bubble and its shadow, over its rows, only the
  // transcript's own background.
  const QImage shot = window->grabWindow();
  const int from = int(std::ceil(inBubble.right())) + 6;
  const QColor paper = shot.pixelColor(shot.width() - 2, int(inBubble.top()) + 4);
  int inked = 0;
  for (int y = int(inBubble.top()); y < int(inBubble.bottom()); ++y)
    for (int x = from; x < shot.width(); ++x)
      if (shot.pixelColor(x, y) != paper) ++inked;
  EXPECT_EQ(inked, 0) << "pixels drawn right of the bubble (from x " << from << " of " << shot.width() << ")";
}

// A bubble's corners are large but for the small one at the bottom on the
// speaker's side: along a corner's diagonal, three pixels in lie outside a
// large corner, four in lie inside the small one (clear of the border and
// of the edges' smoothing).
TEST_F(TranscriptViewTest, BubblesHaveTheirSmallCornerOnTheSpeakersSide) {
  state->chats.messages.set({message(ChatRole::user, "Hello there, tell me a long story"),
                             message(ChatRole::assistant, "Once upon a time.\n\nThe end.")});
  ASSERT_NO_FATAL_FAILURE(show());
  settle();
  const QImage shot = window->grabWindow();
  struct Case {
    const char* bubble;
    bool tailOnRight;
  };
  for (const Case& c : {Case{"userBubble", true}, Case{"replyBubble", false}}) {
    SCOPED_TRACE(c.bubble);
    auto* bubble = item(c.bubble);
    ASSERT_TRUE(bubble);
    const QRect at = bubble->mapRectToScene(bubble->boundingRect()).toRect();
    // Inside the border, left of the text.
    const QColor fill = shot.pixelColor(at.left() + 6, at.center().y());
    const auto filledIn = [&](bool right, bool bottom) {
      const bool tail = bottom && right == c.tailOnRight;
      const int in = tail ? 4 : 3;
      const QColor seen =
          shot.pixelColor(right ? at.right() - in : at.left() + in, bottom ? at.bottom() - in : at.top() + in);
      return std::abs(seen.red() - fill.red()) + std::abs(seen.green() - fill.green()) +
                 std::abs(seen.blue() - fill.blue()) <=
             12;
    };
    EXPECT_FALSE(filledIn(false, false)) << "top left";
    EXPECT_FALSE(filledIn(true, false)) << "top right";
    EXPECT_EQ(filledIn(true, true), c.tailOnRight) << "bottom right";
    EXPECT_EQ(filledIn(false, true), !c.tailOnRight) << "bottom left";
  }
}

}  // namespace
