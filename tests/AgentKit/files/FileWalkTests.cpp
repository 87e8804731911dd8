/*
 * Builds small project trees on disk and checks what FileTools reports when it walks them: order,
 * depth, ignore rules, limits, links, refusals and permission notes. Each test fills the fixture's
 * project folder first, then takes a FileTools from it and compares whole output strings, so a
 * change of wording or order fails here. Refusals are caught and compared as text. The permission
 * checks run in a forked child, which can answer only through its exit code.
 */
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/tools/ToolCallError.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDirectory.hpp"

using namespace AgentKit;
namespace fs = std::filesystem;

namespace {

// The parent folders are made first because an ofstream creates the file but not its folders.
void putWalkFile(const fs::path& root, const std::string& relative, const std::string& contents = "x\n") {
  fs::create_directories((root / relative).parent_path());
  std::ofstream(root / relative) << contents;
}

// When the call returns normally, the prefix makes the comparison fail and puts the unexpected
// result in the test's output. Exceptions of other types pass through and fail the test by
// themselves.
std::string listingRefusal(const std::function<std::string()>& call) {
  try {
    return "no refusal: " + call();
  } catch (const ToolCallError& error) {
    return error.message();
  }
}

// Mode bits do not stop root: the checks run in a child that drops to an
// unprivileged user. Returns the number of the failed check, 0, or 77 when
// the child could not drop.
int runUnprivilegedWalkChecks(const std::function<int()>& checks) {
  pid_t child = ::fork();
  if (child == 0) {
    // The groups go before the user: once the user id is dropped, the process no longer has the
    // right to change its groups. _exit skips destructors and exit handlers, so the child doesn't
    // run the fixture's cleanup while the parent still needs the folder.
    if (::getuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(77);
    _exit(checks());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives 99, which differs from both the check numbers and 77.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace

// The project is a subfolder of the temporary folder, so a test can put things beside it that are
// outside the project yet still inside the temporary folder.
class FileWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(temp.path()) / "project";
    fs::create_directories(root);
  }
  FileTools tools() const { return FileTools(ProjectRoot(root)); }

  TestSupport::TempDirectory temp;
  fs::path root;
};

TEST_F(FileWalkTest, ListsTwoLevelsInFinderOrderWithoutIgnoredEntries) {
  for (auto path : {"src/app/main.c", "src/util.c", "src/file2.c", "src/File10.c", "README.md", ".git/config",
                    "node_modules/pkg/index.js", ".DS_Store", "src/.DS_Store", "lib/node_modules/x.js"})
    putWalkFile(root, path);
  auto t = tools();
  // Case is ignored and digits compare as numbers, so file2.c comes before File10.c.
  // src/app/main.c lies on the third level and is left out.
  EXPECT_EQ(t.listFiles(".", std::nullopt), "lib/\nREADME.md\nsrc/\nsrc/app/\nsrc/file2.c\nsrc/File10.c\nsrc/util.c");
  // With a glob the folder lines disappear and paths count from the listed folder. A pattern
  // without a slash matches the file name at either level; one with a slash matches the path.
  EXPECT_EQ(t.listFiles("src", "*.c"), "app/main.c\nfile2.c\nFile10.c\nutil.c");
  EXPECT_EQ(t.listFiles("src", "app/*.c"), "app/main.c");
  EXPECT_EQ(t.listFiles("src", ""), t.listFiles("src", std::nullopt));
  // The rules apply to entries met, not to the listed folder itself.
  EXPECT_EQ(t.listFiles("node_modules", std::nullopt), "pkg/\npkg/index.js");
}

TEST_F(FileWalkTest, ListingRefusalsAndEmptyResults) {
  fs::create_directories(root / "docs");
  putWalkFile(root, "a.txt");
  auto t = tools();
  EXPECT_EQ(t.listFiles("docs", std::nullopt), "(empty folder: docs)");
  // The folder is just as empty as above, but with a pattern the answer speaks of the pattern.
  EXPECT_EQ(t.listFiles("docs", "*.md"), "No files under docs match *.md.");
  EXPECT_EQ(listingRefusal([&] { return t.listFiles("a.txt", std::nullopt); }),
            "'a.txt' exists and is a file, not a folder. Use read_file to read it.");
  EXPECT_EQ(listingRefusal([&] { return t.listFiles("missing", std::nullopt); }), "'missing' is not a directory.");
  EXPECT_EQ(listingRefusal([&] { return t.listFiles("../elsewhere", std::nullopt); }),
            "Path '../elsewhere' is outside the project folder. Use a path relative to the project root.");
  // The quoted path has lost its surrounding spaces, so trimming comes before the message is made.
  EXPECT_EQ(listingRefusal([&] { return t.resolve(" given:report.pdf ", false).relative; }),
            "'given:report.pdf' is a read-only copy of a file the user gave from outside the project. Only read_file "
            "opens it; to change something, write a file inside the project.");
}

TEST_F(FileWalkTest, ListingStopsAt500EntriesAndGlobAtItsLimitWithoutRemark) {
  for (int i = 0; i < 501; ++i) putWalkFile(root, "many/f" + std::to_string(i) + ".txt");
  for (int i = 0; i < 100; ++i) putWalkFile(root, "more/g" + std::to_string(i) + ".txt");
  auto t = tools();
  auto listing = t.listFiles("many", std::nullopt);
  // 500 entries are joined by 499 newlines, and one more stands before the remark. Numeric order
  // makes f499.txt the 500th entry, counted from f0.txt.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 500);
  EXPECT_TRUE(listing.ends_with("f499.txt\n… (stopped at 500 entries; narrow with a glob or a subfolder)")) << listing;

  auto found = t.glob("**/*.txt", 500);
  // 601 files match, and the result is cut to 500 lines with no remark after them.
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 499);
  EXPECT_TRUE(found.ends_with(".txt"));
  // Unlike the listing's glob, this pattern without a slash doesn't reach into subfolders.
  EXPECT_EQ(t.glob("*.txt", 500), "No files matched '*.txt'.");  // the root holds none
  // The query ignores case, and the limit of 3 cuts the list after f491.txt.
  EXPECT_EQ(t.files("F49", 3), (std::vector<std::string>{"many/f49.txt", "many/f490.txt", "many/f491.txt"}));
}

TEST_F(FileWalkTest, SubfolderIgnoreFileHidesOnlyBelowIt) {
  putWalkFile(root, "app/.gitignore", "build/\n");
  putWalkFile(root, "app/build/out.o");
  putWalkFile(root, "app/src/build/gen.c");
  putWalkFile(root, "build/keep.o");
  auto found = tools().glob("**/*", 100);
  // build/ in app/.gitignore hides app/build and the deeper app/src/build, while the build folder
  // beside app stays visible.
  EXPECT_EQ(found, "app/.gitignore\nbuild/keep.o");
}

TEST_F(FileWalkTest, DepthLimitShowsTheTwelfthLevelButDoesNotOpenIt) {
  std::string deep;
  // Gives d1/d2/…/d13, one level more than the walk reports.
  for (int i = 1; i <= 13; ++i) deep += (i > 1 ? "/d" : "d") + std::to_string(i);
  putWalkFile(root, deep + "/f.txt");
  std::vector<std::string> seen;
  auto t = tools();
  t.walk(ResolvedPath{t.root().url(), ""}, [&](const std::string& path, bool) {
    seen.push_back(path);
    return WalkStep::proceed;
  });
  ASSERT_EQ(seen.size(), 12u);
  // Eleven slashes separate twelve names, so the last path seen is the twelfth level; d13 and
  // f.txt are never reported.
  EXPECT_EQ(std::count(seen.back().begin(), seen.back().end(), '/'), 11);
  EXPECT_TRUE(seen.back().ends_with("d12"));
}

TEST_F(FileWalkTest, LinksAreListedAsFilesAndNeverEntered) {
  putWalkFile(root, "real/inside.txt");
  fs::create_directories(temp.path() / "outside");
  fs::create_directory_symlink(root / "real", root / "alias");
  fs::create_directory_symlink(temp.path() / "outside", root / "away");
  auto listing = tools().listFiles(".", std::nullopt);
  // The listing shows the resolved target, so the expected text must be resolved too in case the
  // temporary folder is itself reached through a link.
  std::string target = fs::canonical(temp.path() / "outside").string();
  EXPECT_EQ(listing,
            "alias\naway (link to " + target + ", outside the project; can't be opened)\nreal/\nreal/inside.txt");
  EXPECT_EQ(tools().glob("**/inside.txt", 10), "real/inside.txt");
}

TEST_F(FileWalkTest, UnopenableItemsAreMarkedAndNamedInTheNote) {
  // The unprivileged child needs execute permission on the temporary folder to pass through it,
  // and read permission on the project and box to see their entries.
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  putWalkFile(root, "locked.txt");
  putWalkFile(root, "open.txt");
  fs::permissions(root / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root / "open.txt", fs::perms::owner_read | fs::perms::others_read);
  fs::create_directories(root / "box");
  fs::permissions(root / "box", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The note names 20 folders, so 23 leave the "3 more" that check 5 looks for.
  for (int i = 1; i <= 23; ++i) {
    auto folder = root / "box" / ("shut" + std::to_string(i));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }
  FileTools t = tools();
  // The lambda runs in the child, where a failed EXPECT would be lost to the parent, so each check
  // returns its own number instead.
  int result = runUnprivilegedWalkChecks([&] {
    auto listing = t.listFiles(".", std::nullopt);
    if (listing.find("box/shut1/ (permission denied: can't be opened, contents unknown)") == std::string::npos)
      return 1;
    if (listing.find("locked.txt (permission denied: can't be read)\nopen.txt") == std::string::npos) return 2;
    if (listing.find("(Permission denied") != std::string::npos) return 3;  // marked folders are not repeated
    // Files found by a glob give no line on which to mark a closed folder, so the note names the
    // folders here.
    auto found = t.glob("**/*.txt", 100);
    if (found.find("Permission denied, not searched: box/shut1/, box/shut2/, box/shut3/") == std::string::npos)
      return 4;
    if (found.find(" and 3 more.") == std::string::npos) return 5;
    auto refused = listingRefusal([&] { return t.listFiles("box/shut1", std::nullopt); });
    if (!refused.starts_with("'box/shut1' is a folder that can't be opened: permission denied")) return 6;
    return 0;
  });
  if (result == 77) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  EXPECT_EQ(result, 0) << "check number " << result << " failed";
}
