// The developer page's sections after the API keys (loading models, aliases,
// browser origins, the agent API) over the real root state and server owner:
// what each control stores, and which changes restart a running server.
#include <Orvane/developer/DeveloperSections.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/SettingsStore.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "APIServerSwitchFixture.hpp"

using Orvane::DeveloperSections;

namespace {

// The sections over the switch fixture's root state, counting the hand-offs.
struct DeveloperSectionsFixture : OrvaneTesting::APIServerSwitchFixture {
  int applied = 0;
  // The callback captures this, so a fixture has to stay where it was built. It counts first and
  // then passes the change on to the server flow, so a test can check both how often a control
  // handed over and what the server made of it.
  DeveloperSections sections{settings, *server, [this] {
                               ++applied;
                               state->flows().server.settingsChanged();
                             }};
};

using AliasRows = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Reads the defaults through the same helpers the pickers use, then changes each setting once.
TEST(DeveloperSections, TheModelsSectionStartsAtItsDefaultsAndStoresEachChoice) {
  DeveloperSectionsFixture f;
  EXPECT_TRUE(f.settings.apiServerAutoLoad());
  // The picker works with positions in these lists, so their order matters as well as their
  // values: choiceIndex turns a stored value into a position, and the label is made from the value
  // found there.
  const auto& idle = DeveloperSections::idleUnloadChoices();
  const auto& slots = DeveloperSections::parallelSlotChoices();
  EXPECT_EQ(idle, (std::vector<std::int64_t>{0, 5, 15, 30, 60}));
  EXPECT_EQ(slots, (std::vector<std::int64_t>{1, 2, 4, 8}));
  // The default of 0 minutes sits at position 0 and is labelled "Never": zero means no idle
  // unloading, not unloading at once.
  EXPECT_EQ(DeveloperSections::idleUnloadLabel(
                idle[DeveloperSections::choiceIndex(idle, f.settings.apiServerIdleUnloadMinutes())]),
            "Never");
  EXPECT_EQ(DeveloperSections::choiceIndex(slots, f.settings.apiServerParallelSlots()), 0);
  EXPECT_EQ(DeveloperSections::idleUnloadLabel(15), "15 minutes");
  // A value written by hand keeps the picker without a selection.
  EXPECT_EQ(DeveloperSections::choiceIndex(slots, 3), -1);

  // Each setter hands over once, so three calls bring applied to 3.
  f.sections.setAutoLoad(false);
  f.sections.setIdleUnloadMinutes(30);
  f.sections.setParallelSlots(4);
  EXPECT_EQ(f.applied, 3);
  // A second AppSettings over the same store shows that the values were written there and are not
  // only held by the first object.
  Orvane::AppSettings reread(f.defaults);
  EXPECT_FALSE(reread.apiServerAutoLoad());
  EXPECT_EQ(reread.apiServerIdleUnloadMinutes(), 30);
  EXPECT_EQ(reread.apiServerParallelSlots(), 4);
  EXPECT_FALSE(f.server->currentSettings().autoLoad);
}

TEST(DeveloperSections, AliasesAreTrimmedReplacedByNameAndSortedByByteValue) {
  DeveloperSectionsFixture f;
  struct Case {
    const char* name;
    const char* model;
    bool canAdd;
  };
  // Trimming takes off spaces and tabs but not line breaks, so "\n" counts as a name while " \t "
  // does not. The model must not be empty either.
  for (const Case& c : {Case{"", "m", false}, Case{"   ", "m", false}, Case{" \t ", "m", false},
                        Case{"gpt-4o", "", false}, Case{" gpt-4o ", "m", true}, Case{"\n", "m", true}}) {
    f.sections.newAliasName = c.name;
    f.sections.newAliasModel = c.model;
    EXPECT_EQ(f.sections.canAddAlias(), c.canAdd) << '"' << c.name << "\" \"" << c.model << '"';
  }

  // addAlias takes no arguments: it reads the two text fields, so they have to be filled before
  // each call.
  const auto add = [&](const char* name, const char* model) {
    f.sections.newAliasName = name;
    f.sections.newAliasModel = model;
    f.sections.addAlias();
  };
  add(" \tgpt-4o-mini  ", "file:/models/a.gguf");
  // A successful add empties both fields, ready for the next alias.
  EXPECT_EQ(f.sections.newAliasName, "");
  EXPECT_EQ(f.sections.newAliasModel, "");
  add("gpt-4o-mini", "file:/models/b.gguf");  // the same name: its model is replaced
  add("alpha", "m1");
  add("Zeta", "m2");
  add("beta", "m3");
  add("Beta", "m4");
  // Byte order puts capitals before small letters ('B' is 0x42, 'Z' 0x5A, 'a' 0x61), so "Zeta"
  // comes before "alpha". Names are compared with their case, which leaves "Beta" and "beta" as
  // two aliases.
  EXPECT_EQ(
      f.sections.aliases(),
      (AliasRows{
          {"Beta", "m4"}, {"Zeta", "m2"}, {"alpha", "m1"}, {"beta", "m3"}, {"gpt-4o-mini", "file:/models/b.gguf"}}));
  f.sections.newAliasName = "   ";
  f.sections.newAliasModel = "m";
  f.sections.addAlias();  // refused like the disabled button
  EXPECT_EQ(f.sections.aliases().size(), 5u);
  // Six adds were accepted, the replacement among them, which gives six hand-offs but five
  // aliases. The refused add hands nothing over.
  EXPECT_EQ(f.applied, 6);

  f.sections.removeAlias("Zeta");
  EXPECT_EQ(f.applied, 7);
  EXPECT_EQ(f.server->currentSettings().aliases.count("Zeta"), 0u);
  EXPECT_EQ(f.server->currentSettings().aliases.at("gpt-4o-mini"), "file:/models/b.gguf");
  Orvane::AppSettings reread(f.defaults);
  // Five aliases less "Zeta" leaves four in the store.
  EXPECT_EQ(reread.apiServerAliases().size(), 4u);
}

// Origins form a plain list in the order they were added, without the replacing and sorting that
// aliases get.
TEST(DeveloperSections, OriginsAddedTwiceAreStoredTwiceAndRemovedTogether) {
  DeveloperSectionsFixture f;
  for (const char* typed : {"", " \t"}) {
    f.sections.newOrigin = typed;
    EXPECT_FALSE(f.sections.canAddOrigin()) << '"' << typed << '"';
  }
  for (const char* typed : {" http://localhost:3000\t", "*", "http://localhost:3000", "HTTP://Example.com/x"}) {
    f.sections.newOrigin = typed;
    ASSERT_TRUE(f.sections.canAddOrigin());
    f.sections.addOrigin();
    EXPECT_EQ(f.sections.newOrigin, "");
  }
  const std::vector<std::string> stored{"http://localhost:3000", "*", "http://localhost:3000", "HTTP://Example.com/x"};
  EXPECT_EQ(f.settings.apiServerCORSOrigins(), stored);
  EXPECT_EQ(f.server->currentSettings().corsOrigins, stored);
  // Removal goes by value, not by position, so both copies go in one call and the other entries
  // keep their order.
  f.sections.removeOrigin("http://localhost:3000");
  EXPECT_EQ(f.settings.apiServerCORSOrigins(), (std::vector<std::string>{"*", "HTTP://Example.com/x"}));
  EXPECT_EQ(Orvane::AppSettings(f.defaults).apiServerCORSOrigins(), f.settings.apiServerCORSOrigins());
  // Four adds and one removal; taking out two copies is still one hand-off.
  EXPECT_EQ(f.applied, 5);
}

TEST(DeveloperSections, TheAgentAPISwitchKeepsTheElevatedKeys) {
  DeveloperSectionsFixture f;
  f.settings.mode.set(Orvane::AppMode::power);
  ASSERT_TRUE(f.server->createKey("Laptop"));
  ASSERT_TRUE(f.server->createKey("CI"));
  // The keys are listed in the order they were made, so position 0 is "Laptop" and position 1 is
  // "CI". The rows below follow the same order.
  const auto laptop = f.server->keys()[0].id;
  const auto ci = f.server->keys()[1].id;
  using Row = DeveloperSections::ElevatedKeyRow;
  EXPECT_TRUE(f.sections.elevatedKeyRows().empty());  // the agent API is off

  f.sections.setAgentAPI(true);
  EXPECT_TRUE(f.server->currentSettings().headlessAgentEnabled);
  f.sections.setMayRaiseShellMode(ci, true);
  // There is one row for each key, whether raised or not; the last field tells whether its ID is
  // in the stored list.
  EXPECT_EQ(f.sections.elevatedKeyRows(), (std::vector<Row>{{laptop, "Laptop may raise the shell mode", false},
                                                            {ci, "CI may raise the shell mode", true}}));
  // Switching the agent API off hides the rows but leaves the stored IDs alone, so "CI" is still
  // on when the switch comes back.
  f.sections.setAgentAPI(false);
  EXPECT_TRUE(f.sections.elevatedKeyRows().empty());
  EXPECT_EQ(f.settings.headlessElevatedKeyIDs(), std::vector<std::string>{ci});
  f.sections.setAgentAPI(true);
  EXPECT_TRUE(f.sections.elevatedKeyRows()[1].on);

  // Copies written by hand: off removes every one; on leaves one, at the end.
  f.settings.headlessElevatedKeyIDs.set({laptop, ci, laptop, "gone", laptop});
  f.sections.setMayRaiseShellMode(laptop, false);
  // The ID "gone" belongs to no key here and is still kept: a change to one key removes only that
  // key's entries.
  EXPECT_EQ(f.settings.headlessElevatedKeyIDs(), (std::vector<std::string>{ci, "gone"}));
  f.settings.headlessElevatedKeyIDs.set({laptop, ci, laptop});
  f.sections.setMayRaiseShellMode(laptop, true);
  // From {laptop, ci, laptop}, both copies are taken out and one is added at the end, which gives
  // {ci, laptop}.
  EXPECT_EQ(f.settings.headlessElevatedKeyIDs(), (std::vector<std::string>{ci, laptop}));
  // The server holds the IDs as a set, so order and copies matter only in the stored list.
  EXPECT_EQ(f.server->currentSettings().headlessElevatedKeyIDs, (std::set<std::string>{ci, laptop}));
  EXPECT_EQ(Orvane::AppSettings(f.defaults).headlessElevatedKeyIDs(), (std::vector<std::string>{ci, laptop}));
}

TEST(DeveloperSections, OnlyAnOriginChangeRestartsARunningServer) {
  DeveloperSectionsFixture f;
  f.settings.mode.set(Orvane::AppMode::power);
  ASSERT_TRUE(f.server->createKey("Laptop"));
  f.run(f.state->flows().server.start());
  ASSERT_TRUE(f.server->isRunning());
  // A restarted server is running again at the end, so isRunning alone can't tell a restart from
  // no change. Writes to the "state" property can.
  int stateWrites = 0;
  const auto token = f.server->registrar().observe([&](std::string_view p) {
    if (p == "state") ++stateWrites;
  });
  const std::string key = f.server->keys()[0].id;

  struct Change {
    const char* what;
    std::function<void()> make;
    bool restarts;
  };
  // The changes run in this order on one running server, and some build on earlier ones: the alias
  // and the origin must be added before they are removed, and the agent API is on before a key is
  // raised.
  const Change changes[] = {
      {"alias",
       [&] {
         f.sections.newAliasName = "gpt-4o-mini";
         f.sections.newAliasModel = "m";
         f.sections.addAlias();
       },
       false},
      {"alias removed", [&] { f.sections.removeAlias("gpt-4o-mini"); }, false},
      {"agent API", [&] { f.sections.setAgentAPI(true); }, false},
      {"elevated key", [&] { f.sections.setMayRaiseShellMode(key, true); }, false},
      {"loading on request", [&] { f.sections.setAutoLoad(false); }, false},
      {"idle unload", [&] { f.sections.setIdleUnloadMinutes(5); }, false},
      {"parallel requests", [&] { f.sections.setParallelSlots(2); }, false},
      {"origin",
       [&] {
         f.sections.newOrigin = "http://localhost:3000";
         f.sections.addOrigin();
       },
       true},
      {"origin removed", [&] { f.sections.removeOrigin("http://localhost:3000"); }, true},
  };
  for (const auto& change : changes) {
    // The counter is set back for each change, so a restart caused by one entry isn't credited to
    // the next.
    stateWrites = 0;
    change.make();
    f.settle();
    // Only zero or more than zero matters, as one restart may write the state several times.
    EXPECT_EQ(stateWrites > 0, change.restarts) << change.what;
    EXPECT_TRUE(f.server->isRunning()) << change.what;
  }
}
