/*
 * Exercises a settings store that keeps typed values in a JSON file, mostly by writing through one
 * store and reading the same path through another. A second store shares nothing with the first
 * but the file, so what it returns shows what was really persisted. Reads take launch arguments
 * first, then stored values, then registered defaults, and only the stored layer reaches the disk.
 * The later tests attack the file itself, with rival writers, a killed process, overwritten bytes
 * and values of no known kind, and check how much survives. The last test needs no file and checks
 * value parsing alone.
 */
#include <sys/SettingsStore.hpp>

#include <sys/Log.hpp>

#include "TempFolder.hpp"

#include <conc/MainExecutor.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using sys::SettingsStore;
using sys::SettingValue;

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Must stay above file, whose initializer calls tmp.path(); members are initialized in
  // declaration order.
  systest::TempFolder tmp;
  // The two folders below the temporary one do not exist yet, so a store has to create them on
  // writing. A test that writes the file by hand creates them itself.
  fs::path file = tmp.path() / "config" / "orvane" / "settings.json";
};

// The nanosecond part makes the equality check fail if the file form rounds to seconds,
// milliseconds or microseconds.
sys::Date sampleDate() { return sys::Date(std::chrono::seconds(1767225600) + std::chrono::nanoseconds(123456789)); }

TEST_F(SettingsStoreTest, EveryKindSurvivesARestart) {
  sys::Dictionary rules{{"bash", "ask"}, {"nested", sys::Dictionary{{"read", "allow"}}}};
  {
    // The inner scope destroys this store before the next one opens, so the values checked below
    // can only come from the file.
    SettingsStore store(file);
    store.set("orvane.historyEnabled", false);
    store.set("orvane.apiServer.port", 8080);
    store.set("orvane.defaults.temperature", 1.0);  // a whole double stays a double
    store.set("orvane.mode", "power");
    store.set("orvane.apiServer.corsOrigins", sys::StringList{"http://a", "http://b"});
    store.set("orvane.agent.toolRules", rules);
    // A zero byte and 255, which is never valid in UTF-8, show that the bytes are not stored as
    // plain JSON text. The braces look like JSON but must come back as bytes.
    store.set("orvane.models.defaults", sys::Data{'{', '}', 0, 255});
    store.set("orvane.lastCheck", sampleDate());
    store.set("orvane.loadTimes", sys::Dictionary{{"model-a", sys::Array{10.4, 12.6}}});
  }
  SettingsStore store(file);
  // A missing key also reads as false, so the boolean check on the next line proves nothing
  // without this one.
  EXPECT_TRUE(store.contains("orvane.historyEnabled"));
  EXPECT_FALSE(store.boolean("orvane.historyEnabled"));
  EXPECT_EQ(store.integer("orvane.apiServer.port"), 8080);
  ASSERT_TRUE(store.object("orvane.defaults.temperature"));
  // real() would also return 1.0 for a stored integer 1, so only the kind shows that the file kept
  // the value as a double.
  EXPECT_EQ(store.object("orvane.defaults.temperature")->kind(), SettingValue::Kind::real);
  EXPECT_EQ(store.real("orvane.defaults.temperature"), 1.0);
  EXPECT_EQ(store.string("orvane.mode"), "power");
  EXPECT_EQ(store.stringList("orvane.apiServer.corsOrigins"), (sys::StringList{"http://a", "http://b"}));
  EXPECT_EQ(store.dictionary("orvane.agent.toolRules"), rules);
  EXPECT_EQ(store.data("orvane.models.defaults"), (sys::Data{'{', '}', 0, 255}));
  EXPECT_EQ(store.date("orvane.lastCheck"), sampleDate());
  auto times = store.dictionary("orvane.loadTimes");
  ASSERT_TRUE(times);
  EXPECT_EQ(times->at("model-a"), SettingValue(sys::Array{10.4, 12.6}));
  EXPECT_EQ(times->at("model-a").asStringList(), std::nullopt);  // numbers, not strings
}

