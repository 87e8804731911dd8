// The server's owner on its own: a real server on 127.0.0.1, the secret store
// in a file, a temporary data folder, a manual main executor and clock.
#include <Orvane/server/APIServerController.hpp>
#include <Orvane/developer/DeveloperTabState.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <EngineKit/EngineManager.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/MainExecutor.hpp>
#include <sql/Database.hpp>
#include <sys/Folders.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppLocations.hpp>
#include <Orvane/state/settings/AppSettings.hpp>

#include "support/LoopbackPort.hpp"
#include "support/PumpMain.hpp"
#include "support/TempDirectory.hpp"

using namespace Orvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so the engine and the library go before the database
// that the library refers to, and the temporary folder goes last. Tests declare the fixture before
// the controller, because the controller works on this fixture's settings, main executor and
// clock.
struct ControllerFixture {
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  AppSettings settings{defaults};
  conc::MainExecutor main;
  AppLocations locations = AppLocations::from(sys::Folders::under(folder.path()));
  OrvaneCore::Keychain keychain{"com.brisvale.orvane.controller-tests"};
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<EngineKit::EngineManager> engine;
  // Stands still until a test moves it. make() passes a closure that reads this member, so f.now
  // += 10s is seen by a controller that already exists.
  APIServerController::Date now = std::chrono::system_clock::now();

  // The two variables select the file-backed secret store and put it under the temporary folder.
  // They belong to the whole process, and secretsFolder() reads the environment again at every
  // call, so they must stay set for as long as the test runs.
  ControllerFixture() {
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    database = std::make_shared<sql::Database>(openAppDatabase(locations.database()));
    library = std::make_shared<StorageKit::ModelLibrary>(*database);
    fs::create_directories(folder.path() / "helpers");
    engine = EngineKit::EngineManager::make(EngineKit::EngineManager::Configuration{
        EngineKit::EngineRegistry(folder.path() / "helpers", std::nullopt), std::nullopt, std::nullopt, {}, {}, 2});
    // The tests start a real listener, so the port is picked from those free at this moment
    // instead of being a constant that another program could hold.
    settings.apiServerPort.set(TestSupport::freeLoopbackPort());
  }
  // Without this, later tests in the same process would still resolve their configuration and
  // secrets to this test's folder.
  ~ControllerFixture() {
    ::unsetenv("ORVANE_SECRET_STORE");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  fs::path usageFile() const { return folder.path() / "data" / "api-usage.json"; }
  // The folder the file store keeps this service's items in.
  fs::path secretsFolder() const { return sys::Folders::fromEnvironment().secretsFolder(); }

  // With withServer false the engine and library stay null. The controller can still be built
  // then, and start() reports the lack as a failed state. The clock closure captures this, so the
  // fixture must not move or die before the controller.
  std::unique_ptr<APIServerController> make(bool withServer = true) {
    APIServerController::Inputs inputs{.hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8),
                                       .usageURL = usageFile(),
                                       .keychain = keychain,
                                       .now = [this] { return now; }};
    if (withServer) {
      inputs.engine = engine;
      inputs.library = library;
    }
    return std::make_unique<APIServerController>(std::move(inputs), settings, main);
  }

  // Drives a coroutine to its end from ordinary test code: main is a manual executor, so somebody
  // has to pump it until the task is done or ten seconds have passed. A failed ASSERT here leaves
  // this helper but not the calling test, which goes on with its next line.
  void run(conc::Task<void> task) {
    auto handle = conc::spawn(main, std::move(task));
    ASSERT_TRUE(TestSupport::pumpUntil(
        main, [&] { return handle.isDone(); }, 10s));
    handle.get();
  }

  // The age is counted back from the fixture's clock, so entry(70s) lies ten seconds outside the
  // last minute.
  APIServerKit::RequestLogEntry entry(std::chrono::seconds age, std::string model = "m") const {
    APIServerKit::RequestLogEntry e;
    e.date = now - age;
    e.status = 200;
    e.modelID = std::move(model);
    return e;
  }
};

}  // namespace

