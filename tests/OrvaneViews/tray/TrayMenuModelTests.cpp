// The tray's rules as tables: the icon and its percentage, the "API Server"
// section in each server state, download rows with their percentages,
// retries and times left, and the Quick Ask title.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <DownloadKit/DownloadJob.hpp>

#include <Orvane/Views/tray/TrayMenuModel.hpp>

namespace {

using DownloadKit::DownloadState;
using OrvaneViews::TrayAction;
using OrvaneViews::TrayInputs;
using OrvaneViews::TrayLabel;
using OrvaneViews::TrayServerStatus;

// Builds a job with one file. The size goes to two separate places: the declared size into the
// requested file, the expected one into the job itself. The label cases set the first alone, while
// row cases such as 450 received of 1,000 expected leave it at 0 and rely on the second.
DownloadKit::DownloadJob trayTestJob(std::string id, DownloadState state, std::uint64_t declared,
                                     std::uint64_t received, std::optional<std::uint64_t> expected = std::nullopt) {
  DownloadKit::DownloadJob job;
  job.id = std::move(id);
  job.state = state;
  job.request.displayName = "Qwen3 4B";
  job.request.files = {{"http://127.0.0.1/a", "a.gguf", declared, std::nullopt, false}};
  job.receivedBytes = received;
  job.expectedBytes = expected;
  return job;
}

// The first field stays empty because the tests don't find progress by it: the label test files it
// under the key "a" and the row test hands it over by pointer.
DownloadKit::DownloadProgress trayTestLive(std::uint64_t received, std::optional<std::uint64_t> expected,
                                           std::optional<double> speed) {
  return {"", received, expected, speed, std::nullopt};
}

// Keeps the items' order, so one comparison of the whole list catches a missing, an extra and a
// misplaced row.
std::vector<std::string> trayTitles(const OrvaneViews::TrayMenuSection& section) {
  std::vector<std::string> titles;
  for (const auto& item : section.items) titles.push_back(item.title);
  return titles;
}

// The percentage is the received bytes of the running jobs over their total, with the fraction
// dropped, and a running job outranks the server. Without one, a running server comes before
// queued jobs, and those before idle.
TEST(TrayLabel, PercentageAndIconFollowTheRunningDownloadsThenTheServer) {
  struct Case {
    const char* name;
    std::vector<DownloadKit::DownloadJob> jobs;
    std::optional<DownloadKit::DownloadProgress> liveForA;
    bool serverRunning;
    TrayLabel label;
  };
  using Icon = TrayLabel::Icon;
  // Worked figures: 100 + 320 of 600 + 400 bytes is 42 %, 429 of 1,000 is 42.9 and shows 42, and
  // 1,999 of 2,000 is 99.95 and shows 99. The value isn't capped here, so 1,500 of 1,000 gives
  // 150, whereas a download row stops at 100.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, false, {Icon::idle, std::nullopt}},
      {"the server alone", {}, std::nullopt, true, {Icon::server, std::nullopt}},
      {"42 % of two running jobs, the server ignored",
       {trayTestJob("a", DownloadState::running, 600, 100), trayTestJob("b", DownloadState::running, 400, 320)},
       std::nullopt,
       true,
       {Icon::downloads, 42}},
      {"the live count in place of the job's",
       {trayTestJob("a", DownloadState::running, 1000, 0)},
       trayTestLive(429, 1000, 10.0),
       false,
       {Icon::downloads, 42}},
      {"received above the declared totals: above 100",
       {trayTestJob("a", DownloadState::running, 1000, 0)},
       trayTestLive(1500, 1000, std::nullopt),
       false,
       {Icon::downloads, 150}},
      {"a fraction of a percent dropped",
       {trayTestJob("a", DownloadState::running, 2000, 1999)},
       std::nullopt,
       false,
       {Icon::downloads, 99}},
      {"paused and queued jobs give no percentage; queued shows the arrow",
       {trayTestJob("a", DownloadState::paused, 1000, 500), trayTestJob("b", DownloadState::queued, 1000, 0)},
       std::nullopt,
       false,
       {Icon::downloads, std::nullopt}},
      {"queued with the server running: the server",
       {trayTestJob("b", DownloadState::queued, 1000, 0)},
       std::nullopt,
       true,
       {Icon::server, std::nullopt}},
      {"only paused and failed jobs: idle",
       {trayTestJob("a", DownloadState::paused, 1000, 500), trayTestJob("b", DownloadState::failed, 1000, 0)},
       std::nullopt,
       false,
       {Icon::idle, std::nullopt}},
      {"a running job of unknown size falls back to the arrow",
       {trayTestJob("a", DownloadState::running, 0, 500)},
       std::nullopt,
       false,
       {Icon::downloads, std::nullopt}},
  };
  for (const auto& c : cases) {
    TrayInputs inputs;
    inputs.jobs = c.jobs;
    // An entry under "a" takes the place of the job's own count, so a case without live figures
    // must leave the map alone.
    if (c.liveForA) inputs.progress["a"] = *c.liveForA;
    if (c.serverRunning) inputs.server = {TrayServerStatus::Kind::running, "127.0.0.1", 8080, {}};
    const auto label = OrvaneViews::trayLabel(inputs);
    EXPECT_EQ(label, c.label) << c.name;
  }
  EXPECT_EQ(OrvaneViews::trayIconSymbol(TrayLabel::Icon::downloads), "arrow.down.circle");
  EXPECT_EQ(OrvaneViews::trayIconSymbol(TrayLabel::Icon::server), "server.rack");
  EXPECT_EQ(OrvaneViews::trayIconSymbol(TrayLabel::Icon::idle), "sparkle.magnifyingglass");
  EXPECT_EQ(OrvaneViews::trayToolTip({TrayLabel::Icon::downloads, 42}), "Orvane \u2014 42%");
  EXPECT_EQ(OrvaneViews::trayToolTip({TrayLabel::Icon::server, std::nullopt}), "Orvane");
}

