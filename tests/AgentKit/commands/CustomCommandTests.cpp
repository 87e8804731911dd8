/*
 * Checks how Markdown command files become slash commands and how typed text becomes the message a
 * command sends. The CustomCommand tests hand text straight to parse and expand, without touching
 * the disk. The CustomCommandLibrary tests write real files under a temporary directory, build a
 * library over those folders and compare what it lists, suggests and expands. Each test builds its
 * own input and shares no state with the others.
 */
#include <AgentKit/commands/CustomCommand.hpp>

#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace AgentKit;
namespace fs = std::filesystem;
using Source = CustomCommand::Source;

namespace {

// Binary mode writes the bytes as given, which the size-limit and invalid UTF-8 cases rely on. The
// parent folders come first because an ofstream does not create them, and the stream closes on
// return, so the file is complete before a library reads it.
void writeCommandFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a failed parse,
// value_or hands back a default command, so the caller's checks fail normally instead of reading
// an empty optional.
CustomCommand command(const std::string& text) {
  auto c = CustomCommand::parse("cmd", text, Source::user, "/cmd.md");
  EXPECT_TRUE(c.has_value()) << text;
  return c.value_or(CustomCommand{});
}

std::vector<std::string> commandNames(const std::vector<CustomCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.name);
  return out;
}

// The member order matters: project, user and home are initialised from dir, so dir must stay
// declared first. The three folders do not exist until a test writes a file into them, and a
// library must cope with those still missing.
struct CommandFolders {
  TestSupport::TempDirectory dir;
  fs::path project = dir.path() / "project";
  fs::path user = dir.path() / "data" / "commands";
  fs::path home = dir.path() / "home";

  // The list of sources is also the precedence: project comes before user, so of two files called
  // review.md the project's is listed.
  CustomCommandLibrary library(std::set<std::string> reserved = {}) const {
    return {user,
            project,
            home,
            {Source::project, Source::user, Source::projectClaude, Source::claudeUser},
            std::move(reserved)};
  }
};

}  // namespace

TEST(CustomCommand, SourcesAndNames) {
  EXPECT_EQ(CustomCommand::rawValue(Source::claudeUser), "Claude (~/.claude)");
  EXPECT_EQ(CustomCommand::sourceFromRawValue("Project (.agents)"), Source::project);
  EXPECT_EQ(CustomCommand::sourceFromRawValue("orvane"), std::nullopt);
  for (const char* good : {"a", "review", "fix-it_2", "0day"}) EXPECT_TRUE(CustomCommand::isValidName(good)) << good;
  // A leading dash or underscore, a capital, a space, a dot, a slash and a non-ASCII letter each
  // spoil a name.
  for (const char* bad : {"", "-x", "_x", "Review", "my command", "a.b", "a/b", "ré"})
    EXPECT_FALSE(CustomCommand::isValidName(bad)) << bad;
  EXPECT_TRUE(CustomCommand::isValidName(std::string(40, 'a')));
  EXPECT_FALSE(CustomCommand::isValidName(std::string(41, 'a')));
}

