// The root state at launch over a temporary home whose XDG variables point
// into it, with a real database, the llama-server stand-in as the shipped
// engine build, and a manual main executor and clock; the start-up tasks and
// the library backfills.
#include <Orvane/launch/AppLaunch.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <EngineKit/EngineManager.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <OrvaneCore/ids/AppVersion.hpp>
#include <TelemetryKit/Telemetry.hpp>
#include <TelemetryKit/analytics/UsageReport.hpp>
#include <http/Client.hpp>
#include <nlohmann/json.hpp>
#include <http/Server.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <AgentKit/queue/AgentQueueFile.hpp>
#include <Orvane/launch/AppDatabase.hpp>

#include "StorageKit/ModelFixtures.hpp"

#include "support/TempDirectory.hpp"
#include "support/PumpMain.hpp"

using namespace Orvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sets the access time as well as the modification time, both cut to whole seconds, so a test can
// age a file without waiting. The file must exist already, so callers write it first; writing it
// again afterwards would make it new.
void setModified(const fs::path& file, std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  ::utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
  ::utime(file.c_str(), &times);
}

// Makes the missing parent folders first, because an ofstream creates no folders and would write
// nothing. A file already there is replaced whole, which is how the tests damage a store file
// between two launches.
void writeLaunchFile(const fs::path& file, const std::string& text = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A home folder with every XDG variable and the secret store pointed into
// it, and the program "bin/orvane" with the stand-in as its shipped build.
struct LaunchHome {
  // Declared before `executable`, whose initialiser reads it: members are initialised in the order
  // they are declared.
  TestSupport::TempDirectory root;
  // The values from before the test. nullopt stands for a variable that was not set, which the
  // destructor must tell apart from one set to an empty text.
  std::map<std::string, std::optional<std::string>> saved;
  fs::path executable = root.path() / "bin" / "orvane";

  // Saves all the variables before it changes one of them. Without an engine the b12451 folder is
  // still made but stays empty, so a launch meets a helpers folder that holds no llama-server.
  explicit LaunchHome(bool withEngine = true) {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "ORVANE_SECRET_STORE", "ORVANE_CATALOGUE_URL"}) {
      const char* value = std::getenv(name);
      // Copied into a string at once, because the pointer from getenv may no longer hold after the
      // setenv calls below.
      saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root.path() / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root.path() / "cache").c_str(), 1);
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    ::unsetenv("ORVANE_CATALOGUE_URL");
    fs::create_directories(executable.parent_path());
    const fs::path build = root.path() / "share" / "orvane" / "helpers" / "llama-cpp" / "b12451";
    fs::create_directories(build);
    if (withEngine) fs::create_symlink(ORVANE_FAKE_LLAMA_SERVER, build / "llama-server");
  }
  // Puts the process-wide environment back for the tests that follow. A variable that was not set
  // is unset again, not left empty. Tests declare a Launched after its LaunchHome, so the launch
  // has ended before the variables change back.
  ~LaunchHome() {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Reads the environment on each call, so the folders lie in the temporary home only while this
  // object lives.
  sys::Folders folders() const { return sys::Folders::fromEnvironment(); }
  AppLocations locations() const { return AppLocations::from(folders()); }
};

// One launch from start to orderly end. It owns the executor, clock and log the launch is given,
// and declares them before `launch` so that they outlive it. Work queued on `main` waits until the
// test thread runs it through settle() or pumpUntil(), which lets a test look at the state before
// and after the start-up tasks.
struct Launched {
  conc::MainExecutor main;
  conc::ManualClock clock;
  sys::Log log;
  std::unique_ptr<AppLaunch> launch;

