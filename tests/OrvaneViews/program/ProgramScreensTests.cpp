// The program's windows as a person goes through them, composed as the
// program composes them: every screen and sheet opened, QML's garbage
// collector run while each shows and after it closed, then the program quit
// (under the sanitizers a view model with two owners shows as a double
// delete); and the transcript after a long reply in a new chat, followed to
// its end and scrolled by the mouse wheel and the touchpad.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>
#include <QPointingDevice>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <nlohmann/json.hpp>

#include <OrvaneCore/net/DeepLink.hpp>

#include <tinymodel/TinyModel.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/App/DesktopIntegration.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/Onboarding.hpp>
#include <Orvane/Views/chat/ChatScreenModels.hpp>
#include <Orvane/Views/window/MenuCommandsModel.hpp>
#include <Orvane/Views/chat/MessageListModel.hpp>
#include <Orvane/Views/agent/AgentFolderBarModel.hpp>
#include <Orvane/Views/agent/AgentViewsModel.hpp>
#include <Orvane/Views/agents/AgentEditorSheets.hpp>
#include <Orvane/Views/developer/DeveloperSettingsModel.hpp>
#include <Orvane/Views/developer/RequestLogSheetModel.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>

#include "RunningProgram.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ViewsTest::RunningProgram;
using ViewsTest::runUntil;
using ViewsTest::visibleItem;
using ViewsTest::windowModel;

using ProgramScreensTest = ViewsTest::ProgramHome;

