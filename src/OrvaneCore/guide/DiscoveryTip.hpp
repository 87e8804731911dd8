// The tip of the day on the chat screen: the fixed list of tips, the day
// string a shown tip is remembered under, and the rule that picks today's tip
// (the same all day, the next eligible one on each new day, none about a step
// already done).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvaneCore/guide/SetupChecklist.hpp"

namespace OrvaneCore {

struct DiscoveryTip {
  std::string id;
  std::string title;
  std::string detail;
  std::string symbol;
  // The setup step this tip is about; once done, the tip is not shown.
  std::optional<SetupChecklist::Item> covers;
  bool powerOnly = false;

  bool operator==(const DiscoveryTip&) const = default;

  // The last tip shown and the day it was shown on.
  struct Shown {
    std::string id;
    std::string day;

    bool operator==(const Shown&) const = default;

    // {"id": ..., "day": ...}, in that order.
    std::string jsonData() const;
    // Both keys as strings are required; anything else gives nothing.
    static std::optional<Shown> fromJSONData(std::string_view data);
  };

  // The components a calendar gives for a date; an absent one prints as 0.
  struct CalendarDay {
    std::optional<int> year;
    std::optional<int> month;
    std::optional<int> day;
  };
  using Calendar = std::function<CalendarDay(std::chrono::system_clock::time_point)>;

  // The Gregorian calendar in the machine's local time zone.
  static Calendar currentCalendar();

  // The tips in rotation order.
  static const std::vector<DiscoveryTip>& all();
  // "YYYY-MM-DD" of the date in the calendar.
  static std::string dayString(std::chrono::system_clock::time_point date, const Calendar& calendar);
  static std::optional<DiscoveryTip> choose(std::string_view today, const std::optional<Shown>& lastShown,
                                            const std::set<SetupChecklist::Item>& done, bool powerMode,
                                            const std::vector<DiscoveryTip>& tips);
};

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::DiscoveryTip> {
  std::size_t operator()(const OrvaneCore::DiscoveryTip& tip) const;
};

template <>
struct std::hash<OrvaneCore::DiscoveryTip::Shown> {
  std::size_t operator()(const OrvaneCore::DiscoveryTip::Shown& shown) const;
};
