// The Quick Ask panel's QML in an offscreen window over a real controller
// and an engine the test feeds: what shows before a question, with a
// selection, while a model loads, while the answer streams and after a
// failure, and what Copy puts on the clipboard. Also the page of a linked
// model the catalogue lacks.
#include <fstream>
#include <memory>
#include <string>

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/quickask/QuickAskModel.hpp>
#include <Orvane/quickask/QuickAskController.hpp>

#include "ViewsTestEnvironment.hpp"
#include "support/FedChatEngine.hpp"

namespace {

using Phase = Orvane::QuickAskController::Phase;

// The fixture joins a real root state and controller to a fed engine, so that a test drives the
// panel from both ends: it asks through the controller and answers through the engine. Members are
// destroyed in reverse order, so the settings store, declared first, outlives the settings, state
// and model built on it.
class QuickAskViewTest : public ViewsTest::FreshHome {
 protected:
  // The state starts past onboarding with a model already loaded and chosen for chat, so that
  // ask() can go straight to the engine. The load test has to undo both settings first.
  QuickAskViewTest() {
    state = makeRootState(defaults, settings, main, clock);
    settings.onboardingStep.set(std::string("done"));
    controller->state = state;
    controller->flows.emplace(Orvane::QuickAskFlows{state->flows().loading, state->flows().chat});
    // The closure hands out the fixture's own engine, which is how a test can read the requests
    // and feed the replies of the object the state talks to.
    state->appleModel = [this] { return Orvane::AppState::AppleModelResult(engine); };
    auto loaded = EngineKit::LoadedModel::appleFoundation(4096);
    state->models.loadedModels.set({loaded});
    state->models.chatModelID.set(loaded.request.modelID);
    model = std::make_unique<OrvaneViews::QuickAskModel>(controller);
    // The types, import path and markdown views have to be known to the engine before show()
    // compiles QML that imports them.
    OrvaneViews::registerViewTypes();
    qml.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(qml);
    // QML gets a bare pointer under this name, so the model must stay alive as long as a window
    // binds to it.
    qml.rootContext()->setContextProperty("askModel", model.get());
  }
  ~QuickAskViewTest() override {
    // The order matters: the controller stops first, then the window goes while the model and QML
    // engine it uses still exist. Deferred deletions are then delivered by hand, and the executor
    // is drained while the state that queued work may refer to is still there.
    controller->stop();
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    main.runUntilIdle();
  }

