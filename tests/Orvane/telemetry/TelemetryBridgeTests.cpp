/*
 * Checks what the telemetry bridge lets through to a hub whose backend records calls instead of
 * sending them. Application events go into the bridge, the hub applies consent and redaction, and
 * the tests read the result from the backend. The hub asks for a backend through a factory, so a
 * count of zero shows that nothing was even started.
 */
#include <gtest/gtest.h>

#include <Orvane/telemetry/TelemetryBridge.hpp>
#include <TelemetryKit/Telemetry.hpp>

namespace {

using Orvane::TelemetryEvent;
using R = TelemetryKit::RecordingBackend;

// A scripted run of the application's calls: a load, a feature, an agent
// turn, the engine keys and an engine crash.
void scriptedRun(Orvane::Telemetry& t) {
  TelemetryEvent load;
  load.kind = TelemetryEvent::Kind::modelLoadComplete;
  // The context length of 6000 is reported as 4096, so the exact figure does not leave.
  load.load = {"qwen3-8b", OrvaneCore::EngineID::mlx, "0.29.1", 6000, "q8_0", "tight"};
  load.milliseconds = 1500;
  t.send(load);
  TelemetryEvent feature;
  feature.kind = TelemetryEvent::Kind::featureUsed;
  feature.feature = "storage_move";
  t.send(feature);
  TelemetryEvent agent;
  agent.kind = TelemetryEvent::Kind::agentTurn;
  agent.permissionMode = "modelDecides";
  agent.toolCalls = 2;
  t.send(agent);
  t.setEngineContext(OrvaneCore::EngineID::mlx, "0.29.1", "tight");
  TelemetryEvent crash;
  crash.kind = TelemetryEvent::Kind::engineCrash;
  crash.crashEngine = "llama.cpp";
  crash.crashEngineVersion = "b4000";
  crash.crashErrorClass = "signal";
  crash.crashExitCode = -9;
  // This home is not the one the hub's redactor is given, yet the path must still come out as
  // "~/<path>".
  crash.crashLogTail = {"loading /home/someone/models/x.gguf", "killed"};
  t.send(crash);
}

// A hub over a recording backend, counting the backends it made, and the
// bridge over it.
struct RecordedHub {
  std::shared_ptr<R> backend = std::make_shared<R>();
  int made = 0;
  // The factory captures this, so the struct has to stay where it was built. The hub is declared
  // before the bridge, which refers to it.
  TelemetryKit::Telemetry hub{TelemetryKit::Redactor{"/home/u1", std::nullopt, {}, true}, [this] {
                                ++made;
                                return backend;
                              }};
  Orvane::TelemetryBridge bridge{hub};
};

}  // namespace

TEST(TelemetryBridge, NothingLeavesWithoutConsentAndEverythingArrivesWithIt) {
  RecordedHub recorded;
  // The names bind to the members by position, so reordering the struct would silently change what
  // they mean.
  auto& [backend, made, hub, bridge] = recorded;
  scriptedRun(bridge);
  hub.setConsent(TelemetryKit::TelemetryConsent::denied);
  // The runs before consent and under denial must be dropped, not queued: the seven calls counted
  // below come from the third run alone.
  scriptedRun(bridge);
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(backend->calls().empty());

  hub.setConsent(TelemetryKit::TelemetryConsent::granted);
  scriptedRun(bridge);
  auto calls = backend->calls();
  ASSERT_EQ(calls.size(), 7u);  // start, three events, keys, crash event and report
  auto events = backend->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "model_load_complete");
  EXPECT_EQ(events[0].second.at("ctx"), 4096);
  EXPECT_EQ(events[0].second.at("variant_id"), "qwen3-8b");
  EXPECT_EQ(events[1].second.at("feature"), "storage_move");
  EXPECT_EQ(events[2].second.at("permission_mode"), "model_decides");
  EXPECT_EQ(events[3].first, "engine_crash");
  // The report is the last of the seven calls, after the crash event. Its domain ends in the
  // engine's name and its code is the exit code, unchanged.
  auto report = std::get<R::NonFatal>(calls[6]);
  EXPECT_EQ(report.domain, "com.brisvale.orvane.engine.llama.cpp");
  EXPECT_EQ(report.code, -9);
  EXPECT_EQ(report.logTail, (std::vector<std::string>{"loading ~/<path>", "killed"}));
}

TEST(TelemetryBridge, ConsentIsHandedToTheHubAndCompletionIsReportedOnlyWhileGranted) {
  RecordedHub recorded;
  auto& [backend, made, hub, bridge] = recorded;
  const TelemetryKit::TelemetryEvent done{
      TelemetryKit::TelemetryEvent::OnboardingComplete{TelemetryKit::TelemetryMode::power, "coding", "16", "other"}};
  bridge.setConsent(Orvane::TelemetryConsent::unknown);
  // Dropped for good: after consent is granted the backend holds one event, not two.
  bridge.report(done);
  EXPECT_EQ(made, 0) << "no consent stored: nothing starts and nothing leaves";

  bridge.setConsent(Orvane::TelemetryConsent::granted);
  EXPECT_EQ(bridge.consent(), Orvane::TelemetryConsent::granted);
  EXPECT_EQ(hub.consent(), TelemetryKit::TelemetryConsent::granted);
  bridge.report(done);
  auto events = backend->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "onboarding_complete");
  EXPECT_EQ(events[0].second.at("mode"), "power");
  EXPECT_EQ(events[0].second.at("use_case"), "coding");
  EXPECT_EQ(events[0].second.at("tier"), "16");

  bridge.setConsent(Orvane::TelemetryConsent::denied);
  EXPECT_EQ(bridge.consent(), Orvane::TelemetryConsent::denied);
  // Withdrawing consent takes effect at once, so the count stays at one.
  bridge.report(done);
  EXPECT_EQ(backend->events().size(), 1u);
}