TEST(CustomCommand, ReadsFiles) {
  // Keys ignore case, quotes round a value are dropped and the later of two model lines wins. The
  // tool names Read and Bash are translated to read_file and run_command.
  auto full = command(
      "---\nDescription: \"Review code\"\nargument-hint: <file>\ntools: [Read, Bash]\nmodel: sonnet\nmodel: "
      "qwen3\n---\n"
      "\nReview $1.\n");
  EXPECT_EQ(full.description, "Review code");
  EXPECT_EQ(full.argumentHint, "<file>");
  EXPECT_EQ(full.tools, (std::vector<std::string>{"read_file", "run_command"}));
  EXPECT_EQ(full.model, "qwen3");
  EXPECT_EQ(full.body, "Review $1.");
  EXPECT_EQ(full.toolSummary(), "tools read_file, run_command \u00B7 model qwen3");
  EXPECT_EQ(full.toolLimit(), (CommandToolLimit{"cmd", {"read_file", "run_command"}}));

  // An unclosed front matter: its settings count and the whole text is the body.
  auto open = command("---\ndescription: Open\ntools: []\n\nDo it.");
  EXPECT_EQ(open.description, "Open");
  EXPECT_EQ(open.body, "---\ndescription: Open\ntools: []\n\nDo it.");
  // An empty tools list means no tools at all, whereas a missing tools key, as in the plain case
  // below, sets no limit.
  EXPECT_EQ(open.toolSummary(), "no tools");

  // Without front matter the first line serves as description, with leading spaces dropped and cut
  // to 80 characters: 100 x's give 80.
  auto plain = command("  " + std::string(100, 'x') + "\nmore");
  EXPECT_EQ(plain.description, std::string(80, 'x'));
  EXPECT_EQ(plain.toolSummary(), std::nullopt);
  EXPECT_EQ(plain.toolLimit(), std::nullopt);

  // Every line break counts, CR LF as one.
  auto breaks = command("---\r\ndescription: 'Breaks'\r\n---\r\nFirst\u2028second\r\n");
  EXPECT_EQ(breaks.description, "Breaks");
  EXPECT_EQ(breaks.body, "First\nsecond");
  // U+3000 is trimmed like a space, and U+0085 ends the line.
  EXPECT_EQ(command("\u3000First\u0085second").description, "First");

  // A command needs a body: front matter followed only by blanks gives nothing.
  EXPECT_EQ(CustomCommand::parse("x", "---\ndescription: only\n---\n  \n", Source::user, "/x.md"), std::nullopt);
  EXPECT_EQ(CustomCommand::parse("x", "", Source::user, "/x.md"), std::nullopt);
}

TEST(CustomCommand, Expansion) {
  struct Case {
    std::string body, arguments, message;
  };
  // A placeholder without an argument becomes empty and trailing space is dropped, so "Fix $1 in
  // $2" with one argument ends at "in". When the body has no placeholder, non-blank arguments
  // follow it after an empty line.
  const Case cases[] = {
      {"Fix $1 in $2", "parser.c main", "Fix parser.c in main"},
      {"Fix $1 in $2", "parser.c", "Fix parser.c in"},
      {"Explain this", "the cache", "Explain this\n\nthe cache"},
      {"Explain this", "  ", "Explain this"},
      {"Cost $10 and $ARGUMENTS", " a b ", "Cost $10 and a b"},
      {"Cost $10", "a", "Cost $10\n\na"},  // a two-digit number is no placeholder
      {"$0 $x $ $arguments", "a", "$0 $x $ $arguments\n\na"},
      {"Use $1 and $9", "\"two words\" x", "Use two words and"},
      {"Price: $", "", "Price: $"},
  };
  for (const auto& c : cases) {
    CustomCommand cmd;
    cmd.body = c.body;
    EXPECT_EQ(cmd.expand(c.arguments), c.message) << c.body << " / " << c.arguments;
  }
  using V = std::vector<std::string>;
  // Only double quotes group words, and an empty pair yields an empty argument. Apostrophes and
  // backslashes are ordinary characters.
  EXPECT_EQ(CustomCommand::splitArguments("\"two words\" x"), (V{"two words", "x"}));
  EXPECT_EQ(CustomCommand::splitArguments("a \"\" b"), (V{"a", "", "b"}));
  EXPECT_EQ(CustomCommand::splitArguments("it's a\\ b"), (V{"it's", "a\\", "b"}));
  EXPECT_EQ(CustomCommand::splitArguments("  "), V{});
}

TEST(CommandToolLimit, AllowsAndRefuses) {
  // A trailing star matches any ending, so git_* covers git_diff. Matching respects case.
  CommandToolLimit limit{"review", {"git_*", "read_file"}};
  EXPECT_TRUE(limit.allows("git_diff"));
  EXPECT_TRUE(limit.allows("read_file"));
  EXPECT_FALSE(limit.allows("write_file"));
  EXPECT_FALSE(limit.allows("Read_file"));
  EXPECT_TRUE((CommandToolLimit{"x", {"*"}}).allows("anything"));
  EXPECT_FALSE((CommandToolLimit{"x", {}}).allows("read_file"));
  EXPECT_EQ(limit.refusal("write_file"),
            "The command /review may not use write_file in this turn; it was not run. Use one of your listed tools, "
            "or tell the user what you could not do.");
}