TEST(APIServerController, AFreshControllerIsStoppedAndEmpty) {
  ControllerFixture f;
  auto c = f.make();
  EXPECT_EQ(c->state(), APIServerKit::APIServer::State(APIServerKit::APIServer::Stopped{}));
  EXPECT_FALSE(c->isTransitioning());
  EXPECT_TRUE(c->keys().empty());
  EXPECT_FALSE(c->keyError());
  // A store without a key list counts as loaded and empty. That differs from an item that exists
  // but can't be read, which leaves keysLoaded() false.
  EXPECT_TRUE(c->keysLoaded());
  EXPECT_EQ(c->usage(), APIServerKit::UsageHistory{});
  EXPECT_FALSE(c->baseURL());
  EXPECT_EQ(c->requestsInLastMinute(), 0u);
}

TEST(APIServerController, ApplyAsksForARestartOnlyForANewListener) {
  ControllerFixture f;
  auto c = f.make();
  // The comparison is with the settings applied before, and the constructor has already taken the
  // first set. Nothing has changed yet, so neither call asks for a restart.
  EXPECT_FALSE(c->apply(f.settings));
  EXPECT_FALSE(c->apply(f.settings));
  f.settings.apiServerRequireKeyOnLoopback.set(true);
  EXPECT_FALSE(c->apply(f.settings));
  f.settings.apiServerAliases.set({{"fast", "file:/m"}});
  EXPECT_FALSE(c->apply(f.settings));
  f.settings.apiServerRequestsPerMinute.set(10);
  EXPECT_FALSE(c->apply(f.settings));
  // The false above means that no restart is needed, not that the change was ignored: the new
  // limit is already in force.
  EXPECT_EQ(c->currentSettings().requestsPerMinute, 10);
  f.settings.apiServerBindAll.set(true);
  EXPECT_TRUE(c->apply(f.settings));
  // The server isn't started in this test, so the next port number needn't be free.
  f.settings.apiServerPort.set(f.settings.apiServerPort() + 1);
  EXPECT_TRUE(c->apply(f.settings));
  f.settings.apiServerCORSOrigins.set({"http://a", "http://b"});
  EXPECT_TRUE(c->apply(f.settings));
  // The origins are compared as an ordered list: the same two in another order count as a change.
  f.settings.apiServerCORSOrigins.set({"http://b", "http://a"});
  EXPECT_TRUE(c->apply(f.settings));
}

TEST(APIServerController, WithoutALibraryStartFailsAtOnce) {
  ControllerFixture f;
  auto c = f.make(false);
  // The failure doesn't come out of the task as an exception. It ends up in the state, where the
  // page can show it.
  f.run(c->start());
  ASSERT_TRUE(c->isFailed());
  EXPECT_EQ(std::get<APIServerKit::APIServerError>(c->state()).description(),
            "The API server couldn't start: No engine or model library is available.");
  EXPECT_FALSE(c->isTransitioning());
}

TEST(APIServerController, LogUsageAndRecentRequests) {
  ControllerFixture f;
  auto c = f.make();
  // The log holds 200 entries. The 201st, m200, pushes out the oldest, m0, which leaves m1 at the
  // front.
  for (int i = 0; i < 201; ++i) c->record(f.entry(0s, "m" + std::to_string(i)));
  ASSERT_EQ(c->requestLog().size(), 200u);
  EXPECT_EQ(c->requestLog().front().modelID, "m1");
  EXPECT_EQ(c->requestLog().back().modelID, "m200");

  // Older entries within the minute behind an old one are not counted.
  c->clearLog();
  EXPECT_TRUE(c->requestLog().empty());
  // The count runs back from the newest entry and stops at the first one older than a minute. The
  // 10 s and 50 s entries count and 70 s ends the walk, so the 20 s and 30 s entries before it
  // aren't reached: 2, not 4.
  for (const auto age : {30s, 20s, 70s, 50s, 10s}) c->record(f.entry(age));
  EXPECT_EQ(c->requestsInLastMinute(), 2u);
}

