// The texts of the request log sheet and its usage summary: a totals line,
// a request's time taken, whether its status is a failure, and today's
// busiest models.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <APIServerKit/core/UsageHistory.hpp>

namespace OrvaneViews {

// "no requests", or "1,204 requests, 88,000 tokens, 3 failed" (tokens and
// failures only when there are any).
std::string usageSummaryText(const APIServerKit::UsageHistory::Totals& totals);

// Whole milliseconds, fraction dropped, no grouping: "1500 ms".
std::string requestLatencyText(std::chrono::nanoseconds latency);

// Statuses from 400 on are shown in the danger colour.
bool isFailedRequestStatus(std::int64_t status);

struct UsageModelRow {
  std::string key;    // the model key of the day's record
  std::string label;  // "· " and the model's name
  std::string value;  // its totals line
  bool operator==(const UsageModelRow&) const = default;
};

// Today's five busiest models, most requests first; requests without a
// model get no row, "(other)" is "Other models".
std::vector<UsageModelRow> usageModelRows(const APIServerKit::UsageHistory& usage,
                                          std::chrono::system_clock::time_point now,
                                          const APIServerKit::UsageCalendar& calendar,
                                          const std::function<std::string(const std::string& key)>& displayName);

}  // namespace OrvaneViews
