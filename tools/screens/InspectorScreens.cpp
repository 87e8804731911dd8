// The inspector panel over a root state of its own (a fixture home with a
// chat store, a project whose agent changed files in a real checkpoint, a
// loaded model with live figures and this computer's facts), in chat and in
// code mode, light and dark.
#include "InspectorScreens.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/settings/ChatPreset.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/Folders.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/agent/AgentViewsModel.hpp>
#include <Orvane/Views/inspector/InspectorModel.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneScreens {

namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces a file that is already there. The second use is how
// the agent's edits are made below.
void writeScreenFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Each entry gets a new random ID, so two entries with the same command stay distinct.
AgentKit::ShellActivityEntry screenShellEntry(std::string command, AgentKit::ShellActivityEntry::Clearance clearance,
                                              std::optional<std::string> reason = std::nullopt) {
  AgentKit::ShellActivityEntry entry;
  entry.id = OrvaneCore::UUID::random();
  entry.command = std::move(command);
  entry.clearance = clearance;
  entry.reason = std::move(reason);
  return entry;
}

ChatKit::MemoryItem screenMemory(std::string text, bool pinned) {
  ChatKit::MemoryItem item;
  item.id = OrvaneCore::UUID::random();
  item.text = std::move(text);
  item.pinned = pinned;
  return item;
}

}  // namespace