TEST(APIServerController, UsageIsWrittenAtMostEvery30Seconds) {
  ControllerFixture f;
  auto c = f.make();
  // Reads the file afresh at each call, so the number shows what has been written and not what the
  // controller holds in memory.
  const auto stored = [&] {
    return APIServerKit::UsageHistory::load(f.usageFile())
        .totals(1, f.now, APIServerKit::UsageCalendar::current())
        .requests;
  };
  c->saveUsage();  // nothing changed: nothing written
  EXPECT_FALSE(fs::exists(f.usageFile()));
  // No save has happened yet, so the throttle doesn't hold the first one back.
  c->record(f.entry(0s));
  EXPECT_EQ(stored(), 1);
  // Ten seconds after the save the new request is counted in memory only, and the file still says
  // 1.
  f.now += 10s;
  c->record(f.entry(0s));
  EXPECT_EQ(stored(), 1);
  // Now 10 + 21 = 31 s have passed since the last save, which is over the limit. The whole history
  // is written, including the request held back before, so the total goes from 1 to 3.
  f.now += 21s;
  c->record(f.entry(0s));
  EXPECT_EQ(stored(), 3);

  // Clearing doesn't wait for the throttle: the clock hasn't moved since the last save, yet the
  // file is rewritten at once. Otherwise the old figures would come back at the next load.
  c->clearUsage();
  EXPECT_FALSE(c->usageUnsaved());
  std::ifstream in(f.usageFile());
  const auto json = OrvaneCore::JSON::parse(in);
  // An empty history is still written with its "days" entry, so a cleared file differs from one
  // that lacks the field.
  ASSERT_TRUE(json.contains("days"));
  EXPECT_TRUE(json["days"].empty());
}

TEST(APIServerController, KeysAreNamedTrimmedAndAppended) {
  ControllerFixture f;
  auto c = f.make();
  // createKey() returns the secret itself, or nothing on failure. The record in keys() carries a
  // name, an id and a hash. Spaces and line ends around the name are cut off.
  const auto first = c->createKey("  laptop \n");
  ASSERT_TRUE(first);
  // A prefix test: rfind with position 0 can match at the very start and nowhere else.
  EXPECT_EQ(first->rfind("orvane-", 0), 0u);
  ASSERT_TRUE(c->createKey("phone"));
  // A name that is blank after trimming is replaced by one with the key's place in the list. Two
  // keys exist already, so this one becomes "Key 3".
  ASSERT_TRUE(c->createKey("   "));
  ASSERT_EQ(c->keys().size(), 3u);
  EXPECT_EQ(c->keys()[0].name, "laptop");
  EXPECT_EQ(c->keys()[2].name, "Key 3");
  // The stored list holds the same keys (dates are stored to the second).
  const auto ids = [](const std::vector<APIServerKit::APIKeyRecord>& list) {
    std::vector<std::string> result;
    for (const auto& key : list) result.push_back(key.id + key.name + key.hash);
    return result;
  };
  EXPECT_EQ(ids(c->keyStore().load()), ids(c->keys()));
  // Copied before the call, since revoking takes the record out of the list that a reference would
  // point into.
  const std::string id = c->keys()[1].id;
  c->revokeKey(id);
  ASSERT_EQ(c->keys().size(), 2u);
  // The given name stays "Key 3" though the key is now second; names aren't renumbered.
  EXPECT_EQ(c->keys()[1].name, "Key 3");
  EXPECT_EQ(ids(c->keyStore().load()), ids(c->keys()));
  EXPECT_FALSE(c->keyError());
}

TEST(APIServerController, ARefusedWriteDiscardsTheNewKey) {
  ControllerFixture f;
  auto c = f.make();
  ASSERT_TRUE(c->createKey("one"));
  // A file standing where the store's folder must be.
  fs::remove_all(f.secretsFolder());
  std::ofstream(f.secretsFolder()) << "x";
  // The key joins the list only if the store takes it. Otherwise the user would be shown a secret
  // that is gone after the next start.
  EXPECT_FALSE(c->createKey("two"));
  ASSERT_TRUE(c->keyError());
  EXPECT_EQ(c->keyError()->rfind("The secret store refused the change: ", 0), 0u);
  ASSERT_EQ(c->keys().size(), 1u);
  // Revoking follows the same rule. The store refuses the write, so the key stays in the list,
  // which keeps matching what was stored last.
  c->revokeKey(c->keys()[0].id);
  EXPECT_EQ(c->keys().size(), 1u);
}