// Lets the views settle, runs the garbage collector and deletes what was
// deleted later, twice, so that whatever JavaScript let go of is gone.
void collect(OrvaneApp::AppDelegate& delegate) {
  for (int pass = 0; pass < 2; ++pass) {
    runUntil([] { return false; }, 50ms);
    delegate.engine().collectGarbage();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The top-level window whose QML file is `file`, when it shows.
QQuickWindow* shownWindow(const char* type) {
  for (auto* window : QGuiApplication::topLevelWindows()) {
    if (window->isVisible() && QString(window->metaObject()->className()).startsWith(type))
      return qobject_cast<QQuickWindow*>(window);
  }
  return nullptr;
}

// Opens every screen of the main window, every sheet over it, the settings
// window with each of its pages and their sheets, the help window, an alert
// and the Quick Ask panel, with the garbage collector run while each shows
// and after it closed; then quits as a person does. A view model deleted by
// JavaScript and by its C++ owner shows as a double delete here.
TEST_F(ProgramScreensTest, EveryScreenAndSheetOutlivesGarbageCollection) {
  fs::create_directories(home() / "orchard");
  auto program = std::make_unique<RunningProgram>(executable());
  auto& app = *program;
  auto& state = app.state();
  auto* window = app.delegate->openMainWindow();
  ASSERT_NE(window, nullptr);
  auto* model = windowModel(window);

  // The first-run steps, each drawn in turn.
  for (const auto step :
       {Orvane::OnboardingStep::welcome, Orvane::OnboardingStep::mode, Orvane::OnboardingStep::useCase,
        Orvane::OnboardingStep::permissions, Orvane::OnboardingStep::model, Orvane::OnboardingStep::importModels,
        Orvane::OnboardingStep::starters}) {
    SCOPED_TRACE(std::string(OrvaneCore::rawValue(step)));
    Orvane::Onboarding::goToStep(state, step);
    collect(*app.delegate);
    EXPECT_NE(visibleItem(window, "onboardingSlot"), nullptr);
  }
  app.skipSetup();
  state.settings().startersOffered.set(false);
  collect(*app.delegate);
  EXPECT_TRUE(runUntil([&] { return model->showsStartersSheet(); }, 5s));
  model->startersClosed();
  collect(*app.delegate);

  // The screens of the main window, each twice: the second visit makes its
  // view model afresh, and the first one goes.
  const auto show = [&](std::optional<Orvane::SidebarItem> screen, const char* slot) {
    state.chats.screen.set(screen);
    collect(*app.delegate);
    EXPECT_TRUE(runUntil([&] { return visibleItem(window, slot) != nullptr; }, 5s)) << slot;
  };
  for (int visit = 0; visit < 2; ++visit) {
    show(Orvane::SidebarItem::models(), "modelsScreenSlot");
    show(Orvane::SidebarItem::downloads(), "downloadsScreenSlot");
    show(std::nullopt, "workspaceArea");
  }
  model->setWorkMode("code");
  collect(*app.delegate);
  EXPECT_TRUE(runUntil([&] { return visibleItem(window, "codeEmptySlot") != nullptr; }, 5s));

  // A coding session with its sheets: the Code Mode sheet, the plan history
  // and the checkpoints, beside the inspector.
  state.agents.showAgentExplainer.set(true);
  collect(*app.delegate);
  state.agents.showAgentExplainer.set(false);
  auto adding = conc::spawn(app.main, [](std::shared_ptr<Orvane::AppState> s, fs::path folder) -> conc::Task<void> {
    auto project = co_await s->flows().agent.addProjectFolder(std::move(folder));
    if (project) co_await s->flows().agent.startSession(*project, false);
  }(state.shared_from_this(), home() / "orchard"));
  ASSERT_TRUE(runUntil([&] { return adding.isDone() && state.activeAgent() != nullptr; }, 20s));
  model->setShowInspector(true);
  collect(*app.delegate);
  auto* folderBar = model->chatScreen()->agentViews()->folderBar();
  using Sheet = void (OrvaneViews::AgentFolderBarModel::*)(bool);
  for (const Sheet sheet :
       {&OrvaneViews::AgentFolderBarModel::setShowPlanHistory, &OrvaneViews::AgentFolderBarModel::setShowCheckpoints}) {
    (folderBar->*sheet)(true);
    collect(*app.delegate);
    (folderBar->*sheet)(false);
    collect(*app.delegate);
  }
  model->setWorkMode("chat");

  // The sheets of the main window.
  model->setShowQuickOpen(true);
  collect(*app.delegate);
  model->setShowQuickOpen(false);
  for (auto* sheet : {&state.agents.showCreateSkillSheet, &state.agents.showInstallSkillSheet}) {
    sheet->set(true);
    collect(*app.delegate);
    sheet->set(false);
    collect(*app.delegate);
  }
  ASSERT_TRUE(ViewsTest::openAndLoad(app, window, tinyModel())) << "the load sheet shows on the way";
  collect(*app.delegate);

  // The settings window, page by page, with the agent sheets and the request log.
  state.openSettingsWindow();
  QQuickWindow* settings = nullptr;
  ASSERT_TRUE(runUntil([&] { return (settings = shownWindow("SettingsWindow")) != nullptr; }, 10s));
  for (int section = 0; section <= static_cast<int>(OrvaneCore::SettingsSection::privacy); ++section) {
    state.links.settingsTab.set(static_cast<OrvaneCore::SettingsSection>(section));
    collect(*app.delegate);
  }
  auto* pages = qobject_cast<OrvaneViews::SettingsWindowModel*>(settings->property("settings").value<QObject*>());
  ASSERT_NE(pages, nullptr);
  auto* agentSheets = qobject_cast<OrvaneViews::AgentEditorSheets*>(pages->agentSheets());
  agentSheets->openNewAgentSheet();
  collect(*app.delegate);
  agentSheets->newAgentSheetClosed();
  agentSheets->openEditor(Orvane::EditedAgent::blank());
  collect(*app.delegate);
  agentSheets->editorClosed();
  auto* developer = qobject_cast<OrvaneViews::DeveloperSettingsModel*>(pages->developer());
  auto* requestLog =
      qobject_cast<OrvaneViews::RequestLogSheetModel*>(developer->property("requestLog").value<QObject*>());
  ASSERT_NE(requestLog, nullptr);
  requestLog->open();
  collect(*app.delegate);
  settings->close();
  collect(*app.delegate);

  // The help window, an alert and the Quick Ask panel.
  state.openHelpWindow();
  QQuickWindow* help = nullptr;
  ASSERT_TRUE(runUntil([&] { return (help = shownWindow("HelpWindow")) != nullptr; }, 10s));
  collect(*app.delegate);
  help->close();
  state.presentAlert("The diagnostics could not be written.", "The folder is read-only.");
  QQuickWindow* alert = nullptr;
  ASSERT_TRUE(runUntil([&] { return (alert = shownWindow("AlertWindow")) != nullptr; }, 10s));
  collect(*app.delegate);
  alert->close();
  ASSERT_NE(state.desktop, nullptr);
  state.desktop->showPanel();
  collect(*app.delegate);
  state.desktop->hidePanel();
  collect(*app.delegate);

  // Quitting as a person does; the program then ends.
  app.delegate->requestQuit();
  ASSERT_TRUE(runUntil([&] { return app.terminations == 1; }, 60s));
  collect(*app.delegate);
  program.reset();
}

// A pointing device of the test's own, for the touchpad's scrolling.
const QPointingDevice& touchpad() {
  static const QPointingDevice device(
      "test touchpad", 4242, QInputDevice::DeviceType::TouchPad, QPointingDevice::PointerType::Finger,
      QInputDevice::Capability::Position | QInputDevice::Capability::Scroll | QInputDevice::Capability::PixelScroll, 2,
      0);
  return device;
}

// A tiny model whose output head leans on a fixed cycle through its whole
// vocabulary (too long a period for the runaway guard, which pure random
// weights soon trip), with no end-of-text token it can produce: every reply
// runs to the reply limit.
fs::path endlessModel(const fs::path& folder) {
  tinymodel::TinyModelOptions options;
  options.tieWordEmbeddings = false;
  options.successorHead = 6.0f;
  tinymodel::writeFolder(folder, options);
  const auto rewrite = [](const fs::path& file, const std::function<void(nlohmann::json&)>& change) {
    std::ifstream in(file);
    auto json = nlohmann::json::parse(in);
    change(json);
    std::ofstream(file) << json.dump(1);
  };
  rewrite(folder / "config.json", [](nlohmann::json& config) { config["eos_token_id"] = config["vocab_size"]; });
  rewrite(folder / "tokenizer_config.json", [](nlohmann::json& config) { config.erase("eos_token"); });
  return folder;
}

// A long reply in a new chat is followed to its end: once it is written the
// transcript shows its last line and no "Jump to latest". Then the mouse
// wheel scrolls the transcript up (and "Jump to latest" shows) and down
// again, and so does the touchpad.
TEST_F(ProgramScreensTest, TheTranscriptFollowsALongReplyAndScrollsByWheelAndTouchpad) {
  RunningProgram app(executable());
  app.skipSetup();
  auto& state = app.state();
  // The reply limit is a power user's setting.
  state.settings().mode.set(Orvane::AppMode::power);
  state.settings().maxReplyTokens.set(2400);
  auto* window = app.delegate->openMainWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(ViewsTest::openAndLoad(app, window, endlessModel(home() / "Endless-MLX")));

  auto* messages = windowModel(window)->chatScreen()->messages();
  auto* menus = qobject_cast<OrvaneViews::MenuCommandsModel*>(windowModel(window)->menus());
  QQuickItem* list = nullptr;
  // A sampled reply may still end early (a special token); a new chat then
  // has its turn, twice at most.
  for (int chat = 0; chat < 3; ++chat) {
    if (chat > 0) {
      menus->newChat(false);
      ASSERT_TRUE(runUntil([&] { return messages->rowCount() == 0; }, 10s));
    }
    ViewsTest::click(window, visibleItem(window, "composerText"));
    ASSERT_TRUE(runUntil([&] { return visibleItem(window, "composerText")->hasActiveFocus(); }, 5s));
    for (const char key : std::string("tell me a long story")) QTest::keyClick(window, key);
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(runUntil(
        [&] {
          return !state.tasks.generationTask() && messages->rowCount() == 2 && !messages->rows()[1].streaming &&
                 !messages->rows()[1].text.isEmpty();
        },
        180s));
    list = window->findChild<QQuickItem*>("transcriptView");
    ASSERT_NE(list, nullptr);
    if (list->property("contentHeight").toDouble() > 2 * list->height()) break;
  }
  ASSERT_GT(list->property("contentHeight").toDouble(), 2 * list->height())
      << "no reply long enough to scroll: " << messages->rows()[1].text.size() << " characters";

  const auto contentY = [&] { return list->property("contentY").toDouble(); };
  const auto atEnd = [&] { return list->property("atYEnd").toBool(); };
  const auto jumpShows = [&] { return visibleItem(window, "jumpToLatest") != nullptr; };
  EXPECT_TRUE(runUntil([&] { return atEnd() && !jumpShows(); }, 10s))
      << "contentY " << contentY() << " of " << list->property("contentHeight").toDouble() << ", jump shown "
      << jumpShows();

  // The wheel's part from the end (where "Jump to latest" leads) either way.
  if (jumpShows()) ViewsTest::click(window, visibleItem(window, "jumpToLatest"));
  ASSERT_TRUE(runUntil([&] { return atEnd() && !list->property("moving").toBool(); }, 5s));

  const QPointF centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
  ulong timestamp = static_cast<ulong>(QDateTime::currentMSecsSinceEpoch());
  // A touchpad's events carry pixel distances and the phases of the gesture,
  // as the system makes them from the fingers' moves.
  const auto wheel = [&](QPoint pixels, QPoint angle, Qt::ScrollPhase phase, const QPointingDevice& device) {
    const auto source = pixels.isNull() ? Qt::MouseEventNotSynthesized : Qt::MouseEventSynthesizedBySystem;
    QWheelEvent event(centre, window->mapToGlobal(centre), pixels, angle, Qt::NoButton, Qt::NoModifier, phase, false,
                      source, &device);
    // Events a tenth of a second apart, as a hand turns a wheel.
    timestamp += 100;
    event.setTimestamp(timestamp);
    QGuiApplication::sendEvent(window, &event);
  };
  const auto settled = [&] { return !list->property("moving").toBool(); };

  // A notch of the mouse wheel (up for a positive step), once the list is still.
  const auto notch = [&](int step) {
    wheel({}, {0, 120 * step}, Qt::NoScrollPhase, *QPointingDevice::primaryPointingDevice());
    runUntil(settled, 5s);
  };

  // Three notches up, then down until the end shows again.
  const double bottom = contentY();
  for (int i = 0; i < 3; ++i) notch(1);
  EXPECT_LT(contentY(), bottom - 60) << "the wheel left the transcript where it was";
  EXPECT_TRUE(runUntil(jumpShows, 5s)) << "\"Jump to latest\" shows above the end";
  for (int i = 0; i < 20 && !atEnd(); ++i) notch(-1);
  EXPECT_TRUE(atEnd()) << "the wheel stopped at " << contentY() << " above the end at " << bottom;
  EXPECT_TRUE(runUntil([&] { return !jumpShows(); }, 5s));

  // A touchpad's two-finger scroll up by 5 × 40 pixels (the list smooths
  // what it is given, so it moves less than that).
  wheel({0, 0}, {0, 0}, Qt::ScrollBegin, touchpad());
  for (int step = 0; step < 5; ++step) wheel({0, 40}, {0, 40}, Qt::ScrollUpdate, touchpad());
  wheel({0, 0}, {0, 0}, Qt::ScrollEnd, touchpad());
  EXPECT_TRUE(runUntil([&] { return settled() && contentY() < bottom - 20; }, 5s))
      << "the touchpad left the transcript at " << contentY() << " from " << bottom;
  EXPECT_TRUE(runUntil(jumpShows, 5s));

  app.delegate->requestQuit();
  ASSERT_TRUE(runUntil([&] { return app.terminations == 1; }, 60s));
}

}  // namespace
