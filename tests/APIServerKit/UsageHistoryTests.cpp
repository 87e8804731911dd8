/*
 * Checks the server settings as a value type, and the usage history built from request log
 * entries. Recording an entry adds it to the day its date falls on in the given calendar and,
 * within that day, to its model; totals and day lookups read those sums, and saving and loading
 * carry them through a JSON file. Most dates are offsets from one fixed noon in UTC, so results
 * don't depend on the machine's clock or zone.
 */
#include <APIServerKit/core/ServerSettings.hpp>
#include <APIServerKit/core/UsageHistory.hpp>

#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace APIServerKit;
using namespace std::chrono_literals;

namespace {

const UsageCalendar utc = UsageCalendar::utc();

// 2026-03-10 12:00:00 UTC.
Date noon() { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h; }

RequestLogEntry entry(Date date, std::optional<std::string> model, int status = 200,
                      std::optional<std::int64_t> tokens = std::nullopt) {
  RequestLogEntry e;
  e.date = date;
  e.modelID = std::move(model);
  e.status = status;
  e.tokens = tokens;
  return e;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ServerSettings, BindModeTextsAndEquality) {
  EXPECT_EQ(parseBindMode("allInterfaces"), BindMode::allInterfaces);
  EXPECT_EQ(parseBindMode("LOOPBACK"), std::nullopt);
  EXPECT_EQ(bindHost(BindMode::allInterfaces), "0.0.0.0");

  ServerSettings a, b;
  a.corsOrigins = {"http://a", "http://b"};
  // Origins compare in order, so swapping two makes the settings differ. Aliases compare by
  // content: they go in as x, y on one side and y, x on the other, and must still be equal and
  // hash alike.
  b.corsOrigins = {"http://b", "http://a"};
  EXPECT_NE(a, b);
  b.corsOrigins = a.corsOrigins;
  a.aliases.emplace("x", "1");
  a.aliases.emplace("y", "2");
  b.aliases.emplace("y", "2");
  b.aliases.emplace("x", "1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ServerSettings>{}(a), std::hash<ServerSettings>{}(b));

  EXPECT_FALSE(a.requiresKey());
  a.requireKeyOnLoopback = true;
  EXPECT_TRUE(a.requiresKey());
  // The flag was set on a alone, so here the bind mode by itself makes a key required.
  b.bind = BindMode::allInterfaces;
  EXPECT_TRUE(b.requiresKey());
}

TEST(UsageHistory, CountsRequestsErrorsAndTokensPerModel) {
  UsageHistory h;
  // Totals read as requests, errors, tokens. The entry without a model lands under the empty name.
  // For "m", 399 is no error while 400 and 500 are, and the tokens stay at 10 because neither -5
  // nor a missing count adds anything, giving {3, 2, 10}.
  h.record(entry(noon(), std::nullopt), utc);
  h.record(entry(noon(), "m", 399, 10), utc);
  h.record(entry(noon(), "m", 400, -5), utc);
  h.record(entry(noon(), "m", 500, std::nullopt), utc);
  ASSERT_EQ(h.days.size(), 1u);
  EXPECT_EQ(h.days[0].id, "2026-03-10");
  EXPECT_EQ(h.days[0].models.at(""), (UsageHistory::Totals{1, 0, 0}));
  EXPECT_EQ(h.days[0].models.at("m"), (UsageHistory::Totals{3, 2, 10}));
  EXPECT_EQ(h.days[0].total(), (UsageHistory::Totals{4, 2, 10}));
}

TEST(UsageHistory, ModelsBeyondFiftyAreCountedUnderOther) {
  UsageHistory h;
  // Fifty names fill the day. After that new-1 and new-2 share "(other)", the 51st key, while
  // model-7 is already known and goes on counting under its own name.
  for (int i = 0; i < 50; ++i) h.record(entry(noon(), "model-" + std::to_string(i)), utc);
  h.record(entry(noon(), "new-1"), utc);
  h.record(entry(noon(), "model-7"), utc);
  h.record(entry(noon(), "new-2"), utc);
  const auto& models = h.days[0].models;
  EXPECT_EQ(models.size(), 51u);
  EXPECT_EQ(models.at("(other)").requests, 2);
  EXPECT_EQ(models.at("model-7").requests, 2);
  EXPECT_FALSE(models.contains("new-1"));
}

TEST(UsageHistory, KeepsNinetyDaysAndDropsOlderEntries) {
  UsageHistory h;
  for (int i = 0; i < 90; ++i) h.record(entry(noon() - std::chrono::days(i), "m"), utc);
  ASSERT_EQ(h.days.size(), 90u);
  auto before = h;
  // With ninety days held, a day older than all of them must leave the history unchanged rather
  // than push out a newer one.
  h.record(entry(noon() - std::chrono::days(200), "m"), utc);
  EXPECT_EQ(h, before);

  h.record(entry(noon() + std::chrono::days(1), "m"), utc);
  EXPECT_EQ(h.days.size(), 90u);
  EXPECT_EQ(h.days.back().id, "2026-03-11");
  // Day ids are year-month-day with leading zeros, so comparing them as text orders them by date.
  EXPECT_TRUE(std::is_sorted(h.days.begin(), h.days.end(), [](auto& a, auto& b) { return a.id < b.id; }));
}

TEST(UsageHistory, TotalsOverRecentDays) {
  UsageHistory h;
  h.record(entry(noon(), "m", 200, 3), utc);
  h.record(entry(noon() - std::chrono::days(8), "m", 500, 4), utc);
  h.record(entry(noon() - std::chrono::days(6), "m", 200, 5), utc);
  // The window counts back from the given day and includes it: 7 days take in today and 6 days
  // back, 3 + 5 = 8 tokens, but not 8 days back. The 30-day window adds that entry's error and 4
  // tokens.
  EXPECT_EQ(h.totals(1, noon(), utc), (UsageHistory::Totals{1, 0, 3}));
  EXPECT_EQ(h.totals(7, noon(), utc), (UsageHistory::Totals{2, 0, 8}));
  EXPECT_EQ(h.totals(0, noon(), utc), (UsageHistory::Totals{}));
  EXPECT_EQ(h.totals(30, noon(), utc), (UsageHistory::Totals{3, 1, 12}));
  ASSERT_TRUE(h.day(noon(), utc));
  EXPECT_EQ(h.day(noon(), utc)->total().tokens, 3);
  EXPECT_FALSE(h.day(noon() - std::chrono::days(1), utc));
}

TEST(UsageHistory, FileBytesAndRoundTrip) {
  TestSupport::TempDirectory dir;
  // Neither folder exists yet, so save() has to create both.
  auto file = dir.path() / "missing" / "folder" / "api-usage.json";
  UsageHistory{}.save(file);
  EXPECT_EQ(readFile(file), "{\"days\":[]}");

  UsageHistory h;
  h.record(entry(noon(), "org/model", 404, 7), utc);
  h.save(file);
  EXPECT_EQ(
      readFile(file),
      "{\"days\":[{\"id\":\"2026-03-10\",\"models\":{\"org\\/model\":{\"errors\":1,\"requests\":1,\"tokens\":7}}}]}");
  EXPECT_EQ(UsageHistory::load(file), h);
}

TEST(UsageHistory, LoadingKeepsTheNewestNinetyAndRejectsBrokenFiles) {
  TestSupport::TempDirectory dir;
  auto file = dir.path() / "api-usage.json";
  EXPECT_TRUE(UsageHistory::load(file).days.empty());

  std::string text = "{\"days\":[";
  for (int i = 119; i >= 0; --i) {  // newest first in the file
    text += (i == 119 ? "" : ",");
    text += "{\"id\":\"" + UsageHistory::dayKey(noon() - std::chrono::days(i), utc) +
            "\",\"models\":{\"m\":{\"errors\":0,\"requests\":1,\"tokens\":2}},\"extra\":true}";
  }
  text += "]}";
  std::ofstream(file) << text;
  auto h = UsageHistory::load(file);
  // Of the 120 stored days the latest 90 stay, so the front is 89 days back. The unknown "extra"
  // member does no harm.
  ASSERT_EQ(h.days.size(), 90u);
  EXPECT_EQ(h.days.front().id, UsageHistory::dayKey(noon() - std::chrono::days(89), utc));
  EXPECT_EQ(h.days.back().id, "2026-03-10");

  // One bad part rejects the whole file: missing models, text that isn't JSON, totals without
  // tokens, or a numeric id each load as an empty history.
  for (std::string broken :
       {std::string("{\"days\":[{\"id\":\"2026-03-10\"}]}"), std::string("not json"),
        std::string("{\"days\":[{\"id\":\"x\",\"models\":{\"m\":{\"errors\":0,\"requests\":1}}}]}"),
        std::string("{\"days\":[{\"id\":1,\"models\":{}}]}")}) {
    std::ofstream(file, std::ios::trunc) << broken;
    EXPECT_TRUE(UsageHistory::load(file).days.empty()) << broken;
  }
}

TEST(UsageHistory, DayKeysFollowTheCalendarsZone) {
  Date lateEvening = std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + 23h + 30min;
  EXPECT_EQ(UsageHistory::dayKey(lateEvening, utc), "2026-12-31");
  EXPECT_EQ(UsageHistory::dayKey(utc.addingDays(lateEvening, 1).value(), utc), "2027-01-01");
}
