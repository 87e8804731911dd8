// The command-line reader: commands, words and their flags, redirections,
// here-documents and every error text.
#include <AgentKit/shell/ShellCommand.hpp>

#include <gtest/gtest.h>

using AgentKit::ShellCommand;
using AgentKit::ShellParseError;
using AgentKit::ShellWord;

namespace {

// A compact picture of a parse: commands joined by " ; " (" | " after a
// command that pipes), each as its words, then ">op target" per redirect,
// "(subshell)" and "<<body" per here-document.
std::string picture(const std::vector<ShellCommand>& commands) {
  std::string out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& c = commands[i];
    std::string one;
    auto add = [&](const std::string& piece) { one += (one.empty() ? "" : " ") + piece; };
    if (c.subshell) add("(" + *c.subshell + ")");
    for (const auto& w : c.words) add("[" + w.text + "]");
    for (const auto& r : c.redirects) add(r.op + "[" + r.target.text + "]");
    for (const auto& h : c.heredocs) add("<<[" + h + "]");
    out += one;
    if (i + 1 < commands.size()) out += c.pipesToNext ? " | " : " ; ";
  }
  return out;
}

std::string parsed(const std::string& line) {
  try {
    return picture(ShellCommand::parse(line));
  } catch (const ShellParseError& e) {
    return "error: " + e.message();
  }
}

}  // namespace

TEST(ShellCommandParse, CommandsWordsAndRedirections) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"  \n # just a comment\n\t", ""},
      {"ls -la | grep foo && echo done", "[ls] [-la] | [grep] [foo] ; [echo] [done]"},
      {"true || false", "[true] ; [false]"},
      {"a;;b", "[a] ; [b]"},
      {"sleep 1 & echo", "[sleep] [1] ; [echo]"},
      {"a |& b", "[a] | [b]"},
      {"a#b #c", "[a#b]"},
      {"make 2>&1 | tee log", "[make] | [tee] [log]"},
      {"echo hi >&2", "[echo] [hi]"},
      {"ls 2>/dev/null", "[ls] >[/dev/null]"},
      {"exec 3>&-", "[exec]"},
      {"cmd &> out", "[cmd] &>[out]"},
      {"cmd &>> out", "[cmd] &>>[out]"},
      {"cmd >| out", "[cmd] >|[out]"},
      {"cmd >! out", "[cmd] >![out]"},
      {"cmd >>! out", "[cmd] >>![out]"},
      {"cmd <> f", "[cmd] <>[f]"},
      {"cmd >&file", "[cmd] >&[file]"},
      {"cmd >&2x", "[cmd] >&[2x]"},
      {"cat <<< 'hi there'", "[cat] <<<[hi there]"},
      {"(cd sub && make) > log", "(cd sub && make) >[log]"},
      {"echo (a)", "[echo] [(a)]"},
      {"echo x\\\n y", "[echo] [x] [y]"},
      {"a=1 b", "[a=1] [b]"},
      {"cat <<'EOF' > out.txt\nline1\n\tline2\nEOF\necho after",
       "[cat] >[out.txt] <<[line1\n\tline2] ; [echo] [after]"},
      {"cat <<-END\n\tkeep\n\tEND\n", "[cat] <<[\tkeep]"},
      {"cat <<EOF\nno end", "[cat] <<[no end]"},
      {"cat <<A <<B\n1\nA\n2\nB\n", "[cat] <<[1] <<[2]"},
      {"cat <<EOF\n", "[cat] <<[]"},
      {"echo 'abc", "error: Unterminated single quote."},
      {"echo \"abc", "error: Unterminated double quote."},
      {"echo `ls", "error: Unterminated backtick."},
      {"echo $'abc", "error: Unterminated $'\u2026'."},
      {"echo $(ls", "error: Unterminated (\u2026)."},
      {"(ls", "error: Unterminated (\u2026)."},
      {"diff <(ls", "error: Unterminated (\u2026)."},
      {"echo ${x", "error: Unterminated {\u2026}."},
      {"cat <<EOF", "error: Unterminated here-document."},
      {"ls >", "error: Redirect without a target."},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(parsed(line), expected) << line;
}

