// What a command line would do, with the exact reasons and the summary text.
#include <AgentKit/shell/ShellCapability.hpp>

#include <gtest/gtest.h>

using AgentKit::ShellCapability;
using Call = ShellCapability::CommandCall;

TEST(ShellCapability, StatesProgramsWritesAssignmentsAndReasons) {
  struct Case {
    std::string line;
    ShellCapability expected;
  };
  const std::vector<Case> cases{
      {"", {{}, {}, {}, false, {"Empty command."}}},
      {"  \n ", {{}, {}, {}, false, {"Empty command."}}},
      {"echo 'abc", {{}, {}, {}, false, {"Parse error: Unterminated single quote."}}},
      {"FOO=1 BAR=2 make", {{{"make", {}, false, 1, {}}}, {}, {"FOO=1", "BAR=2"}, false, {}}},
      {"FOO=1", {{}, {}, {"FOO=1"}, false, {}}},
      {"FOO=\"a b\" make", {{{"FOO=a b", {"make"}, false, 1, {}}}, {}, {}, false, {}}},
      {"cd src && ls", {{{"ls", {}, false, 1, {}}}, {}, {}, true, {"Shell keyword/builtin 'cd' requires review."}}},
      {"/usr/bin/git status", {{{"git", {"status"}, false, 1, "/usr/bin/git"}}, {}, {}, false, {}}},
      {"$EDITOR notes.txt", {{}, {}, {}, false, {"Dynamic program name '$EDITOR'."}}},
      {"ls > out.txt 2>/dev/null", {{{"ls", {}, false, 1, {}}}, {"out.txt", "/dev/null"}, {}, false, {}}},
      {"./ls -la", {{{"ls", {"-la"}, false, 1, "./ls"}}, {}, {}, false, {}}},
      // Files that commands name as their output are written like redirections.
      {"uniq payload.txt .git/config > /dev/null",
       {{{"uniq", {"payload.txt", ".git/config"}, false, 1, {}}}, {"/dev/null", ".git/config"}, {}, false, {}}},
      {"sort -uo sorted.txt in.txt; tree -o list.txt",
       {{{"sort", {"-uo", "sorted.txt", "in.txt"}, false, 1, {}}, {"tree", {"-o", "list.txt"}, false, 1, {}}},
        {"sorted.txt", "list.txt"},
        {},
        false,
        {}}},
      {"cat < in.txt", {{{"cat", {}, false, 1, {}}}, {}, {}, false, {}}},
      {"echo $HOME", {{{"echo", {"$HOME"}, true, 1, {}}}, {}, {}, false, {"Dynamic expansion in '$HOME'."}}},
      {"echo $X*",
       {{{"echo", {"$X*"}, true, 1, {}}},
        {},
        {},
        false,
        {"Dynamic expansion in '$X*'.", "Globbing of dynamic variable '$X*'."}}},
      {"env FOO=1 make", {{}, {}, {"env"}, false, {"'env' can alter the environment."}}},
      // "}" alone is a second command, with its own reason.
      {"foo () { ls; }",
       {{},
        {},
        {},
        false,
        {"Shell function or compound block requires review.", "Shell function or compound block requires review."}}},
      {"(cd x; make)", {{}, {}, {}, false, {"Subshell '(\u2026)' requires review."}}},
      {"cat > $OUT <<EOF\nx\nEOF",
       {{{"cat", {}, false, 1, {}}},
        {"$OUT"},
        {},
        false,
        {"Here-document requires review.", "Dynamic redirect target '$OUT'."}}},
  };
  for (const auto& c : cases) {
    auto got = ShellCapability::analyze(c.line);
    EXPECT_EQ(got, c.expected) << c.line << "\n" << got.summary();
  }
}

TEST(ShellCapability, CountsBraceAlternatives) {
  const std::vector<std::pair<std::string, std::int64_t>> cases{
      {"{a,b,c}{1..10}", 30},
      {"{1..2000}", 1001},
      {"{a..z}", 1001},
      {"{1..10..2}", 10},
      {"{a,b,}", 3},
      {"{a,{b,c}}", 3},
      {"{5..-5}", 11},
      {"{+1..+3}", 3},
      {"{+-1..3}", 1001},
      {"{1..999999999999999999999999999999}", 1001},
      {"{-9223372036854775808..9223372036854775807}", 1001},
      {"{x}", 1},
      {"}{", 1},
      {"plain", 1},
  };
  for (const auto& [word, count] : cases) EXPECT_EQ(ShellCapability::alternatives(word), count) << word;
  EXPECT_EQ(ShellCapability::analyze("touch {a,b,c}{1..10}").commands[0].alternatives, 30);
  EXPECT_EQ(ShellCapability::analyze("echo {1..2000} {a,b}").commands[0].alternatives, 1001);
  EXPECT_EQ(ShellCapability::analyze("echo '{a,b}'").commands[0].alternatives, 1);
}

TEST(ShellCapability, SummaryText) {
  EXPECT_EQ(ShellCapability::analyze("ls -la > out.txt").summary(), "Commands: ls -la\nWrite targets: out.txt");
  EXPECT_EQ(ShellCapability{}.summary(), "(empty)");
  EXPECT_EQ(ShellCapability::analyze("A=1 cd x; ls | wc -l").summary(),
            "Commands: ls; wc -l\nEnv assignments: A=1\nChanges working directory\n"
            "Unknown/dynamic constructs: Shell keyword/builtin 'cd' requires review.");
}