TEST_F(SettingsStoreTest, ReadingsAcrossKindsAndMissingValues) {
  SettingsStore store(file);
  store.set("i", 3);
  store.set("d", 2.9);
  store.set("s", "7");
  store.set("yes", " YES ");
  store.set("no", "no");
  store.set("half", "0.5");
  store.set("prefix", "12abc");
  store.set("word", "maybe");
  store.set("list", sys::StringList{"1"});
  // One row holds the boolean, integer and real reading of the same key. The readings are
  // independent: "0.5" is true and 0.5 but 0 as an integer, " YES " is true after ignoring spaces
  // and case yet 0 as a number, and "12abc" counts as its leading 12.
  struct Case {
    const char* key;
    bool b;
    std::int64_t i;
    double d;
  };
  // Strings convert the way a settings reader expects; other kinds that are
  // no number read as false and 0.
  for (const Case& c :
       {Case{"i", true, 3, 3.0}, Case{"d", true, 2, 2.9}, Case{"s", true, 7, 7.0}, Case{"yes", true, 0, 0.0},
        Case{"no", false, 0, 0.0}, Case{"half", true, 0, 0.5}, Case{"prefix", true, 12, 12.0},
        Case{"word", false, 0, 0.0}, Case{"list", false, 0, 0.0}, Case{"missing", false, 0, 0.0}}) {
    EXPECT_EQ(store.boolean(c.key), c.b) << c.key;
    EXPECT_EQ(store.integer(c.key), c.i) << c.key;
    EXPECT_EQ(store.real(c.key), c.d) << c.key;
  }
  // Conversion goes one way only: the integer 3 is not offered as the string "3", and the string
  // "7" is not wrapped into a list of one.
  EXPECT_EQ(store.string("i"), std::nullopt);
  EXPECT_EQ(store.stringList("s"), std::nullopt);
}

TEST_F(SettingsStoreTest, TheArgumentDomainIsReadFirstAndNeverWritten) {
  SettingsStore store(file);
  store.set("orvane.telemetryConsent", "denied");
  // The first element is the program name. After it a dash-prefixed key takes the following
  // element as its value, so the trailing "-x", with nothing after it, yields no entry.
  store.setArgumentDomain(SettingsStore::argumentDomain(
      {"orvane", "-orvane.telemetryConsent", "granted", "-NSDocumentRevisions", "NO", "-x"}));
  EXPECT_EQ(store.string("orvane.telemetryConsent"), "granted");
  EXPECT_EQ(store.argument("orvane.telemetryConsent"), SettingValue("granted"));
  EXPECT_FALSE(store.boolean("NSDocumentRevisions"));
  EXPECT_EQ(store.argument("x"), std::nullopt);
  // A fresh store on the same file has no argument domain and still finds "denied", so the
  // override neither replaced the stored value nor reached the disk.
  EXPECT_EQ(SettingsStore(file).string("orvane.telemetryConsent"), "denied");
}

TEST_F(SettingsStoreTest, RegisteredDefaultsApplyOnlyWhileAKeyHasNoValueAndAreNeverStored) {
  SettingsStore store(file);
  store.registerDefaults({{"orvane.apiServer.port", 1234}, {"orvane.chat.discoveryCards", true}});
  EXPECT_EQ(store.integer("orvane.apiServer.port"), 1234);
  // contains() answers for stored values only, so it is false even while integer() returns the
  // default 1234.
  EXPECT_FALSE(store.contains("orvane.apiServer.port"));
  store.set("orvane.apiServer.port", 9000);
  EXPECT_EQ(store.integer("orvane.apiServer.port"), 9000);
  store.remove("orvane.apiServer.port");
  // Removing 9000 uncovers the default again, so set() must not have overwritten the registered
  // value.
  EXPECT_EQ(store.integer("orvane.apiServer.port"), 1234);

  // Defaults belong to the store they were registered with. This one registered none, and the
  // removed 9000 must not reappear from the file either.
  SettingsStore reopened(file);
  EXPECT_EQ(reopened.object("orvane.apiServer.port"), std::nullopt);
}

