/*
 * Renders the agent editor in four situations and the new-agent sheet in one, each light and dark,
 * from a fixture agent written to disk with earlier versions. The view models are made afresh for
 * each palette, and a manually advanced clock and executor bring their delayed cost estimates in
 * before any window is created. The sheet's draft is held open by keeping its resumer, and is
 * answered only after the last picture. The models therefore have to be built, run until idle and
 * photographed in that order, all within the life of the root state.
 */
#include "AgentEditorScreens.hpp"

#include "ScreenRootState.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <AgentKit/agents/AgentHistory.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Continuation.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/agents/AgentEditorModel.hpp>
#include <Orvane/Views/agents/NewAgentSheetModel.hpp>
#include <Orvane/agent/AgentEditing.hpp>

namespace agenteditorscreens {

namespace fs = std::filesystem;

namespace {

// The front matter fills the editor's fields and the text after the second --- is the
// instructions. The avatar is written as UTF-8 byte escapes; a hex escape swallows any hex digits
// after it, so the last one needs to be followed by something else, here \n.
const char* const editorAgentText =
    "---\ndescription: Keeps your notes tidy and finds them again.\navatar: \xF0\x9F\x93\x9D\n"
    "folder: ~/Notes\nfolder_read_only: yes\nabilities: web, memory, documents, calculator\n"
    "starters: [\"Summarise today's notes\", \"Find what I wrote about the garden\"]\n---\n"
    "You are a careful note-taker.\n\nKeep every note short, dated and in plain words.\n";

// Fixed figures keep the pictures the same from run to run: 1234 + 2850 + 400 = 4484 tokens, about
// 27 percent of the 16384 context. With exact false they are presented as an estimate.
Orvane::AgentContextCost screenCost() {
  Orvane::AgentContextCost cost;
  cost.budget.systemTokens = 1234;
  cost.budget.toolTokens = 2850;
  cost.budget.memoryTokens = 400;
  cost.contextLength = 16384;
  cost.exact = false;
  return cost;
}

}  // namespace

// If the fixture agent cannot be read, it returns 1 before any picture is made; otherwise the
// result is the number of pictures that failed.
int agentEditorScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "agent-editor";
  const fs::path agents = folder / "agents";
  fs::create_directories(agents);
  // The root is declared before everything that refers to its state, executor and clock, so it is
  // destroyed last.
  screenstate::ScreenRootState root(folder);
  auto& state = root.state;
  auto& main = root.main;
  auto& clock = root.clock;
  StorageKit::LocalModel coder;
  coder.id = "coder";
  coder.displayName = "Qwen3 Coder 30B";
  coder.capabilities.coding = true;
  state->models.libraryModels.set({coder});
  state->homeFolder = folder;

  // An agent of the application's folder with three earlier versions.
  sys::writeFileAtomically(agents / "note-taker.md", editorAgentText);
  // The history folder is derived from the path of the agent file, so the versions belong to
  // note-taker.md and a renamed fixture has to change in both places.
  const fs::path history = AgentKit::AgentHistory::folder(agents / "note-taker.md");
  fs::create_directories(history);
  // Steps of 26 hours put the versions on three different days at different times: 09:00, then
  // 11:00 the next day, then 13:00 the day after. A fixed start keeps the file names stable.
  const auto start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + std::chrono::hours(9);
  for (int i = 0; i < 3; ++i)
    sys::writeFileAtomically(history / (AgentKit::AgentHistory::stamp(start + std::chrono::hours(26 * i)) + ".md"),
                             "---\ndescription: Keeps notes.\n---\nYou take notes.\n");
  // Only the user source is listed and there is no project root, so agents from elsewhere on the
  // machine do not get into the pictures.
  const AgentKit::CustomAgentLibrary library{.userURL = agents,
                                             .projectRoot = std::nullopt,
                                             .homeURL = folder,
                                             .sources = {AgentKit::CustomCommand::Source::user}};
  // The name to look up is the file name without its extension.
  const auto agent = library.agent("note-taker");
  if (!agent) {
    std::cerr << "agent-editor: the fixture agent was not read\n";
    return 1;
  }
  // The templates come from the source tree, through a path defined at build time, so the pictures
  // show the real ones.
  const auto templates =
      Orvane::readAgentTemplates(fs::path(ORVANE_SCREENS_SOURCE_DIR) / "src/AgentKit/resources/agent-templates.json");

