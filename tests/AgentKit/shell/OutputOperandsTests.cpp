// The files that otherwise read-only programs write, in every spelling of
// their options.
#include <AgentKit/shell/OutputOperands.hpp>
#include <AgentKit/shell/ShellCommand.hpp>

#include <gtest/gtest.h>

namespace {

// Parses a shell line, splits its first command into the program and its arguments, and asks
// outputFiles() which files that program would write. Going through the real parser means quotes
// are already gone from words such as '*.c'. The line must hold at least one command: at(0) throws
// otherwise, and the unchecked accesses after it rely on that.
std::vector<std::string> outputsOf(const std::string& line) {
  const auto commands = AgentKit::ShellCommand::parse(line);
  std::vector<std::string> args;
  for (std::size_t i = 1; i < commands.at(0).words.size(); ++i) args.push_back(commands[0].words[i].text);
  return AgentKit::outputFiles(commands[0].words[0].text, args);
}

TEST(OutputOperands, NameTheFilesEachProgramWrites) {
  using Files = std::vector<std::string>;
  // An option that takes a value must consume it, or the operands shift: in "uniq -c -f 2 in.txt
  // out.txt" the 2 belongs to -f, so out.txt is the second operand and thus the output. For sed
  // -i, the first operand is the script unless -e gave one. For split and csplit the result is the
  // prefix of the names, not a finished file name.
  const std::vector<std::pair<std::string, Files>> cases{
      {"uniq in.txt", {}},
      {"uniq in.txt out.txt", {"out.txt"}},
      {"uniq -c -f 2 in.txt out.txt", {"out.txt"}},  // -f takes a value
      {"uniq -f2 --skip-chars 3 in.txt out.txt", {"out.txt"}},
      {"uniq in.txt -- -out", {"-out"}},
      {"uniq - out.txt", {"out.txt"}},  // standard input, then the output
      {"xxd in.bin", {}},
      {"xxd -c 16 -s 4 in.bin out.hex", {"out.hex"}},
      {"xxd -cols 8 -ps in.bin out.hex", {"out.hex"}},
      {"xxd -r -p in.hex .git/config", {".git/config"}},
      {"tree -o list.txt", {"list.txt"}},
      {"tree -aLo 2 list.txt src", {"list.txt"}},  // each value letter takes the next word
      {"tree --charset utf8 -o x", {"x"}},
      {"sort -o out.txt in.txt", {"out.txt"}},
      {"sort -uoout.txt in.txt", {"out.txt"}},
      {"sort -k 2 -t , in.txt -o out.txt", {"out.txt"}},
      {"sort --output=out.txt in.txt", {"out.txt"}},
      {"sort --outp=out.txt in.txt", {"out.txt"}},  // an abbreviated long option
      {"sort --output out.txt in.txt", {"out.txt"}},
      {"sort -u in.txt", {}},
      {"split -l 10 in.txt part-", {"part-"}},
      {"csplit -f piece- in.txt /x/", {"piece-"}},
      {"csplit --prefix=piece- in.txt /x/", {"piece-"}},
      {"find . -name '*.c' -fprint list.txt", {"list.txt"}},
      {"find . -fprintf list.txt %p", {"list.txt"}},
      {"sed s/a/b/ in.txt", {}},
      {"sed -i s/a/b/ a.txt b.txt", {"a.txt", "b.txt"}},
      {"sed -ni -e p a.txt", {"a.txt"}},
      {"sed -ie s/a/b/ a.txt", {"a.txt"}},  // "-ie" is -i with the backup suffix "e"
      {"sed --in-place=.bak -e p a.txt", {"a.txt"}},
      {"sed -n -e p a.txt", {}},
      {"cat a.txt b.txt", {}},
  };
  for (const auto& [line, files] : cases) EXPECT_EQ(outputsOf(line), files) << line;
}

}  // namespace