TEST_F(SettingsStoreTest, ObserversHearOnlyRealChanges) {
  SettingsStore store(file);
  store.registerDefaults({{"orvane.chat.discoveryCards", true}});
  // Filled by reference from the observer, so it is declared before the subscription and outlives
  // it.
  std::vector<std::pair<std::string, std::optional<SettingValue>>> heard;
  auto sub =
      store.observe([&](const std::string& key, const std::optional<SettingValue>& v) { heard.emplace_back(key, v); });

  store.set("orvane.mode", "power");              // new value
  store.set("orvane.mode", "power");              // same value: silent
  store.set("orvane.chat.discoveryCards", true);  // equals the default in effect: silent
  store.set("orvane.chat.discoveryCards", false);
  // The observer gets the value now in effect, the default true, and not an empty optional,
  // because a default is registered for this key.
  store.remove("orvane.chat.discoveryCards");  // back to the default
  store.remove("orvane.absent");               // nothing there: silent
  store.set("orvane.port", 1);
  store.set("orvane.port", 1.0);  // another kind is another value

  using P = std::pair<std::string, std::optional<SettingValue>>;
  EXPECT_EQ(heard, (std::vector<P>{{"orvane.mode", SettingValue("power")},
                                   {"orvane.chat.discoveryCards", SettingValue(false)},
                                   {"orvane.chat.discoveryCards", SettingValue(true)},
                                   {"orvane.port", SettingValue(1)},
                                   {"orvane.port", SettingValue(1.0)}}));
  // The next set is a real change, so the count staying at 5 shows that cancelling took effect.
  sub.cancel();
  store.set("orvane.mode", "beginner");
  EXPECT_EQ(heard.size(), 5u);
}

TEST_F(SettingsStoreTest, ObserverWithAnExecutorRunsThere) {
  SettingsStore store(file);
  conc::MainExecutor main;
  bool ranOnMain = false;
  int calls = 0;
  auto sub = store.observe(
      [&](const std::string&, const std::optional<SettingValue>&) {
        ++calls;
        ranOnMain = main.isCurrent();
      },
      &main);
  // The change is made on a thread that has ended before calls is read. The count is still 0
  // because the notification is only queued on the executor until runUntilIdle() runs it on this
  // thread.
  std::thread([&] { store.set("orvane.mode", "power"); }).join();
  EXPECT_EQ(calls, 0);
  main.runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ranOnMain);
}

// Gives each thread and index a key of its own as long as i stays below 1000: thread 2, index 7
// gives "orvane.k2007".
std::string key(int t, int i) { return "orvane.k" + std::to_string(t * 1000 + i); }

TEST_F(SettingsStoreTest, ConcurrentWritersLoseNothing) {
  SettingsStore first(file);
  SettingsStore second(file);  // another store on the same file, as another process would be
  // Six threads with 25 keys each leave 150 keys to find in the file.
  constexpr int threads = 6, perThread = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    workers.emplace_back([&, t] {
      // Odd threads share one store and even threads the other, which tests locking within a store
      // and between two stores. A store that wrote out only its own view of the settings would
      // erase the keys of the other.
      auto& store = t % 2 ? first : second;
      for (int i = 0; i < perThread; ++i) store.set(key(t, i), t * 1000 + i);
    });
  }
  for (auto& w : workers) w.join();
  SettingsStore reopened(file);
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < perThread; ++i) ASSERT_EQ(reopened.integer(key(t, i)), t * 1000 + i);
}