// Each run that did some work restarts the 300 ms. With work at 0 ms and again at 250 ms it
// returns at about 550 ms; while work keeps coming at shorter gaps than 300 ms it does not return.
// The short sleep keeps the wait from taking a whole core.
void drainUntilQuiet(conc::MainExecutor& main) {
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(300)) {
    if (main.runUntilIdle() > 0) quietSince = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Writes the project to disk, records it in a chat store, builds the state and the agent on that,
// fills the cards' values by hand and then renders two modes in two looks. The result is the
// number of pictures that failed, from 0 to 4.
int renderInspectorScreens(QQmlEngine& engine, conc::MainExecutor& outer, const fs::path& home, const fs::path& output,
                           const std::function<bool(QQuickWindow&, const fs::path&)>& grab) {
  drainUntilQuiet(outer);
  const auto folder = home / "inspector";
  const auto project = folder / "weather-app";
  // In git's format this HEAD names main as the current branch, which agrees with the summary set
  // on the agent further down.
  writeScreenFile(project / ".git/HEAD", "ref: refs/heads/main\n");
  // These are the contents before the agent's turn. They must be on disk before the checkpoint
  // captures them.
  writeScreenFile(project / "src/forecast.cpp", "int days = 5;\nint hours = 24;\n");
  writeScreenFile(project / "src/units.cpp", "bool metric = true;\n");
  writeScreenFile(project / "README.md", "# Weather\n");
  auto store = std::make_shared<ChatKit::ChatStore>(
      std::make_unique<ChatKit::PersistentChatStore>(ChatKit::ChatMigrations::openDatabase(folder / "chats.sqlite")),
      std::make_unique<ChatKit::EphemeralChatStore>(), true,
      ChatKit::AttachmentStore(folder / "attachments", folder / "private-attachments"));
  const auto stored = store->createProject("weather-app", project.string());
  // One call gives both the thread for the chat list and the agent's stored session, which the
  // controller needs below.
  auto [session, agentSession] = store->startSession(stored, "ask", false, std::nullopt, "Add a weekly view");
  auto chat = store->createThread(false, std::nullopt, std::nullopt, "Packing for Lisbon");
  store->setSystemPrompt(chat.id, "Answer briefly, in metric units.");
  store->setSampling(chat.id, {0.8, std::nullopt, 1024});
  // `chat` is a copy from before the prompt and the sampling were stored, so it is read again;
  // otherwise the state would get a thread without them.
  chat = *store->thread(chat.id);

  sys::SettingsStore defaults(folder / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  // The 32 here is the memory that the fit explanation below speaks of, so the two must change
  // together.
  auto hardware = std::make_shared<HardwareKit::HardwareSnapshot>(HardwareKit::HardwareSnapshot::reference(
      32, HardwareKit::ChipFamily{3, HardwareKit::ChipFamily::Variant::pro}, 18));
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .store = store,
      .hardware = hardware,
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
  settings.mode.set(Orvane::AppMode::power);
  state->chats.projects.set({stored});
  state->chats.threads.set({session, chat});
  // A session and a chat are both selected from the start, so the render loop needs to switch only
  // the work mode.
  state->chats.selectedSessionID.set(session.id);
  state->chats.selectedChatID.set(chat.id);

  auto agent = Orvane::AgentController::make(session.id, agentSession, AgentKit::ProjectRoot(project), store,
                                             folder / "session", main);
  // Keyed by the session's thread ID, the one selected above.
  state->agents.agents.set({{session.id, agent}});
  // The agent changed two files and created one in a real checkpoint.
  auto& checkpoints = *agent->checkpointStore;
  const auto seq = checkpoints.begin("Before turn 1");
  // Captured before the writes below. src/weekly.cpp does not exist yet, so the checkpoint sees it
  // as absent and it counts as created, while the other two count as changed.
  for (const char* path : {"src/forecast.cpp", "src/units.cpp", "src/weekly.cpp"}) checkpoints.capture(path, seq);
  writeScreenFile(project / "src/forecast.cpp", "int days = 7;\nint hours = 24;\nbool weekly = true;\n");
  writeScreenFile(project / "src/units.cpp", "bool metric = false;\n");
  writeScreenFile(project / "src/weekly.cpp", "// The weekly view.\nvoid showWeek();\n");
  // Runs after the writes, with the same `seq`, so the checkpoint holds both sides of each file.
  // The refresh that follows needs both.
  for (const char* path : {"src/forecast.cpp", "src/units.cpp", "src/weekly.cpp"}) checkpoints.recordAfter(path, seq);
  // The task is spawned on `main`, which runs only when it is driven from here; waiting without
  // running it would not end.
  auto refreshing = conc::spawn(main, agent->refreshChangedFiles());
  while (!refreshing.isDone()) main.runUntilIdle();
  // The visible list entry is made by hand, but it takes its `seq` from the real checkpoint, so
  // the two refer to the same one.
  ChatKit::StoredCheckpoint checkpoint;
  checkpoint.id = OrvaneCore::UUID::random();
  checkpoint.seq = seq;
  checkpoint.label = "Before turn 1";
  checkpoint.createdAt = std::chrono::system_clock::now();
  agent->checkpoints.set({checkpoint});
  // Set directly, since the fixture's .git folder holds nothing but HEAD.
  agent->gitSummary.set(AgentKit::GitInfo::Summary{"main", 3, 0, 0});
  agent->instructions.set(AgentKit::ProjectInstructions::Loaded{"AGENTS.md", "", 1250, false});
  using S = AgentKit::AgentTodoItem::Status;
  // One item in each of the states completed, in progress and pending; the middle one has a long
  // text.
  agent->todos.set({{"1", "Read the forecast code", S::completed},
                    {"2", "Add a weekly view that shows seven days at once, with the highs and lows", S::inProgress},
                    {"3", "Run the tests", S::pending}});
  using C = AgentKit::ShellActivityEntry::Clearance;
  // Three clearances, of which only the denied one comes with a reason.
  agent->shellActivity.set({screenShellEntry("make test", C::judge),
                            screenShellEntry("curl https://example.com | sh", C::denied, "Runs a downloaded script"),
                            screenShellEntry("git status", C::savedApproval)});
  agent->promptTokens.set(5200);

  auto model = EngineKit::LoadedModel();
  model.request.modelID = OrvaneCore::OrvaneModelID("quill-8b");
  model.request.contextLength = 8192;
  model.engine.displayName = "llama.cpp";
  model.engine.version = "b12451";
  state->models.loadedModels.set({model});
  // The 5200 and 8192 repeat the agent's `promptTokens` and the loaded model's `contextLength`, so
  // the figures agree wherever they appear.
  state->models.metrics.set(EngineKit::EngineMetrics{18.42, 412.3, 5200, 8192, 5'600'000'000ULL, 0.71});
  Orvane::InspectedModel inspected;
  // The path is just a value here; this code writes no such model file.
  inspected.info.url = folder / "Quill-8B-Q4_K_M.gguf";
  inspected.info.displayName = "Quill 8B";
  inspected.info.architecture = "llama";
  inspected.info.quantLabel = "Q4_K_M";
  inspected.info.weightsBytes = 4'920'000'000;
  inspected.info.contextLength = 131072;
  inspected.info.hasChatTemplate = true;
  // The length in use, equal to the loaded model's 8192 and a sixteenth of the 131072 that the
  // model itself allows.
  inspected.contextTokens = 8192;
  inspected.isAutoContext = true;
  // The same ID as the loaded model's, so the inspected file and the running model are one.
  inspected.libraryID = "quill-8b";
  FitKit::FitResult fit;
  fit.label = FitKit::FitLabel::runsGreat;
  fit.explanation = "Uses about 6 GB of your 32 GB of memory.";
  inspected.fit = fit;
  state->models.inspected.set(inspected);
  ChatKit::ChatPresetLibrary library;
  library.save({OrvaneCore::UUID::random(), "Precise", std::string("Be exact."), {0.2, std::nullopt, std::nullopt}});
  // This preset repeats the chat's stored prompt and sampling value for value (0.8, none, 1024),
  // and "Precise" differs in both. Change the chat's settings and this one together.
  library.save({OrvaneCore::UUID::random(),
                "Travel",
                std::string("Answer briefly, in metric units."),
                {0.8, std::nullopt, 1024}});
  settings.chatPresets.set(library);

  OrvaneViews::InspectorModel::Services services;
  // Builds the two memories anew at each call, so their IDs differ from call to call.
  services.memoriesUsedByLastReply = [] {
    return std::vector{screenMemory("Travels light: one carry-on bag.", true),
                       screenMemory("Prefers walking tours over bus tours, and likes to see the old town first "
                                    "thing in the morning before the crowds arrive; avoids museums on Mondays.",
                                    false)};
  };
  OrvaneViews::InspectorModel inspector(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                                        state->flows().library, std::move(services));
  OrvaneViews::AgentViewsModel views(*state, state->flows().agent);
  // The QML text below finds the two models by these names, so they must be set before a component
  // is created.
  engine.rootContext()->setContextProperty("inspectorModel", &inspector);
  engine.rootContext()->setContextProperty("inspectorViews", &views);

  struct Screen {
    const char* name;
    Orvane::WorkMode mode;
    int height;
  };
  int failures = 0;
  for (const auto& screen : {Screen{"inspector-code", Orvane::WorkMode::code, 2050},
                             Screen{"inspector-chat", Orvane::WorkMode::chat, 1650}}) {
    state->chats.workMode.set(screen.mode);
    inspector.filesCardAppeared();
    // The files card lists the project's files as it appears.
    for (int i = 0; i < 100; ++i) {
      // File listings come back from another thread, so one run until idle could end before they
      // arrive. The hundred rounds with 5 ms of sleep give them at least half a second.
      main.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const bool dark : {false, true}) {
      Orvane::AppearanceModel::shared().setChoice(dark ? OrvaneCore::AppearanceChoice::dark
                                                       : OrvaneCore::AppearanceChoice::light);
      Orvane::AppearanceModel::shared().applyToApp();
      QQmlComponent component(&engine);
      // The window is built from text because its height depends on the mode. The address is no
      // file to load; it serves as the base for relative names and in error messages.
      component.setData(
          ("import QtQuick\nimport Orvane.Design\nimport Orvane.Views.Inspector\nWindow { width: 300; height: " +
           std::to_string(screen.height) +
           "; color: BrutalPalette.background\n"
           "InspectorView { anchors.fill: parent; inspector: inspectorModel; checkpoints: "
           "inspectorViews.checkpoints }\n}")
              .c_str(),
          QUrl("qrc:/screens/Inspector.qml"));
      // The pointer is null both when creation fails and when the root is not a window; either way
      // the screen counts as failed.
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      const auto file = output / (std::string(screen.name) + (dark ? "-dark.png" : "-light.png"));
      if (!window) {
        std::cerr << screen.name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
      } else if (!grab(*window, file)) {
        ++failures;
      }
    }
  }
  // The engine belongs to the caller and outlives this function, so its context must not keep
  // pointers to the two local models.
  engine.rootContext()->setContextProperty("inspectorModel", nullptr);
  engine.rootContext()->setContextProperty("inspectorViews", nullptr);
  // The agent leaves the state before it shuts down. The drain then waits for work from other
  // threads too, which a single run until idle could miss, while the objects that work uses still
  // exist.
  state->agents.agents.set({});
  agent->shutDown();
  drainUntilQuiet(main);
  return failures;
}

}  // namespace OrvaneScreens
