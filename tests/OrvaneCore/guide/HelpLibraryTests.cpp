/*
 * Checks the help catalogue through its public functions: which topics and shortcut rows each mode
 * shows, in what order a search returns topics, and whether identities are unique. Topics are
 * mostly compared as lists of ids, so their order counts as much as their presence. Several checks
 * use fixed positions and counts, so adding, removing or moving an entry means adjusting those
 * numbers too.
 */
#include <OrvaneCore/guide/HelpLibrary.hpp>
#include <OrvaneCore/composer/SlashCommand.hpp>

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace OrvaneCore {
namespace {

std::vector<std::string> ids(const std::vector<HelpTopic>& topics) {
  std::vector<std::string> out;
  for (const auto& t : topics) out.push_back(t.id);
  return out;
}

using IDs = std::vector<std::string>;

// In catalogue order, which also settles the order of topics with equal search scores.
const IDs allIDs{"start",     "chat",       "private", "code", "slash-commands", "shortcuts",
                 "quick-ask", "appearance", "speed",   "api",  "privacy",        "trouble"};

IDs withoutAPI() {
  IDs out = allIDs;
  // Erasing by value keeps the order of the others, so the result can be compared directly with
  // what beginner mode shows.
  std::erase(out, "api");
  return out;
}

TEST(HelpLibrary, SearchRanksTopicsByWhereEachWordMatches) {
  struct Case {
    const char* query;
    bool power;
    IDs expected;
  };
  // A query without a word, empty or only punctuation, returns all the topics visible in that
  // mode. Letter case is ignored, and one unmatched word empties the result, whichever place it
  // has. The mode changes what is found: "terminal" reaches "shortcuts" only in power mode, and
  // "ram" reaches "api" only there because that topic is hidden otherwise.
  const std::vector<Case> cases{
      {"", false, withoutAPI()},
      {" ?!-, ", true, allIDs},
      {"api", false, {}},
      {"api", true, {"api"}},
      {"terminal", false, {"appearance"}},
      {"terminal", true, {"shortcuts", "appearance"}},
      {"quick-ask", false, {"quick-ask", "shortcuts", "trouble"}},
      {"ram", false, {"speed"}},
      {"ram", true, {"speed", "api"}},
      {"shortcut", false, {"shortcuts", "quick-ask", "trouble"}},
      {"SHORTCUT", false, {"shortcuts", "quick-ask", "trouble"}},
      {"model zzz", true, {}},
      {"zzz model", true, {}},
      // Letters with accents stay inside a word, composed or not.
      {"modèl", true, {}},
      {"mode\u0301l", true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(HelpLibrary::search(c.query, c.power)), c.expected) << c.query << " power=" << c.power;
}

TEST(HelpLibrary, SearchScoresTitleOverKeywordOverBody) {
  // "memory" is in the title of "speed" (4) and only in the bodies of the
  // others (1 each, catalogue order).
  EXPECT_EQ(ids(HelpLibrary::search("memory", false)), (IDs{"speed", "start", "trouble"}));
  // "export" is a keyword of "chat" and "slash-commands" (2), which go
  // before the pages that only mention it (1).
  EXPECT_EQ(ids(HelpLibrary::search("export", false)), (IDs{"chat", "slash-commands", "shortcuts", "trouble"}));
  // Two words add up: "stop" is a keyword of "chat" (2) and "reply" in its
  // body (1) = 3; "shortcuts" and "trouble" have both only in their bodies
  // (2; "stopped", "Continue Reply").
  EXPECT_EQ(ids(HelpLibrary::search("stop reply", false)), (IDs{"chat", "shortcuts", "trouble"}));
}

TEST(HelpLibrary, VisibilityFollowsTheMode) {
  EXPECT_EQ(ids(HelpLibrary::visibleTopics(false)), withoutAPI());
  EXPECT_EQ(ids(HelpLibrary::visibleTopics(true)), allIDs);
  const auto beginner = HelpLibrary::visibleShortcuts(false);
  const auto power = HelpLibrary::visibleShortcuts(true);
  EXPECT_EQ(beginner.size(), 29u);
  // Stops the test before power[30] is read from a shorter list. The two modes differ by two rows,
  // 31 against 29.
  ASSERT_EQ(power.size(), 31u);
  EXPECT_EQ(power[9].action, "Open a model file");
  EXPECT_EQ(power[30].action, "New terminal");
  for (const auto& s : beginner) EXPECT_FALSE(s.isPowerOnly) << s.action;
}

TEST(HelpLibrary, SlashCommandsTopicFollowsTheCommandList) {
  const auto& topics = HelpLibrary::topics();
  const auto it = std::find_if(topics.begin(), topics.end(),
                               [](const HelpTopic& t) { return t.id == HelpLibrary::slashCommandsTopicID; });
  // Stops before the iterator is used when no topic has this id.
  ASSERT_NE(it, topics.end());
  // The commands fill paragraphs 1 to 13, from `/new` to `/export`, with one paragraph before them
  // and one after, which makes 15. The expected lines are built from summary(), so rewording a
  // summary needs no change here, while a new command shifts the counts and positions.
  ASSERT_EQ(it->paragraphs.size(), 15u);
  EXPECT_EQ(it->paragraphs[1], "- `/new`: " + std::string(summary(SlashCommandKind::new_)));
  EXPECT_EQ(it->paragraphs[13], "- `/export`: " + std::string(summary(SlashCommandKind::export_)));
  EXPECT_EQ(it->paragraphs[14], "Your own commands and agents are listed in Settings \u2192 Skills.");
  // The thirteen command names come first, at 0 to 12, followed by three further keywords.
  ASSERT_EQ(it->keywords.size(), 16u);
  EXPECT_EQ(it->keywords[0], "new");
  EXPECT_EQ(it->keywords[12], "export");
  EXPECT_EQ(it->keywords[15], "skill");
  EXPECT_EQ(ids(HelpLibrary::search("rewind", false)), (IDs{"code", "slash-commands"}));
}

TEST(HelpLibrary, CatalogueIdentitiesAndShortcutRows) {
  std::set<std::string> topicIDs;
  // insert() reports false in second when the value is already there, so a repeated id fails at
  // its second appearance and is named in the message.
  for (const auto& t : HelpLibrary::topics()) EXPECT_TRUE(topicIDs.insert(t.id).second) << t.id;
  for (auto id : {HelpLibrary::shortcutsTopicID, HelpLibrary::troubleTopicID, HelpLibrary::slashCommandsTopicID})
    EXPECT_TRUE(topicIDs.contains(std::string(id))) << id;

  const auto& rows = HelpLibrary::shortcuts();
  std::set<std::string> rowIDs;
  for (const auto& s : rows) EXPECT_TRUE(rowIDs.insert(s.id()).second) << s.id();
  EXPECT_EQ(rows[11].keys, "\u2318\u2212");
  EXPECT_EQ(rows[27].keys, "\u2318\\");
  EXPECT_EQ(rows[28].keys, "\u21E7\u2318\\");
  EXPECT_EQ(rows[30].keys, "\u2303`");
  // The id is the area's text, the keys and the action joined without a separator. Rows with the
  // same keys therefore still get different ids.
  EXPECT_EQ(rows[24].id(), "Code and approvals\u2318ReturnApply, Run or Allow what the model asks for");
  EXPECT_EQ(fromRawValue<HelpShortcut::Area>("Workspace"), HelpShortcut::Area::workspace);
  EXPECT_FALSE(fromRawValue<HelpShortcut::Area>("workspace"));

  // Rows appear grouped: the areas never go back to an earlier one.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].area, rows[i].area) << i;

  std::unordered_set<HelpShortcut> esc{rows[19], rows[25]};
  EXPECT_EQ(esc.size(), 2u);  // same keys, different rows
  EXPECT_EQ(std::hash<HelpTopic>{}(HelpLibrary::topics()[0]), std::hash<HelpTopic>{}(HelpLibrary::topics()[0]));
}

}  // namespace
}  // namespace OrvaneCore