// A child process writes in a loop and is killed at an arbitrary moment; the
// file it leaves is always a whole settings file with consistent values.
TEST_F(SettingsStoreTest, AKillMidWriteNeverLeavesAHalfWrittenFile) {
  for (int round = 0; round < 4; ++round) {
    // The child uses this pipe to tell the parent that enough writes are done, so the kill cannot
    // land before the file exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      SettingsStore store(file);
      // The loop has no exit, so the child never returns into the test runner or removes the
      // parent's temporary folder; only SIGKILL ends it.
      for (std::int64_t i = 1;; ++i) {
        store.set("orvane.counter", i);
        // Every byte of the blob is derived from the counter, which lets the parent match the two.
        // The remainder stays within 0 to 250 and so fits a byte.
        store.set("orvane.blob", sys::Data(8192, static_cast<std::uint8_t>(i % 251)));
        if (i == 20) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte;
    // Blocks until round 20 is complete. With the parent's write end closed, a child that dies
    // early gives end of file and a failed assertion instead of a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(1000 * round));  // vary where the kill lands
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaps the child, so no writer is left when the store below opens the file and the temporary
    // files are counted.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    SettingsStore store(file);
    auto counter = store.integer("orvane.counter");
    ASSERT_GE(counter, 20);
    auto blob = store.data("orvane.blob");
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), 8192u);
    auto written = (*blob)[0];
    // Counter and blob are set by two calls, and the kill may fall between them. With counter 25
    // the blob holds 25 or still 24; at 251 it holds 0 or 250.
    EXPECT_TRUE(written == counter % 251 || written == (counter - 1) % 251) << counter;
    EXPECT_FALSE(fs::exists(file.string() + ".damaged-1"));
    // Temporary files of the killed writer were cleared when the store opened.
    int files = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      files += e.path().filename().string().find(".tmp-") != std::string::npos;
    EXPECT_EQ(files, 0);
  }
}

TEST_F(SettingsStoreTest, ADamagedFileIsKeptAsideAndItsCompleteSettingsSurvive) {
  // An output stream does not create missing folders, so they have to exist before the broken file
  // is written.
  fs::create_directories(file.parent_path());
  std::ofstream(file)
      << "{\"orvane.mode\": \"power\", \"orvane.port\": 80, \"orvane.rules\": {\"$dict\": {\"a";  // cut short
  SettingsStore store(file);
  EXPECT_EQ(store.string("orvane.mode"), "power");
  EXPECT_EQ(store.integer("orvane.port"), 80);
  // The text ends inside this member, so it is dropped whole instead of being restored with part
  // of its content.
  EXPECT_FALSE(store.contains("orvane.rules"));
  EXPECT_TRUE(fs::exists(file.string() + ".damaged-1"));
  // Writing after the recovery must save the recovered settings along with the new one, which the
  // reopened store confirms.
  store.set("orvane.theme", "dark");
  SettingsStore reopened(file);
  EXPECT_EQ(reopened.string("orvane.mode"), "power");
  EXPECT_EQ(reopened.string("orvane.theme"), "dark");
  EXPECT_EQ(reopened.integer("orvane.port"), 80);
}

// Damage anywhere costs only the members it touches; each damaged file is
// kept under a name of its own, logged and reported, and none replaces an
// earlier one.
TEST_F(SettingsStoreTest, DamageNearTheStartKeepsTheLaterSettingsAndEveryDamagedCopy) {
  {
    SettingsStore store(file);
    store.set("orvane.onboarding.step", "done");
    store.set("orvane.mode", "power");
    store.set("orvane.rules", sys::Dictionary{{"a", SettingValue(std::int64_t{1})}});
    store.set("orvane.zoom", 1.25);
  }
  sys::Log::Options options;
  options.folder = tmp.path() / "logs";
  options.toStandardError = false;
  sys::Log log(options);
  sys::DamagedFiles damaged;
  // Overwrites bytes in place and keeps the file's length, so the members after the damaged spot
  // are untouched. The file has to exist, since the optional is dereferenced unchecked.
  const auto damage = [&](std::size_t at, std::string_view bytes) {
    std::string text = *sys::readFileIfExists(file);
    text.replace(at, bytes.size(), bytes);
    std::ofstream(file, std::ios::trunc) << text;
  };

  // Members lie in key order, not in the order they were set, so "orvane.mode" comes first and is
  // the one lost.
  damage(0, std::string(6, '\0'));  // the opening brace and the first member's key
  SettingsStore first(file, sys::StoreFileReporting(log.logger("settings"), &damaged));
  EXPECT_TRUE(first.openedDamagedFile());
  EXPECT_FALSE(first.contains("orvane.mode"));  // the damaged member
  EXPECT_EQ(first.string("orvane.onboarding.step"), "done");
  EXPECT_EQ(first.real("orvane.zoom"), 1.25);
  EXPECT_TRUE(first.dictionary("orvane.rules"));
  // take() also empties the collector, which is why the second damage below is again counted as a
  // single report.
  const auto reported = damaged.take();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].file, file);
  EXPECT_EQ(reported[0].keptAs, fs::path(file.string() + ".damaged-1"));
  EXPECT_NE(log.readBack().find("kept aside as settings.json.damaged-1"), std::string::npos);

  // A second damage is kept beside the first, which stays as it was.
  const auto firstCopy = sys::readFileIfExists(file.string() + ".damaged-1");
  // The bytes 0xFF never occur in UTF-8 and the two braces are never closed, so both the text and
  // the nesting are broken here.
  damage(10, "\xFF\xFF{{");
  SettingsStore second(file, sys::StoreFileReporting(log.logger("settings"), &damaged));
  EXPECT_TRUE(fs::exists(file.string() + ".damaged-2"));
  EXPECT_EQ(sys::readFileIfExists(file.string() + ".damaged-1"), firstCopy);
  EXPECT_EQ(damaged.take().size(), 1u);
  EXPECT_EQ(second.real("orvane.zoom"), 1.25);
  // Nothing was set since the damage, so opening the file must itself have written the recovered
  // settings back.
  EXPECT_FALSE(SettingsStore(file).openedDamagedFile());  // what was kept reads as a whole file again
}

