// The empty states' QML in offscreen windows: the chat screen's empty chat
// with its prompt cards (clicked, greyed while no turn can start) and its
// tip card (recorded when it comes on screen, never in a private chat), an
// agent's chat, and code mode's empty state in the main window's slot.
#include <memory>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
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
#include <Orvane/Views/chat/ChatScreenModels.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/empty/CodeEmptyModel.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneCore::UUID;

class EmptyStatesViewTest : public ViewsTest::FreshHome {
 protected:
  EmptyStatesViewTest() {
    state = makeRootState(defaults, settings, main, clock);
    state->calendar = [](std::chrono::system_clock::time_point) {
      return OrvaneCore::DiscoveryTip::CalendarDay{2026, 12, 19};
    };
    EngineKit::LoadedModel chatModel;
    chatModel.request.modelID = OrvaneCore::OrvaneModelID("chat-model");
    state->models.loadedModels.set({chatModel});
    selectChat(false);
    OrvaneViews::ComposerModel::Actions actions;
    actions.send = [this](std::string text) {
      sent.push_back(std::move(text));
      return true;
    };
    actions.canStartTurn = [this] { return state->flows().chat.canStartTurn(); };
    model = std::make_unique<OrvaneViews::ChatScreenModel>(*state, state->flows().agent,
                                                           OrvaneViews::recoveryFlows(state->flows()), actions);
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(engine);
    engine.rootContext()->setContextProperty("screenModel", model.get());
  }
  ~EmptyStatesViewTest() override {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    main.runUntilIdle();
  }

  void selectChat(bool isPrivate) {
    ChatKit::ChatThread chat(thread, "New chat", std::chrono::system_clock::now());
    chat.isPrivate = isPrivate;
    state->chats.threads.set({chat});
    state->chats.selectedChatID.set(thread);
  }