  explicit Launched(const LaunchHome& home, std::string searchPath = {})
      : log([&] {
          // The log keeps debug lines and has a folder of its own in the home, since tests look
          // for lines in it through logText(). Launches that share a home share this folder too.
          sys::Log::Options o;
          o.folder = home.root.path() / "test-logs";
          o.toStandardError = false;
          o.minimumLevel = sys::LogLevel::debug;
          return o;
        }()) {
    http::Client warmUp;  // the HTTP library's one-time set-up, released at exit
    launch = std::make_unique<AppLaunch>(AppLaunchEnvironment{
        .folders = home.folders(),
        .executable = home.executable,
        .mainExecutor = main,
        .clock = clock,
        .log = log,
        .searchPath = std::move(searchPath),
        .probeHardware = [] { return HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8); },
        // The machine's own network never reaches the tests.
        .networkMonitors = [](sys::NetworkPathMonitor::Handler) { return std::unique_ptr<sys::NetworkPathMonitor>(); },
    });
  }
  // Ends the launch in steps. The start-up tasks finish first, then the listeners are stopped and
  // awaited, then the engine and the server, and only then is the state destroyed. Resetting
  // `launch` earlier would leave running work with a state that is gone.
  ~Launched() {
    settle();
    launch->state().flows().launch.stopListeners();
    const auto& listeners = launch->state().flows().launch.launchListeners();
    for (const auto* listener : {&listeners.engineEvents, &listeners.downloadEvents, &listeners.memoryPressure}) {
      // A listener exists only where its service does, such as no engineEvents without an engine,
      // so an empty handle is passed over.
      if (*listener) pumpUntil([&] { return (*listener)->isDone(); });
    }
    settle();
    launch->logCleanUp().get();
    if (const auto& engine = launch->state().engine()) {
      // Runs on the global executor, so this thread may simply block until it has ended.
      conc::spawn(conc::globalExecutor(), engine->stopAll()).get();
    }
    if (const auto& server = launch->state().server()) {
      // The stop runs on the main executor, which only this thread drives. Blocking on the handle
      // here would wait for ever, so it is pumped instead.
      auto stop = conc::spawn(main, server->stop());
      pumpUntil([&] { return stop.isDone(); });
    }
    settle();
    launch.reset();
  }
  AppState& state() const { return launch->state(); }

  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = 10s) {
    return TestSupport::pumpUntil(main, done, limit);
  }
  // Runs the main executor until the start-up tasks have ended and nothing
  // more arrives for a while.
  void settle() {
    // ASSERT_TRUE works only in a function returning void, and when it fails it leaves settle()
    // alone: the calling test goes on.
    for (const auto& task : launch->startupTasks()) ASSERT_TRUE(pumpUntil([&] { return task.isDone(); }));
    // Asks for twenty idle passes in a row, 2 ms apart, so about 40 ms of quiet. A pass that ran
    // anything sets the count back to 0, even the twentieth. The sleep gives other threads time to
    // post their results to the main executor.
    for (int quiet = 0; quiet < 20;) {
      quiet = main.runUntilIdle() == 0 ? quiet + 1 : 0;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Reads the whole file again on each call, so a caller can keep an earlier text and cut its
  // length off a later one to see only the lines added between.
  std::string logText() const {
    std::ifstream in(log.files().front());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST(AppLaunch, FirstLaunchBuildsEveryServiceAndClearsPrivateFiles) {
  LaunchHome home;
  const auto locations = home.locations();
  // Planted before the launch, so that if they are gone afterwards the launch itself removed them.
  writeLaunchFile(locations.privateAttachmentsFolder() / "thread" / "secret.txt");
  writeLaunchFile(locations.privateCheckpointsFolder() / "session" / "checkpoint");
  const auto now = std::chrono::system_clock::now();
  writeLaunchFile(locations.pastedPicturesFolder() / "old.png");
  // Sixty minutes old must go and fifty must stay. `now` is read before the launch and the file
  // time is cut down to a second, so at the check this file is at least 3600 s old, never just
  // short of it.
  setModified(locations.pastedPicturesFolder() / "old.png", now - 3600s);
  writeLaunchFile(locations.pastedPicturesFolder() / "young.png");
  setModified(locations.pastedPicturesFolder() / "young.png", now - 3000s);

  Launched launched(home);
  AppState& state = launched.state();
  EXPECT_EQ(state.status.status(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(locations.logsFolder()));
  EXPECT_TRUE(state.database());
  EXPECT_TRUE(state.store()->hasPersistentBackend());
  EXPECT_TRUE(state.services().memories);
  EXPECT_TRUE(state.library());
  EXPECT_TRUE(state.engine());
  EXPECT_TRUE(state.downloadManager());
  EXPECT_TRUE(state.catalogueStore());
  EXPECT_TRUE(state.hfClient());
  EXPECT_TRUE(state.services().manifestStore);
  EXPECT_TRUE(state.services().engineInstaller);
  ASSERT_TRUE(state.server());
  EXPECT_TRUE(state.server()->hasServer());
  // The server is built but not started: a home with no settings yet does not have both power mode
  // and the server switch on.
  EXPECT_FALSE(launched.launch->serverStart());
  EXPECT_EQ(state.models.engineInstalls().size(), 1u);
  EXPECT_TRUE(state.models.engineInstalls().contains(OrvaneCore::EngineID::llamaCpp));
  // The version in the line is the name of the build folder LaunchHome made, and the path is the
  // link inside it.
  EXPECT_NE(launched.logText().find("Engine llama.cpp b12451 (bundled) at " +
                                    (home.root.path() / "share/orvane/helpers/llama-cpp/b12451/llama-server").string()),
            std::string::npos)
      << launched.logText();
  EXPECT_EQ(state.database() ? fs::exists(locations.database()) : false, true);
  // Listeners exist with their services.
  EXPECT_TRUE(state.flows().launch.launchListeners().engineEvents);
  EXPECT_TRUE(state.flows().launch.launchListeners().downloadEvents);
  EXPECT_TRUE(state.flows().launch.launchListeners().memoryPressure);
  // The private folders are emptied and remade for this user only.
  EXPECT_FALSE(fs::exists(locations.privateAttachmentsFolder() / "thread"));
  // Unlike the attachments folder, which is there again after clearing, the checkpoints folder is
  // gone altogether.
  EXPECT_FALSE(fs::exists(locations.privateCheckpointsFolder()));
  // The mask leaves only the read, write and run bits, so a special bit such as set-group-ID taken
  // over from the parent folder does not fail the comparison.
  EXPECT_EQ(fs::status(locations.privateAttachmentsFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(locations.pastedPicturesFolder() / "old.png"));
  EXPECT_TRUE(fs::exists(locations.pastedPicturesFolder() / "young.png"));
  EXPECT_EQ(state.pastedPictures().folder, locations.pastedPicturesFolder());
}

// With no build of its own, the program runs the llama-server the user
// installed on the search path (here the project's stand-in).
TEST(AppLaunch, ALlamaServerOnTheSearchPathIsTheEngineWhenTheProgramHasNone) {
  LaunchHome home(false);
  const fs::path bin = home.root.path() / "user-bin";
  fs::create_directories(bin);
  fs::create_symlink(ORVANE_FAKE_LLAMA_SERVER, bin / "llama-server");
  // The test's own folder comes first, ahead of the system ones, so a llama-server installed on
  // the machine is not the one found.
  Launched launched(home, bin.string() + ":/usr/bin:/bin");
  AppState& state = launched.state();
  const auto& installs = state.models.engineInstalls();
  ASSERT_EQ(installs.count(OrvaneCore::EngineID::llamaCpp), 1U) << launched.logText();
  // The install keeps the path as found on the search path, not the target of the link.
  EXPECT_EQ(installs.at(OrvaneCore::EngineID::llamaCpp).executableURL, bin / "llama-server");
  EXPECT_EQ(installs.at(OrvaneCore::EngineID::llamaCpp).source, EngineKit::EngineInstall::Source::system);
  EXPECT_TRUE(state.engine()) << "an engine runs the found build";
  // A status may be absent or carry no error, so both are tested before the kind is read. Another
  // status would be allowed here; only engineMissing is ruled out.
  EXPECT_FALSE(state.status.status() && state.status.status()->errorValue() &&
               state.status.status()->errorValue()->kind() == OrvaneCore::UserFacingError::Case::engineMissing);
}

TEST(AppLaunch, WithoutAnEngineBuildTheStatusSaysSo) {
  LaunchHome home(false);
  Launched launched(home);
  AppState& state = launched.state();
  // The log says where the program looked.
  EXPECT_NE(launched.logText().find("No engine build found: looked in " +
                                    (home.root.path() / "share" / "orvane" / "helpers").string()),
            std::string::npos)
      << launched.logText();
  EXPECT_FALSE(state.engine());
  ASSERT_TRUE(state.status.status());
  EXPECT_EQ(state.status.status()->errorValue()->kind(), OrvaneCore::UserFacingError::Case::engineMissing);
  // No engine means no engine events to listen to, while the memory pressure listener is there all
  // the same.
  EXPECT_FALSE(state.flows().launch.launchListeners().engineEvents);
  EXPECT_TRUE(state.flows().launch.launchListeners().memoryPressure);
  // The start-up task still looks for installs and finds none.
  launched.settle();
  EXPECT_TRUE(state.models.engineInstalls().empty());
}

TEST(AppLaunch, ADatabaseThatCannotBeOpenedKeepsChatsInMemory) {
  // Both rounds fail to open the database. With an engine the status tells of the database;
  // without one the missing engine is told instead, so this pair fixes which of the two errors
  // wins.
  for (const bool withEngine : {true, false}) {
    LaunchHome home(withEngine);
    const auto locations = home.locations();
    fs::create_directories(locations.support.parent_path());
    // A plain file at the path of the data folder keeps the folder from being made, and with it
    // the database inside.
    writeLaunchFile(locations.support, "a file where the data folder should be");
    Launched launched(home);
    AppState& state = launched.state();
    EXPECT_FALSE(state.database());
    EXPECT_FALSE(state.store()->hasPersistentBackend());
    EXPECT_FALSE(state.services().memories);
    EXPECT_FALSE(state.library());
    // Downloads and the model library depend on the database, so both are missing here, and so is
    // the download listener. The chat store is still there, without a persistent backend.
    EXPECT_FALSE(state.downloadManager());
    EXPECT_FALSE(state.flows().launch.launchListeners().downloadEvents);
    ASSERT_TRUE(state.status.status());
    const auto error = *state.status.status()->errorValue();
    if (withEngine) {
      EXPECT_EQ(error.kind(), OrvaneCore::UserFacingError::Case::unknown);
      // get_if gives null when the payload holds something other than a text, and the ASSERT then
      // stops the test before the pointer is read.
      const auto* text = std::get_if<std::string>(&error.payload());
      ASSERT_TRUE(text);
      // rfind with position 0 matches only at the very start. The start and the end of the message
      // are checked apart, because the reason between the brackets comes from the failed opening
      // and is not fixed.
      EXPECT_EQ(text->rfind("The app database couldn't be opened (", 0), 0u) << *text;
      EXPECT_TRUE(text->ends_with("). New chats won't be saved.")) << *text;
    } else {
      EXPECT_EQ(error.kind(), OrvaneCore::UserFacingError::Case::engineMissing);
    }
    // New chats still work, in memory.
    const auto thread = state.store()->createThread(false, std::nullopt, std::nullopt, "kept in memory");
    launched.settle();
    EXPECT_FALSE(state.server()->hasServer());
  }
}

// Damaged store files are set aside under names of their own, logged and
// told once on the status line; the settings keep what still reads, and a
// returning user whose onboarding step was lost is not onboarded again.
TEST(AppLaunch, DamagedStoreFilesAreSetAsideLoggedAndToldOnce) {
  LaunchHome home;
  const auto locations = home.locations();
  UUID kept;
  {
    // A launch of its own, ended by the closing brace, so that the settings and the database are
    // written and closed before they are damaged below.
    Launched first(home);
    first.launch->settings().onboardingStep.set("done");
    first.launch->settings().mode.set(AppMode::power);
    kept = first.state().store()->createThread(false, std::nullopt, std::nullopt, "kept").id;
  }
  const fs::path settingsFile = home.folders().settingsFile();
  {
    std::ifstream in(settingsFile);
    std::string text(std::istreambuf_iterator<char>(in), {});
    const auto step = text.find("\"orvane.onboarding.step\"");
    ASSERT_NE(step, std::string::npos);
    // Ten NUL bytes take the place of ten characters inside the quoted key, so the text keeps its
    // length and the other members, the mode among them, are still there to be saved.
    text.replace(step, 10, std::string(10, '\0'));  // that member, and the file, no longer read
    std::ofstream(settingsFile, std::ios::trunc) << text;
  }
  writeLaunchFile(locations.database(), "not a database, but a page of something else entirely");
  // SQLite's side files belong to the database just overwritten and must not be applied to what
  // stands there now. Removing a file that does not exist is no error, so it does not matter
  // whether the first launch left them.
  fs::remove(fs::path(locations.database().string() + "-wal"));
  fs::remove(fs::path(locations.database().string() + "-shm"));

  Launched launched(home);
  AppState& state = launched.state();
  // This "done" cannot come from the file, whose key for it was overwritten, whereas the mode
  // below is read back from a member that was left whole.
  EXPECT_EQ(launched.launch->settings().onboardingStep(), std::optional<std::string>("done"));
  EXPECT_EQ(launched.launch->settings().mode(), AppMode::power);
  EXPECT_TRUE(fs::exists(settingsFile.string() + ".damaged-1"));
  EXPECT_TRUE(fs::exists(locations.database().string() + ".damaged-1"));
  ASSERT_TRUE(state.database());
  EXPECT_TRUE(state.store()->threads(ChatKit::ThreadScope::all(), true).empty());  // a new database
  ASSERT_TRUE(state.status.status());
  const auto* text = std::get_if<std::string>(&state.status.status()->errorValue()->payload());
  ASSERT_TRUE(text);
  // Both files were found damaged during one launch, so a single message names them together and
  // neither report replaces the other.
  EXPECT_EQ(*text,
            "settings.json and orvane.sqlite were damaged, so Orvane set them aside (each beside its own file, named "
            "\".damaged-\" and a number) and kept what it could read.");
  const std::string log = launched.logText();
  EXPECT_NE(log.find("settings.json is damaged"), std::string::npos);
  EXPECT_NE(log.find("orvane.sqlite is damaged"), std::string::npos);

  // A store file found damaged later, through the state's reporting, is
  // told on its own, once.
  state.status.status.set(std::nullopt);
  // This is valid JSON, but a thread given as the number 5 cannot be read, and that is enough for
  // the file to count as damaged. The status was cleared just before, so the wait below can end
  // only with a new report.
  writeLaunchFile(state.agentQueueURL(), "{\"version\": 1, \"sessions\": [{\"thread\": 5}]}");
  EXPECT_TRUE(AgentKit::AgentQueueFile::load(state.agentQueueURL(), state.services().storeFiles).threads().empty());
  // The report reaches the status line through the main executor, not within load(), so it has to
  // be pumped for.
  ASSERT_TRUE(launched.pumpUntil([&] { return state.status.status().has_value(); }));
  text = std::get_if<std::string>(&state.status.status()->errorValue()->payload());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "agent-queue.json was damaged, so Orvane set it aside as agent-queue.json.damaged-1 and kept "
            "what it could read.");
  (void)kept;
}

TEST(AppLaunch, RestoresModeAndSelectionAndDropsGoneThreads) {
  LaunchHome home;
  UUID kept, archived;
  {
    // Makes one live and one archived thread in a launch of its own. Every case below starts again
    // from this same database.
    Launched first(home);
    auto& store = *first.state().store();
    kept = store.createThread(false, std::nullopt, std::nullopt, "kept").id;
    archived = store.createThread(false, std::nullopt, std::nullopt, "archived").id;
    store.setArchived(archived, true);
  }
  // `mode`, `chat` and `session` are the stored settings, where nullopt means the key is absent.
  // `chatAfterLaunch` is the selection the launch restores at once, and `chatAfterTask` what is
  // left when the start-up tasks have compared it with the threads that exist.
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> chat;
    std::optional<std::string> session;
    WorkMode expectedMode;
    std::optional<UUID> chatAfterLaunch;
    std::optional<UUID> chatAfterTask;
  };
  const std::string gone = UUID::random().uuidString();
  // Only the exact text "code" gives code mode: "Code", an empty text and a missing key all fall
  // back to chat. A text that is no UUID selects nothing from the start. An archived or unknown
  // thread is selected at first, since its ID parses, and is dropped only by the task.
  for (const Case& c : {
           Case{"Code", kept.uuidString(), std::nullopt, WorkMode::chat, kept, kept},
           Case{"", "not a uuid", std::nullopt, WorkMode::chat, std::nullopt, std::nullopt},
           Case{"chat", archived.uuidString(), std::nullopt, WorkMode::chat, archived, std::nullopt},
           Case{std::nullopt, gone, std::nullopt, WorkMode::chat, UUID::parse(gone), std::nullopt},
           Case{"code", kept.uuidString(), kept.uuidString(), WorkMode::code, kept, kept},
       }) {
    {
      // Lives in a block of its own so that this store is gone before the launch opens the same
      // settings file.
      sys::SettingsStore defaults(home.folders().settingsFile());
      const auto put = [&](std::string_view key, const std::optional<std::string>& v) {
        if (v) {
          defaults.set(std::string(key), sys::SettingValue(*v));
        } else {
          // The rounds share one home, so a key without a value must be removed, or the one from
          // the round before would still be read.
          defaults.remove(std::string(key));
        }
      };
      put(SelectionFlow::modeKey, c.mode);
      put(SelectionFlow::selectedChatKey, c.chat);
      put(SelectionFlow::selectedSessionKey, c.session);
    }
    Launched launched(home);
    AppState& state = launched.state();
    EXPECT_EQ(state.chats.workMode(), c.expectedMode);
    // Checked before settle(), while the start-up tasks still wait on the main executor. The same
    // check after it shows what they changed.
    EXPECT_EQ(state.chats.selectedChatID(), c.chatAfterLaunch) << c.chat.value_or("-");
    launched.settle();
    EXPECT_EQ(state.chats.selectedChatID(), c.chatAfterTask) << c.chat.value_or("-");
    EXPECT_EQ(state.chats.threads().size(), 1u);
    EXPECT_EQ(state.chats.archivedThreads().size(), 1u);
  }
}

TEST(AppLaunch, EngineLogCleanUpKeepsFilesExactlyFourteenDaysOld) {
  LaunchHome home;
  Launched launched(home);
  const auto logs = home.locations().logsFolder();
  // A fixed time in whole seconds, so setModified() cuts nothing off and the edge file is exactly
  // at the limit. It is handed to the clean-up as its present time.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000));
  writeLaunchFile(logs / "llama.cpp-old.log");
  // Fourteen days are 14 x 86,400 = 1,209,600 s. One second more is removed, and exactly that age
  // is kept.
  setModified(logs / "llama.cpp-old.log", now - 1209601s);
  writeLaunchFile(logs / "llama.cpp-edge.log");
  setModified(logs / "llama.cpp-edge.log", now - 1209600s);
  launched.state().flows().launch.removeExpiredEngineLogs(now).get();
  EXPECT_FALSE(fs::exists(logs / "llama.cpp-old.log"));
  EXPECT_TRUE(fs::exists(logs / "llama.cpp-edge.log"));
}

TEST(AppLaunch, StartupTasksFillTheStateAndWaitForOnboardingBeforeCheckingEngines) {
  LaunchHome home;
  Launched launched(home);
  AppState& state = launched.state();
  int checks = 0;
  // Counts announcements instead of reading a flag at the end, because a check that began and
  // ended within settle() would leave no trace in the flag. The observer is in place before the
  // tasks first run.
  const auto token = state.registrar().observe([&](std::string_view p) {
    if (p == "isCheckingEngines") ++checks;
  });
  launched.settle();
  EXPECT_EQ(state.models.engineManifest(), std::nullopt);
  EXPECT_EQ(state.models.engineInstalls().size(), 1u);
  EXPECT_EQ(checks, 0);  // onboarding is not done: no engine check at this launch
  EXPECT_EQ(state.status.status(), std::nullopt);
  EXPECT_TRUE(state.queues.agentQueueRestored);
  EXPECT_FALSE(state.queues.chatQueueRestored);  // the chat queue stays off
}

TEST(AppLaunch, ServerStartsAtLaunchOnlyInPowerModeWithTheSwitchOn) {
  LaunchHome home;
  // The server switch is on in both rounds and only the mode differs, so the mode alone decides
  // whether the server starts.
  for (const bool power : {false, true}) {
    {
      sys::SettingsStore defaults(home.folders().settingsFile());
      AppSettings settings(defaults);
      settings.mode.set(power ? AppMode::power : AppMode::beginner);
      settings.apiServerEnabled.set(true);
      settings.apiServerIdleUnloadMinutes.set(15);
      // A port the kernel picks for this run.
      settings.apiServerPort.set(0);
    }
    Launched launched(home);
    AppState& state = launched.state();
    EXPECT_EQ(launched.launch->serverStart().has_value(), power);
    launched.settle();
    if (power) {
      // The server start has a handle of its own beside the start-up tasks, so it is awaited here
      // separately before the server is asked anything.
      ASSERT_TRUE(launched.pumpUntil([&] { return launched.launch->serverStart()->isDone(); }));
      EXPECT_TRUE(state.server()->isRunning());
      // The server reports the program's own version.
      ASSERT_TRUE(state.server()->baseURL());
      http::Client client;
      const auto health = client.send({.url = *state.server()->baseURL() + "/health"});
      EXPECT_EQ(nlohmann::json::parse(health.body)["version"], *OrvaneCore::AppVersion::buildText());
    } else {
      EXPECT_FALSE(state.server()->isRunning());
    }
    // The stored 15 minutes reach the engine as 15 x 60 = 900 s in power mode. In beginner mode
    // the same setting is stored but not applied, so no idle time is set.
    const auto idle = conc::spawn(conc::globalExecutor(), state.engine()->idleUnloadAfter()).get();
    EXPECT_EQ(idle, power ? std::optional<conc::Duration>(900s) : std::nullopt);
  }
}

// The library backfills, with recording backfills.

TEST(LibraryBackfills, RefreshAfterEachChangeLogTheCountsAndGoOnAfterAFailure) {
  LaunchHome home;
  Launched launched(home);
  // Lets the backfills of the launch itself end first, so that their lines and refreshes do not
  // mix with the recorded ones.
  launched.settle();
  AppState& state = launched.state();
  // The three lists are the model IDs each backfill reports as changed. `expectedRefreshes` counts
  // backfills that changed something, not models.
  struct Case {
    std::vector<std::string> reasoning, roles, layouts;
    bool reasoningFails;
    int expectedRefreshes;
    std::vector<std::string> expectedLines;
  };
  // In the third case one role and two layouts change, which makes two refreshes, not three. In
  // the last the first backfill throws: its error is logged, the layouts are still read, and one
  // refresh follows. A reasoning change alone refreshes the library without a log line.
  for (const Case& c : {
           Case{{}, {}, {}, false, 0, {}},
           Case{{"a"}, {}, {}, false, 1, {}},
           Case{{},
                {"b"},
                {"c", "d"},
                false,
                2,
                {"library: 1 imported model(s) marked embedding/reranking only",
                 "library: KV layout read for 2 model(s)"}},
           Case{{},
                {},
                {"e"},
                true,
                1,
                {"library: reasoning backfill: database is locked", "library: KV layout read for 1 model(s)"}},
       }) {
    std::vector<std::string> calls;
    int refreshes = 0;
    const auto before = launched.logText();
    // The closures record into locals of this round by reference, so the task must have ended
    // before the round does; the pump below sees to that.
    LibraryBackfills backfills{[&] {
                                 calls.push_back("reasoning");
                                 if (c.reasoningFails) throw std::runtime_error("database is locked");
                                 return c.reasoning;
                               },
                               [&] {
                                 calls.push_back("roles");
                                 return c.roles;
                               },
                               [&] {
                                 calls.push_back("layouts");
                                 return c.layouts;
                               },
                               [&]() -> conc::Task<void> {
                                 ++refreshes;
                                 co_return;
                               }};
    auto task = conc::spawn(launched.main, state.flows().launch.backfillLibrary(std::move(backfills)));
    ASSERT_TRUE(launched.pumpUntil([&] { return task.isDone(); }));
    task.get();
    // The order is the same in every case, and a failure in the first backfill does not keep the
    // other two from being called.
    EXPECT_EQ(calls, (std::vector<std::string>{"reasoning", "roles", "layouts"}));
    EXPECT_EQ(refreshes, c.expectedRefreshes);
    // Cuts off what was logged before this round, as all the rounds write to one log.
    const auto added = launched.logText().substr(before.size());
    for (const auto& line : c.expectedLines) EXPECT_NE(added.find(line), std::string::npos) << line << "\n" << added;
    // Where no line is expected, any library line at all is a failure. Otherwise only the presence
    // of the listed lines is checked.
    if (c.expectedLines.empty()) {
      EXPECT_EQ(added.find("library:"), std::string::npos) << added;
    }
  }
}

TEST(LibraryBackfills, WithoutALibraryNothingHappens) {
  LaunchHome home;
  // A file in place of the data folder leaves the launch without a database and so without a
  // library.
  writeLaunchFile(home.locations().support, "no database");
  Launched launched(home);
  launched.settle();
  // Called without an argument, so the program's own backfills would be used. The task must still
  // end, and log nothing about a backfill.
  auto task = conc::spawn(launched.main, launched.state().flows().launch.backfillLibrary());
  ASSERT_TRUE(launched.pumpUntil([&] { return task.isDone(); }));
  EXPECT_EQ(launched.logText().find("backfill"), std::string::npos);
}

TEST(LibraryBackfills, RunAfterTheFirstRefreshesAndTakeUpAModelOnADisconnectedDriveLater) {
  LaunchHome home;
  const auto locations = home.locations();
  const fs::path reachable = home.root.path() / "models" / "reachable.gguf";
  // Registered below but not written until the first launch has ended, which is how a model on a
  // disconnected drive looks to the program.
  const fs::path onDrive = home.root.path() / "drive" / "away.gguf";
  const auto writeModel = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    StorageKitTests::GGUFModel m;
    m.str("general.architecture", "llama")
        .u32("llama.block_count", 4)
        .u32("llama.attention.head_count", 8)
        .u32("llama.attention.head_count_kv", 2)
        .u32("llama.embedding_length", 512);
    m.write(file);
  };
  writeModel(reachable);
  // The catalogue shipped beside the program, so that its first read shows.
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  // Stops the test here when the variable is not set, since a path must not be built from a null
  // pointer.
  ASSERT_TRUE(source);
  fs::copy_file(fs::path(source) / "src" / "CatalogKit" / "resources" / "catalogue.json",
                home.root.path() / "share" / "orvane" / "catalogue.json");
  {
    // The database is opened here before any launch has made the data folder, so the test makes
    // it.
    fs::create_directories(locations.support);
    StorageKit::ModelLibrary library(openAppDatabase(locations.database()));
    for (const auto& [id, path] : {std::pair{"reachable", reachable}, std::pair{"away", onDrive}}) {
      StorageKit::LocalModel m;
      m.id = id;
      m.displayName = id;
      m.rootPath = path.string();
      m.capabilities.chat = true;
      m.addedAt = std::chrono::system_clock::now();
      // Without a stored layout both models are due for the backfill. Only the one whose file can
      // be read gets it at the first launch.
      m.kvLayoutJSON.reset();
      library.registerModel(m);
    }
  }
  const std::string line = "library: KV layout read for 1 model(s)";
  // Counts over the whole log, which both launches write to, so the total is 1 after the first and
  // 2 after the second.
  const auto countLines = [&](const std::string& text) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  };
  {
    Launched launched(home);
    AppState& state = launched.state();
    std::vector<std::string> announced;
    // Attached before settle(), while the first refreshes still wait on the main executor, so none
    // of them is missed.
    const auto token = state.registrar().observe([&](std::string_view p) {
      if (p == "libraryModels" || p == "catalogue") announced.emplace_back(p);
    });
    launched.settle();
    // Two come from the first reads, one for the library and one for the catalogue, and the third
    // is the library again after the backfill.
    ASSERT_EQ(announced.size(), 3u) << ::testing::PrintToString(announced);
    // The library and the catalogue first (in either order), then the refresh
    // after the backfill.
    EXPECT_EQ(std::ranges::count(announced, "catalogue"), 1);
    EXPECT_EQ(announced.back(), "libraryModels");
    EXPECT_EQ(countLines(launched.logText()), 1u);
    EXPECT_TRUE(state.library()->model("reachable")->kvLayoutJSON);
    // A file that cannot be reached leaves the layout empty, so the model is still due at the next
    // launch.
    EXPECT_FALSE(state.library()->model("away")->kvLayoutJSON);
  }
  writeModel(onDrive);  // the drive is back
  {
    Launched launched(home);
    launched.settle();
    // The second launch reads one layout too, that of the returned model: the reachable one has
    // its layout stored and is not read again.
    EXPECT_EQ(countLines(launched.logText()), 2u);  // one line at each launch
    EXPECT_TRUE(launched.state().library()->model("away")->kvLayoutJSON);
  }
}

TEST(AppLaunch, SetupChecklistFollowsWhatTheCheckRead) {
  LaunchHome home;
  using Item = OrvaneCore::SetupChecklist::Item;
  Launched launched(home);
  launched.settle();
  const auto done = [&] { return launched.launch->settings().setupChecklist().done; };
  EXPECT_TRUE(done().empty());
  launched.state().chats.screen.set(SidebarItem::models());  // not read by the check
  launched.settle();
  EXPECT_TRUE(done().empty());
  // Only the model ID is filled in: that a model is loaded at all is enough to tick the item.
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID("m");
  launched.state().models.loadedModels.set({model});
  launched.settle();
  EXPECT_EQ(done(), std::set<Item>{Item::loadModel});
  // The check tracks anew after each run: a second change is seen too, and
  // an item once done stays done.
  launched.state().models.loadedModels.set({});
  // A reply from the assistant, not a message of the user, is what this test takes as the first
  // chat.
  const ChatKit::StoredMessage reply(UUID::random(), UUID(), 0, EngineKit::ChatRole::assistant, "hello", std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     {});
  launched.state().chats.messages.set({reply});
  launched.settle();
  EXPECT_EQ(done(), (std::set<Item>{Item::loadModel, Item::firstChat}));
  launched.state().chats.messages.set({});
}

TEST(AppLaunch, TheStoredConsentReachesTheProcessHubOnlyAfterSetup) {
  // The collector named by the shipped service options.
  std::mutex mutex;
  std::vector<TelemetryKit::ReportBatch> received;
  http::Router router;
  router.post("/report", [&](http::RequestContext& request) {
    // The handler runs on the server's side while the test thread reads the list through
    // batches(), so both take the lock.
    std::lock_guard lock(mutex);
    if (auto batch = TelemetryKit::decodeReport(request.body())) received.push_back(*batch);
    return http::Response::text(204, "");
  });
  http::Server collector(std::move(router));
  // Started before the rounds, because the options file written in each of them needs the port.
  collector.start();
  auto batches = [&] {
    std::lock_guard lock(mutex);
    return received.size();
  };
  // The hub is shared by the whole process and outlives each launch. The round without setup must
  // therefore come first, while the consent is still unknown.
  auto& hub = TelemetryKit::Telemetry::shared();
  for (const bool setupDone : {false, true}) {
    LaunchHome home;
    // The folder is there already, since LaunchHome made the engine build folder below it.
    std::ofstream(home.root.path() / "share" / "orvane" / "telemetry-options.json")
        << R"({"endpoint": "http://127.0.0.1:)" << collector.port() << R"(/report"})";
    {
      sys::SettingsStore stored(home.folders().settingsFile());
      // Stored as granted in both rounds, so only the onboarding step decides whether it is
      // applied.
      stored.set("orvane.telemetryConsent", sys::SettingValue("granted"));
      if (setupDone) stored.set("orvane.onboarding.step", sys::SettingValue("done"));
    }
    Launched launched(home);
    if (!setupDone) {
      // Before the first-run setup ends nothing is applied.
      EXPECT_EQ(hub.consent(), TelemetryKit::TelemetryConsent::unknown);
      continue;
    }
    EXPECT_EQ(hub.consent(), TelemetryKit::TelemetryConsent::granted);
    EXPECT_TRUE(launched.pumpUntil([&] { return batches() >= 1; }));  // the consent, sent when collection starts
    EXPECT_EQ(launched.state().defaults().string("orvane.telemetry.hardwareSnapshotVersion"),
              OrvaneCore::AppVersion::buildText());
    // Withdrawn while the launch is still up, so that what it has gathered but not sent is
    // dropped. That is why just one batch is expected at the end.
    launched.state().flows().telemetry.setTelemetryConsent(Orvane::TelemetryConsent::denied);
    EXPECT_EQ(hub.consent(), TelemetryKit::TelemetryConsent::denied);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 1u);  // the launch's events were discarded when consent was withdrawn
  EXPECT_EQ(received[0].consent.at("analytics_storage"), "granted");
}
