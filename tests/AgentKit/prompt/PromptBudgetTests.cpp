// The prompt budget of a persona: which texts it is made of, how they are
// counted, its level against a context window and its summary line.
#include <AgentKit/prompt/PromptBudget.hpp>

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <EngineKit/JSONValue.hpp>

#include <gtest/gtest.h>

#include <clocale>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include "support/TempDirectory.hpp"

namespace {

using AgentKit::PromptBudget;
using EngineKit::JSONValue;
using BudgetLevel = PromptBudget::Level;

// The name and instructions are fixed because the end of the system text is compared with them
// below; tests vary just the tools and the options.
AgentKit::AgentPersona budgetPersona(std::optional<std::vector<std::string>> tools,
                                     AgentKit::AgentOptions options = {}) {
  return AgentKit::AgentPersona("Scout", "Look around.", std::move(tools), "", std::nullopt, {}, std::nullopt, false,
                                std::move(options));
}

JSONValue extraTool(const std::string& name) {
  return JSONValue::object({{"type", "function"}, {"function", JSONValue::object({{"name", name}})}});
}

TEST(PromptBudgetTest, PartsFollowThePersona) {
  TestSupport::TempDirectory dir;
  const AgentKit::ProjectRoot root(dir.path());
  // Two of the four are usable. The one whose function is a number and the plain string have no
  // name to read, and they are left out of the tools text without an error.
  const std::vector<JSONValue> extras{extraTool("web_search"), JSONValue::object({{"function", JSONValue(3)}}),
                                      JSONValue("x"), extraTool("notes__find")};

  // No persona and a negative memory count, which comes out as 0 rather than lowering the total.
  auto plain = PromptBudget::Parts::make(std::nullopt, root, "skills text", extras, -5, true, false);
  EXPECT_TRUE(plain.system.starts_with("You are a coding agent working inside one project folder"));
  EXPECT_NE(plain.system.find("\nOS: \n"), std::string::npos);
  EXPECT_EQ(plain.system.find("delegate"), std::string::npos);
  // The tool is missing from the definitions as well as from the instructions, so the two texts
  // agree on what the agent can call.
  EXPECT_EQ(plain.tools.find("\"delegate\""), std::string::npos);
  // Keys are written in sorted order: "function" comes before "type" although extraTool() lists
  // them the other way round.
  EXPECT_NE(plain.tools.find("{\"function\":{\"name\":\"web_search\"},\"type\":\"function\"}"), std::string::npos);
  EXPECT_NE(plain.tools.find("notes__find"), std::string::npos);
  EXPECT_EQ(plain.skills, "skills text");
  EXPECT_EQ(plain.memoryTokens, 0);
  EXPECT_EQ(std::count(plain.tools.begin(), plain.tools.end(), '\n'), 20);  // 19 built-in and 2 extra

  AgentKit::AgentOptions noMemory;
  noMemory.memory = AgentKit::AgentMemoryMode::off;
  noMemory.abilities = std::set<AgentKit::AgentAbility>{AgentKit::AgentAbility::code};
  // Skills text and 900 memory tokens are passed in, yet both come out empty for this persona, so
  // they do not weigh on its budget. The persona's own instructions are added at the end of the
  // system text.
  auto scout = PromptBudget::Parts::make(budgetPersona(std::vector<std::string>{"read_file", "web_*"}, noMemory), root,
                                         "skills text", extras, 900, false, true);
  EXPECT_TRUE(
      scout.system.ends_with("\n\nYou are working as the agent \"Scout\". Follow these instructions from the "
                             "user:\nLook around."));
  EXPECT_EQ(scout.skills, "");
  EXPECT_EQ(scout.memoryTokens, 0);
  EXPECT_EQ(scout.tools.find("list_files"), std::string::npos);
  EXPECT_NE(scout.tools.find("\"name\":\"read_file\""), std::string::npos);

  // Parts can be made without a project. This persona keeps both its skills and its 300 memory
  // tokens.
  auto reader = PromptBudget::Parts::make(budgetPersona(std::vector<std::string>{"read_*"}), std::nullopt, "skills", {},
                                          300, true, false);
  EXPECT_EQ(reader.skills, "skills");
  EXPECT_EQ(reader.memoryTokens, 300);
}

TEST(PromptBudgetTest, CountingLevelsAndSummary) {
  std::vector<std::string> counted;
  const PromptBudget::Parts parts{"system text", "", "abcd", 7};
  auto budget = PromptBudget::make(parts, [&](const std::string& text) {
    counted.push_back(text);
    return static_cast<std::int64_t>(text.size());
  });
  // The counter is not called for the empty tools text, nor for memory, which is already a number
  // of tokens. The total is 11 + 0 + 4 + 7 = 22.
  EXPECT_EQ(counted, (std::vector<std::string>{"system text", "abcd"}));
  EXPECT_EQ(budget, (PromptBudget{11, 0, 4, 7}));
  EXPECT_EQ(budget.total(), 22);

  // The estimate is one token for four characters, rounded up: 5 give 2, 8 give 2, 9 give 3. The
  // last text would give 3 if its bytes were counted.
  for (auto [text, tokens] : std::vector<std::pair<std::string, std::int64_t>>{
           {"", 0}, {"12345", 2}, {"12345678", 2}, {"123456789", 3}, {"é👍🏽a", 1}})
    EXPECT_EQ(PromptBudget::estimate(text), tokens) << text;

  conc::ThreadPool pool(1);
  // Stands in for a tokenizer that fails on long texts. The text is taken by value so that the
  // coroutine owns it while it runs.
  auto failing = [](std::string text) -> conc::Task<std::int64_t> {
    if (text.size() > 5) throw std::runtime_error("no tokenizer");
    co_return 100;
  };
  // A failed count falls back to the estimate for that part alone: 9 characters give 3, while
  // "abc" gets the 100 of the counter. The empty part gives 0, not 100, so the counter was not
  // asked. get() blocks until the pool has finished.
  auto measured = conc::spawn(pool, PromptBudget::measure({"123456789", "", "abc", -0}, failing)).get();
  EXPECT_EQ(measured, (PromptBudget{3, 0, 100, 0}));

  struct LevelCase {
    std::int64_t total, context;
    BudgetLevel level;
  };
  // The level depends on the share of the context: 12.5% is low, 25% medium and 35% high. A
  // context of zero or less is high whatever the total, which also avoids dividing by it.
  for (const auto& c : std::vector<LevelCase>{{2000, 16000, BudgetLevel::low},
                                              {4000, 16000, BudgetLevel::medium},
                                              {5600, 16000, BudgetLevel::high},
                                              {1, 0, BudgetLevel::high},
                                              {0, -4, BudgetLevel::high}})
    EXPECT_EQ((PromptBudget{c.total, 0, 0, 0}.level(c.context)), c.level) << c.total << "/" << c.context;
  EXPECT_EQ(PromptBudget::label(BudgetLevel::medium), "Medium");
  EXPECT_EQ(PromptBudget::levelFromRawValue("high"), BudgetLevel::high);
  // Raw values are lower case and matched exactly; the capitalised form is the label for display
  // and is not read back.
  EXPECT_EQ(PromptBudget::levelFromRawValue("High"), std::nullopt);

  // A locale with a decimal comma does not change the figures.
  const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ((PromptBudget{980, 3400, 0, 0}.summary()), "instructions 980 · tools 3.4k");
  // Thousands begin at exactly 1000 and have one decimal: 999 stays as it is, 1000 becomes 1.0k
  // and 45678 is rounded to 45.7k. Parts that are 0 are left out, as in the line above.
  EXPECT_EQ((PromptBudget{1000, 1234, 45678, 999}.summary()),
            "instructions 1.0k · tools 1.2k · skills 45.7k · memory 999");
  if (previous) std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
