// The rows of the composer's "@" list (skills, the session's project files
// and given files, recent chats in power mode) and the mention being typed.
#include <gtest/gtest.h>

#include <Orvane/chat/ComposerSources.hpp>

#include "SlashCommandFixture.hpp"
#include <Orvane/launch/AppFlows.hpp>

namespace mentionstest {

namespace fs = std::filesystem;
using slashcommandtest::SlashFixture;
using slashcommandtest::writeText;

std::vector<std::string> mentionTitles(const std::vector<Orvane::MentionCandidate>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

// Seven skills in the application's skills folder, nine project files and
// six given files of the session.
void fillMentionSources(SlashFixture& f) {
  for (int i = 1; i <= 7; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    writeText(f.state->skillsFolder() / name / "SKILL.md",
              "---\nname: " + name + "\ndescription: Does " + name + "\n---\nSteps.\n");
  }
  for (int i = 1; i <= 9; ++i)
    writeText(fs::path(f.project.rootPath) / "src" / ("part" + std::to_string(i) + ".txt"), "x");
  for (const std::string name : {"readme.txt", "report.pdf", "notes.md", "plan.txt", "data.csv", "log.txt"}) {
    writeText(f.agent->given.directory() / name, "given");
  }
}

TEST(Mentions, SkillsFilesAndGivenFilesShareTenRows) {
  SlashFixture f;
  fillMentionSources(f);
  auto& s = *f.state;

  // A chat without an agent, outside power mode: six skills, nothing else.
  auto items = s.flows().chat.mentionItems("");
  EXPECT_EQ(mentionTitles(items),
            (std::vector<std::string>{"skill-1", "skill-2", "skill-3", "skill-4", "skill-5", "skill-6"}));
  EXPECT_EQ(items[0], (Orvane::MentionCandidate{"skill-1", "Does skill-1", "@skill:skill-1", "sparkles"}));
  EXPECT_EQ(mentionTitles(s.flows().chat.mentionItems("SKILL-7")), std::vector<std::string>{"skill-7"});

  // The session in power mode: four of the other rows, then the six given
  // files; the chats come after them and are cut off.
  f.inCode();
  f.settings.mode.set(Orvane::AppMode::power);
  items = s.flows().chat.mentionItems("");
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(mentionTitles(items),
            (std::vector<std::string>{"skill-1", "skill-2", "skill-3", "skill-4", "data.csv", "log.txt", "notes.md",
                                      "plan.txt", "readme.txt", "report.pdf"}));
  EXPECT_EQ(items[4], (Orvane::MentionCandidate{"data.csv", "Given file (copy from outside the project)",
                                                "@given:data.csv", "doc.on.doc"}));

  // Project files that match, at most eight, then the given ones.
  items = s.flows().chat.mentionItems("PART");
  ASSERT_EQ(items.size(), 8u);
  for (const auto& item : items) {
    EXPECT_EQ(item.detail, "File");
    EXPECT_EQ(item.token, "@" + item.label);
    EXPECT_EQ(item.symbol, "doc.text");
    EXPECT_TRUE(item.label.starts_with("src/part")) << item.label;
  }

  // "given:" asks for given files alone.
  EXPECT_EQ(mentionTitles(s.flows().chat.mentionItems("given:RE")),
            (std::vector<std::string>{"readme.txt", "report.pdf"}));
  EXPECT_EQ(s.flows().chat.mentionItems("given:").size(), 6u);
}

TEST(Mentions, RecentChatsInPowerModeWithoutTheActiveOne) {
  SlashFixture f;
  auto& s = *f.state;
  s.chats.workMode.set(Orvane::WorkMode::chat);
  // Seven more chats: at least two of them are past the first five listed.
  std::vector<ChatKit::ChatThread> made;
  for (int i = 1; i <= 7; ++i) {
    made.push_back(f.store->createThread(false, std::nullopt, std::nullopt, "Plan " + std::to_string(i)));
  }
  f.run(s.flows().chat.reloadThreads());
  const auto& threads = s.chats.threads();
  ASSERT_GE(threads.size(), 7u);
  s.chats.selectedChatID.set(threads[1].id);

  EXPECT_TRUE(s.flows().chat.mentionItems("plan").empty()) << "not in power mode";
  f.settings.mode.set(Orvane::AppMode::power);
  const auto items = s.flows().chat.mentionItems("PLAN");
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 5; ++i) {
    if (i != 1 && threads[i].title.starts_with("Plan")) expected.push_back(threads[i].title);
  }
  EXPECT_EQ(mentionTitles(items), expected);
  for (std::size_t i = 5; i < threads.size(); ++i) {
    for (const auto& item : items) EXPECT_NE(item.label, threads[i].title);
  }
  ASSERT_FALSE(items.empty());
  const auto& first = items.front();
  EXPECT_EQ(first.detail, "Session");
  EXPECT_EQ(first.symbol, "bubble.left.and.bubble.right");
  EXPECT_EQ(first.token, "@session:" + threads[0].id.uuidString() + " ");
  EXPECT_EQ(first.token.substr(9, 36), threads[0].id.uuidString());
  for (char c : threads[0].id.uuidString()) EXPECT_FALSE(c >= 'a' && c <= 'z');
  // Chosen, the row's text ends the mention.
  EXPECT_EQ(Orvane::mentionQuery("See " + first.token), std::nullopt);
}

TEST(Mentions, TheMentionBeingTyped) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"Look at @", ""},
      {"@", ""},
      {"Use @Rea", "Rea"},
      {"Use @given:Report", "given:Report"},
      {"Use @GIVEN:x", "GIVEN:x"},
      {"Use @skill:lint", std::nullopt},
      {"Use @skill:lint ", std::nullopt},
      {"Use @readme.txt\n", std::nullopt},
      {"email me@", std::nullopt},
      {"no mention", std::nullopt},
  };
  for (const auto& [text, query] : cases) EXPECT_EQ(Orvane::mentionQuery(text), query) << text;
}

}  // namespace mentionstest
