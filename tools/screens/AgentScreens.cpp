// The live agent section's screens: a session waiting for a file-change
// approval with its diff, a question with choices, a plan waiting for
// approval, a failed turn and two waiting messages, each over a real agent
// controller (in a fixture home) in the light and the dark palette.
#include "AgentScreens.hpp"

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/agent/AgentLiveModel.hpp>
#include <Orvane/Views/design/DesignTypes.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneScreens {

namespace {

namespace fs = std::filesystem;
using Controller = Orvane::AgentController;

// A screen is a name, also the stem of its image file, and a function that writes the controller's
// observable fields directly. No turn is run and no engine is needed.
struct AgentScreen {
  std::string name;
  std::function<void(Controller&)> prepare;
};

// Each function sets only what differs from the idle state left by reset. The plan and the failed
// turn therefore leave isRunning false, while the approval, the question and the queue set it.
std::vector<AgentScreen> agentScreens() {
  return {
      {"agent-approval",
       [](Controller& agent) {
         agent.isRunning.set(true);
         AgentKit::PlannedWrite write;
         write.path.relative = "src/config.cpp";
         write.old = "int port = 8080;\nbool verbose = false;\nint retries = 3;\n";
         write.new_ = "int port = 8080;\nbool verbose = true;\nint retries = 5;\nint timeout = 30;\n";
         // The diff is computed from the two texts, but the summary below is typed by hand:
         // verbose and retries change and timeout is new, hence 2 edits and 1 addition. Change the
         // texts and the summary has to follow.
         write.diff = AgentKit::UnifiedDiff("src/config.cpp", write.old, write.new_);
         write.summary = "Edits 2 lines and adds 1";
         agent.pending.set(AgentKit::PendingAction{"call_0", write, {}, std::nullopt, "edit_file"});
       }},
      {"agent-question",
       [](Controller& agent) {
         agent.isRunning.set(true);
         // The question gets a fresh id each time the screen is prepared, so the light and dark
         // passes show two separate questions.
         agent.pendingQuestion.set(Orvane::AgentQuestion{OrvaneCore::UUID::random(),
                                                         "Which configuration file should I change?",
                                                         {"config/dev.toml", "config/prod.toml", "Both"},
                                                         true});
       }},
      {"agent-plan",
       [](Controller& agent) {
         // The three plan fields go together: the mode, the text to show and the flag that the
         // text is ready for approval.
         agent.planMode.set(true);
         agent.planText.set("1. Read src/config.cpp\n2. Add a timeout setting\n3. Run the tests");
         agent.planReady.set(true);
       }},
      {"agent-failed",
       [](Controller& agent) {
         agent.lastRunSummary.set(ChatKit::RunSummary{std::chrono::system_clock::now(), 83'000, 2, 5});
         agent.lastEnd.set(AgentKit::TurnEnd::engineError("The engine closed the connection."));
       }},
      {"agent-queue",
       [](Controller& agent) {
         agent.isRunning.set(true);
         agent.queuedMessages.set({"Also update the README when you are done.", "And keep the old default."});
       }},
  };
}

// Puts back every field that a function in agentScreens sets. A new screen that touches another
// field needs a line here too, or its value stays on for the screens after it.
void reset(Controller& agent) {
  agent.pending.set(std::nullopt);
  agent.pendingQuestion.set(std::nullopt);
  agent.planMode.set(false);
  agent.planText.set(std::nullopt);
  agent.planReady.set(false);
  agent.lastEnd.set(std::nullopt);
  agent.lastRunSummary.set(std::nullopt);
  agent.queuedMessages.set({});
  agent.isRunning.set(false);
}

}  // namespace

// One controller and one view model serve all the pictures; between them only the controller's
// fields change. Returns how many of the ten pictures could not be created or grabbed.
int renderAgentScreens(QQmlEngine& engine, Orvane::AppState& state, conc::Executor& main, const fs::path& home,
                       const fs::path& output, const std::function<bool(QQuickWindow&, const fs::path&)>& grab) {
  const auto project = home / "agent-project";
  fs::create_directories(project);
  auto store = std::make_shared<ChatKit::ChatStore>(
      std::make_unique<ChatKit::PersistentChatStore>(ChatKit::ChatMigrations::openDatabase(home / "agent.sqlite")),
      std::make_unique<ChatKit::EphemeralChatStore>(), true,
      ChatKit::AttachmentStore(home / "attachments", home / "private-attachments"));
  const auto thread = store->createThread(false, std::nullopt, std::nullopt, "Add a timeout").id;
  const auto session = store->addSession(thread, project.string(), "ask");
  auto agent = Controller::make(thread, session, AgentKit::ProjectRoot(project), store, home / "agent-session", main);
  // The controller is registered under the id that becomes the active thread next, so the live
  // model has an agent to show.
  state.agents.agents.set({{thread, agent}});
  state.setActiveThreadID(thread);
  // The model is a local that QML sees through a plain pointer, so it has to outlive each window
  // and be withdrawn from the context before this function returns.
  OrvaneViews::AgentLiveModel live(state, state.flows().agent, OrvaneViews::recoveryFlows(state.flows()));
  engine.rootContext()->setContextProperty("agentLiveModel", &live);

  int failures = 0;
  // The vector returned here is kept alive by the loop for its whole length, so the references to
  // its entries stay valid.
  for (const auto& screen : agentScreens()) {
    for (const bool dark : {false, true}) {
      Orvane::AppearanceModel::shared().setChoice(dark ? OrvaneCore::AppearanceChoice::dark
                                                       : OrvaneCore::AppearanceChoice::light);
      Orvane::AppearanceModel::shared().applyToApp();
      // Reset comes before prepare, for each palette as well. Without it the question, for
      // example, would still be pending when the plan is drawn.
      reset(*agent);
      screen.prepare(*agent);
      QQmlComponent component(&engine);
      // The window follows its content: 24 above and below make the 48, and 240 is the least
      // height. A section 300 high gives 348, while one of 100 would give 148 and gets 240. The
      // width is the section's 712 plus the same margins.
      component.setData(
          "import QtQuick\nimport Orvane.Design\nimport Orvane.Views.Agent\n"
          "Window { width: 760; height: Math.max(240, section.implicitHeight + 48); color: "
          "BrutalPalette.background\n"
          "  AgentLiveSection { id: section; x: 24; y: 24; width: 712; live: agentLiveModel } }",
          QUrl("qrc:/screens/AgentLive.qml"));
      // Null covers a component that failed to load as well as a root that is not a window. The
      // window is destroyed at the end of the pass, before the next reset.
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      const auto file = output / (screen.name + (dark ? "-dark.png" : "-light.png"));
      if (!window) {
        std::cerr << screen.name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
      } else if (!grab(*window, file)) {
        ++failures;
      }
    }
  }
  // The controller is made idle first, then hidden from QML and the state, and shut down last,
  // when nothing shown here still refers to it.
  reset(*agent);
  engine.rootContext()->setContextProperty("agentLiveModel", nullptr);
  state.agents.agents.set({});
  agent->shutDown();
  return failures;
}

}  // namespace OrvaneScreens
