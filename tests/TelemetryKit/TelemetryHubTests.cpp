#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <TelemetryKit/Telemetry.hpp>

#include "support/TempDirectory.hpp"

using namespace TelemetryKit;
using R = TelemetryKit::RecordingBackend;
using C = TelemetryKit::TelemetryConsent;

namespace {

// A hub over one RecordingBackend that counts the factory's calls.
struct Hub {
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  int made = 0;
  Telemetry hub{Redactor{"/home/u1", std::nullopt, {"s3cr3t-value"}, true}, [this] {
                  ++made;
                  return backend;
                }};
};

const TelemetryEvent featureEvent = TelemetryEvent::FeatureUsed{TelemetryFeature::agent};

std::vector<std::string> numberedLines(int n) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back("line " + std::to_string(i) + " at /home/u1/x");
  return lines;
}

}  // namespace

TEST(TelemetryHub, NothingBeforeTheFirstGrantAndNothingQueued) {
  Hub h;
  EXPECT_EQ(h.hub.consent(), C::unknown);
  h.hub.send(featureEvent);
  h.hub.setEngineKeys(EngineID::mlx, "1.0", "tight");
  h.hub.recordEngineCrash(EngineID::mlx, "1.0", 9, EngineCrashClass::exit, {"a"});
  EXPECT_EQ(h.made, 0);
  h.hub.setConsent(C::denied);  // denying while unknown builds nothing
  h.hub.send(featureEvent);
  EXPECT_EQ(h.made, 0);
  h.hub.setConsent(C::granted);
  h.hub.setConsent(C::granted);  // twice: one factory call, one start
  EXPECT_EQ(h.made, 1);
  EXPECT_EQ(h.backend->calls(), (std::vector<R::Call>{R::Start{}}));  // the earlier event never arrives
  h.hub.send(featureEvent);
  EXPECT_EQ(h.backend->events().size(), 1u);
}

TEST(TelemetryHub, GrantDenyGrantOnOneBackend) {
  Hub h;
  h.hub.setConsent(C::granted);
  h.hub.setConsent(C::denied);
  h.hub.send(featureEvent);
  h.hub.setConsent(C::unknown);  // denied to unknown: nothing
  h.hub.setConsent(C::granted);
  h.hub.setConsent(C::unknown);
  EXPECT_EQ(h.made, 1);
  EXPECT_EQ(h.backend->calls(), (std::vector<R::Call>{R::Start{}, R::Stop{}, R::Start{}, R::Stop{}}));

  // A replaced factory serves no later grant of this hub.
  int replacementCalls = 0;
  h.hub.setBackendFactory([&] {
    ++replacementCalls;
    return std::make_shared<NoopBackend>();
  });
  h.hub.setConsent(C::granted);
  EXPECT_EQ(replacementCalls, 0);
  EXPECT_EQ(h.backend->calls().size(), 5u);

  // A replaced factory before the first grant is the one used.
  Hub fresh;
  auto other = std::make_shared<RecordingBackend>();
  fresh.hub.setBackendFactory([&] { return other; });
  fresh.hub.setConsent(C::granted);
  EXPECT_EQ(fresh.made, 0);
  EXPECT_EQ(other->calls(), (std::vector<R::Call>{R::Start{}}));
}

TEST(TelemetryHub, EngineCrashReportsAndKeys) {
  Hub h;
  h.hub.setConsent(C::granted);
  h.hub.recordEngineCrash(EngineID::mlx, "0.29.1", -9, EngineCrashClass::signal, numberedLines(120));
  h.hub.recordEngineCrash(EngineID::llamaCpp, "b4000", 1, EngineCrashClass::exit, numberedLines(10));
  h.hub.setEngineKeys(std::nullopt, std::nullopt, std::nullopt);
  h.hub.setEngineKeys(EngineID::llamaCpp, "1.2 beta", "fits");

  auto calls = h.backend->calls();
  ASSERT_EQ(calls.size(), 7u);
  auto crashEvent = std::get<R::Log>(calls[1]);
  EXPECT_EQ(crashEvent.name, "engine_crash");
  EXPECT_EQ(crashEvent.parameters,
            (TelemetryParameters{
                {"engine", "mlx"}, {"engine_version", "0.29.1"}, {"exit_code", -9}, {"error_class", "signal"}}));
  auto report = std::get<R::NonFatal>(calls[2]);
  EXPECT_EQ(report.domain, "com.brisvale.orvane.engine.mlx");
  EXPECT_EQ(report.code, -9);
  EXPECT_EQ(report.context, (TextMap{{"engine", "mlx"}, {"engine_version", "0.29.1"}, {"error_class", "signal"}}));
  ASSERT_EQ(report.logTail.size(), 50u);
  EXPECT_EQ(report.logTail.front(), "line 71 at ~/<path>");
  EXPECT_EQ(report.logTail.back(), "line 120 at ~/<path>");

  auto second = std::get<R::NonFatal>(calls[4]);
  EXPECT_EQ(second.domain, "com.brisvale.orvane.engine.llama.cpp");
  EXPECT_EQ(second.logTail.size(), 10u);
  EXPECT_EQ(second.logTail.front(), "line 1 at ~/<path>");

  EXPECT_EQ(std::get<R::CustomKeys>(calls[5]).keys,
            (TextMap{{"engine", "none"}, {"engine_version", "none"}, {"fit_label", "none"}}));
  EXPECT_EQ(std::get<R::CustomKeys>(calls[6]).keys,
            (TextMap{{"engine", "llama.cpp"}, {"engine_version", "redacted"}, {"fit_label", "other"}}));
}

TEST(TelemetryBackends, RecordingAndLogTexts) {
  RecordingBackend r;
  r.start();
  r.log("A", {{"k", 1}});
  r.setCustomKeys({{"engine", "mlx"}});
  r.log("B", {});
  EXPECT_EQ(r.events(), (std::vector<std::pair<std::string, TelemetryParameters>>{{"A", {{"k", 1}}}, {"B", {}}}));
  EXPECT_EQ(r.calls(), (std::vector<R::Call>{R::Start{}, R::Log{"A", {{"k", 1}}}, R::CustomKeys{{{"engine", "mlx"}}},
                                             R::Log{"B", {}}}));

  TestSupport::TempDirectory dir;
  std::filesystem::path folder = dir.path() / "logs";
  {
    sys::Log::Options options;
    options.folder = folder;
    options.minimumLevel = sys::LogLevel::debug;
    options.toStandardError = false;
    sys::Log log(options);
    LogBackend backend(log);
    backend.start();
    backend.log("app_open", {{"mode", "power"}, {"app_version", "2.1"}});
    backend.log("feature_used", {});
    backend.setCustomKeys({{"fit_label", "tight"}, {"engine", "mlx"}});
    backend.recordNonFatal("com.brisvale.orvane.engine.mlx", 9, {{"engine", "mlx"}}, {"one", "two"});
    backend.stop();
  }
  std::ifstream in(folder / "orvane.log");
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  for (const char* expected :
       {"telemetry start\n", "event app_open app_version=2.1 mode=power\n", "event feature_used \n",
        "keys engine=mlx fit_label=tight\n", "non-fatal com.brisvale.orvane.engine.mlx 9 engine=mlx (2 lines)\n",
        "   one\n", "   two\n", "telemetry stop\n"})
    EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n" << all;
  EXPECT_EQ(LogBackend::text(TelemetryParameters{}), "");
}
