/*
 * Runs the analytics backend against a real HTTP server on the loopback address and compares the
 * decoded batches with the expected ones. Each test writes an options file, starts a backend over
 * a shared client, logs through it and calls waitUntilIdle before looking at the collector. That
 * wait is needed because delivery is not finished when a log call returns. Time comes from a
 * manual clock, so the flush timer moves when a test advances it. The last test drives the backend
 * through the Telemetry hub to cover the consent gate.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <TelemetryKit/Telemetry.hpp>
#include <TelemetryKit/analytics/AnalyticsBackend.hpp>
#include <conc/Clock.hpp>
#include <http/Client.hpp>
#include <http/Server.hpp>

#include "support/TempDirectory.hpp"

using namespace TelemetryKit;

namespace {

// The collector: a local server that decodes every batch it is posted with
// the client's own message definitions, in arrival order.
class Collector {
 public:
  // The status is the answer given to every post, so a failing collector still records what it
  // received. The route is registered before the router is moved into the server and the server
  // started.
  explicit Collector(unsigned status = 204) {
    http::Router router;
    router.post("/report", [this, status](http::RequestContext& request) {
      // The handler and the test read and write the lists from different threads, so both sides
      // take the lock.
      std::lock_guard lock(mutex_);
      auto batch = decodeReport(request.body());
      EXPECT_TRUE(batch.has_value());
      if (batch) batches_.push_back(*batch);
      // The key is stored even when the body does not decode, and a missing header becomes an
      // empty string, so this list has one entry per post.
      keys_.push_back(request.header("Authorization").value_or(""));
      return http::Response::text(status, "");
    });
    server_ = std::make_unique<http::Server>(std::move(router));
    server_->start();
  }
  // Takes the port from the running server, so tests need no fixed one and can hold several
  // collectors at once.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/report"; }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // accepting posts.
  std::vector<ReportBatch> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ReportBatch> batches_;
  std::vector<std::string> keys_;
  // Declared last and so destroyed first, while the mutex and the lists used by its handler still
  // exist.
  std::unique_ptr<http::Server> server_;
};

// A resources folder, a log with debug lines and a client on a manual clock.
struct Fixture {
  // Member order matters: resources is initialised from dir, and dir is destroyed after the log
  // and the fixture's hold on the client.
  TestSupport::TempDirectory dir;
  std::filesystem::path resources = dir.path() / "share";
  std::shared_ptr<conc::ManualClock> clock = std::make_shared<conc::ManualClock>();
  std::unique_ptr<sys::Log> log;
  std::shared_ptr<AnalyticsClient> client;

  explicit Fixture(AnalyticsClient::Settings settings = {}) {
    std::filesystem::create_directories(resources);
    sys::Log::Options options;
    options.folder = dir.path() / "logs";
    // The lowest level is let through so that a test asserting an empty log or an exact number of
    // lines also sees debug lines.
    options.minimumLevel = sys::LogLevel::debug;
    options.toStandardError = false;
    log = std::make_unique<sys::Log>(options);
    client = AnalyticsClient::make(settings, clock, log->logger("telemetry"));
  }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // backend reads it.
  void writeOptions(const std::string& json) { std::ofstream(resources / "telemetry-options.json") << json; }
  void writeOptionsFor(const Collector& collector, const std::string& key = "k-123") {
    // The pieces are joined into JSON without escaping, so the key must hold no quotes or
    // backslashes.
    writeOptions(R"({"endpoint": ")" + collector.endpoint() + R"(", "key": ")" + key + R"("})");
  }
  // Backends made by one fixture share its client, and with it the queue and the configuration.
  AnalyticsBackend backend() { return AnalyticsBackend(resources, client, log->logger("telemetry")); }
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(log->liveFile());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// The consent state that a start sends ahead of any event, as a batch of its own.
const std::map<std::string, std::string> consentMap{{"analytics_storage", "granted"},
                                                    {"ad_storage", "denied"},
                                                    {"ad_user_data", "denied"},
                                                    {"ad_personalization", "denied"}};

ReportBatch consentBatch() {
  ReportBatch b;
  b.consent = consentMap;
  return b;
}

}  // namespace

TEST(AnalyticsBackend, WithoutUsableOptionsItLogsOnceAndSendsNothing) {
  Collector collector;
  const std::string endpoint = collector.endpoint();
  // No file, a file that does not parse, one without an endpoint, and plain
  // http to another computer.
  for (std::optional<std::string> options :
       {std::optional<std::string>{}, std::optional<std::string>{"{not json"}, std::optional<std::string>{"{}"},
        std::optional<std::string>{R"({"endpoint": "http://example.org/report"})"}}) {
    // A new fixture for each case gives an empty log, so the count of one line below belongs to
    // that case.
    Fixture f;
    if (options) f.writeOptions(*options);
    AnalyticsBackend backend = f.backend();
    backend.start();
    // The second start must not repeat the log line; the calls after it must add none either.
    backend.start();
    backend.log("app_open", {{"mode", "power"}});
    backend.recordNonFatal("d", 9, {}, {"a"});
    backend.stop();
    f.client->waitUntilIdle();
    auto lines = f.logLines();
    ASSERT_EQ(lines.size(), 1u) << options.value_or("(none)");
    EXPECT_NE(lines[0].find("telemetry-options.json was not found or could not be read; telemetry stays off."),
              std::string::npos);
  }
  EXPECT_TRUE(collector.batches().empty());
}

// With a batch size of 2 the two events travel together, while the consent batch does not wait to
// be filled.
TEST(AnalyticsBackend, StartSendsConsentThenEventsWithConvertedParameters) {
  Collector collector;
  Fixture f(AnalyticsClient::Settings{.batchSize = 2});
  f.writeOptionsFor(collector);
  AnalyticsBackend backend = f.backend();
  backend.start();
  backend.log("chat_turn", {{"has_image", true}, {"has_document", false}, {"engine", "mlx"}, {"tokens", 42}});
  backend.log("feature_used", {{"feature", "agent"}});
  f.client->waitUntilIdle();
  ReportBatch events;
  // The batch carries numbers where the caller passed booleans: true arrives as 1 and false as 0.
  events.events = {{"chat_turn", {{"has_image", 1}, {"has_document", 0}, {"engine", "mlx"}, {"tokens", 42}}},
                   {"feature_used", {{"feature", "agent"}}}};
  EXPECT_EQ(collector.batches(), (std::vector<ReportBatch>{consentBatch(), events}));
  // One entry per post: the consent batch carries the key as well.
  EXPECT_EQ(collector.keys(), (std::vector<std::string>{"Bearer k-123", "Bearer k-123"}));
  EXPECT_TRUE(f.logLines().empty());

  // The environment's key wins over the file's.
  ASSERT_EQ(setenv("ORVANE_TELEMETRY_KEY", "from-env", 1), 0);
  auto options = AnalyticsOptions::read(f.resources / "telemetry-options.json");
  // Removed before the next assertion, which could leave the test early and let the variable reach
  // later tests.
  unsetenv("ORVANE_TELEMETRY_KEY");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->key, "from-env");
}

// Non-fatal reports arrive one per batch behind the consent batch, and the custom keys set once
// are repeated in both.
TEST(AnalyticsBackend, NonFatalReportsCarryTheKeysTailAndBreadcrumbs) {
  Collector collector;
  Fixture f;
  f.writeOptionsFor(collector);
  AnalyticsBackend backend = f.backend();
  backend.start();
  backend.setCustomKeys({{"engine", "mlx"}, {"fit_label", "tight"}});
  backend.recordNonFatal("com.brisvale.orvane.engine.mlx", 9, {}, {"first line", "second line"});
  // A caller's own log_tail gives way to the one built from the breadcrumbs. With no breadcrumbs
  // it becomes an empty string, so "stale" must not arrive.
  backend.recordNonFatal("com.brisvale.orvane.engine.mlx", -9, {{"log_tail", "stale"}, {"engine", "mlx"}}, {});
  f.client->waitUntilIdle();
  auto batches = collector.batches();
  ASSERT_EQ(batches.size(), 3u);
  ReportBatch first;
  first.customKeys = {{"engine", "mlx"}, {"fit_label", "tight"}};
  // The description is built from the exit code, and log_tail is the breadcrumb lines joined by a
  // newline.
  first.nonFatals = {{"com.brisvale.orvane.engine.mlx",
                      9,
                      {{"description", "Engine helper exited (9)"}, {"log_tail", "first line\nsecond line"}},
                      {"first line", "second line"}}};
  EXPECT_EQ(batches[1], first);
  ReportBatch second;
  second.customKeys = first.customKeys;
  second.nonFatals = {{"com.brisvale.orvane.engine.mlx",
                       -9,
                       {{"description", "Engine helper exited (-9)"}, {"engine", "mlx"}, {"log_tail", ""}},
                       {}}};
  EXPECT_EQ(batches[2], second);
}

TEST(AnalyticsBackend, StoppingDiscardsWhatWaitsAndOrderIsKept) {
  Collector collector;
  // The batch size of 50 is out of reach here, so events leave through the timer alone, and the
  // queue limit of 3 comes into play.
  Fixture f(AnalyticsClient::Settings{.batchSize = 50, .maxQueued = 3});
  f.writeOptionsFor(collector);
  AnalyticsBackend backend = f.backend();
  backend.start();
  backend.log("e1", {});
  backend.log("e2", {});
  backend.stop();         // e1 and e2 never go
  backend.log("e3", {});  // reaches the client, whose collection is off
  backend.start();
  for (const char* name : {"e4", "e5", "e6", "e7"}) backend.log(name, {});
  f.client->waitUntilIdle();
  // Each start sends consent again, hence two equal batches. The four new events are still waiting
  // for the timer.
  EXPECT_EQ(collector.batches(), (std::vector<ReportBatch>{consentBatch(), consentBatch()}));
  // Four events met a queue of three, so the oldest, e4, was dropped and the rest kept their
  // order.
  f.clock->advance(std::chrono::seconds(30));  // the flush timer: the newest three of the four
  f.client->waitUntilIdle();
  ReportBatch events;
  events.events = {{"e5", {}}, {"e6", {}}, {"e7", {}}};
  EXPECT_EQ(collector.batches(), (std::vector<ReportBatch>{consentBatch(), consentBatch(), events}));
  f.clock->advance(std::chrono::seconds(60));
  f.client->waitUntilIdle();
  EXPECT_EQ(collector.batches().size(), 3u);  // nothing waits, nothing more goes
}

// With a batch size of 1 each event is posted at once, which makes posts and events easy to match.
TEST(AnalyticsBackend, AClientConfiguredElsewhereIsKeptAndAFailedPostLogsOneLine) {
  Collector first;
  Collector failing(500);
  Fixture f(AnalyticsClient::Settings{.batchSize = 1});
  f.writeOptionsFor(failing);
  // Configured before the backend starts, so the endpoint in the options file, which names the
  // failing collector, must not replace this one.
  f.client->onMain([&] { f.client->configure({first.endpoint(), std::nullopt}); });
  AnalyticsBackend backend = f.backend();
  backend.start();
  backend.log("e1", {});
  f.client->waitUntilIdle();
  ReportBatch event;
  event.events = {{"e1", {}}};
  EXPECT_EQ(first.batches(), (std::vector<ReportBatch>{consentBatch(), event}));
  EXPECT_TRUE(failing.batches().empty());

  Fixture g(AnalyticsClient::Settings{.batchSize = 1});
  g.writeOptionsFor(failing);
  AnalyticsBackend other = g.backend();
  other.start();
  other.log("e1", {});
  g.client->waitUntilIdle();
  // Consent and event each reached the collector once; the answer 500 leads to no second attempt.
  EXPECT_EQ(failing.batches().size(), 2u);
  auto lines = g.logLines();
  // Two failed posts give two lines, one for each.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("A usage report could not be sent: the collector answered 500"), std::string::npos);
}

TEST(AnalyticsBackend, NothingReachesTheCollectorWithoutConsent) {
  Collector collector;
  Fixture f(AnalyticsClient::Settings{.batchSize = 1});
  f.writeOptionsFor(collector);
  int made = 0;
  // The hub gets a factory and not a backend, so the counter shows whether one was built at all
  // before consent.
  Telemetry hub(Redactor{"/home/u1", std::nullopt, {}, true}, [&]() -> std::shared_ptr<TelemetryBackend> {
    ++made;
    return std::make_shared<AnalyticsBackend>(f.resources, f.client, f.log->logger("telemetry"));
  });
  // Runs under unset, denied and granted consent. Nothing from the first two runs may turn up
  // after the grant.
  auto script = [&] {
    hub.send(TelemetryEvent::FeatureUsed{TelemetryFeature::agent});
    hub.setEngineKeys(EngineID::mlx, "1.0", "tight");
    hub.recordEngineCrash(EngineID::mlx, "1.0", 9, EngineCrashClass::exit, {"a line"});
  };
  script();
  hub.setConsent(TelemetryConsent::denied);
  script();
  f.client->waitUntilIdle();
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(collector.batches().empty());
  hub.setConsent(TelemetryConsent::granted);
  script();
  f.client->waitUntilIdle();
  auto batches = collector.batches();
  // Setting the engine keys sends no batch of its own; the keys travel with the crash report, as
  // the last check shows.
  ASSERT_EQ(batches.size(), 4u);  // consent, the feature, the crash event, the crash report
  EXPECT_EQ(batches[1].events.at(0).name, "feature_used");
  EXPECT_EQ(batches[2].events.at(0).name, "engine_crash");
  ASSERT_EQ(batches[3].nonFatals.size(), 1u);
  EXPECT_EQ(batches[3].nonFatals[0].domain, "com.brisvale.orvane.engine.mlx");
  EXPECT_EQ(batches[3].customKeys.at("engine"), "mlx");
}