// The section appears when the server is enabled or is in some state other than stopped: the case
// on the network has enabled false and still gets it. Its rows run from the status, through
// request counts while running, to the models, the base URL and the stop command.
TEST(TrayMenu, TheServerSectionInEachState) {
  struct Case {
    const char* name;
    TrayServerStatus server;
    bool enabled;
    std::optional<std::string> baseURL;
    std::int64_t requests;
    std::int64_t todayRequests;
    std::vector<std::string> models;
    std::vector<std::string> titles;  // empty: no section
  };
  // A default-made status counts as stopped, which the row "Stopped" of the second case confirms.
  const TrayServerStatus stopped;
  const TrayServerStatus onNetwork{TrayServerStatus::Kind::running, "0.0.0.0", 1234, {}};
  const TrayServerStatus onLoopback{TrayServerStatus::Kind::running, "127.0.0.1", 1234, {}};
  const TrayServerStatus otherHost{TrayServerStatus::Kind::running, "::1", 1234, {}};
  // The message itself becomes the first row, so the port of 0 doesn't show.
  const TrayServerStatus failed{TrayServerStatus::Kind::failed, {}, 0, "Port 1234 is already in use."};
  const std::string url = "http://127.0.0.1:1234";
  const Case cases[] = {
      {"off and disabled", stopped, false, std::nullopt, 0, 0, {}, {}},
      {"enabled and stopped",
       stopped,
       true,
       std::nullopt,
       0,
       0,
       {"Qwen3 4B"},
       {"Stopped", "\u00B7 Qwen3 4B", "Stop Server"}},
      {"failed",
       failed,
       true,
       std::nullopt,
       0,
       0,
       {},
       {"Port 1234 is already in use.", "No models loaded", "Stop Server"}},
      {"on the network, a quiet day",
       onNetwork,
       false,
       url,
       0,
       0,
       {},
       {"Running on port 1234, on your network", "0 requests in the last minute", "Today: no requests",
        "No models loaded", "Copy Base URL", "Stop Server"}},
      {"on the loopback, one request today, two models in order",
       onLoopback,
       true,
       url,
       1,
       1,
       {"B model", "A model"},
       {"Running on 127.0.0.1:1234", "1 requests in the last minute", "Today: 1 request", "\u00B7 B model",
        "\u00B7 A model", "Copy Base URL", "Stop Server"}},
      {"any other host written as the loopback",
       otherHost,
       true,
       url,
       0,
       0,
       {},
       {"Running on 127.0.0.1:1234", "0 requests in the last minute", "Today: no requests", "No models loaded",
        "Copy Base URL", "Stop Server"}},
  };
  for (const auto& c : cases) {
    TrayInputs inputs;
    inputs.server = c.server;
    inputs.apiServerEnabled = c.enabled;
    inputs.baseURL = c.baseURL;
    inputs.requestsInLastMinute = c.requests;
    inputs.today.requests = c.todayRequests;
    inputs.loadedModelNames = c.models;
    const auto menu = OrvaneViews::trayMenu(inputs);
    // With the server off and disabled one section is left, the app's own with an empty header, so
    // the checks for two sections below must be skipped.
    if (c.titles.empty()) {
      ASSERT_EQ(menu.sections.size(), 1u) << c.name;
      EXPECT_EQ(menu.sections[0].header, "") << c.name;
      continue;
    }
    // Fatal, because the lines after it index into the sections.
    ASSERT_EQ(menu.sections.size(), 2u) << c.name;
    EXPECT_EQ(menu.sections[0].header, "API Server");
    EXPECT_EQ(trayTitles(menu.sections[0]), c.titles) << c.name;
    EXPECT_EQ(menu.sections[0].items.back().action, TrayAction::stopServer);
    if (c.baseURL) {
      // Index -2 from the end is the last row but one, which puts the copy command right above
      // Stop Server.
      EXPECT_EQ(menu.sections[0].items.end()[-2].action, TrayAction::copyBaseURL);
    }
  }
}

