/*
 * Chooses which tip to show by comparing a day string with a remembered id and day. dayString
 * turns a date into that string through a calendar function, Shown carries the remembered pair to
 * and from JSON, and choose combines both with the finished setup steps. choose records nothing
 * itself: unless the chosen id and today's day string are kept as the next lastShown, the rotation
 * does not advance.
 */
#include "OrvaneCore/guide/DiscoveryTip.hpp"

#include <jsontext/Parse.hpp>

#include <ctime>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "OrvaneCore/coding/Hashing.hpp"

namespace OrvaneCore {
namespace {

using Item = SetupChecklist::Item;

bool isEligible(const DiscoveryTip& tip, const std::set<Item>& done, bool powerMode) {
  return (powerMode || !tip.powerOnly) && (!tip.covers || !done.contains(*tip.covers));
}

}  // namespace

// The ids double as rotation bookmarks, because choose looks up the remembered id in this list.
// Renaming one sends anyone who saw it last back to the first eligible tip, and a tip inserted
// before the bookmark is not reached from there.
const std::vector<DiscoveryTip>& DiscoveryTip::all() {
  static const std::vector<DiscoveryTip> tips{
      {"agents", "Agents do one job well",
       "Notes, Researcher, Coder and Planner each have their own tools and prompts. Find them in Settings \u2192 "
       "Skills.",
       "person.crop.circle.badge.checkmark", Item::tryAgent, false},
      {"quickAsk", "Ask from any app",
       "Quick Ask opens a small window for one question. Turn on its shortcut in Settings \u2192 General.", "command",
       std::nullopt, false},
      {"folder", "Work with your files",
       "Add a folder in Code mode and the model can read it, change it and run commands after you approve them.",
       "folder.badge.plus", Item::addFolder, false},
      {"private", "Private chats leave no trace",
       "A private chat stays in memory and is gone when you quit. Start one with File \u2192 New Private Chat "
       "(\u21E7\u2318N).",
       "eye.slash", std::nullopt, false},
      {"memory", "Orvane can remember what matters",
       "Turn on memory and the model keeps short notes about you between chats. See and delete them in Settings "
       "\u2192 Memory.",
       "brain", std::nullopt, false},
  };
  return tips;
}

DiscoveryTip::Calendar DiscoveryTip::currentCalendar() {
  return [](std::chrono::system_clock::time_point date) -> CalendarDay {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    // If the conversion fails, all three parts stay absent and dayString prints "0000-00-00".
    if (!localtime_r(&t, &local)) return {};
    // tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  };
}

std::string DiscoveryTip::dayString(std::chrono::system_clock::time_point date, const Calendar& calendar) {
  const CalendarDay day = calendar(date);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year.value_or(0), day.month.value_or(0), day.day.value_or(0));
  return text;
}

std::optional<DiscoveryTip> DiscoveryTip::choose(std::string_view today, const std::optional<Shown>& lastShown,
                                                 const std::set<Item>& done, bool powerMode,
                                                 const std::vector<DiscoveryTip>& tips) {
  // These pointers refer to elements of tips; the result is copied out, so none outlives the call.
  std::vector<const DiscoveryTip*> eligible;
  for (const auto& tip : tips)
    if (isEligible(tip, done, powerMode)) eligible.push_back(&tip);
  if (eligible.empty()) return std::nullopt;
  if (!lastShown) return *eligible.front();

  // Only equality is tested, so a clock set back also counts as a new day.
  if (lastShown->day == today) {
    // The same tip all day; when its step was done today, none until tomorrow.
    for (const auto* tip : eligible)
      if (tip->id == lastShown->id) return *tip;
    return std::nullopt;
  }

  // The bookmark is sought in the full list, not in eligible, because the last tip may have
  // dropped out since. With "agents" last shown and tryAgent now done, the walk still starts at
  // index 1, "quickAsk".
  std::size_t last = 0;
  while (last < tips.size() && tips[last].id != lastShown->id) ++last;
  if (last == tips.size()) return *eligible.front();
  // Each tip is offered at most once: the walk does not start over.
  for (std::size_t next = last + 1; next < tips.size(); ++next)
    if (isEligible(tips[next], done, powerMode)) return tips[next];
  return std::nullopt;
}

std::string DiscoveryTip::Shown::jsonData() const { return nlohmann::ordered_json{{"id", id}, {"day", day}}.dump(); }

std::optional<DiscoveryTip::Shown> DiscoveryTip::Shown::fromJSONData(std::string_view data) {
  // Text that does not parse becomes a null value, which the object test below rejects.
  const auto json = jsontext::tryParse(data).value_or(nlohmann::json());
  if (!json.is_object()) return std::nullopt;
  const auto id = json.find("id");
  const auto day = json.find("day");
  if (id == json.end() || day == json.end() || !id->is_string() || !day->is_string()) return std::nullopt;
  return Shown{id->get<std::string>(), day->get<std::string>()};
}

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::DiscoveryTip>::operator()(const OrvaneCore::DiscoveryTip& tip) const {
  std::size_t covers = 0;  // absent
  if (tip.covers) {
    // Starting from 1 rather than 0 mixes the presence of a step into the hash as well as its
    // name.
    covers = 1;
    OrvaneCore::hashCombine(covers, std::hash<std::string_view>{}(OrvaneCore::rawValue(*tip.covers)));
  }
  return OrvaneCore::hashFields(tip.id, tip.title, tip.detail, tip.symbol, covers, tip.powerOnly);
}

std::size_t std::hash<OrvaneCore::DiscoveryTip::Shown>::operator()(const OrvaneCore::DiscoveryTip::Shown& s) const {
  return OrvaneCore::hashFields(s.id, s.day);
}
