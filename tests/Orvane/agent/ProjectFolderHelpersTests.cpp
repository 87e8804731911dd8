// The project card's folder helpers on real folders: the git branch read from
// git's own files, showing the folder in the file manager, and the safe file
// name of a title.
#include <sys/stat.h>

#include <fstream>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/desktop/SafeFileName.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>
#include <Orvane/agent/GitBranch.hpp>

#include "ChatFlowFixture.hpp"

namespace folderhelperstest {

using namespace chatflowtest;

// Creates the missing parent folders and replaces an existing file. The temporary stream closes at
// the end of the statement, so the text is on disk before the branch is read.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(ProjectFolderHelpers, GitBranchReadsGitsOwnFiles) {
  // make builds the files of one case, given the project's folder and a second folder outside it;
  // branch is the expected result, with nullopt for no branch.
  struct Case {
    std::string name;
    std::function<void(const fs::path& project, const fs::path& elsewhere)> make;
    std::optional<std::string> branch;
  };
  const std::vector<Case> cases{
      {"branch with a slash", [](auto& p, auto&) { writeText(p / ".git" / "HEAD", "ref: refs/heads/feature/x\n"); },
       "feature/x"},
      {"ref outside refs/heads",
       [](auto& p, auto&) { writeText(p / ".git" / "HEAD", "ref: refs/remotes/origin/main"); },
       "refs/remotes/origin/main"},
      {"detached head",
       [](auto& p, auto&) { writeText(p / ".git" / "HEAD", "  0123456789abcdef0123456789abcdef01234567\n"); },
       "0123456"},
      {"no repository", [](auto&, auto&) {}, std::nullopt},
      {"empty head", [](auto& p, auto&) { writeText(p / ".git" / "HEAD", " \n"); }, std::nullopt},
      {"git file with a relative gitdir",
       [](auto& p, auto&) {
         // A relative gitdir counts from the project's folder: from code/project, ../main leads to
         // code/main, where the next line puts the HEAD.
         writeText(p / ".git", "gitdir: ../main/.git/worktrees/wt\n");
         writeText(p.parent_path() / "main" / ".git" / "worktrees" / "wt" / "HEAD", "ref: refs/heads/wt-branch\n");
       },
       "wt-branch"},
      {"git file with an absolute gitdir",
       [](auto& p, auto& e) {
         writeText(p / ".git", "gitdir: " + (e / "modules" / "lib").string());
         writeText(e / "modules" / "lib" / "HEAD", "ref: refs/heads/sub\n");
       },
       "sub"},
      {"git file without gitdir",
       [](auto& p, auto& e) {
         // The file names a folder with a valid HEAD but lacks the "gitdir: " prefix, so the
         // missing prefix is the one reason for having no branch.
         writeText(p / ".git", (e / "gitdir").string());
         writeText(e / "gitdir" / "HEAD", "ref: refs/heads/x\n");
       },
       std::nullopt},
      {"oversized head",
       [](auto& p, auto&) {
         // The prefix "ref: refs/heads/" has 16 characters, so this file is 16 bytes over the
         // limit. It gives no branch rather than a shortened name.
         writeText(p / ".git" / "HEAD", "ref: refs/heads/" + std::string(Orvane::maxGitFileBytes, 'a'));
       },
       std::nullopt},
      {"head of exactly the limit",
       [](auto& p, auto&) {
         // 16 bytes of prefix and the limit less 16 bytes of name make exactly the limit, which is
         // still read in full.
         writeText(p / ".git" / "HEAD", "ref: refs/heads/" + std::string(Orvane::maxGitFileBytes - 16, 'b'));
       },
       std::string(Orvane::maxGitFileBytes - 16, 'b')},
      {"head that is a FIFO",
       [](auto& p, auto&) {
         fs::create_directories(p / ".git");
         // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test
         // instead of failing it. A failed assertion leaves just this lambda, not the test.
         ASSERT_EQ(::mkfifo((p / ".git" / "HEAD").c_str(), 0600), 0);
       },
       std::nullopt},
      {"head that links elsewhere",
       [](auto& p, auto& e) {
         writeText(e / "HEAD", "ref: refs/heads/linked\n");
         fs::create_directories(p / ".git");
         // The link's target is a valid HEAD, so the missing branch comes from the link itself.
         fs::create_symlink(e / "HEAD", p / ".git" / "HEAD");
       },
       std::nullopt},
      {"head that is a folder", [](auto& p, auto&) { fs::create_directories(p / ".git" / "HEAD"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, as a .git left from another case would change its result.
    TestSupport::TempDirectory dir;
    const fs::path project = dir.path() / "code" / "project";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(project);
    fs::create_directories(elsewhere);
    c.make(project, elsewhere);
    EXPECT_EQ(Orvane::gitBranch(project.string()), c.branch) << c.name;
  }
  EXPECT_EQ(Orvane::gitBranch("/nonexistent/folder"), std::nullopt);
}

// Takes the file manager's place and keeps the folders it is asked to show, so no window opens
// during the test.
struct RecordingRevealer : Orvane::FolderRevealer {
  std::vector<fs::path> revealed;
  void reveal(const fs::path& folder) override { revealed.push_back(folder); }
};

TEST(ProjectFolderHelpers, RevealingAProjectShowsItsFolder) {
  ChatFlowFixture f;
  f.state->flows().agent.installAgentCalls();
  EXPECT_TRUE(std::dynamic_pointer_cast<Orvane::DesktopFolderRevealer>(f.state->folderRevealer));
  const auto recording = std::make_shared<RecordingRevealer>();
  // Replaced after the check above, which needs the revealer that installAgentCalls() put in.
  f.state->folderRevealer = recording;
  const ChatKit::StoredProject project(UUID::random(), "Code", (f.folder.path() / "code, with a comma").string(),
                                       std::chrono::system_clock::now());
  f.state->flows().agent.revealInFinder(project);
  EXPECT_EQ(recording->revealed, std::vector<fs::path>{project.rootPath});

  // The file manager is asked for the folder as one percent-encoded address,
  // so a comma cannot split the bus call's list; the fallback gets the path.
  const auto bus = Orvane::DesktopFolderRevealer::busArguments("/home/me/code, with a comma");
  EXPECT_EQ(bus.front(), "/usr/bin/dbus-send");
  // The comma becomes %2C and each space %20, while the slashes stay.
  EXPECT_EQ(bus[bus.size() - 2], "array:string:file:///home/me/code%2C%20with%20a%20comma");
  EXPECT_EQ(Orvane::DesktopFolderRevealer::openArguments("/home/me/code"),
            (std::vector<std::string>{"/usr/bin/xdg-open", "/home/me/code"}));
}

TEST(ProjectFolderHelpers, SafeFileNamesReplaceSeparatorsAndKeepEightyCharacters) {
  // The colon, the slash and the backslash each become one dash, and the space after the colon
  // stays. Neighbouring separators are not merged, as the next case shows.
  EXPECT_EQ(Orvane::safeFileName("Fix: the/build\\now"), "Fix- the-build-now");
  EXPECT_EQ(Orvane::safeFileName("a//b"), "a--b");
  EXPECT_EQ(Orvane::safeFileName(""), "Chat");
  EXPECT_EQ(Orvane::safeFileName(" spaces stay "), " spaces stay ");
  std::string long_;
  // Each round adds three bytes in UTF-8, one for the letter and two for the accent, so the title
  // has 85 characters in 255 bytes.
  for (int i = 0; i < 85; ++i) long_ += "e\u0301";  // one character of two code points
  const auto cut = Orvane::safeFileName(long_);
  // 80 characters of 3 bytes are 240 bytes. Counting code points instead would keep 40 characters,
  // or 120 bytes.
  EXPECT_EQ(cut.size(), 80u * std::string("e\u0301").size());
}

}  // namespace folderhelperstest
