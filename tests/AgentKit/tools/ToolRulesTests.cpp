/*
 * Pins down how sets of per-tool rules are read from text or maps, combined and looked up.
 * fromText tolerates loose input and drops what it cannot read, and text() writes a canonical form
 * sorted by tool name. Many checks compare that form, so a change in order or naming breaks tests
 * that are about something else. Lookup is tested on its own, one tool at a time, because there
 * patterns and exact keys compete.
 */
#include <AgentKit/tools/ToolRules.hpp>

#include <gtest/gtest.h>

using namespace AgentKit;

TEST(ToolRules, TextForm) {
  struct Case {
    std::string text, canonical;
  };
  const Case cases[] = {
      {"read=allow", "read_file=allow"},
      {"[Bash = 'DENY'; \"my_tool\"=ask, write=allow]", "my_tool=ask, run_command=deny, write_file=allow"},
      {"bash=allow, bash=deny", "run_command=deny"},
      {"nonsense, =deny, read=, grep=maybe, websearch=ask", "web_search=ask"},
      {"", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    auto rules = ToolRules::fromText(c.text);
    EXPECT_EQ(rules.text(), c.canonical) << c.text;
    // Reading the canonical text back must give equal rules, so saving and loading lose nothing,
    // even for the empty set.
    EXPECT_EQ(ToolRules::fromText(rules.text()), rules) << c.text;
  }
}

TEST(ToolRules, MapFormAndOverriding) {
  // Rule words in the map form are matched exactly: "Deny" is dropped along with the unknown
  // "never", although the text form accepts 'DENY'.
  auto rules = ToolRules::fromStrings({{"read_file", "allow"}, {"run_command", "never"}, {"search", "Deny"}});
  EXPECT_EQ(rules.strings(), (std::map<std::string, std::string>{{"read_file", "allow"}}));
  // The argument wins where both sides name a tool, even when that loosens deny to allow.
  auto merged = ToolRules::fromText("read_file=deny, search=ask").overriding(ToolRules::fromText("read_file=allow"));
  EXPECT_EQ(merged.text(), "read_file=allow, search=ask");
}

TEST(ToolRules, TextFormEdgeCases) {
  auto rules = ToolRules::fromText("[read_file=allow, Bash = 'deny' ; grep=ASK]");
  EXPECT_EQ(rules.text(), "read_file=allow, run_command=deny, search=ask");
  EXPECT_TRUE(ToolRules::fromText("=allow, a==deny, b=maybe").empty());
  // A leading equals sign is skipped, whereas the doubled one in "a==deny" above costs the whole
  // entry.
  EXPECT_EQ(ToolRules::fromText("=x=allow").text(), "x=allow");
  EXPECT_EQ(ToolRules::fromText("x=allow; x=deny").text(), "x=deny");
  EXPECT_EQ(ToolRules(std::map<std::string, ToolRule>{{"b", ToolRule::ask}, {"a", ToolRule::deny}}).text(),
            "a=deny, b=ask");
  EXPECT_TRUE(ToolRules(std::map<std::string, ToolRule>{{"", ToolRule::deny}}).empty());
  EXPECT_EQ(title(ToolRule::allow), "Always allow");
}

TEST(ToolRules, SettingMergingAndFilters) {
  auto rules = ToolRules::fromText("a=allow, b=ask, c=deny");
  EXPECT_EQ(rules.setting(std::nullopt, "a").text(), "b=ask, c=deny");
  EXPECT_EQ(rules.setting(ToolRule::deny, "").text(), rules.text());
  EXPECT_EQ(rules.setting(ToolRule::deny, "d").text(), "a=allow, b=ask, c=deny, d=deny");
  EXPECT_EQ(rules.denyRules().text(), "c=deny");
  EXPECT_EQ(rules.askAndDenyRules().text(), "b=ask, c=deny");
  // Here a stays deny although the other side allows it, unlike with overriding.
  EXPECT_EQ(ToolRules::merge(ToolRules::fromText("a=deny, z=ask"), rules).text(), "a=deny, b=ask, c=deny, z=ask");
}

TEST(ToolRules, LookupPrecedence) {
  struct Case {
    std::string rules, tool;
    std::optional<ToolRule> expected;
  };
  const Case cases[] = {
      {"run_*=ask, run_command=allow", "run_command", ToolRule::allow},  // exact key before pattern
      {"run_*=deny, run_command=allow", "run_command", ToolRule::deny},  // deny first
      {"git_*=ask, git_c*=allow", "git_commit", ToolRule::allow},        // longer pattern
      {"git_*=ask, git_c*=allow", "git_log", ToolRule::ask},
      {"Run_Command=deny", "run_command", std::nullopt},  // an exact key keeps its case
      {"RUN_*=deny", "run_command", ToolRule::deny},      // a pattern does not
      {"se[a]rch=ask", "search", ToolRule::ask},
      {"write_file=deny", "read_file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolRules::fromText(c.rules).rule(c.tool), c.expected) << c.rules;
}
