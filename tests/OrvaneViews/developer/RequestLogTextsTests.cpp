// The request log sheet's texts: totals lines, times taken, failure colours,
// today's model rows and the move of a request out of "Today" at midnight.
#include <Orvane/Views/developer/RequestLogTexts.hpp>

#include <gtest/gtest.h>

using namespace OrvaneViews;
using namespace std::chrono_literals;
using APIServerKit::UsageHistory;

namespace {

// Only the date, model and status are set. The token count stays unset, so these entries change
// request counts and, from status 400 up, failures.
APIServerKit::RequestLogEntry usageEntry(std::chrono::system_clock::time_point date, std::optional<std::string> model,
                                         std::int64_t status = 200) {
  APIServerKit::RequestLogEntry e;
  e.date = date;
  e.modelID = std::move(model);
  e.status = status;
  return e;
}

}  // namespace

TEST(RequestLogTexts, TotalsLines) {
  struct Case {
    // The numbers stand for requests, failures and tokens, in that order, while the text puts
    // tokens before failures. With no requests the other two are ignored, so {0, 3, 10} reads "no
    // requests"; a zero part is left out.
    UsageHistory::Totals totals;
    const char* text;
  };
  for (const Case& c :
       {Case{{0, 3, 10}, "no requests"}, Case{{1, 0, 0}, "1 request"}, Case{{2, 0, 350}, "2 requests, 350 tokens"},
        Case{{1, 0, 1}, "1 request, 1 tokens"}, Case{{1204, 3, 88000}, "1,204 requests, 88,000 tokens, 3 failed"}}) {
    EXPECT_EQ(usageSummaryText(c.totals), c.text);
  }
}

TEST(RequestLogTexts, LatencyAndStatus) {
  // Times are cut to whole milliseconds, never rounded up: 900 µs gives 0 and 1500.7 ms gives
  // 1500.
  EXPECT_EQ(requestLatencyText(900us), "0 ms");
  EXPECT_EQ(requestLatencyText(1500700us), "1500 ms");
  EXPECT_FALSE(isFailedRequestStatus(399));
  EXPECT_TRUE(isFailedRequestStatus(400));
}

TEST(RequestLogTexts, TodaysBusiestModels) {
  // A UTC calendar and a fixed noon keep the day boundaries the same on every machine.
  const auto calendar = APIServerKit::UsageCalendar::utc();
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 12h;
  UsageHistory usage;
  EXPECT_TRUE(usageModelRows(usage, now, calendar, [](const std::string& k) { return k; }).empty());
  // Seven models with 1…7 requests, one request without a model and the
  // overflow key.
  for (int m = 1; m <= 7; ++m) {
    for (int i = 0; i < m; ++i) usage.record(usageEntry(now, "m" + std::to_string(m)), calendar);
  }
  // A request without a model gets no row but is counted: 1 + 2 + … + 7 is 28, and this one makes
  // the 29 checked below.
  usage.record(usageEntry(now, std::nullopt), calendar);
  // The callback turns a model's key into the name in its label, while the row's key stays as
  // recorded.
  const auto rows = usageModelRows(usage, now, calendar, [](const std::string& k) { return "Model " + k; });
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (UsageModelRow{"m7", "\u00B7 Model m7", "7 requests"}));
  // Five rows at most, busiest first, so the last is m3 with three requests.
  EXPECT_EQ(rows[4].key, "m3");
  EXPECT_EQ(usage.totals(1, now, calendar).requests, 29);

  UsageHistory other;
  // The overflow key has a fixed label: the callback here returns keys unchanged, yet the row
  // reads "Other models".
  for (int i = 0; i < 3; ++i) other.record(usageEntry(now, UsageHistory::otherModelsKey), calendar);
  EXPECT_EQ(usageModelRows(other, now, calendar, [](const std::string& k) { return k; })[0].label,
            "\u00B7 Other models");

  // Just before midnight it is today's; after it, only the longer periods'.
  UsageHistory late;
  const auto beforeMidnight = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 23h + 59min + 59s;
  late.record(usageEntry(beforeMidnight, "m"), calendar);
  EXPECT_EQ(usageSummaryText(late.totals(1, beforeMidnight, calendar)), "1 request");
  const auto afterMidnight = beforeMidnight + 2s;
  // A period of one day is the calendar day of the given time, not the last 24 hours. At 00:00:01
  // on 20 December a request two seconds old is already outside it, but still within 7 and 30
  // days.
  EXPECT_EQ(usageSummaryText(late.totals(1, afterMidnight, calendar)), "no requests");
  EXPECT_EQ(usageSummaryText(late.totals(7, afterMidnight, calendar)), "1 request");
  EXPECT_EQ(usageSummaryText(late.totals(30, afterMidnight, calendar)), "1 request");
  EXPECT_TRUE(usageModelRows(late, afterMidnight, calendar, [](const std::string& k) { return k; }).empty());
}