TEST(APIServerController, AFailedReadIsRetriedBeforeAnyWrite) {
  ControllerFixture f;
  // Must come before make(), because the constructor reads the key list.
  f.keychain.writeString(std::string("not a key list"), OrvaneCore::Keychain::Account::apiServerKeys);
  auto c = f.make();
  ASSERT_FALSE(c->keysLoaded());
  // The id doesn't matter here. The operation first tries the read again, and when that fails it
  // stops before any write, so the unreadable item survives as the check below shows.
  c->revokeKey("anything");
  ASSERT_TRUE(c->keyError());
  EXPECT_EQ(c->keyError()->rfind("API keys couldn't be read from the secret store: ", 0), 0u);
  EXPECT_EQ(f.keychain.readString(OrvaneCore::Keychain::Account::apiServerKeys), "not a key list");
  EXPECT_FALSE(c->createKey("new"));

  // Once the item reads again, the next operation loads it and clears the error.
  f.keychain.remove(OrvaneCore::Keychain::Account::apiServerKeys);
  // A removed item reads as an empty list, so the retry succeeds and the key is added as the first
  // one.
  ASSERT_TRUE(c->createKey("new"));
  EXPECT_TRUE(c->keysLoaded());
  EXPECT_FALSE(c->keyError());
  EXPECT_EQ(c->keys().size(), 1u);
}

TEST(APIServerController, KeyUseIsWrittenOnceAMinute) {
  ControllerFixture f;
  auto c = f.make();
  ASSERT_TRUE(c->createKey("k"));
  const auto id = c->keys()[0].id;
  // Reads the stored record, whose date can lag behind the one in memory. The index needs a list
  // that isn't empty, which the key created above provides.
  const auto storedUse = [&] { return c->keyStore().load()[0].lastUsedAt; };
  // An id that matches no key is ignored and leaves the other keys' dates alone.
  c->noteKeyUsed("unknown");
  EXPECT_FALSE(c->keys()[0].lastUsedAt);
  c->noteKeyUsed(id);
  const auto first = storedUse();
  ASSERT_TRUE(first);
  // Exactly 60 s isn't over a minute yet: the record in memory gets the new time and the stored
  // one keeps the old.
  f.now += 60s;
  c->noteKeyUsed(id);
  EXPECT_EQ(storedUse(), first);
  EXPECT_EQ(c->keys()[0].lastUsedAt, f.now);
  // 61 s after the last write the stored date follows. The interval counts from the write, not
  // from the use a second ago, or a key in steady use would never be saved again.
  f.now += 1s;
  c->noteKeyUsed(id);
  EXPECT_NE(storedUse(), first);
}

TEST(APIServerController, BaseURLIsAlwaysTheLoopbackAddress) {
  ControllerFixture f;
  auto c = f.make();
  c->state.set(APIServerKit::APIServer::Running{"0.0.0.0", 8080});
  EXPECT_EQ(c->baseURL(), "http://127.0.0.1:8080");
  // Puts the state back so that the controller isn't destroyed while it claims a listener it
  // doesn't have.
  c->state.set(APIServerKit::APIServer::Stopped{});
}

TEST(APIServerController, OverlappingStartsAndStopsRunInTurn) {
  ControllerFixture f;
  auto c = f.make();
  // The second round begins with the server that the first left running, so it also covers a start
  // while running and a stop after a stop.
  for (const bool endRunning : {true, false}) {
    auto a = conc::spawn(f.main, c->start());
    auto b = conc::spawn(f.main, c->stop());
    // Nothing pumps main between the three spawns, so the calls overlap. They take effect in the
    // order they were made, and the last one decides how the round ends.
    auto last = endRunning ? conc::spawn(f.main, c->start()) : conc::spawn(f.main, c->stop());
    ASSERT_TRUE(TestSupport::pumpUntil(
        f.main, [&] { return a.isDone() && b.isDone() && last.isDone(); }, 10s));
    EXPECT_FALSE(c->isTransitioning());
    EXPECT_EQ(c->isRunning(), endRunning);
    if (endRunning) {
      EXPECT_EQ(c->baseURL(), "http://127.0.0.1:" + std::to_string(f.settings.apiServerPort()));
    }
  }
}