TEST(ShellCommandParse, PipesAndHereDocumentBodiesMoveToTheCommandBefore) {
  auto commands = ShellCommand::parse("ls -la | grep foo && echo done");
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_TRUE(commands[0].pipesToNext);
  EXPECT_FALSE(commands[1].pipesToNext);
  EXPECT_FALSE(commands[2].pipesToNext);
  // A body read after a line that ended its command goes to that command.
  commands = ShellCommand::parse("cat <<EOF;\nbody\nEOF\n");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].heredocs, std::vector<std::string>{"body"});
}

TEST(ShellCommandParse, WordFlagsAndSubstitutions) {
  struct Case {
    std::string line;
    std::size_t index;
    ShellWord word;
  };
  const std::vector<Case> cases{
      {"echo \"a $HOME b\" 'x y'", 1, {"a $HOME b", true, false, {}, true, false}},
      {"echo \"a $HOME b\" 'x y'", 2, {"x y", false, false, {}, true, false}},
      {"echo $(date) ${x:-$(whoami)}", 1, {"$(date)", true, false, {"date"}, false, false}},
      {"echo $(date) ${x:-$(whoami)}", 2, {"${x:-$(whoami)}", true, false, {"whoami"}, false, false}},
      {"echo $((1 + $(id -u)))", 1, {"$((1 + $(id -u)))", true, false, {"id -u"}, false, false}},
      {"diff <(ls a) >(ls b)", 1, {"<(ls a)", true, false, {"ls a"}, false, false}},
      {"diff <(ls a) >(ls b)", 2, {">(ls b)", true, false, {"ls b"}, false, false}},
      {"vimdiff =(ls)", 1, {"=(ls)", true, false, {"ls"}, false, false}},
      {"=ls", 0, {"=ls", true, false, {}, false, false}},
      {"echo a=b =1", 2, {"=1", false, false, {}, false, false}},
      {"echo `uname -a`", 1, {"`uname -a`", true, false, {"uname -a"}, false, false}},
      {"ls *.txt ~/x", 1, {"*.txt", false, true, {}, false, false}},
      {"ls *.txt ~/x", 2, {"~/x", false, false, {}, false, true}},
      {"a=~/x", 0, {"a=~/x", false, false, {}, false, false}},
      {"echo a(b)", 1, {"a(b)", true, true, {}, false, false}},
      {"echo \\$HOME", 1, {"$HOME", false, false, {}, false, false}},
      {"echo \"\\q \\$ \\\\\"", 1, {"\\q $ \\", false, false, {}, true, false}},
      {"echo $'it\\'s\\n\\x'", 1, {"it's\n\\x", false, false, {}, true, false}},
      {"echo '' x", 1, {"", false, false, {}, true, false}},
      {"echo $1 $@ $ $", 1, {"$1", true, false, {}, false, false}},
      {"echo $1 $@ $ $", 3, {"$", false, false, {}, false, false}},
      {"echo \\*", 1, {"*", false, false, {}, false, false}},
      {"echo x\\", 1, {"x", false, false, {}, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto commands = ShellCommand::parse(c.line);
    ASSERT_FALSE(commands.empty());
    ASSERT_GT(commands[0].words.size(), c.index);
    EXPECT_EQ(commands[0].words[c.index], c.word) << commands[0].words[c.index].text;
  }
  EXPECT_EQ(ShellCommand::nestedSubstitutions("x:-$(a) `b`"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ShellCommand::nestedSubstitutions("'").empty());
}

TEST(ShellCommandParse, DeepNestingStaysBounded) {
  std::string line = "echo ";
  for (int i = 0; i < 20000; ++i) line += "${";
  line += "x";
  for (int i = 0; i < 20000; ++i) line += "}";
  auto commands = ShellCommand::parse(line);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].words[1].hasExpansion);
  EXPECT_FALSE(commands[0].words[1].substitutions.empty());
}
