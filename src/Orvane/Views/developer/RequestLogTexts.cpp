/*
 * Words the numbers of the request log sheet. The functions keep no state and take the clock, the
 * calendar and the model names as arguments, so equal input gives equal text.
 */
#include <Orvane/Views/developer/RequestLogTexts.hpp>

#include <algorithm>

#include <Orvane/Views/models/ShownNumbers.hpp>

namespace OrvaneViews {

std::string usageSummaryText(const APIServerKit::UsageHistory::Totals& totals) {
  // Without requests the other counts are not looked at.
  if (totals.requests < 1) return "no requests";
  std::string text = groupedInteger(totals.requests) + (totals.requests == 1 ? " request" : " requests");
  if (totals.tokens >= 1) text += ", " + groupedInteger(totals.tokens) + " tokens";
  if (totals.errors >= 1) text += ", " + groupedInteger(totals.errors) + " failed";
  return text;
}

std::string requestLatencyText(std::chrono::nanoseconds latency) {
  // The cast truncates: 1,999,999 ns gives "1 ms", and anything under a millisecond gives "0 ms".
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()) + " ms";
}

bool isFailedRequestStatus(std::int64_t status) { return status >= 400; }

std::vector<UsageModelRow> usageModelRows(const APIServerKit::UsageHistory& usage,
                                          std::chrono::system_clock::time_point now,
                                          const APIServerKit::UsageCalendar& calendar,
                                          const std::function<std::string(const std::string& key)>& displayName) {
  constexpr std::size_t shownModels = 5;
  const auto today = usage.day(now, calendar);
  // A day without a record gives no rows at all.
  if (!today) return {};
  std::vector<std::pair<std::string, APIServerKit::UsageHistory::Totals>> entries;
  for (const auto& [key, totals] : today->models) {
    if (!key.empty()) entries.emplace_back(key, totals);
  }
  // Stable, so models with equal counts keep the order of the day's record and rows don't swap
  // between refreshes.
  std::ranges::stable_sort(entries, std::greater<>{}, [](const auto& e) { return e.second.requests; });
  // Cut after sorting, so the busiest stay. The collected "Other models" entry competes for a
  // place like the rest.
  if (entries.size() > shownModels) entries.resize(shownModels);
  std::vector<UsageModelRow> rows;
  for (const auto& [key, totals] : entries) {
    const std::string name =
        key == APIServerKit::UsageHistory::otherModelsKey ? std::string("Other models") : displayName(key);
    rows.push_back({key, "\u00B7 " + name, usageSummaryText(totals)});
  }
  return rows;
}

}  // namespace OrvaneViews