// The developer page's rules over the same controller.

TEST(DeveloperTabState, PortFieldAppliesOnlyValidPorts) {
  ControllerFixture f;
  auto c = f.make();
  int applied = 0;
  f.settings.apiServerPort.set(1234);
  // The callback stands for handing changed settings to the server; the counter shows how often
  // the page does that. The tab copies the stored port into its text field when it is built.
  DeveloperTabState tab(f.settings, *c, [&] { ++applied; });
  EXPECT_EQ(tab.portText, "1234");
  EXPECT_TRUE(tab.portIsValid());
  EXPECT_FALSE(tab.canApplyPort());  // equal to the stored port
  tab.applyPort();                   // Return still applies it
  EXPECT_EQ(applied, 1);
  // A leading space makes the text invalid although the number is the stored one, so applyPort()
  // returns without calling back.
  tab.portText = " 1234";
  EXPECT_FALSE(tab.canApplyPort());
  tab.applyPort();
  EXPECT_EQ(applied, 1);
  // A leading plus sign is accepted by the parser, and 2000 is what gets stored.
  tab.portText = "+2000";
  EXPECT_TRUE(tab.canApplyPort());
  tab.applyPort();
  EXPECT_EQ(f.settings.apiServerPort(), 2000);
  EXPECT_EQ(applied, 2);
  tab.portText = "3000";  // left unapplied, then shown again
  tab.shown();
  EXPECT_EQ(tab.portText, "2000");
}

TEST(DeveloperTabState, KeysAndTheSwitchesThatNeedThem) {
  ControllerFixture f;
  auto c = f.make();
  int applied = 0;
  DeveloperTabState tab(f.settings, *c, [&] { ++applied; });
  // Both switches need a key to exist. Without one, the server would refuse to start on every
  // interface, and a key demanded on loopback couldn't be given.
  EXPECT_FALSE(tab.bindAllSwitchEnabled());
  EXPECT_FALSE(tab.requireKeySwitchEnabled());
  EXPECT_EQ(tab.accessCaption(), "Create an API key below first: other devices always need one.");
  f.settings.apiServerBindAll.set(true);
  EXPECT_TRUE(tab.bindAllSwitchEnabled());  // it can always be turned off
  f.settings.apiServerBindAll.set(false);

  tab.createKey();  // an empty name still makes a key, shown once
  ASSERT_TRUE(tab.revealedKey);
  // Copied, because the next createKey() replaces the revealed secret.
  const auto first = *tab.revealedKey;
  tab.newKeyName = "second";
  tab.createKey();
  ASSERT_TRUE(tab.revealedKey);
  EXPECT_NE(*tab.revealedKey, first);
  EXPECT_TRUE(tab.newKeyName.empty());
  EXPECT_TRUE(tab.bindAllSwitchEnabled());

  // Cancelling keeps the key; revoking one of two changes no setting.
  tab.pendingRevoke = c->keys()[0];
  tab.cancelRevoke();
  EXPECT_EQ(c->keys().size(), 2u);
  f.settings.apiServerBindAll.set(true);
  f.settings.apiServerRequireKeyOnLoopback.set(true);
  // One key remains after this revoke, so both switches still have what they need and the callback
  // isn't called.
  tab.pendingRevoke = c->keys()[0];
  tab.confirmRevoke();
  EXPECT_FALSE(tab.pendingRevoke);
  EXPECT_EQ(c->keys().size(), 1u);
  EXPECT_TRUE(f.settings.apiServerBindAll());
  EXPECT_EQ(applied, 0);
  // The last key: what needs one is turned off and handed on once.
  tab.revoke(c->keys()[0]);
  EXPECT_TRUE(c->keys().empty());
  EXPECT_FALSE(f.settings.apiServerBindAll());
  EXPECT_FALSE(f.settings.apiServerRequireKeyOnLoopback());
  EXPECT_EQ(applied, 1);

  // A refused write hides the shown key and leaves the error.
  fs::remove_all(f.secretsFolder());
  std::ofstream(f.secretsFolder()) << "x";
  tab.createKey();
  EXPECT_FALSE(tab.revealedKey);
  EXPECT_TRUE(c->keyError());
}

