// The project file lister over stand-in ripgrep scripts (what it does with
// their output and status) and over the real ripgrep (the ignore rules).
#include <Orvane/files/ProjectFileLister.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <support/TempDirectory.hpp>

namespace {

namespace fs = std::filesystem;
namespace Lister = Orvane::ProjectFileLister;

// Creates the parent folders, so callers can name nested paths, and replaces the text of an
// existing file.
void listerWrite(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Can be called again for the same path, as the cases below do with "rg". The stream in
// listerWrite is closed by the end of its statement, so the text is complete before anything
// starts the script.
fs::path script(const fs::path& path, const std::string& body) {
  listerWrite(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class ProjectFileListerTest : public ::testing::Test {
 protected:
  // The project folder exists before each test body; the lister is given it as its root.
  ProjectFileListerTest() { fs::create_directories(root); }
  TestSupport::TempDirectory dir;
  fs::path root = dir.path() / "project";
};

}  // namespace

TEST_F(ProjectFileListerTest, RipgrepOnlyWhenExecutableTheHelpersCopyFirst) {
  const auto helpers = dir.path() / "helpers";
  const auto bin = dir.path() / "bin";
  EXPECT_EQ(Lister::ripgrepURL(helpers, ""), std::nullopt);
  listerWrite(helpers / "rg", "not a program");  // not executable
  // Nothing qualifies yet: the helpers' copy lacks the execute permission and bin has no rg. The
  // relative entry in front must not keep the absolute one behind it from being used, as the next
  // lookup shows.
  EXPECT_EQ(Lister::ripgrepURL(helpers, "relative:" + bin.string()), std::nullopt);
  script(bin / "rg", "echo ./a\n");
  EXPECT_EQ(Lister::ripgrepURL(helpers, "relative:" + bin.string()), bin / "rg");
  fs::permissions(helpers / "rg", fs::perms::owner_all);
  // The copy in bin is still there and executable, so this result shows precedence and not just
  // presence.
  EXPECT_EQ(Lister::ripgrepURL(helpers, bin.string()), helpers / "rg");

  // None or a non-executable file: nothing is started.
  fs::permissions(helpers / "rg", fs::perms::owner_read);
  // std::nullopt means that no listing could be made, which callers can tell from an empty list,
  // the answer for a project without files.
  EXPECT_EQ(Lister::listFiles(std::nullopt, root, 10), std::nullopt);
  EXPECT_EQ(Lister::listFiles(helpers / "rg", root, 10), std::nullopt);
}

TEST_F(ProjectFileListerTest, FiveArgumentsAndTheIgnoreFileWhenTheProjectHasOne) {
  // The script writes its arguments to a file, one a line, and prints nothing itself. With status
  // 0 that is a successful listing of no files.
  const auto rg = script(dir.path() / "rg", "printf '%s\\n' \"$@\" > \"" + (dir.path() / "args").string() + "\"\n");
  auto argumentsSeen = [&] {
    std::ifstream in(dir.path() / "args");
    std::vector<std::string> seen;
    for (std::string line; std::getline(in, line);) seen.push_back(line);
    return seen;
  };
  const std::vector<std::string> five{"--files", "--no-messages", "--no-require-git", "--glob", "!.git"};
  ASSERT_EQ(Lister::listFiles(rg, root, 10), std::vector<std::string>{});
  EXPECT_EQ(argumentsSeen(), five);
  fs::create_directories(root / ".orvaneignore");  // a folder of that name counts too
  auto seven = five;
  seven.insert(seven.end(), {"--ignore-file", ".orvaneignore"});
  ASSERT_TRUE(Lister::listFiles(rg, root, 10));
  EXPECT_EQ(argumentsSeen(), seven);
  EXPECT_EQ(Lister::arguments(root), seven);
}

TEST_F(ProjectFileListerTest, OutputAndStatusOfTheProgram) {
  using Paths = std::optional<std::vector<std::string>>;
  // With a limit of 2 the lines d, c, b, a give c, d and not a, b, because the cut comes before
  // the sort. In code point order "file10" precedes "file2", as '1' is less than '2', and capitals
  // precede small letters.
  struct Case {
    const char* name;
    std::string body;
    std::size_t limit;
    Paths expected;
  } cases[] = {
      {"dot slash removed, sorted", "printf './b.txt\\n./A/c.txt\\n'", 10, Paths({"A/c.txt", "b.txt"})},
      {"no files (status 1)", "exit 1", 10, Paths(std::vector<std::string>{})},
      {"an error (status 2)", "echo ./a.txt; exit 2", 10, std::nullopt},
      {"first two lines kept, then sorted", "printf 'd\\nc\\nb\\na\\n'", 2, Paths({"c", "d"})},
      {"CRLF and blank lines", "printf 'x\\r\\n\\r\\n\\ny\\r\\nz'", 10, Paths({"x", "y", "z"})},
      {"code point order", "printf 'file2\\nfile10\\na.txt\\nB.txt\\n'", 10,
       Paths({"B.txt", "a.txt", "file10", "file2"})},
  };
  for (const auto& c : cases) {
    const auto rg = script(dir.path() / "rg", c.body + "\n");
    EXPECT_EQ(Lister::listFiles(rg, root, c.limit), c.expected) << c.name;
  }
}

TEST_F(ProjectFileListerTest, AFloodIsStoppedOnceTheLimitIsKept) {
  // Ten million lines, then a mark that only a program left running writes.
  const auto mark = dir.path() / "finished";
  // Closing the pipe alone would end head and yes, but the shell would go on to its next command
  // and write the mark. A missing mark therefore shows that the shell itself was stopped.
  const auto rg = script(dir.path() / "rg", "yes ./f.txt | head -n 10000000\necho done > \"" + mark.string() + "\"\n");
  const auto files = Lister::listFiles(rg, root, 1000);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 1000u);
  EXPECT_EQ(files->front(), "f.txt");
  // Leaves a shell that is still running some time to write the mark before it is looked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ProjectFileListerTest, ACancelledCallerStopsTheProgram) {
  const auto mark = dir.path() / "finished";
  // A path is printed before the sleep, yet the result is std::nullopt: a cancelled call does not
  // hand back the part it has read.
  const auto rg = script(dir.path() / "rg", "echo ./a.txt\nsleep 30\necho done > \"" + mark.string() + "\"\n");
  conc::CancellationToken cancel;
  // The token is captured by value, so cancelling the copy has to reach the one given to
  // listFiles. The delay lets the script start first.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Lister::listFiles(rg, root, 10, cancel), std::nullopt);
  canceller.join();
  // Well under the script's sleep of 30 seconds, so the call cannot have waited for the program to
  // end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ProjectFileListerTest, RealRipgrepHonoursIgnoreRulesOutsideARepository) {
  const auto rg = Lister::ripgrepURL(dir.path() / "no-helpers", "/usr/bin:/bin");
  if (!rg) GTEST_SKIP() << "ripgrep is not installed";
  listerWrite(root / "keep.txt");
  listerWrite(root / "build/out.o");
  listerWrite(root / "secret.env");
  listerWrite(root / ".hidden");
  listerWrite(root / ".config/settings");
  listerWrite(root / ".gitignore", "build/\n");
  listerWrite(root / ".orvaneignore", "*.env\n");
  listerWrite(root / ".git/config");
  listerWrite(root / "src/a.cpp");
  const auto files = Lister::listFiles(rg, root, Lister::quickOpenLimit);
  // .gitignore removes build/out.o, .orvaneignore removes secret.env, and ripgrep skips names that
  // begin with a dot by default. That leaves two of the files written above.
  EXPECT_EQ(files, (std::vector<std::string>{"keep.txt", "src/a.cpp"}));
  EXPECT_EQ(Lister::listFiles(rg, root, 1)->size(), 1u);
}