  // The body is placed inside a 640 by 520 window, so another view can be tested by passing its
  // QML. A fatal assertion here leaves just this function, not the test that called it.
  void show(const QByteArray& body = "QuickAskView { anchors.fill: parent; model: askModel }") {
    QQmlComponent component(&qml);
    component.setData(
        "import QtQuick\nimport Orvane.Views.Models\nimport Orvane.Views.QuickAsk\nWindow { width: 640; height: 520; "
        "visible: true\n" +
            body + "\n}",
        QUrl("qrc:/test/QuickAskHost.qml"));
    // A component that doesn't compile creates no object, the cast then gives null, and the
    // assertion prints the QML errors.
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    settle();
  }
  // The executor runs first, so that the changes it makes get the Qt event time that follows. The
  // condition is never true, so the wait runs to its limit of 60 and gives bindings and layout
  // time to catch up.
  void settle() {
    main.runUntilIdle();
    processEventsUntil([] { return false; }, 60);
  }
  QQuickItem* item(const char* name) const { return window->findChild<QQuickItem*>(name); }
  // A missing item counts as not shown, and isVisible() also takes hidden parents into account. A
  // false result therefore covers both an item that was not created and one inside a hidden block.
  bool shown(const char* name) const {
    auto* found = item(name);
    return found && found->isVisible();
  }
  // The item must exist, as its property is read directly; tests call this for names they expect
  // to find.
  QString text(const char* name) const { return item(name)->property("text").toString(); }
  // The question goes through the same field the panel edits, and settling afterwards lets the
  // request reach the engine before the test looks at it.
  void ask(const std::string& question) {
    controller->question.set(question);
    controller->ask();
    settle();
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::shared_ptr<TestSupport::FedChatEngine> engine = std::make_shared<TestSupport::FedChatEngine>();
  std::shared_ptr<Orvane::QuickAskController> controller = std::make_shared<Orvane::QuickAskController>();
  std::unique_ptr<OrvaneViews::QuickAskModel> model;
  QQmlEngine qml;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(QuickAskViewTest, BeforeAQuestionOnlyTheQuestionRowShows) {
  show();
  EXPECT_TRUE(shown("quickAskQuestion"));
  EXPECT_TRUE(item("quickAskQuestion")->hasActiveFocus()) << "the field takes the focus";
  EXPECT_EQ(text("quickAskPlaceholder"), QString::fromUtf8("Ask anything\u2026"));
  for (const char* hidden : {"quickAskStop", "quickAskChip", "quickAskStatus", "quickAskAnswerBlock"})
    EXPECT_FALSE(shown(hidden)) << hidden;
}

TEST_F(QuickAskViewTest, TheSelectionChipShowsTwoLinesAndCanBeRemoved) {
  show();
  // Passing a text opens the panel with a selection. It has three lines, one more than the chip
  // has room for.
  controller->show(std::string("first line\nsecond line\nthird line"));
  settle();
  ASSERT_TRUE(shown("quickAskChip"));
  EXPECT_EQ(item("quickAskSelection")->property("lineCount").toInt(), 2);
  EXPECT_EQ(text("quickAskPlaceholder"), QString::fromUtf8("Ask about the selected text\u2026"));
  EXPECT_EQ(item("quickAskRemoveSelection")->property("help").toString(), "Remove the selected text");

  // Emitting the button's signal by name runs its QML handler without having to aim a mouse event
  // at it.
  QMetaObject::invokeMethod(item("quickAskRemoveSelection"), "clicked");
  settle();
  EXPECT_FALSE(shown("quickAskChip"));
  EXPECT_EQ(text("quickAskPlaceholder"), QString::fromUtf8("Ask anything\u2026"));
  // Hiding the chip is not enough: the request that follows must hold the bare question, with
  // nothing of the removed selection in it.
  ask("Only this?");
  ASSERT_EQ(engine->requests.size(), 1u);
  EXPECT_EQ(engine->requests[0].messages.back().content, "Only this?");
}

TEST_F(QuickAskViewTest, ALoadShowsTheModelsNameAndStop) {
  // With no loaded model and no chosen one, the question has to start a load of the library's
  // model.
  state->models.loadedModels.set({});
  state->models.chatModelID.set(std::nullopt);
  StorageKit::LocalModel library;
  library.id = "tiny";
  library.displayName = "Tiny Chat";
  library.rootPath = (home() / "tiny.gguf").string();
  // The library entry points at a real file, though its content is just four letters, because
  // nothing in this test reads it as a model.
  std::ofstream(library.rootPath) << "gguf";
  library.capabilities.chat = true;
  state->models.libraryModels.set({library});
  // The load is replaced by one that does nothing, so it doesn't finish and the loading state
  // stays on screen to be checked.
  controller->startLoad = [](Orvane::AppState&, const StorageKit::LocalModel&) {};
  show();
  ask("Hello?");
  EXPECT_EQ(text("quickAskStatusText"), QString::fromUtf8("Loading Tiny Chat\u2026"));
  EXPECT_TRUE(shown("quickAskStop"));
  EXPECT_FALSE(shown("quickAskAnswerBlock"));
}

// Before text: "Thinking…" and Stop; while text streams no status, the
// answer block grows to 300 points and then scrolls; Open in Chat waits for
// the end.
TEST_F(QuickAskViewTest, TheAnswerStreamsIntoABlockOfAtMostThreeHundredPoints) {
  show();
  ask("Tell me");
  ASSERT_TRUE(shown("quickAskStatus"));
  EXPECT_EQ(text("quickAskStatusText"), QString::fromUtf8("Thinking\u2026"));
  EXPECT_TRUE(shown("quickAskStop"));

  // The index 0 names the stream of the first request, which ask() has already opened.
  engine->say(0, "A first line.");
  settle();
  EXPECT_FALSE(shown("quickAskStatus"));
  ASSERT_TRUE(shown("quickAskAnswerBlock"));
  const double small = item("quickAskAnswerScroll")->height();
  EXPECT_LT(small, 300);
  EXPECT_FALSE(item("quickAskOpenInChat")->isEnabled());
  std::string longer;
  // Forty paragraphs are far more than 300 points can hold, so the limit is reached whatever the
  // exact line height.
  for (int i = 0; i < 40; ++i) longer += "\n\nAnother paragraph of the answer, number " + std::to_string(i) + ".";
  engine->say(0, longer);
  settle();
  // The visible height stops at exactly 300 while the content height goes on past it, and that
  // difference is what makes the block scroll.
  EXPECT_EQ(item("quickAskAnswerScroll")->height(), 300);
  EXPECT_GT(item("quickAskAnswerScroll")->property("contentHeight").toDouble(), 300);
  engine->feeds[0].finish();
  // The end of the stream arrives through the executor, so each round of the wait has to run it
  // before looking at the phase.
  ASSERT_TRUE(processEventsUntil([&] {
    main.runUntilIdle();
    return controller->phase() == Phase::done();
  }));
  settle();
  EXPECT_TRUE(item("quickAskOpenInChat")->isEnabled());
  EXPECT_FALSE(shown("quickAskStop"));
}

TEST_F(QuickAskViewTest, AFailureShowsItsWarningAboveTheTextThatArrived) {
  show();
  ask("Tell me");
  // The hidden thinking comes before the visible text, so the copy at the end can show that it is
  // left out.
  engine->say(0, "<think>hidden</think>Partial answer");
  engine->feeds[0].finish(std::make_exception_ptr(std::runtime_error("connection lost")));
  ASSERT_TRUE(processEventsUntil([&] {
    main.runUntilIdle();
    return controller->phase().kind == Phase::Kind::failed;
  }));
  settle();
  EXPECT_TRUE(shown("quickAskStatus"));
  // The warning is compared with the phase's own text, so the test checks that it reaches the
  // panel without fixing its wording.
  EXPECT_EQ(text("quickAskStatusText").toStdString(), controller->phase().text);
  EXPECT_TRUE(shown("quickAskAnswerBlock"));
  EXPECT_FALSE(item("quickAskOpenInChat")->isEnabled());
  ASSERT_TRUE(item("quickAskCopy")->isEnabled());
  // A known text goes on the clipboard first; otherwise a Copy that did nothing could pass on what
  // was there before.
  QGuiApplication::clipboard()->setText("before");
  QMetaObject::invokeMethod(item("quickAskCopy"), "clicked");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Partial answer");
}

TEST_F(QuickAskViewTest, AnUnknownModelsPageNamesItAndLeadsToTheWebSite) {
  // This page takes a model's ID and needs no question or controller, and the ID must come back
  // inside the sentence in curly quotes.
  show("UnknownModelView { anchors.fill: parent; modelID: \"acme-mystery\" }");
  EXPECT_EQ(text("emptyStateTitle"), "This model isn't in the catalogue yet");
  EXPECT_EQ(
      text("emptyStateDetail"),
      QString::fromUtf8("Orvane doesn't know \u201cacme-mystery\u201d. It may be added in a later catalogue update."));
  EXPECT_EQ(text("browseModelsButton"), "Browse Models on orvane.app");
}

}  // namespace