TEST_F(SettingsStoreTest, NonFiniteNumbersAreRefusedAndOneUnreadableValueCostsOnlyItsKey) {
  {
    SettingsStore store(file);
    store.set("orvane.mode", "power");
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // JSON has no form for NaN or infinity. The last two values hide one inside an array and
    // inside an array within a dictionary, so the check has to descend into containers.
    for (const SettingValue& bad : {SettingValue(nan), SettingValue(-inf), SettingValue(sys::Array{1.0, inf}),
                                    SettingValue(sys::Dictionary{{"x", sys::Array{nan}}})}) {
      EXPECT_THROW(store.set("orvane.bad", bad), sys::SettingsStoreError);
    }
    EXPECT_FALSE(store.contains("orvane.bad"));
  }
  EXPECT_EQ(SettingsStore(file).string("orvane.mode"), "power");

  // A file whose one value is of no known kind (an older writer put null
  // there) keeps every other key, and the dropped key is logged.
  std::ofstream(file) << R"({"orvane.mode": "power", "orvane.temperature": null, "orvane.port": 80})";
  sys::Log::Options options;
  options.folder = tmp.path() / "logs";
  options.toStandardError = false;
  sys::Log log(options);
  SettingsStore store(file, log.logger("settings"));
  EXPECT_EQ(store.string("orvane.mode"), "power");
  EXPECT_EQ(store.integer("orvane.port"), 80);
  EXPECT_FALSE(store.contains("orvane.temperature"));
  // The text is valid JSON with one unusable value, which counts as a dropped key and not as a
  // damaged file, so no copy is set aside.
  EXPECT_FALSE(fs::exists(file.string() + ".damaged-1"));
  EXPECT_NE(log.readBack().find("orvane.temperature"), std::string::npos);
  store.set("orvane.theme", "dark");
  EXPECT_EQ(SettingsStore(file).integer("orvane.port"), 80);
}

TEST(SettingValue, FileFormRejectsValuesOfNoKnownKind) {
  for (const char* text : {R"(null)", R"([1, null])", R"({"a": 1})", R"({"$data": "###"})", R"({"$date": "yesterday"})",
                           R"({"$dict": {"x": null}})"}) {
    // Each text parses as JSON, so the refusal comes from the value rules: one null spoils its
    // whole container, a plain object without a tag such as $dict is no value, and a tag's content
    // must decode.
    EXPECT_EQ(SettingValue::fromJSON(nlohmann::json::parse(text)), std::nullopt) << text;
  }
}

}  // namespace
