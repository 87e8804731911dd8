// Which single commands may run without asking.
#include <AgentKit/shell/SafeRuleSet.hpp>

#include <gtest/gtest.h>

using AgentKit::SafeRuleSet;
using AgentKit::ShellCapability;

namespace {

// Turns a line into its analysed command and asks the rule set whether that command may run
// unasked. The tables below pair each line with the expected answer, where false means only that
// the user has to be asked, so a harmless command may be refused as well. The line must hold
// exactly one command. EXPECT_EQ reports a wrong count but does not stop the function, so the
// check for an empty list is what keeps the index valid.
bool allowed(const SafeRuleSet& rules, const std::string& line) {
  auto capability = ShellCapability::analyze(line);
  EXPECT_EQ(capability.commands.size(), 1u) << line;
  return !capability.commands.empty() && rules.allows(capability.commands[0]);
}

}  // namespace

TEST(SafeRuleSet, AllowsReadOnlyProgramsAndKnownBuildCommands) {
  // "make test" and "cargo fmt --check" are prefixes added to the built-in rules; commands such as
  // "go build" pass without being listed here.
  const SafeRuleSet rules({"make test", "  ", "cargo   fmt --check"});
  // Options are also found inside a cluster, so "sort -uo x" is refused like "sort -o", and "git
  // grep -nO x" like "-O". "fd -tx" is refused too, although fd reads that x as the value of -t.
  // An added prefix matches whole words from the start and permits more after it: "make test -j4"
  // passes, bare "make" does not. For programs with subcommands, the form decides: "git tag" lists
  // and passes, "git tag release" creates and does not.
  const std::vector<std::pair<std::string, bool>> cases{
      {"cat /etc/hosts", true},
      {"tree", true},
      {"du -sh .", true},
      {"sort -o out.txt in.txt", false},
      {"sort -uo x", false},
      {"sort --output=x", false},
      {"sort --compress-program=gzip x", false},
      {"sort -u in.txt", true},
      {"fd -x rm", false},
      {"fd -tx", false},
      {"fd --exec-batch ls", false},
      {"fd -e md", true},
      {"rg --pre cat x", false},
      {"rg -z x", false},
      {"rg -uz x", false},
      {"rg -n FIXME", true},
      {"sysctl -a", true},
      {"sysctl -w kern.x=1", false},
      {"sysctl kern.x=1", false},
      {"sysctl -p /etc/sysctl.conf", false},
      {"sysctl --system", false},
      {"xcrun --find clang", true},
      {"xcrun simctl list", true},
      {"xcrun simctl boot X", false},
      {"xcrun simctl", false},
      {"xcrun", false},
      {"man -P less ls", false},
      {"man --html ls", false},
      {"man ls", true},
      {"find . -name '*.txt'", true},
      {"find . -delete", false},
      {"find . -exec rm {} +", false},
      {"sed -n 1,10p file", true},
      {"sed -e s/a/b/g file", true},
      {"sed -ne s/a/b/p file", true},
      {"sed -E -n '/start/,/end/{s|x|y|;p}' file", true},
      {"sed '\\,a,d' file", true},
      {"sed 'y/abc/xyz/' file", true},
      {"sed '1i\\ header' file", true},
      {"sed ':a;N;ba' file", true},
      {"sed -i s/a/b/ file", false},
      {"sed s/a/b/w out file", false},
      {"sed 's/a/b/e' file", false},
      {"sed 'e ls' file", false},
      {"sed 'r /etc/passwd' file", false},
      {"sed -f script file", false},
      {"sed --in-place=.bak s/a/b/ file", false},
      {"sed -e", false},
      {"sed 's/a/b' file", false},
      {"sed '/abc' file", false},
      {"sed -n -- 'w out' file", false},
      {"sed -n -- p file", true},
      {"go test ./...", true},
      {"go build", true},
      {"go test -exec x ./...", false},
      {"go vet -vettool=x", false},
      {"go run main.go", false},
      {"git status", true},
      {"git -C sub log -p", false},  // another repository's configuration can run commands
      {"git branch -a", true},
      {"git tag", true},
      {"git config --get user.name", true},
      {"git config --list", true},
      {"git", false},
      {"git -C sub", false},
      {"git -c core.pager=x log", false},
      {"git --git-dir=/tmp/x/.git log", false},
      {"git --work-tree /tmp status", false},
      {"git --exec-path=/tmp log", false},
      // A program named by a path is some other program of that name.
      {"./ls", false},
      {"sub/ls -la", false},
      {"/usr/bin/git status", false},
      // Programs that write or set something with these options.
      {"tree -R -H . -L 1", false},
      {"date -s '2020-01-01'", false},
      {"date -Iseconds", true},
      {"date +%s", true},
      {"file -C -m magic", false},
      {"file a.txt", true},
      {"git --config-env=x log", false},
      {"git push", false},
      {"git branch new", false},
      {"git branch -D old", false},
      {"git tag release", false},
      {"git tag -d v1", false},
      {"git config user.name x", false},
      {"git config --get-all user.name", false},
      {"git log --output=f", false},
      {"git diff --ext-diff", false},
      {"git grep -O x", false},
      {"git grep -nO x", false},
      {"make test -j4", true},
      {"make", false},
      {"cargo fmt --check", true},
      {"npm test -- --watch", true},
      {"npm run dev", false},
      {"python3 -m pytest -q", true},
      {"rm -rf x", false},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(allowed(rules, line), expected) << line;
  // The blank rule is dropped; kept as an empty prefix, it would match every command. The run of
  // spaces in the second one does not produce empty words.
  EXPECT_EQ(rules.extraPrefixes(),
            (std::vector<std::vector<std::string>>{{"make", "test"}, {"cargo", "fmt", "--check"}}));
}

TEST(SafeRuleSet, SedScripts) {
  // Unfinished scripts such as "s/" are refused, as are commands outside the accepted set, v and F
  // among them. "\\%a%p" is one backslash in C++ and makes % the delimiter of the address, so p is
  // the command. In "b end" and "a text" the rest is a label or text and must not be read as
  // further commands, or the e of "end" would count as sed's command for running a program.
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},      {"p", true},          {"1d;$d", true}, {"/x/!d", true},  {"s/a/b/gI", true}, {"s", false},
      {"s/", false},   {"s/a/b/W f", false}, {"w f", false},  {"v", false},     {"F", false},       {"\\", false},
      {"\\%a", false}, {"\\%a%p", true},     {"b end", true}, {"a text", true},
  };
  for (const auto& [script, safe] : cases) EXPECT_EQ(SafeRuleSet::isSafeSedScript(script), safe) << script;
}