  // Declared outside the palette loop because the drafting callback holds it by reference and the
  // resumers of both passes must last until they are answered at the end.
  std::vector<conc::Resumer<AgentKit::AgentDraft>> drafts;
  int failures = 0;
  for (const bool dark : {false, true}) {
    screenstate::applyScreenLook(dark);
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    // The lambda captures nothing, so its coroutine depends on no object that could be gone by the
    // time it runs.
    const auto estimate = [](AgentKit::AgentPersona) -> conc::Task<Orvane::AgentContextCost> {
      co_return screenCost();
    };

    // Holding the model as a QObject lets one list own both editor and sheet models. The QML
    // reaches it under the name shown.
    struct Screen {
      std::string name;
      std::unique_ptr<QObject> model;
      QByteArray qml;
      int width, height;
    };
    // The list lives for one pass, so its models are destroyed before the other palette is drawn.
    std::vector<Screen> screens;
    {
      auto blank = std::make_unique<OrvaneViews::AgentEditorModel>(
          *state, state->flows().agent, Orvane::EditedAgent::blank(), agents, estimate, [](const fs::path&) {});
      blank->setName("trip-planner");
      screens.push_back(
          {"agent-editor-new", std::move(blank), "AgentEditorSheet { editor: shown; anchors.fill: parent }", 640, 720});
      auto existing = std::make_unique<OrvaneViews::AgentEditorModel>(*state, state->flows().agent,
                                                                      Orvane::EditedAgent::existing(*agent), agents,
                                                                      estimate, [](const fs::path&) {});
      existing->setDescription("Keeps your notes tidy, dated and easy to find again.");
      screens.push_back({"agent-editor-existing", std::move(existing),
                         "AgentEditorSheet { editor: shown; anchors.fill: parent }", 640, 720});
      // The form scrolled to its end: starters, earlier versions and the bottom bar.
      auto scrolled = std::make_unique<OrvaneViews::AgentEditorModel>(*state, state->flows().agent,
                                                                      Orvane::EditedAgent::existing(*agent), agents,
                                                                      estimate, [](const fs::path&) {});
      scrolled->setName("notes");
      // The timer fires once, 150 ms after the window starts, because the form needs a layout
      // before it can scroll to its end. A picture taken earlier would show the top.
      screens.push_back({"agent-editor-versions", std::move(scrolled),
                         "AgentEditorSheet { id: sheet; editor: shown; anchors.fill: parent }\n"
                         "  Timer { interval: 150; running: true; onTriggered: sheet.scrollToEnd() }",
                         640, 720});
      auto comparing = std::make_unique<OrvaneViews::AgentEditorModel>(*state, state->flows().agent,
                                                                       Orvane::EditedAgent::existing(*agent), agents,
                                                                       estimate, [](const fs::path&) {});
      // The comparison is opened on the model itself, so it is in place before the window exists.
      comparing->compare(0);
      screens.push_back({"agent-editor-compare", std::move(comparing),
                         "AgentEditorSheet { editor: shown; anchors.fill: parent }", 640, 720});
    }
    // The library's model is loaded (its engine is never asked: the draft waits).
    EngineKit::LoadedModel loaded;
    // This is the same id as the coder model in the library, which lets the loaded entry be
    // matched with its display name.
    loaded.request.modelID = OrvaneCore::OrvaneModelID(coder.id);
    loaded.request.contextLength = 16384;
    state->models.loadedModels.set({loaded});
    // The callback suspends at once and stores its resumer in drafts. As nothing resumes it during
    // the loop, the sheet stays in its drafting state while it is photographed.
    auto sheet = std::make_unique<OrvaneViews::NewAgentSheetModel>(
        *state, state->flows().agent, state->flows().library, [](Orvane::EditedAgent) {}, templates,
        [&drafts](std::string) -> conc::Task<AgentKit::AgentDraft> {
          // Answered only after the picture: the screen shows the sheet while it drafts.
          co_return co_await conc::withContinuation<AgentKit::AgentDraft>(
              [&drafts](conc::Resumer<AgentKit::AgentDraft> resumer) { drafts.push_back(std::move(resumer)); });
        });
    sheet->setDescription(
        "Plans weekend trips by train: finds connections, compares prices and writes a packing list.");
    sheet->startDraft();
    screens.push_back(
        {"new-agent-sheet", std::move(sheet), "NewAgentSheet { sheet: shown; anchors.fill: parent }", 580, 560});
    // The first run lets the started tasks reach their waits, the clock then moves by exactly the
    // estimate delay, and the second run delivers the results. Advancing the clock first would
    // miss waits not yet begun.
    main.runUntilIdle();
    clock.advance(std::chrono::milliseconds(OrvaneViews::AgentEditorModel::estimateDelayMilliseconds));
    main.runUntilIdle();

    for (auto& screen : screens) {
      QQmlComponent component(&engine);
      component.setData("import QtQuick\nimport Orvane.Design\nimport Orvane.Views.Agents\nWindow { width: " +
                            QByteArray::number(screen.width) + "; height: " + QByteArray::number(screen.height) +
                            "; visible: true; color: BrutalPalette.background\n  property var shown: null\n  " +
                            screen.qml + " }",
                        QUrl("qrc:/screens/AgentEditorHost.qml"));
      // The model is passed as an initial property, so bindings on shown see it from the start. It
      // goes in as a plain pointer and stays owned by the screen entry.
      if (!screenstate::grabComponent(component, {{"shown", QVariant::fromValue<QObject*>(screen.model.get())}},
                                      screen.name, output / (screen.name + suffix), grab))
        ++failures;
    }
    state->models.loadedModels.set({});
  }
  // The sheets are gone by now, but their drafting coroutines are still suspended. An empty draft
  // lets each one finish, and the run after it carries them to their end while the executor still
  // exists.
  for (const auto& draft : drafts) draft.resume(AgentKit::AgentDraft{});
  main.runUntilIdle();
  return failures;
}

}  // namespace agenteditorscreens
