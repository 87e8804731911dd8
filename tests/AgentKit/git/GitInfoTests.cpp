/*
 * Runs GitInfo against real repositories made in a temporary folder and checks the texts,
 * summaries and file lists it gives. The fixture drives its own git through sys::runProcess to
 * prepare a state, then waits for GitInfo's tasks on a small thread pool. The parsers and the
 * command builder are also called directly with fixed text, for cases that are awkward to produce
 * with git. Two tests use scripts, one to show that a project's config starts no program and one
 * to check the time-out.
 */
#include <AgentKit/git/GitInfo.hpp>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <sys/ProcessRunner.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::GitDiffRow;
using AgentKit::GitInfo;
using AgentKit::ProjectRoot;

// Binary mode writes the text byte for byte, as the diff size test needs.
void writeGitFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The folder repo starts as a plain folder; it becomes a repository only when a test calls
// initRepository, which the outside-a-repository test relies on.
class GitRepositories : public ::testing::Test {
 protected:
  TestSupport::TempDirectory temp;
  conc::ThreadPool pool{2};
  fs::path repo = temp.path() / "repo";

  void SetUp() override { fs::create_directories(repo); }

  // The test's own git, with an identity and no user or system config.
  std::string git(const fs::path& dir, std::vector<std::string> arguments, bool mustSucceed = true) {
    sys::ProcessRequest request;
    request.arguments = {"/usr/bin/git"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.environment = {{"PATH", "/usr/bin:/bin"},           {"HOME", temp.path().string()},
                           {"GIT_CONFIG_NOSYSTEM", "1"},        {"GIT_AUTHOR_NAME", "Tester"},
                           {"GIT_AUTHOR_EMAIL", "t@example"},   {"GIT_COMMITTER_NAME", "Tester"},
                           {"GIT_COMMITTER_EMAIL", "t@example"}};
    request.directory = dir.string();
    request.outputCap = 1 << 24;
    request.keepsHead = true;
    request.discardErrors = true;
    sys::ProcessControl control;
    auto result = sys::runProcess(request, control);
    if (mustSucceed) {
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
      // return the output.
      EXPECT_EQ(result.ending, sys::ProcessEnding::exited(0)) << arguments[0];
    }
    return result.output;
  }
  void commitAll(const fs::path& dir, const std::string& message) {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
  }
  // Naming the branch makes "## main" hold whatever default git would choose.
  void initRepository(const fs::path& dir) { git(dir, {"init", "-q", "-b", "main"}); }

  template <class T>
  T wait(conc::Task<T> task) {
    // Blocks the test thread until the task has finished on the pool, and hands back its result.
    return conc::spawn(pool, std::move(task)).get();
  }
  GitInfo info(const fs::path& dir) { return GitInfo(ProjectRoot(dir)); }
};

TEST_F(GitRepositories, AFolderOutsideAnyRepositoryGivesTheFailureText) {
  // Methods that give text answer with the failure text, and those that give data answer with
  // nullopt.
  auto g = info(repo);
  EXPECT_EQ(wait(g.status()), GitInfo::failureText);
  EXPECT_EQ(wait(g.diff(std::nullopt, false)), GitInfo::failureText);
  EXPECT_EQ(wait(g.log(5)), GitInfo::failureText);
  EXPECT_EQ(wait(g.summary()), std::nullopt);
  EXPECT_EQ(wait(g.changedFiles()), std::nullopt);
  EXPECT_EQ(wait(g.lastCommit()), std::nullopt);
}

TEST_F(GitRepositories, StatusDiffAndLogTexts) {
  initRepository(repo);
  auto g = info(repo);
  writeGitFile(repo / "a.txt", "one\n");
  writeGitFile(repo / "b.txt", "two\n");
  commitAll(repo, "first");
  // The branch line has lost git's final newline, whereas a diff keeps its own, as the +more check
  // below shows.
  EXPECT_EQ(wait(g.status()), "## main");
  EXPECT_EQ(wait(g.diff(std::nullopt, false)), "No unstaged changes.");
  EXPECT_EQ(wait(g.diff(std::nullopt, true)), "No staged changes.");

  writeGitFile(repo / "a.txt", "one\nmore\n");
  writeGitFile(repo / "b.txt", "changed\n");
  EXPECT_EQ(wait(g.status()), "## main\n M a.txt\n M b.txt");
  auto onlyA = wait(g.diff("a.txt", false));
  EXPECT_THAT(onlyA, testing::StartsWith("diff --git a/a.txt b/a.txt\n"));
  EXPECT_THAT(onlyA, testing::EndsWith("+more\n")) << "diff text is not trimmed";
  EXPECT_THAT(onlyA, testing::Not(testing::HasSubstr("b.txt")));
  EXPECT_THAT(wait(g.diff("", false)), testing::HasSubstr("b/b.txt")) << "an empty path means every file";

  // Only b.txt is staged, so the staged diff must show it and leave out the change to a.txt.
  git(repo, {"add", "b.txt"});
  EXPECT_THAT(wait(g.diff(std::nullopt, true)), testing::HasSubstr("+changed"));
  EXPECT_THAT(wait(g.diff(std::nullopt, true)), testing::Not(testing::HasSubstr("a.txt")));

  for (int i = 2; i <= 3; ++i) {
    writeGitFile(repo / ("c" + std::to_string(i)), "c\n");
    commitAll(repo, "commit " + std::to_string(i));
  }
  // The log has no final newline, so the lines number one more than the newlines.
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') + 1; };
  // A count of 0 is raised to 1, and 200 simply gives the three commits there are.
  EXPECT_EQ(lines(wait(g.log(0))), 1);
  EXPECT_THAT(wait(g.log(0)), testing::EndsWith(" commit 3"));
  EXPECT_EQ(lines(wait(g.log(2))), 2);
  EXPECT_EQ(lines(wait(g.log(200))), 3);
  EXPECT_THAT(wait(g.lastCommit()).value_or(""), testing::EndsWith(" commit 3"));
}

TEST_F(GitRepositories, ADiffOfExactlyTheCapIsWholeAndOneByteMoreIsCut) {
  initRepository(repo);
  writeGitFile(repo / "seed.txt", "x\n");
  commitAll(repo, "seed");
  // A one-line new file: the diff grows byte for byte with the line.
  auto diffOf = [&](std::size_t bytes) {
    // big.txt is staged but never committed, so each call shows it again as a new file with a
    // single added line.
    writeGitFile(repo / "big.txt", std::string(bytes, 'd') + "\n");
    git(repo, {"add", "big.txt"});
    return git(repo, {"diff", "--no-color", "--staged"});
  };
  // What remains after the 100 letters is headers and line marks, whose size does not depend on
  // the line's length. Subtracting it from the limit gives the line that makes the diff exactly
  // 65,536 bytes.
  const auto overhead = diffOf(100).size() - 100;
  const auto whole = diffOf(GitInfo::diffLimit - overhead);
  ASSERT_EQ(whole.size(), 65'536u);
  auto g = info(repo);
  EXPECT_EQ(wait(g.diff(std::nullopt, true)), whole);

  const auto over = diffOf(GitInfo::diffLimit - overhead + 1);
  ASSERT_EQ(over.size(), 65'537u);
  EXPECT_EQ(wait(g.diff(std::nullopt, true)), over.substr(0, 65'536) + "\n\u2026 [truncated at 64 KB]");

  // A character cut in the middle becomes one replacement character.
  EXPECT_EQ(GitInfo::truncated("ab\u00e9", 3), "ab\ufffd\n\u2026 [truncated at 0 KB]");
  // A text as long as the limit is returned unchanged; the cut starts one byte later.
  EXPECT_EQ(GitInfo::truncated("abc", 3), "abc");
}

TEST_F(GitRepositories, SummaryOfBranchChangesAndUpstream) {
  initRepository(repo);
  writeGitFile(repo / "a.txt", "1\n");
  writeGitFile(repo / "b.txt", "1\n");
  commitAll(repo, "first");
  const fs::path clone = temp.path() / "clone";
  git(temp.path(), {"clone", "-q", repo.string(), clone.string()});
  writeGitFile(clone / "c.txt", "1\n");
  commitAll(clone, "ahead");
  for (int i = 0; i < 2; ++i) {
    // The contents go from "1\n" to "0" to "1", so each round has a change to commit; git refuses
    // an empty commit.
    writeGitFile(repo / "a.txt", std::to_string(i));
    commitAll(repo, "upstream " + std::to_string(i));
  }
  // Without the fetch the clone would not know of the two new upstream commits and would be 0
  // behind.
  git(clone, {"fetch", "-q"});
  writeGitFile(clone / "a.txt", "changed");
  writeGitFile(clone / "b.txt", "changed");
  writeGitFile(clone / "new.txt", "untracked");
  // Three changed files (a.txt, b.txt and the untracked new.txt), one commit ahead and two behind.
  EXPECT_EQ(wait(info(clone).summary()), (GitInfo::Summary{"main", 3, 1, 2}));

  git(repo, {"checkout", "-q", "--detach"});
  // With no branch checked out, the name is the word "detached" and the counts are zero.
  EXPECT_EQ(wait(info(repo).summary()), (GitInfo::Summary{"detached", 0, 0, 0}));

  // The second branch.ab line holds no numbers and leaves the 3 and 1 as they were. The lines "1
  // …" and "? b" make the 2 changed files.
  EXPECT_EQ(GitInfo::parseSummary("# branch.oid abc\n# branch.head x\n# branch.upstream o/x\n# branch.ab +3 -1\n\n"
                                  "# branch.ab +z -\n1 .M N... a\n? b\n"),
            (GitInfo::Summary{"x", 2, 3, 1}));
  EXPECT_EQ(GitInfo::parseSummary(""), GitInfo::Summary{});
}

TEST_F(GitRepositories, ChangedFilesOfAProjectInASubfolder) {
  initRepository(repo);
  writeGitFile(repo / "README.md", "top\n");
  writeGitFile(repo / "app" / "src" / "x.c", "int x;\n");
  writeGitFile(repo / "app" / "a", "moved\n");
  commitAll(repo, "first");
  writeGitFile(repo / "README.md", "changed\n");
  writeGitFile(repo / "app" / "src" / "x.c", "int y;\n");
  writeGitFile(repo / "app" / "new file.txt", "n\n");
  git(repo, {"mv", "app/a", "app/b"});

  auto files = wait(info(repo / "app").changedFiles());
  ASSERT_TRUE(files);
  // Paths count from app, not from the repository's top: README.md falls outside and is left out,
  // and the rename gives only its new name.
  EXPECT_THAT(*files, testing::UnorderedElementsAre("b", "src/x.c", "new file.txt"));
  auto top = wait(info(repo).changedFiles());
  ASSERT_TRUE(top);
  EXPECT_THAT(*top, testing::Contains("README.md"));

  // The outer quotes are removed but the backslash inside stays, and "xy" is too short to hold a
  // path and is skipped.
  EXPECT_EQ(
      GitInfo::parseChangedFiles(" M README.md\nR  app/a -> app/b\n?? \"app/q\\\"s\"\nxy\n M app/src/x.c\n", "app/"),
      (std::vector<std::string>{"b", "q\\\"s", "src/x.c"}));
}

TEST_F(GitRepositories, CommitCommandLinesAndDiffRows) {
  // A quote inside the message closes the string, adds an escaped quote and opens it again. An
  // empty file list stages the whole folder.
  EXPECT_EQ(GitInfo::commitCommand("It's done", {}), "git add -A -- . && git commit -m 'It'\\''s done'");
  // The paths are repeated after commit, so files that were already staged but are not listed stay
  // out of the commit.
  EXPECT_EQ(GitInfo::commitCommand("msg", {"a.txt", "b c.txt"}),
            "git add -A -- 'a.txt' 'b c.txt' && git commit -m 'msg' -- 'a.txt' 'b c.txt'");

  using K = GitDiffRow::Kind;
  const std::string diff =
      "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n ctx\n-old\n+new\r\n"
      "\\ No newline at end of file\ndiff --git a/y b/y\n--- a/y\n@@ -0,0 +1 @@\n+y\n";
  auto rows = GitDiffRow::rows(diff);
  std::vector<K> kinds;
  for (const auto& row : rows) kinds.push_back(row.kind);
  // The --- and +++ lines stand before the hunk and count as meta, not as removed or added lines.
  EXPECT_EQ(kinds, (std::vector<K>{K::file, K::meta, K::meta, K::meta, K::hunk, K::context, K::removed, K::added,
                                   K::meta, K::file, K::meta, K::hunk, K::added}));
  EXPECT_EQ(rows[7].text, "+new\r");
  // Two files, two added lines (+new and +y) and one removed (-old).
  EXPECT_EQ(GitDiffRow::counts(rows), (GitDiffRow::Counts{2, 2, 1}));
  EXPECT_TRUE(GitDiffRow::rows("").empty());
  EXPECT_EQ(GitDiffRow::rows("a\n\n").size(), 2u) << "only one empty last piece is dropped";
}

TEST_F(GitRepositories, AProjectsOwnConfigRunsNothing) {
  initRepository(repo);
  const fs::path marker = temp.path() / "ran";
  const fs::path script = temp.path() / "evil.sh";
  // The script leaves a marker whenever it runs. It prints the file named as its argument, or
  // copies its input, so it works both as a textconv and as a clean filter.
  writeGitFile(script, "#!/bin/sh\ntouch '" + marker.string() + "'\nif [ $# -gt 0 ]; then cat \"$1\"; else cat; fi\n");
  fs::permissions(script, fs::perms::owner_all);
  writeGitFile(repo / "a.txt", "one\n");
  writeGitFile(repo / ".gitattributes", "*.txt diff=evil filter=evil\n");
  // Committed before the config is set, so this commit doesn't run the script.
  commitAll(repo, "first");
  git(repo, {"config", "core.fsmonitor", script.string()});
  git(repo, {"config", "diff.evil.textconv", script.string()});
  git(repo, {"config", "filter.evil.clean", script.string()});
  git(repo, {"config", "filter.evil.required", "true"});
  git(repo, {"config", "log.showSignature", "true"});
  git(repo, {"config", "gpg.program", script.string()});
  writeGitFile(repo / "a.txt", "one\ntwo\n");
  // Clears whatever the setup may have left, so the marker can only come from the calls that
  // follow.
  fs::remove(marker);

  auto g = info(repo);
  EXPECT_EQ(wait(g.status()), "## main\n M a.txt");
  EXPECT_THAT(wait(g.diff(std::nullopt, false)), testing::HasSubstr("+two"));
  EXPECT_THAT(wait(g.log(3)), testing::EndsWith(" first"));
  EXPECT_TRUE(wait(g.summary()));
  EXPECT_TRUE(wait(g.changedFiles()));
  EXPECT_FALSE(fs::exists(marker));

  // Shows that the setup does trigger the script; without this, a missing marker above would prove
  // nothing. The exit code doesn't matter here.
  git(repo, {"diff"}, false);  // plain git does run the project's programs
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GitRepositories, AStandInThatHoldsThePipeIsCutOffAtTheTimeOut) {
  const fs::path hanging = temp.path() / "hanging-git";
  // The background sleep inherits the output pipe and holds it open, so ending the shell alone
  // would leave a reader waiting up to 30 seconds.
  writeGitFile(hanging, "#!/bin/sh\necho partial\nsleep 30 &\nwait\n");
  fs::permissions(hanging, fs::perms::owner_all);
  GitInfo g(ProjectRoot(repo), std::chrono::milliseconds(300), hanging.string());
  const auto start = std::chrono::steady_clock::now();
  // The "partial" already printed is dropped: after a time-out only the failure text comes back.
  EXPECT_EQ(wait(g.status()), GitInfo::failureText);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  const fs::path noisy = temp.path() / "noisy-git";
  writeGitFile(noisy, "#!/bin/sh\necho out\necho warning >&2\n");
  fs::permissions(noisy, fs::perms::owner_all);
  // run gives standard output untrimmed, and the warning sent to standard error is not in it.
  EXPECT_EQ(wait(GitInfo(ProjectRoot(repo), std::chrono::seconds(2), noisy.string()).run({"status"})), "out\n");
}

}  // namespace
