// The thread sidebar's screens: chat mode with folders, code mode with
// projects, and the results of a search, each over a chat store of its own
// on a SQLite file in the temporary home.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <sql/Database.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/sidebar/SidebarModel.hpp>

namespace fs = std::filesystem;

// Defined in main.cpp, which also takes the other groups' pictures. It waits for the window to
// settle, refuses an empty or single-colour picture, writes the file and returns false on failure.
bool grabScreen(QQuickWindow& window, const fs::path& file);

namespace {

// Alternates between the main executor's work and Qt's pending events, because either can queue
// work for the other. It runs for the whole time given, even when both are idle, so callers can
// use it as a plain wait.
void pump(conc::MainExecutor& main, int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    main.runUntilIdle();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

}  // namespace

// Fills a store through its own calls, reloads the thread list into a fresh state, then keeps one
// SidebarModel for all the shots and changes only its mode, query and look. A failed shot is
// counted and the loop goes on. The folder below `home` keeps this database and its settings apart
// from the other groups.
int sidebarScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output) {
  const fs::path folder = home / "sidebar";
  fs::create_directories(folder);
  sys::SettingsStore defaults(folder / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  auto database = std::make_shared<sql::Database>(Orvane::openAppDatabase(folder / "orvane.sqlite"));
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  auto store = std::make_shared<ChatKit::ChatStore>(
      std::make_unique<ChatKit::PersistentChatStore>(*database), std::make_unique<ChatKit::EphemeralChatStore>(), true,
      ChatKit::AttachmentStore(locations.attachments(), locations.privateAttachmentsFolder()), locations.checkpoints(),
      locations.privateCheckpointsFolder());
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .database = database,
      .store = store,
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });

  // Adds a thread with a single user message, so a search has message text to find as well as
  // titles. A null folderName leaves the thread outside the folders. Callers use only the id of
  // the returned thread.
  auto chat = [&](const std::string& title, const std::string& text, const char* folderName = nullptr) {
    auto t = store->createThread(false, std::nullopt, std::nullopt, title);
    store->appendMessage(EngineKit::ChatRole::user, text, t.id);
    if (folderName) store->setFolder(t.id, std::string(folderName));
    return t;
  };
  chat("Spring planting plan", "Which tulips flower first in spring?", "Garden");
  chat("Compost questions", "How warm should a compost heap get?", "Garden");
  // The numbers in "Travel 2" and "Travel 10" show how folders are sorted: plain text order puts
  // "Travel 10" first, order by number puts "Travel 2" first.
  chat("Trip to the coast", "A walking route along the cliffs", "Travel 2");
  chat("Train times", "The slow train stops everywhere", "Travel 10");
  // The word searched for later, "tulips", stands in this message and not in the title, and with a
  // capital letter.
  const auto pinned = chat("Weekly notes", "Tulips to order, seeds to sow");
  store->setPinned(pinned.id, true);
  chat("Bread recipe", "How long should sourdough rest?");
  const auto old = chat("Old budget", "Last year's tulips cost too much");
  store->setArchived(old.id, true);
  store->createThread(true, std::nullopt, std::nullopt, "Private thoughts");

  fs::create_directories(folder / "projects/site");
  const auto site = store->createProject("Website", (folder / "projects/site").string());
  // Only the site's folder is created above, so this project points at a path that does not exist
  // on disk.
  const auto app = store->createProject("Garden app", (folder / "projects/missing").string());
  const auto first = store->startSession(site, "ask", false, std::nullopt, "Make the header sticky").first;
  store->appendMessage(EngineKit::ChatRole::user, "Tulips picture on the home page", first.id);
  store->startSession(site, "ask", false, std::nullopt, "Fix the contact form");
  store->startSession(app, "ask", false, std::nullopt, "Watering reminders");
  // The reload runs on `main`, which nothing else drives here, so the pump has to follow before
  // the state is used.
  auto reload = conc::spawn(main, state->flows().chat.reloadThreads());
  pump(main, 300);
  state->agents.unseenFinishedSessions.set({first.id});
  state->agents.projectNotice.set("Stop the running session first.");

  OrvaneViews::SidebarModel sidebar(*state, state->flows().chat, state->flows().agent);
  // The engine keeps a bare pointer and outlives `sidebar`, so the property has to be cleared
  // before this function returns.
  engine.rootContext()->setContextProperty("sidebarModel", &sidebar);
  int failures = 0;
  // One picture's file name stem, work mode and search text; an empty query means no search.
  struct Shot {
    const char* name;
    Orvane::WorkMode mode;
    const char* query;
  };
  for (const Shot& shot :
       {Shot{"sidebar-chats", Orvane::WorkMode::chat, ""}, Shot{"sidebar-projects", Orvane::WorkMode::code, ""},
        Shot{"sidebar-search", Orvane::WorkMode::chat, "tulips"}}) {
    for (const bool dark : {false, true}) {
      auto& look = Orvane::AppearanceModel::shared();
      look.setChoice(dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light);
      look.setIncreaseContrast(false);
      look.applyToApp();
      OrvaneViews::applyPalette(dark);
      state->chats.workMode.set(shot.mode);
      sidebar.setQuery(QString::fromLatin1(shot.query));
      // Two kinds of time pass here. The manual clock is moved on by 200 ms for work that waits on
      // it, then the pump spends 200 real milliseconds on the executor and on Qt, so the new mode
      // and query are in place before the window is made.
      clock.advance(std::chrono::milliseconds(200));
      pump(main, 200);
      // The pinned thread is a chat, so it is selected only for the shots in chat mode.
      if (shot.mode == Orvane::WorkMode::chat) state->setSidebarSelection(Orvane::SidebarItem::thread(pinned.id));
      QQmlComponent component(&engine);
      component.setData(
          "import QtQuick\nimport Orvane.Views.Sidebar\n"
          "Window { width: 280; height: 760\n"
          "  ThreadSidebar { anchors.fill: parent; sidebar: sidebarModel } }",
          QUrl("qrc:/screens/Sidebar.qml"));
      // The cast gives null both when creation failed and when the root is no window. The pointer
      // destroys the window at the end of each pass, while the model it shows is still alive.
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      const std::string file = std::string(shot.name) + (dark ? "-dark.png" : "-light.png");
      if (!window) {
        std::cerr << file << ": " << component.errorString().toStdString() << "\n";
        ++failures;
      } else if (!grabScreen(*window, output / file)) {
        ++failures;
      }
    }
  }
  // Cleared while `sidebar` still exists; the last pump lets bindings and queued work react before
  // the locals are destroyed.
  engine.rootContext()->setContextProperty("sidebarModel", nullptr);
  pump(main, 100);
  return failures;
}