TEST(CustomCommandLibrary, FoldersCapsAndSkippedFiles) {
  CommandFolders f;
  writeCommandFile(f.project / ".agents" / "commands" / "review.md", "Project review.");
  writeCommandFile(f.user / "review.md", "User review.");
  // The extension matches in any case and the name is lowercased, so this file is listed as
  // deploy.
  writeCommandFile(f.user / "Deploy.MD", "Deploy.");
  writeCommandFile(f.user / "new.md", "Reserved.");
  writeCommandFile(f.project / ".claude" / "commands" / "test.md", "Test.");
  writeCommandFile(f.home / ".claude" / "commands" / "home.md", "Home.");
  for (const char* bad : {"my command.md", "-x.md", "empty.md"})
    writeCommandFile(f.user / bad, bad == std::string("empty.md") ? "" : "Body");
  writeCommandFile(f.user / (std::string(41, 'a') + ".md"), "Body");
  // 65,536 bytes is the largest file accepted; one byte more and the file is skipped.
  writeCommandFile(f.user / "exact.md", std::string(65536, 'x'));
  writeCommandFile(f.user / "big.md", std::string(65537, 'x'));
  writeCommandFile(f.user / "bytes.md", "\xff\xfe");
  // Opening a FIFO for reading normally blocks until a writer appears, so a library that simply
  // opened every matching name would hang here.
  ASSERT_EQ(::mkfifo((f.user / "fifo.md").c_str(), 0600), 0);

  auto commands = f.library({"new"}).commands();
  EXPECT_EQ(commandNames(commands), (std::vector<std::string>{"deploy", "exact", "home", "review", "test"}));
  EXPECT_EQ(commands[3].body, "Project review.");
  EXPECT_EQ(commands[3].source, Source::project);
  EXPECT_EQ(commandNames(f.library().commands()).size(), 6u);  // "new" when not reserved

  CommandFolders many;
  // Numbering from 100 keeps every name at three digits, so sorting by name follows the numbers.
  // The 120 files exceed the cap.
  for (int i = 0; i < 70; ++i)
    writeCommandFile(many.project / ".agents" / "commands" / ("p" + std::to_string(100 + i) + ".md"), "B");
  for (int i = 0; i < 50; ++i) writeCommandFile(many.user / ("a" + std::to_string(100 + i) + ".md"), "B");
  auto capped = many.library().commands();
  ASSERT_EQ(capped.size(), CustomCommandLibrary::maxCommands);
  // The project's 70 come first in folder order, then the first 30 of the user's, sorted by name.
  EXPECT_EQ(capped.front().name, "a100");
  // The cap is applied before the sort. Sorting first would have kept all 50 of the a-names
  // instead of a100 to a129.
  EXPECT_EQ(capped[29].name, "a129");
  EXPECT_EQ(capped[30].name, "p100");
}

TEST(CustomCommandLibrary, SuggestionsAndExpansion) {
  CommandFolders f;
  writeCommandFile(f.user / "review.md", "Review $ARGUMENTS carefully.");
  writeCommandFile(f.user / "prepare.md", "Prepare.");
  writeCommandFile(f.user / "deploy.md", "Deploy.");
  auto lib = f.library();
  EXPECT_EQ(commandNames(lib.suggestions("/")), (std::vector<std::string>{"deploy", "prepare", "review"}));
  // The typed part matches anywhere in a name and ignores case: "re" is found in prepare as well
  // as review.
  EXPECT_EQ(commandNames(lib.suggestions("/RE")), (std::vector<std::string>{"prepare", "review"}));
  // Only the word up to the space is matched, while a line break, as in the next check, ends the
  // suggestions.
  EXPECT_EQ(commandNames(lib.suggestions("/rev now")), std::vector<std::string>{"review"});
  EXPECT_TRUE(lib.suggestions("/re\nx").empty());
  EXPECT_TRUE(lib.suggestions("re").empty());

  auto expanded = lib.expand("  /REVIEW now\n");
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->first.name, "review");
  EXPECT_EQ(expanded->second, "Review now carefully.");
  // With no arguments the placeholder vanishes but the spaces on both sides of it stay, hence the
  // double space.
  EXPECT_EQ(lib.expand("/review")->second, "Review  carefully.");
  EXPECT_EQ(lib.expand("/deploy\tquickly please")->second, "Deploy.\n\nquickly please");
  EXPECT_EQ(lib.expand("/rev"), std::nullopt);  // no prefix matching
  EXPECT_EQ(lib.expand("review"), std::nullopt);
  EXPECT_EQ(lib.expand("/"), std::nullopt);
}
