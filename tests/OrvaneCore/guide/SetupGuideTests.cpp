/*
 * Checks the setup checklist and the choice of a daily tip. The checklist works out from its done
 * steps, its dismissed flag and the mode whether its card is shown. The tip is chosen from the
 * day, the tip shown last, the mode and the same kind of done steps, so finishing a step also
 * retires the tip that covers it. Both keep their state as JSON text. Days, calendars and tip
 * lists are passed in as arguments, which keeps the expected results independent of the clock.
 */
#include <OrvaneCore/guide/DiscoveryTip.hpp>
#include <OrvaneCore/guide/SetupChecklist.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unordered_set>

namespace OrvaneCore {
namespace {

using Item = SetupChecklist::Item;

// The steps offered in beginner mode, in card order. Power mode adds connectApp as the fifth.
std::vector<Item> firstFour() { return {Item::loadModel, Item::firstChat, Item::tryAgent, Item::addFolder}; }

TEST(SetupChecklist, OfferedAndPendingStepsDependOnTheMode) {
  SetupChecklist checklist;
  EXPECT_EQ(checklist.pending(false), firstFour());
  EXPECT_EQ(checklist.pending(true).size(), 5u);
  EXPECT_TRUE(checklist.shouldShow(false));

  // The call inside the check also does the work: the lines below rely on these four steps being
  // done.
  for (Item item : firstFour()) EXPECT_TRUE(checklist.markDone(item));
  EXPECT_TRUE(checklist.isComplete(false));
  EXPECT_FALSE(checklist.shouldShow(false));
  // Completion is judged for each mode: the same four steps finish the beginner list, but
  // connectApp is still pending in power mode, so the card shows there.
  EXPECT_FALSE(checklist.isComplete(true));
  EXPECT_TRUE(checklist.shouldShow(true));
  EXPECT_EQ(checklist.pending(true), std::vector<Item>{Item::connectApp});

  // No steps done, but dismissed. That hides the card without making the list complete.
  SetupChecklist dismissed{{}, true};
  EXPECT_FALSE(dismissed.shouldShow(true));
  EXPECT_FALSE(dismissed.isComplete(true));
}

TEST(SetupChecklist, MarkingTwiceReportsNoChange) {
  SetupChecklist checklist;
  EXPECT_TRUE(checklist.markDone(Item::tryAgent));
  // A copy of the whole state, to show that the second marking leaves everything as it was.
  const auto before = checklist;
  EXPECT_FALSE(checklist.markDone(Item::tryAgent));
  EXPECT_EQ(checklist, before);
  EXPECT_EQ(checklist.pending(false), (std::vector<Item>{Item::loadModel, Item::firstChat, Item::addFolder}));
}

TEST(SetupChecklist, WritesStepsInCardOrderAndReadsBack) {
  SetupChecklist checklist;
  // Marked against card order on purpose, so the stored array shows that writing follows the card
  // and not the order of marking.
  checklist.markDone(Item::addFolder);
  checklist.markDone(Item::loadModel);
  checklist.dismissed = true;
  // Parsed before comparing, so spacing and key order in the text do not matter, while the order
  // inside the array does.
  const auto json = nlohmann::json::parse(checklist.encoded());
  EXPECT_EQ(json, (nlohmann::json{{"done", {"loadModel", "addFolder"}}, {"dismissed", true}}));
  EXPECT_EQ(SetupChecklist::decoded(checklist.encoded()), checklist);
}

TEST(SetupChecklist, ReadingIsLenient) {
  const SetupChecklist empty;
  const SetupChecklist onlyLoad{{Item::loadModel}, false};
  struct Case {
    std::optional<std::string> data;
    SetupChecklist expected;
  };
  // The two fields are read separately, and one that is missing or of the wrong type falls back to
  // its empty value. An unknown step name is dropped alone, but an element that is not a string
  // discards the whole list: ["loadModel",3] leaves no steps done while dismissed is still read as
  // true. Text that is no JSON object gives an empty checklist.
  const std::vector<Case> cases{
      {R"({"done":["loadModel","makeCoffee"],"dismissed":false})", onlyLoad},
      {R"({"done":["loadModel","LoadModel"]})", onlyLoad},
      {R"({"done":["loadModel",3],"dismissed":true})", {{}, true}},
      {R"({"done":"loadModel","dismissed":"yes"})", empty},
      {R"({"dismissed":1})", empty},
      {"{}", empty},
      {"[]", empty},
      {"not json", empty},
      {"", empty},
      {std::nullopt, empty},
  };
  for (const auto& c : cases) EXPECT_EQ(SetupChecklist::decoded(c.data), c.expected) << c.data.value_or("<none>");
}

TEST(SetupChecklist, ItemsByRawValueAndHashing) {
  EXPECT_EQ(fromRawValue<Item>("connectApp"), Item::connectApp);
  EXPECT_FALSE(fromRawValue<Item>("ConnectApp"));
  EXPECT_TRUE(SetupChecklist::isPowerOnly(Item::connectApp));
  EXPECT_EQ(SetupChecklist::symbol(Item::loadModel), "cpu");
  // The first two list the same steps in a different order and count as equal. The third differs
  // by its dismissed flag, so two elements remain.
  std::unordered_set<SetupChecklist> set{{{Item::loadModel, Item::addFolder}, false},
                                         {{Item::addFolder, Item::loadModel}, false},
                                         {{Item::addFolder, Item::loadModel}, true}};
  EXPECT_EQ(set.size(), 2u);
}

std::optional<std::string> chosenID(std::string_view today, std::optional<DiscoveryTip::Shown> last,
                                    std::set<Item> done, bool power = false,
                                    const std::vector<DiscoveryTip>& tips = DiscoveryTip::all()) {
  // Only the id is passed on, so a case can name its expected tip as text, with an empty optional
  // for no tip.
  auto tip = DiscoveryTip::choose(today, last, done, power, tips);
  if (!tip) return std::nullopt;
  return tip->id;
}

TEST(DiscoveryTip, TipsRotateOneEligibleTipPerDay) {
  const std::string today = "2026-03-02";
  const std::string earlier = "2026-02-20";
  using S = DiscoveryTip::Shown;
  struct Case {
    const char* name;
    std::optional<S> last;
    std::set<Item> done;
    std::optional<std::string> expected;
  };
  // The tips run agents, quickAsk, folder, private, memory. On a new day the search starts after
  // the last tip and skips those whose step is done: after quickAsk with addFolder done, folder is
  // passed over and private is chosen. It does not wrap round after memory. On the same day the
  // last tip stays, or nothing is shown once its step is done. An unknown last tip starts the
  // search from the front on a new day.
  const std::vector<Case> cases{
      {"first ever", std::nullopt, {}, "agents"},
      {"first ever, agent tried", std::nullopt, {Item::tryAgent}, "quickAsk"},
      {"after agents", S{"agents", earlier}, {}, "quickAsk"},
      {"none after memory", S{"memory", earlier}, {}, std::nullopt},
      {"none after a done last step", S{"private", earlier}, {Item::tryAgent}, "memory"},
      {"skips folder once done", S{"quickAsk", earlier}, {Item::addFolder}, "private"},
      {"same tip all day", S{"folder", today}, {}, "folder"},
      {"step done today hides the card", S{"folder", today}, {Item::addFolder}, std::nullopt},
      {"next day after the hidden one", S{"folder", earlier}, {Item::addFolder}, "private"},
      {"unknown last tip", S{"retired", earlier}, {Item::tryAgent}, "quickAsk"},
      {"unknown last tip today", S{"retired", today}, {}, std::nullopt},
      {"skips every done step", S{"quickAsk", earlier}, {Item::tryAgent, Item::addFolder}, "private"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosenID(today, c.last, c.done), c.expected) << c.name;
}

TEST(DiscoveryTip, PowerOnlyTipsAndEmptyLists) {
  auto tips = DiscoveryTip::all();
  // tips is a copy, so making quickAsk power-only here leaves the list behind all() unchanged.
  tips[1].powerOnly = true;
  // The days are compared as plain text, so "d1" and "d2" serve as well as dates. Both calls share
  // one history and differ only in the mode: beginner mode steps over quickAsk and lands on
  // folder.
  EXPECT_EQ(chosenID("d2", DiscoveryTip::Shown{"agents", "d1"}, {}, false, tips), "folder");
  EXPECT_EQ(chosenID("d2", DiscoveryTip::Shown{"agents", "d1"}, {}, true, tips), "quickAsk");

  // A tip is offered once: the only one, shown before, does not come back.
  const std::vector<DiscoveryTip> one{tips[3]};
  EXPECT_EQ(chosenID("d2", DiscoveryTip::Shown{"private", "d1"}, {}, false, one), std::nullopt);
  EXPECT_EQ(chosenID("d2", std::nullopt, {}, false, {}), std::nullopt);
  // Both tips cover a step that is done, and power mode is on, so the mode cannot be the reason
  // that none is left.
  const std::vector<DiscoveryTip> covered{tips[0], tips[2]};
  EXPECT_EQ(chosenID("d2", std::nullopt, {Item::tryAgent, Item::addFolder}, true, covered), std::nullopt);
}

TEST(DiscoveryTip, DayStringPadsEveryComponent) {
  // Noon in UTC. The calendar below rounds down to the whole day, so the twelve hours drop out.
  const auto date = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours{12};
  const DiscoveryTip::Calendar utc = [](std::chrono::system_clock::time_point t) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    return DiscoveryTip::CalendarDay{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
  };
  EXPECT_EQ(DiscoveryTip::dayString(date, utc), "2026-03-02");
  // A missing part is written as zero, and the year is padded to four digits: 987, no month and 5
  // become "0987-00-05".
  const DiscoveryTip::Calendar partial = [](auto) { return DiscoveryTip::CalendarDay{987, std::nullopt, 5}; };
  EXPECT_EQ(DiscoveryTip::dayString(date, partial), "0987-00-05");
  // The day depends on the clock and the calendar in use, so only the length is checked: 4 + 1 + 2
  // + 1 + 2 = 10.
  EXPECT_EQ(DiscoveryTip::dayString(date, DiscoveryTip::currentCalendar()).size(), 10u);
}

TEST(DiscoveryTip, ShownReadsOnlyBothStrings) {
  const DiscoveryTip::Shown shown{"folder", "2026-03-02"};
  // Compared as text, so the order of the two keys is fixed here too.
  EXPECT_EQ(shown.jsonData(), R"({"id":"folder","day":"2026-03-02"})");
  EXPECT_EQ(DiscoveryTip::Shown::fromJSONData(shown.jsonData()), shown);
  // Stricter than the checklist: a missing day, a number for the day, an array, empty text and
  // cut-off text each give no value at all, with nothing filled in.
  for (const char* bad : {R"({"id":"folder"})", R"({"id":"folder","day":3})", R"(["folder","x"])", "", "{"})
    EXPECT_FALSE(DiscoveryTip::Shown::fromJSONData(bad)) << bad;
}

TEST(DiscoveryTip, FixedListAndHashing) {
  const auto& tips = DiscoveryTip::all();
  ASSERT_EQ(tips.size(), 5u);
  EXPECT_EQ(tips[3].detail,
            "A private chat stays in memory and is gone when you quit. Start one with File \u2192 New Private Chat "
            "(\u21E7\u2318N).");
  EXPECT_EQ(tips[2].covers, Item::addFolder);
  auto changed = tips[1];
  changed.covers = Item::loadModel;
  EXPECT_NE(changed, tips[1]);
  // C++ allows different values to share a hash, so this goes further than equality: it shows that
  // covers takes part in the hash.
  EXPECT_NE(std::hash<DiscoveryTip>{}(changed), std::hash<DiscoveryTip>{}(tips[1]));
  EXPECT_EQ(std::hash<DiscoveryTip>{}(tips[0]), std::hash<DiscoveryTip>{}(DiscoveryTip::all()[0]));
}

}  // namespace
}  // namespace OrvaneCore
