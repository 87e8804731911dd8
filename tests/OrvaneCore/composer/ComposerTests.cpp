#include <OrvaneCore/composer/SlashCommand.hpp>
#include <OrvaneCore/composer/SuggestionSelection.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace OrvaneCore {
namespace {

using K = SlashCommandKind;
using Kinds = std::vector<K>;
namespace Reg = SlashCommandRegistry;

TEST(SlashCommand, ParsesKnownCommandsWithTheirArgument) {
  struct Case {
    std::string text;
    std::optional<ParsedSlashCommand> parsed;
  };
  const std::vector<Case> cases{
      {"/new", ParsedSlashCommand{K::new_, ""}},
      {"/NEW", ParsedSlashCommand{K::new_, ""}},
      {"   /new   ", ParsedSlashCommand{K::new_, ""}},
      {"/ new", ParsedSlashCommand{K::new_, ""}},
      {"/model   Qwen Coder ", ParsedSlashCommand{K::model, "Qwen Coder"}},
      {"/plan make a plan", ParsedSlashCommand{K::plan, "make a plan"}},
      {"/new\nmore text", ParsedSlashCommand{K::new_, "more text"}},
      {"/plan \n do it", ParsedSlashCommand{K::plan, "\n do it"}},
      {"/new word", ParsedSlashCommand{K::new_, "word"}},
      {"/export\u3000all", ParsedSlashCommand{K::export_, "all"}},
      {"/", std::nullopt},
      {"  /  ", std::nullopt},
      {"please /new", std::nullopt},
      {"/newer", std::nullopt},
      {"/modelx", std::nullopt},
      {"/n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Reg::parse(c.text), c.parsed) << c.text;
}

TEST(SlashCommand, SuggestionsMatchTheTypedWordAnywhereInCatalogueOrder) {
  struct Case {
    std::string text;
    bool coding;
    Kinds expected;
  };
  const Kinds nonCoding{K::new_,  K::fork,      K::archive, K::compact, K::skill,
                        K::model, K::reasoning, K::clear,   K::export_};
  Kinds all;
  for (auto k : allSlashCommands()) all.push_back(k);
  const std::vector<Case> cases{
      {"/", false, nonCoding},
      {"/", true, all},
      {"/Mo", false, {K::model}},
      {"/e", false, {K::new_, K::archive, K::model, K::reasoning, K::clear, K::export_}},
      {"/e",
       true,
       {K::new_, K::archive, K::model, K::reasoning, K::agent, K::checkpoint, K::rewind, K::clear, K::export_}},
      {"/model some argument", false, {K::model}},
      {"/modelx", false, {}},
      {"/plan", false, {}},
      {"/plan", true, {K::plan}},
      {"  /new", false, {}},
      {"/new\nmore", false, {}},
      {"new", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Reg::suggestions(c.text, c.coding), c.expected) << c.text;
}

TEST(SlashCommand, NamesSummariesAndTriggers) {
  EXPECT_EQ(fromRawValue<K>("export"), K::export_);
  EXPECT_EQ(fromRawValue<K>("Export"), std::nullopt);
  EXPECT_EQ(trigger(K::new_), "/new");
  EXPECT_EQ(summary(K::reasoning), "Set reasoning effort (off, low, medium, high)");
  int codingOnly = 0;
  for (auto k : allSlashCommands()) codingOnly += isCodingOnly(k);
  EXPECT_EQ(codingOnly, 4);
  std::unordered_set<ParsedSlashCommand> set{{K::new_, ""}, {K::new_, "x"}, {K::new_, ""}};
  EXPECT_EQ(set.size(), 2u);
}

using Key = SuggestionSelection::Key;
using Outcome = SuggestionSelection::Outcome;

TEST(SuggestionSelection, KeysMoveWrapApplyAndDismiss) {
  struct Step {
    std::optional<std::int64_t> before;
    Key key;
    std::int64_t count;
    bool onlyWhenHighlighted;
    Outcome outcome;
    std::optional<std::int64_t> after;
  };
  const std::vector<Step> steps{
      {2, Key::down, 0, false, Outcome::ignored(), std::nullopt},
      {std::nullopt, Key::down, 3, false, Outcome::moved(), 0},
      {std::nullopt, Key::up, 3, false, Outcome::moved(), 2},
      {2, Key::down, 3, false, Outcome::moved(), 0},
      {0, Key::up, 3, false, Outcome::moved(), 2},
      {5, Key::down, 3, false, Outcome::moved(), 0},
      {5, Key::up, 3, false, Outcome::moved(), 2},
      {5, Key::enter, 3, false, Outcome::ignored(), 5},
      {5, Key::tab, 3, false, Outcome::apply(0), std::nullopt},
      {-1, Key::tab, 3, false, Outcome::apply(0), std::nullopt},
      {std::nullopt, Key::enter, 3, false, Outcome::ignored(), std::nullopt},
      {1, Key::enter, 3, false, Outcome::apply(1), std::nullopt},
      {1, Key::tab, 3, false, Outcome::apply(1), std::nullopt},
      {1, Key::escape, 3, false, Outcome::dismiss(), std::nullopt},
      {std::nullopt, Key::escape, 3, false, Outcome::dismiss(), std::nullopt},
      {std::nullopt, Key::tab, 3, true, Outcome::ignored(), std::nullopt},
      {7, Key::escape, 3, true, Outcome::ignored(), 7},
      {std::nullopt, Key::enter, 3, true, Outcome::ignored(), std::nullopt},
      {std::nullopt, Key::down, 3, true, Outcome::moved(), 0},
      {std::nullopt, Key::up, 3, true, Outcome::moved(), 2},
      {1, Key::tab, 3, true, Outcome::apply(1), std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SuggestionSelection selection{s.before};
    EXPECT_EQ(selection.handle(s.key, s.count, s.onlyWhenHighlighted), s.outcome) << "step " << i;
    EXPECT_EQ(selection.index, s.after) << "step " << i;
  }
}

TEST(SuggestionSelection, CurrentKeysAndEquality) {
  SuggestionSelection s{5};
  EXPECT_EQ(s.current(3), std::nullopt);
  EXPECT_EQ(s.current(6), 5);
  s.reset();
  EXPECT_EQ(s, SuggestionSelection{});
  EXPECT_NE(SuggestionSelection{0}, SuggestionSelection{});
  EXPECT_NE(std::hash<SuggestionSelection>{}(SuggestionSelection{0}),
            std::hash<SuggestionSelection>{}(SuggestionSelection{}));
  EXPECT_EQ(fromRawValue<Key>("return"), Key::enter);
  EXPECT_EQ(fromRawValue<Key>("enter"), std::nullopt);
  EXPECT_NE(Outcome::apply(1), Outcome::apply(2));
}

}  // namespace
}  // namespace OrvaneCore
