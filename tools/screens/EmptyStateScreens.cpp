/*
 * Renders six variants of the main window's empty state, once in light and once in dark, into
 * picture files. One app state lives on a settings file and folders below the given home, and a
 * table of prepare steps changes it before each grab. The steps build on one another, so the
 * table's order is part of the fixture. After a step the executor runs until idle, and a new
 * window model and a new component show the result. A failed grab adds to the returned count and
 * the loop goes on; the agent is shut down after the last picture.
 */
#include "EmptyStateScreens.hpp"

#include "ScreenRootState.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <ChatKit/records/StoredAgentSession.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>

namespace emptystatescreens {

namespace fs = std::filesystem;
using OrvaneCore::UUID;

namespace {

// Fills in the request's ID and path alone; the path is built from the ID, so "qwen3-8b" gives
// /models/qwen3-8b.gguf.
EngineKit::LoadedModel emptyScreenModel(const std::string& id) {
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID(id);
  model.request.modelURL = "/models/" + id + ".gguf";
  return model;
}

}  // namespace

int emptyStateScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "empty-states";
  fs::create_directories(folder / "models");
  sys::SettingsStore defaults(folder / "settings.json");
  Orvane::AppSettings settings(defaults);
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  // Declared after `defaults`, `settings`, `main` and `clock`, so on return the state is destroyed
  // before the objects it was built on.
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
  // One ID names the chat thread, the stored agent session and the key in the agents map. That is
  // how the selected chat and its agent belong together in "empty-agent".
  const auto chat = UUID::random();
  const auto now = std::chrono::system_clock::now();
  const auto project = folder / "garden-planner";
  fs::create_directories(project);
  ChatKit::StoredAgentSession stored;
  stored.threadID = chat;
  stored.permissionMode = "ask";
  const auto agent =
      Orvane::AgentController::make(chat, stored, AgentKit::ProjectRoot(project), nullptr, folder / "sessions", main);

  // Replaces the whole thread list with one thread and then selects it, so the selected ID names a
  // thread in the list. The ID stays the same, so a private chat takes the place of the plain one
  // instead of joining it.
  const auto selectChat = [&](bool isPrivate) {
    ChatKit::ChatThread thread(chat, "New chat", now);
    thread.isPrivate = isPrivate;
    state->chats.threads.set({thread});
    state->chats.workMode.set(Orvane::WorkMode::chat);
    state->chats.selectedChatID.set(chat);
  };
  // The loaded model and the chat model are matched by ID, so both lines must carry the same one.
  const auto loadModel = [&] {
    state->models.loadedModels.set({emptyScreenModel("qwen3-8b")});
    state->models.chatModelID.set(OrvaneCore::OrvaneModelID("qwen3-8b"));
  };
  struct Screen {
    const char* name;
    std::function<void()> prepare;
  };
  // The steps run in this order on one shared state. "empty-private" and "empty-agent" set neither
  // mode nor model and keep the beginner mode and the qwen3-8b model of "empty-ready"; moving them
  // would change their pictures.
  const std::vector<Screen> screens = {
      {"empty-no-model",
       [&] {
         settings.mode.set(Orvane::AppMode::power);
         selectChat(false);
         // Needed in the dark pass, where the last light screen has left gemma-3-4b loaded.
         state->models.loadedModels.set({});
         Orvane::InspectedModel inspected;
         inspected.info.displayName = "Mistral 7B";
         state->models.inspected.set(inspected);
       }},
      {"empty-ready",
       [&] {
         settings.mode.set(Orvane::AppMode::beginner);
         // Drops the model that "empty-no-model" left inspected; the later steps rely on it being
         // gone.
         state->models.inspected.set(std::nullopt);
         selectChat(false);
         loadModel();
       }},
      {"empty-private", [&] { selectChat(true); }},
      {"empty-agent",
       [&] {
         selectChat(false);
         AgentKit::AgentOptions options;
         options.avatar = "\xF0\x9F\xA6\x8A";
         options.starters = {"Find three recent sources on urban beekeeping",
                             "Compare the two papers I attach and list where they disagree",
                             "Sum up what is known about microplastics in rivers",
                             "Check the claims in this article against primary sources",
                             "Fifth starter",
                             "Sixth starter"};
         agent->persona.set(AgentKit::AgentPersona(
             "research assistant", "Look things up and cite every source.\nNot for: legal or medical advice",
             std::nullopt, "Finds sources, reads them and sums them up with citations.", std::nullopt, {}, std::nullopt,
             false, options));
         // Puts the agent under the selected chat's ID once its persona is set.
         state->agents.agents.set({{chat, agent}});
       }},
      {"code-empty",
       [&] {
         // Takes the agent out of the state but does not end it: `agent` still holds it for the
         // dark pass.
         state->agents.agents.set({});
         state->models.loadedModels.set({});
         state->chats.workMode.set(Orvane::WorkMode::code);
         state->chats.selectedSessionID.set(std::nullopt);
       }},
      {"code-empty-project",
       [&] {
         settings.mode.set(Orvane::AppMode::beginner);
         StorageKit::LocalModel gemma;
         gemma.id = "gemma-3-4b";
         gemma.displayName = "Gemma 3 4B";
         gemma.capabilities.chat = true;
         state->models.libraryModels.set({gemma});
         state->models.loadedModels.set({emptyScreenModel("gemma-3-4b")});
         // The same ID joins the library entry, the loaded model and the chat model.
         state->models.chatModelID.set(OrvaneCore::OrvaneModelID("gemma-3-4b"));
         // Adds only the project. Code mode and the empty session selection carry over from
         // "code-empty".
         state->chats.projects.set({ChatKit::StoredProject(UUID::random(), "garden-planner", project.string(), now)});
       }},
  };
  int failures = 0;
  for (const bool dark : {false, true}) {
    OrvaneViews::applyPalette(dark);
    auto& look = Orvane::AppearanceModel::shared();
    look.setChoice(dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light);
    look.setIncreaseContrast(false);
    look.applyToApp();
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    settings.discoveryShown.set(std::nullopt);
    settings.mode.set(std::nullopt);
    // Clears the project and library model of the last step, so the dark pass does not show them
    // in its earlier screens.
    state->chats.projects.set({});
    state->models.libraryModels.set({});
    for (const auto& screen : screens) {
      screen.prepare();
      // Lets the work that the step queued finish before the window model is built on the state.
      main.runUntilIdle();
      OrvaneViews::ComposerModel::Actions actions;
      actions.canStartTurn = [&] { return state->flows().chat.canStartTurn(); };
      actions.send = [](std::string) { return false; };
      OrvaneViews::MainWindowModel model(*state, actions);
      QQmlComponent component(&engine);
      component.loadUrl(QUrl("qrc:/qt/qml/Orvane/Views/MainWindow.qml"));
      if (!screenstate::grabComponent(component, {{"model", QVariant::fromValue<QObject*>(&model)}}, screen.name,
                                      output / (screen.name + suffix), grab))
        ++failures;
    }
  }
  // The agent leaves the state first and is then shut down; the last run carries out what that
  // queued while the executor and the state still exist.
  state->agents.agents.set({});
  Orvane::AgentFlow::shutDownAgent(*agent);
  main.runUntilIdle();
  return failures;
}

}  // namespace emptystatescreens