  void show(const QByteArray& body) {
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views.Chat\nimport Orvane.Views.Empty\nWindow { width: 720; height: 900; "
        "visible: true\n" +
            body + "\n}",
        QUrl("qrc:/test/EmptyStatesHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    processEventsUntil([] { return false; }, 100);
  }
  void showChatScreen() { show("ChatScreen { anchors.fill: parent; screen: screenModel }"); }

  // The visible items of that name in the window.
  // (Repeaters' items are found through the visual tree.)
  std::vector<QQuickItem*> items(const char* name) const {
    std::vector<QQuickItem*> found;
    if (window) collect(window->contentItem(), QString::fromLatin1(name), found);
    return found;
  }
  static void collect(QQuickItem* parent, const QString& name, std::vector<QQuickItem*>& found) {
    for (auto* child : parent->childItems()) {
      if (!child->isVisible()) continue;
      if (child->objectName() == name) found.push_back(child);
      collect(child, name, found);
    }
  }
  QQuickItem* item(const char* name) const {
    const auto all = items(name);
    return all.empty() ? nullptr : all.front();
  }

  void click(QQuickItem* target) {
    const QPoint centre = target->mapToScene({target->width() / 2, target->height() / 2}).toPoint();
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
    processEventsUntil([] { return false; }, 50);
  }
  void hover(QQuickItem* target) {
    const QPointF centre = target->mapToScene({target->width() / 2, target->height() / 2});
    QMouseEvent move(QEvent::MouseMove, centre, window->mapToGlobal(centre), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &move);
    processEventsUntil([] { return false; }, 200);
  }
  static double offsetOf(QQuickItem* card) {
    auto* offset = card->findChild<QObject*>("promptCardOffset");
    return offset ? offset->property("x").toDouble() : 0;
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::ChatScreenModel> model;
  std::vector<std::string> sent;
  UUID thread = UUID::random();
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

// A click on a card sends its prompt as the first message; while a model
// loads the cards are greyed, inert and do not lift under the pointer.
TEST_F(EmptyStatesViewTest, PromptCardsSendTheirTextAndAreInertWhileNoTurnCanStart) {
  showChatScreen();
  ASSERT_EQ(items("promptCard").size(), 3u);
  auto* first = items("promptCard").front();
  hover(first);
  EXPECT_DOUBLE_EQ(offsetOf(first), -2) << "an enabled card lifts under the pointer";
  click(first);
  EXPECT_EQ(sent, std::vector<std::string>{"Plan a relaxed weekend in a city I\u2019ve never visited"});

  state->status.status.set(Orvane::StatusItem::loading("Qwen3 8B", EngineKit::LoadPhase::starting()));
  ASSERT_TRUE(processEventsUntil([&] { return !first->isEnabled(); }));
  EXPECT_DOUBLE_EQ(first->opacity(), 0.55);
  hover(items("promptCard")[1]);
  hover(first);
  EXPECT_DOUBLE_EQ(offsetOf(first), 0) << "a disabled card does not lift";
  click(first);
  EXPECT_EQ(sent.size(), 1u);
}

// The tip card is recorded as today's when it comes on screen; a private
// chat shows the starters but no card and records nothing; the card's
// button stops tips.
TEST_F(EmptyStatesViewTest, TheTipCardIsRecordedWhenShownAndNeverInPrivateChats) {
  selectChat(true);
  showChatScreen();
  EXPECT_EQ(items("promptCard").size(), 3u);
  EXPECT_EQ(item("discoveryCard"), nullptr);
  EXPECT_EQ(settings.discoveryShown(), std::nullopt);

  selectChat(false);
  ASSERT_TRUE(processEventsUntil([&] { return item("discoveryCard") != nullptr; }));
  EXPECT_EQ(item("tipTitle")->property("text").toString(), "Agents do one job well");
  EXPECT_EQ(settings.discoveryShown(), (OrvaneCore::DiscoveryTip::Shown{"agents", "2026-12-19"}));

  click(item("tipDismissButton"));
  EXPECT_FALSE(settings.discoveryCards());
  ASSERT_TRUE(processEventsUntil([&] { return item("discoveryCard") == nullptr; }));
}

// Without a model the hero says so, with "Browse Models" as its one button.
TEST_F(EmptyStatesViewTest, TheNoModelStateShowsItsHeroAndButton) {
  state->models.loadedModels.set({});
  showChatScreen();
  ASSERT_NE(item("heroTitle"), nullptr);
  EXPECT_EQ(item("heroTitle")->property("text").toString(), "No model loaded");
  ASSERT_EQ(items("emptyChatButton").size(), 1u);
  click(items("emptyChatButton").front());
  EXPECT_EQ(state->chats.screen(), std::optional(Orvane::SidebarItem::models()));
}

// An agent's chat shows its own state in place of the hero.
TEST_F(EmptyStatesViewTest, AnAgentsChatShowsTheAgentsState) {
  auto agent = makeAgent(main, "agent-project");
  state->agents.agents.set({{thread, agent}});
  AgentKit::AgentOptions options;
  options.avatar = "\xF0\x9F\xA6\x8A";
  options.starters = {"Find three sources on bees"};
  agent->persona.set(AgentKit::AgentPersona("research assistant", "Look things up.\nNot for: poems", std::nullopt,
                                            "Finds sources.", std::nullopt, {}, std::nullopt, false, options));
  showChatScreen();
  ASSERT_NE(item("agentEmptyView"), nullptr);
  EXPECT_EQ(item("emptyHero"), nullptr);
  EXPECT_EQ(item("agentName")->property("text").toString(), "Research Assistant");
  EXPECT_EQ(item("agentAvatar")->property("shownText").toString().toStdString(), "\xF0\x9F\xA6\x8A");
  EXPECT_EQ(item("agentNoteText")->property("text").toString(), "Not for: Poems");
  ASSERT_EQ(items("promptCard").size(), 1u);
  click(items("promptCard").front());
  EXPECT_EQ(sent, std::vector<std::string>{"Find three sources on bees"});
  Orvane::AgentFlow::shutDownAgent(*agent);
  window.reset();
  state->agents.agents.set({});
}

// The code empty view over its model: the buttons of the state without a
// project and the notice of a missing model.
TEST_F(EmptyStatesViewTest, TheCodeEmptyViewShowsTheFirstSteps) {
  state->models.loadedModels.set({});
  OrvaneViews::CodeEmptyModel code(*state, state->flows().agent);
  engine.rootContext()->setContextProperty("codeModel", &code);
  show("CodeEmptyView { anchors.fill: parent; model: codeModel }");
  ASSERT_NE(item("codeHero"), nullptr);
  EXPECT_NE(item("addProjectButton"), nullptr);
  EXPECT_NE(item("newDocumentProjectButton"), nullptr);
  EXPECT_NE(item("codeEmptyNote"), nullptr);
  EXPECT_EQ(item("sessionButtons"), nullptr);
  ASSERT_NE(item("codingReason"), nullptr);
  EXPECT_EQ(item("codingReason")->property("text").toString(), "Load a coding model first.");
  EXPECT_EQ(item("codingReasonButton")->property("text").toString(), "Get a Coding Model");
  window.reset();
}

}  // namespace
