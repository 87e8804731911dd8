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
    EXPECT_EQ(ToolRules::fromText(rules.text()), rules) << c.text;
  }
}

TEST(ToolRules, MapFormAndOverriding) {
  auto rules = ToolRules::fromStrings({{"read_file", "allow"}, {"run_command", "never"}, {"search", "Deny"}});
  EXPECT_EQ(rules.strings(), (std::map<std::string, std::string>{{"read_file", "allow"}}));
  auto merged = ToolRules::fromText("read_file=deny, search=ask").overriding(ToolRules::fromText("read_file=allow"));
  EXPECT_EQ(merged.text(), "read_file=allow, search=ask");
}