// The text depends on the job's state first, then on the figures: live progress where there is
// any, the job's own counts otherwise. A percentage is cut to a whole number and capped at 100;
// time left needs a speed above 0 and bytes still to come.
TEST(TrayMenu, DownloadRowsByState) {
  struct Case {
    const char* name;
    DownloadKit::DownloadJob job;
    std::optional<DownloadKit::DownloadProgress> live;
    std::string row;
  };
  // Still in the running state: the error text is what turns the row into "Retrying". At 10 bytes
  // a second the remaining 1,000 bytes would otherwise read as 100 seconds left.
  auto retrying = trayTestJob("a", DownloadState::running, 2000, 1000, 2000);
  retrying.error = "The connection was lost. Trying again in 4 s.";
  // Time left is the missing bytes over the speed: 5,400 at 1 a second is 1h 30m, 1,000 - 941 at 1
  // is 59s, and 2,000 at 10 is 200 s, or 3m 20s. Live sizes win over the job's, so 30 of 40 gives
  // 75 % where the job's 10 of 100 would give 10.
  const Case cases[] = {
      {"queued", trayTestJob("a", DownloadState::queued, 2000, 0), std::nullopt, "Qwen3 4B \u00B7 Waiting"},
      {"1,999 of 2,000 is 99 %", trayTestJob("a", DownloadState::running, 2000, 1999, 2000), std::nullopt,
       "Qwen3 4B 99%"},
      {"more received than expected is 100 %", trayTestJob("a", DownloadState::running, 2000, 2500, 2000), std::nullopt,
       "Qwen3 4B 100%"},
      {"retrying: no time left", retrying, trayTestLive(1000, 2000, 10.0), "Qwen3 4B 50% \u00B7 Retrying"},
      {"an hour and a half left", trayTestJob("a", DownloadState::running, 0, 0), trayTestLive(0, 5400, 1.0),
       "Qwen3 4B 0% \u00B7 1h 30m left"},
      {"59 seconds left", trayTestJob("a", DownloadState::running, 0, 0), trayTestLive(941, 1000, 1.0),
       "Qwen3 4B 94% \u00B7 59s left"},
      {"three minutes twenty left", trayTestJob("a", DownloadState::running, 0, 0), trayTestLive(0, 2000, 10.0),
       "Qwen3 4B 0% \u00B7 3m 20s left"},
      {"the live size preferred to the job's", trayTestJob("a", DownloadState::running, 0, 10, 100),
       trayTestLive(30, 40, std::nullopt), "Qwen3 4B 75%"},
      {"no speed: no time left", trayTestJob("a", DownloadState::running, 0, 0), trayTestLive(10, 100, 0.0),
       "Qwen3 4B 10%"},
      {"more received than expected live: no time left", trayTestJob("a", DownloadState::running, 0, 0),
       trayTestLive(150, 100, 5.0), "Qwen3 4B 100%"},
      {"no size anywhere: name alone", trayTestJob("a", DownloadState::running, 0, 10), std::nullopt, "Qwen3 4B"},
      {"paused", trayTestJob("a", DownloadState::paused, 0, 450, 1000), std::nullopt, "Qwen3 4B 45% \u00B7 Paused"},
      {"verifying", trayTestJob("a", DownloadState::verifying, 0, 1000, 1000), std::nullopt,
       "Qwen3 4B \u00B7 Checking\u2026"},
      {"failed", trayTestJob("a", DownloadState::failed, 0, 10, 1000), std::nullopt, "Qwen3 4B \u00B7 Failed"},
  };
  // A null pointer means no live figures, and the text must then come from the job alone.
  for (const auto& c : cases)
    EXPECT_EQ(OrvaneViews::trayDownloadRowText(c.job, c.live ? &*c.live : nullptr), c.row) << c.name;

  TrayInputs inputs;
  // With the finished job first, a menu that failed to skip it would show in the first row's id as
  // well as in the titles. Job "b" has 1 of 2 bytes, hence 50%.
  inputs.jobs = {trayTestJob("done", DownloadState::done, 10, 10, 10), trayTestJob("b", DownloadState::paused, 0, 1, 2),
                 trayTestJob("c", DownloadState::queued, 0, 0)};
  auto menu = OrvaneViews::trayMenu(inputs);
  ASSERT_EQ(menu.sections.size(), 2u);
  EXPECT_EQ(menu.sections[0].header, "Downloads");
  EXPECT_EQ(trayTitles(menu.sections[0]),
            (std::vector<std::string>{"Qwen3 4B 50% \u00B7 Paused", "Qwen3 4B \u00B7 Waiting", "Show Downloads"}));
  EXPECT_EQ(menu.sections[0].items[0].id, "b");
  EXPECT_EQ(menu.sections[0].items.back().action, TrayAction::showDownloads);
  inputs.jobs = {trayTestJob("done", DownloadState::done, 10, 10, 10)};
  EXPECT_EQ(OrvaneViews::trayMenu(inputs).sections.size(), 1u) << "only finished jobs: no Downloads section";
}