TEST(DeveloperTabState, StatusLinesLimitsAndSnippets) {
  using Line = DeveloperTabState::StatusLine;
  using Dot = DeveloperTabState::StatusDot;
  EXPECT_EQ(DeveloperTabState::statusLine(APIServerKit::APIServer::Running{"0.0.0.0", 1234}),
            (Line{Dot::running, "Listening on port 1234, on your network"}));
  EXPECT_EQ(DeveloperTabState::statusLine(APIServerKit::APIServer::Running{"127.0.0.1", 1234}),
            (Line{Dot::running, "Listening on 127.0.0.1:1234"}));
  EXPECT_EQ(DeveloperTabState::statusLine(APIServerKit::APIServer::Stopped{}), (Line{Dot::stopped, "Off"}));
  EXPECT_EQ(DeveloperTabState::statusLine(APIServerKit::APIServerError::keyRequired()).dot, Dot::failed);
  EXPECT_EQ(DeveloperTabState::requestsPerClientLabel(0), "No limit");
  EXPECT_EQ(DeveloperTabState::requestsPerClientLabel(30), "30 a minute");

  ControllerFixture f;
  auto c = f.make();
  f.settings.apiServerPort.set(4000);
  DeveloperTabState tab(f.settings, *c, {});
  // With no server running, the address comes from the stored port. No key is demanded on
  // loopback, so a fixed word fills the field.
  EXPECT_EQ(tab.snippets(std::nullopt)[0].text, "OPENAI_BASE_URL=http://127.0.0.1:4000/v1\nOPENAI_API_KEY=orvane");
  ASSERT_TRUE(c->createKey("k"));
  // A key that exists changes nothing as long as loopback doesn't ask for one.
  EXPECT_EQ(tab.snippets(std::nullopt)[0].text, "OPENAI_BASE_URL=http://127.0.0.1:4000/v1\nOPENAI_API_KEY=orvane");
  f.settings.apiServerRequireKeyOnLoopback.set(true);
  // While a server runs, its own port 5000 is used instead of the stored 4000. With a key
  // required, the text shows a placeholder, since the secret can't be read back from a record.
  c->state.set(APIServerKit::APIServer::Running{"127.0.0.1", 5000});
  const auto running = tab.snippets("file:/m.gguf");
  EXPECT_EQ(running[0].text, "OPENAI_BASE_URL=http://127.0.0.1:5000/v1\nOPENAI_API_KEY=<your API key>");
  EXPECT_NE(running[3].text.find("\"model\": \"file:/m.gguf\""), std::string::npos);
  c->state.set(APIServerKit::APIServer::Stopped{});
}

TEST(DeveloperTabState, AFailedStartShowsTheErrorAndANewPortRestarts) {
  ControllerFixture f;
  TestSupport::HeldLoopbackPort taken;  // a port held by another socket
  f.settings.apiServerPort.set(taken.port);
  f.settings.apiServerEnabled.set(true);
  auto c = f.make();
  f.run(c->start());
  EXPECT_TRUE(f.settings.apiServerEnabled()) << "a failed start leaves the switch on";
  const auto line = DeveloperTabState::statusLine(c->state());
  EXPECT_EQ(line.dot, DeveloperTabState::StatusDot::failed);
  EXPECT_EQ(line.text.rfind("Port " + std::to_string(taken.port) + " is already in use", 0), 0u);
  // The page hands a new port on; a failed server restarts for it.
  DeveloperTabState tab(f.settings, *c, [&] {
    // apply() has to come first in the condition: it takes over the new settings even when the
    // server hasn't failed. It returns true here because the port differs. run() pumps main inside
    // the callback, so the restart is complete when applyPort() returns.
    if (c->apply(f.settings) && c->isFailed()) {
      f.run(c->stop());
      f.run(c->start());
    }
  });
  tab.portText = std::to_string(TestSupport::freeLoopbackPort());
  tab.applyPort();
  EXPECT_TRUE(c->isRunning());
}
