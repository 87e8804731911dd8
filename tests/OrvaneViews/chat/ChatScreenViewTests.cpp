#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include <memory>
#include <string>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneCore::UUID;

// The chat screen's QML in an offscreen window of a given height, over a
// root state whose messages the test writes.
class ChatScreenViewTest : public ViewsTest::FreshHome {
 protected:
  ChatScreenViewTest() {
    state = makeRootState(defaults, settings, main, clock);
    // The composer's field takes text only while a chat model is loaded.
    EngineKit::LoadedModel chatModel;
    chatModel.request.modelID = OrvaneCore::OrvaneModelID("chat-model");
    state->models.loadedModels.set({chatModel});
    OrvaneViews::ComposerModel::Actions actions;
    actions.send = [](std::string) { return false; };
    actions.canStartTurn = [] { return true; };
    model = std::make_unique<OrvaneViews::ChatScreenModel>(*state, state->flows().agent,
                                                           OrvaneViews::recoveryFlows(state->flows()), actions);
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(engine);
    engine.rootContext()->setContextProperty("screenModel", model.get());
  }
  ~ChatScreenViewTest() override {
    window.reset();
    main.runUntilIdle();
  }

  void show(int height) {
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport Orvane.Views\nimport Orvane.Views.Chat\n"
                                 "Window { width: 600; height: ") +
                          QByteArray::number(height) +
                          "; visible: true\n"
                          "  ChatScreen { anchors.fill: parent; screen: screenModel } }",
                      QUrl("qrc:/test/ChatScreenHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ASSERT_TRUE(processEventsUntil([&] { return item("composer") && item("composer")->height() > 0; }));
  }

  // The named item while it is part of the window's visible scene.
  QQuickItem* item(const char* name) const {
    auto* found = window ? window->findChild<QQuickItem*>(name) : nullptr;
    return found && found->isVisible() && found->window() ? found : nullptr;
  }

  ChatKit::StoredMessage message(std::string content) {
    return ChatKit::StoredMessage(UUID::random(), UUID::random(), 0, EngineKit::ChatRole::user, std::move(content),
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, {});
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::ChatScreenModel> model;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

// The empty state fills the conversation area with the status-strip slot and
// the composer below; typed text and focus survive the switch to the
// transcript and back.
TEST_F(ChatScreenViewTest, EmptyStateGivesWayToTheTranscriptAndTheComposerKeepsItsText) {
  show(720);
  ASSERT_NE(item("emptyState"), nullptr);
  EXPECT_EQ(item("messageList"), nullptr);
  // Without a status strip the slot takes no room.
  EXPECT_EQ(item("statusStripSlot"), nullptr);
  auto* text = item("composerText");
  ASSERT_NE(text, nullptr);
  text->forceActiveFocus();
  text->setProperty("text", "half a thought");
  EXPECT_EQ(model->composer()->text(), "half a thought");

  state->chats.messages.set({message("hello")});
  ASSERT_TRUE(processEventsUntil([&] { return item("messageList") && !item("emptyState"); }));
  EXPECT_EQ(item("composerText"), text) << "the composer stays in place";
  EXPECT_EQ(text->property("text").toString(), "half a thought");
  EXPECT_TRUE(text->hasActiveFocus());
  EXPECT_EQ(item("messageList")->property("count").toInt(), 1);

  state->chats.messages.set({});
  ASSERT_TRUE(processEventsUntil([&] { return item("emptyState") && !item("messageList"); }));
  EXPECT_EQ(text->property("text").toString(), "half a thought");
  EXPECT_TRUE(text->hasActiveFocus());
}

// In a window 300 high the composer keeps its natural height and the
// conversation area takes what is left.
TEST_F(ChatScreenViewTest, AShortWindowShrinksTheConversationNotTheComposer) {
  show(300);
  auto* composer = item("composer");
  auto* conversation = item("conversationArea");
  ASSERT_NE(conversation, nullptr);
  processEventsUntil([&] { return conversation->height() > 0; });
  const double natural = composer->implicitHeight();
  EXPECT_GT(natural, 0);
  EXPECT_DOUBLE_EQ(composer->height(), natural);
  EXPECT_DOUBLE_EQ(conversation->height(), 300 - natural);
  EXPECT_GT(conversation->height(), 0);
}

}  // namespace

namespace {

// Each window of the program with its title and first size; the main window
// carries the model picker in its toolbar.
TEST_F(ChatScreenViewTest, WindowsHaveTheirTitlesAndFirstSizes) {
  OrvaneViews::MainWindowModel mainModel(*state, {});
  struct WindowCase {
    const char* file;
    const char* title;
    int width, height;
  };
  for (const auto& c :
       {WindowCase{"MainWindow.qml", "Orvane", 1100, 720}, WindowCase{"HelpWindow.qml", "Orvane Help", 760, 560},
        WindowCase{"SettingsWindow.qml", "Settings", 920, 680}}) {
    SCOPED_TRACE(c.file);
    QQmlComponent component(&engine, QUrl(QString("qrc:/qt/qml/Orvane/Views/") + c.file));
    std::unique_ptr<QObject> made(
        component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(&mainModel)}}));
    auto* shown = qobject_cast<QQuickWindow*>(made.get());
    ASSERT_NE(shown, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(shown->title().toStdString(), c.title);
    EXPECT_EQ(shown->width(), c.width);
    EXPECT_EQ(shown->height(), c.height);
    if (std::string(c.file) == "MainWindow.qml") {
      EXPECT_NE(shown->findChild<QObject*>("modelPicker"), nullptr);
    }
  }
}

}  // namespace

#include <Orvane/Views/qt/QuickModelFileChooser.hpp>

namespace {

// The chooser's dialog loads over a window and hands a cancel to its reply,
// once.
TEST_F(ChatScreenViewTest, ModelChooserDialogAnswersACancelOnce) {
  show(300);
  std::vector<std::optional<std::filesystem::path>> answers;
  OrvaneViews::ModelChooserReply reply([&](std::optional<std::filesystem::path> file) { answers.push_back(file); });
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/Qt/ModelChooser.qml"));
  std::unique_ptr<QObject> dialog(component.createWithInitialProperties(
      {{"reply", QVariant::fromValue<QObject*>(&reply)}, {"nameFiltersList", QStringList{"Model files (*.gguf)"}}}));
  ASSERT_NE(dialog, nullptr) << component.errorString().toStdString();
  dialog->setProperty("parentWindow", QVariant::fromValue<QObject*>(window.get()));
  QMetaObject::invokeMethod(dialog.get(), "open");
  EXPECT_TRUE(processEventsUntil([&] { return dialog->property("visible").toBool(); }));
  QMetaObject::invokeMethod(dialog.get(), "reject");
  QMetaObject::invokeMethod(dialog.get(), "reject");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);
}

}  // namespace