// The title names the shortcut if the hot key is on and no problem is reported; in the other cases
// it would promise a key that doesn't open Quick Ask.
TEST(TrayMenu, QuickAskShowsItsShortcutOnlyWhenOnAndRegistered) {
  struct Case {
    const char* name;
    bool enabled;
    std::string id;
    std::optional<std::string> problem;
    std::string title;
  };
  // An empty id and an unknown one both lead to the default of Alt+Space, so a stored id that no
  // longer matches a preset still gives a usable title. The last case differs from the first in
  // nothing but the problem, which pins the loss of the shortcut on it.
  const Case cases[] = {
      {"on with the default", true, "", std::nullopt, "Quick Ask (Alt+Space)"},
      {"on with an unknown preset: the default", true, "no-such-shortcut", std::nullopt, "Quick Ask (Alt+Space)"},
      {"off", false, "", std::nullopt, "Quick Ask"},
      {"on with a problem", true, "", std::string("Alt+Space is already used by another app."), "Quick Ask"},
  };
  for (const auto& c : cases) {
    TrayInputs inputs;
    inputs.quickAskHotKeyEnabled = c.enabled;
    inputs.quickAskHotKeyID = c.id;
    inputs.hotKeyProblem = c.problem;
    const auto menu = OrvaneViews::trayMenu(inputs);
    ASSERT_EQ(menu.sections.size(), 1u);
    EXPECT_EQ(trayTitles(menu.sections[0]), (std::vector<std::string>{c.title, "Open Orvane", "Quit Orvane"}))
        << c.name;
  }
}

}  // namespace
