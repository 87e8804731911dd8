/*
 * Exercises the two-step editing flow: a plan call checks the request and computes the new text,
 * summary and refusal without touching the disk, and apply later carries the plan out. Between the
 * two steps the tests change the project by rewriting, removing or recreating files and by
 * swapping folders for links, then check what apply refuses and what the disk holds. The helpers
 * work on raw bytes, so encodings and line ends are compared exactly. Tests share state through a
 * fixture that owns a temporary directory, with the project one level below it so that a sibling
 * folder can stand for "outside".
 */
#include <AgentKit/edits/PlannedWrite.hpp>
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "support/TempDirectory.hpp"

using namespace AgentKit;
namespace fs = std::filesystem;

namespace {

// Missing parent folders are created and an existing file is truncated, so the same call serves
// for fixtures and for simulating someone else's edit. The stream is a temporary: it is flushed
// and closed at the end of the statement, before the next step looks at the file.
void putPlanFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists.
std::string planFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns a refusal into its text. Another exception type passes through and fails the test, and a
// body that ends normally yields a marker that matches no expected message.
std::string refusalOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ToolCallError& error) {
    return error.message();
  }
  return "(no refusal)";
}

// Every file below a folder with its bytes, for "nothing changed" checks.
std::map<std::string, std::string> planTreeSnapshot(const fs::path& folder) {
  // Keyed by relative path and sorted by the map, so two snapshots compare with ==. Folders are
  // entries too, which makes a newly created empty folder show up as a difference.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? planFileBytes(entry.path()) : "<dir>";
  return out;
}

class PlannedChanges : public ::testing::Test {
 protected:
  // Must stay declared before project, whose initializer calls temp.path(); members are
  // initialized in declaration order.
  TestSupport::TempDirectory temp;
  fs::path project = temp.path() / "project";
  std::optional<FileTools> toolsStorage;
  // Builds the tools on first use and then hands out the same object for the whole test. The
  // project folder is created first, so the root exists when ProjectRoot receives it.
  FileTools& tools() {
    if (!toolsStorage) {
      fs::create_directories(project);
      toolsStorage.emplace(ProjectRoot(project));
    }
    return *toolsStorage;
  }
};

}  // namespace

TEST_F(PlannedChanges, WriteFileChecksAndSummaries) {
  fs::create_directories(project / "sub");
  EXPECT_EQ(refusalOf([&] { tools().planWrite(".", "x"); }), "'.' is a folder.");
  EXPECT_EQ(refusalOf([&] { tools().planWrite("sub", "x"); }), "'sub' is a folder.");

  // Exactly 2 MiB passes, one byte more is refused.
  EXPECT_NO_THROW(tools().planWrite("big.txt", std::string(2'097'152, 'a')));
  // The limit in the message is 2048 × 1024 = 2,097,152 bytes. Both calls only plan, so big.txt is
  // not written here.
  EXPECT_EQ(refusalOf([&] { tools().planWrite("big.txt", std::string(2'097'153, 'a')); }),
            "Content is larger than 2048 KB.");

  // A new three-line file in missing folders; applying creates them.
  auto created = tools().planWrite("new/dir/a.txt", "one\ntwo\nthree\n");
  // Three line feeds make three lines; the end of the text after the last one is not counted as a
  // fourth.
  EXPECT_EQ(created.summary, "Created new/dir/a.txt (3 lines)");
  // An unset old marks a file that did not exist at planning time. The deletion of the binary file
  // below has old set to "" instead.
  EXPECT_FALSE(created.old);
  EXPECT_TRUE(created.diff.isNewFile);
  tools().apply(created);
  EXPECT_EQ(planFileBytes(project / "new/dir/a.txt"), "one\ntwo\nthree\n");

  // The same text again: planned and applied, counting nothing.
  auto same = tools().planWrite("new/dir/a.txt", "one\ntwo\nthree\n");
  // The minus in the summaries is U+2212, not the ASCII hyphen, so expected texts must use the
  // escape.
  EXPECT_EQ(same.summary, "Wrote new/dir/a.txt (+0 \u22120)");
  tools().apply(same);

  // A binary file is not overwritten, but it can be deleted without a content test.
  putPlanFile(project / "bin.dat", std::string("\x00\x01\x02\x00", 4));
  EXPECT_EQ(refusalOf([&] { tools().planWrite("bin.dat", "x"); }),
            "bin.dat is a binary file; the agent only edits text files.");
  auto removal = tools().planDelete("bin.dat");
  // The old text stays empty because the content is not decoded, which leaves apply nothing to
  // compare with the bytes on disk.
  EXPECT_EQ(removal.old, "");
  EXPECT_EQ(removal.summary, "Deleted bin.dat");
  putPlanFile(project / "bin.dat", std::string("\x00\x09\x09\x00", 4));  // changed since: no test for it
  tools().apply(removal);
  EXPECT_FALSE(fs::exists(project / "bin.dat"));
  EXPECT_EQ(refusalOf([&] { tools().planDelete("sub"); }), "'sub' is a folder; delete_file only deletes files.");
  EXPECT_EQ(refusalOf([&] { tools().planDelete("gone.txt"); }), "'gone.txt' does not exist.");
}

TEST_F(PlannedChanges, EncodingsAreKept) {
  // UTF-16 little-endian with its mark stays UTF-16 and says so.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character becomes its own byte followed by a zero byte, so 'h' is stored as 68 00.
  for (char c : std::string("hello\n")) utf16 += std::string{c, '\0'};
  putPlanFile(project / "wide.txt", utf16);
  auto plan = tools().planWrite("wide.txt", "hello\nworld\n");
  EXPECT_EQ(plan.summary, "Wrote wide.txt (+1 \u22120) (kept as UTF-16 little-endian)");
  tools().apply(plan);
  // The write must put the mark back: 2 bytes of mark plus 12 characters of 2 bytes each give 26
  // bytes.
  std::string expected = "\xFF\xFE";
  for (char c : std::string("hello\nworld\n")) expected += std::string{c, '\0'};
  EXPECT_EQ(planFileBytes(project / "wide.txt"), expected);

  // A single-byte file cannot take an emoji.
  putPlanFile(project / "latin.txt", "caf\xE9 cr\xE8me\n");
  // The expected message is built from the encoding that detection reports, so the test does not
  // depend on which single-byte encoding is chosen.
  auto encoding = tools().readForChange(tools().resolve("latin.txt", true)).encoding;
  // The é fits the encoding and is not complained about; the message quotes just the character
  // that can't be stored.
  EXPECT_EQ(refusalOf([&] { tools().planWrite("latin.txt", "caf\u00E9 \U0001F600\n"); }),
            "latin.txt is stored as " + std::string(TextFileEncodings::displayName(encoding)) +
                ", which can't hold \"\U0001F600\". Nothing was changed. Use only characters that encoding has, or "
                "ask the user before converting the file to UTF-8.");

  // The escape-sequence note comes before the encoding note.
  putPlanFile(project / "cp.txt", "line \x93one\x94\nline two\n");
  // The curly quotes in 'old' match the bytes 0x93 and 0x94 because matching runs on decoded text.
  // The "\\n" is a backslash and an n, so the first search fails and the retry reads it as a line
  // break. Two lines become one, hence +1 −2.
  auto edited = tools().planEdit("cp.txt", "line \u201Cone\u201D\\nline two", "changed", false);
  auto name = std::string(TextFileEncodings::displayName(tools().readForChange(edited.path).encoding));
  EXPECT_EQ(edited.summary,
            "Edited cp.txt (1 replacement, +1 \u22122)\nNote: 'old' was not in the file as written; it matched once "
            "escape sequences such as \\n were read as the characters they stand for. Check the result. (kept as " +
                name + ")");
  // Without this, a file wrongly detected as UTF-8 could still satisfy the summary check, as the
  // name there comes from the same detection.
  EXPECT_NE(name, "UTF-8");
}

TEST_F(PlannedChanges, EditAndMultiEdit) {
  putPlanFile(project / "a.txt", "alpha\nbeta\ngamma\n");
  EXPECT_EQ(refusalOf([&] { tools().planEdit("missing.txt", "a", "b", false); }),
            "'missing.txt' does not exist. Use write_file to create it.");
  // The two empty edit lists fix the order of the checks: a missing file is reported before the
  // lack of edits.
  EXPECT_EQ(refusalOf([&] { tools().planMultiEdit("a.txt", {}); }), "multi_edit needs at least one edit.");
  EXPECT_EQ(refusalOf([&] { tools().planMultiEdit("missing.txt", {}); }),
            "'missing.txt' does not exist. Use write_file to create it.");

  // This plan is not applied, so the plans below still start from the original three lines.
  auto one = tools().planEdit("a.txt", "beta", "BETA", false);
  EXPECT_EQ(one.summary, "Edited a.txt (1 replacement, +1 \u22121)");

  // Edits run in sequence on the result so far: the second 'old' contains "ALPHA", which exists
  // only after the first edit.
  auto two = tools().planMultiEdit("a.txt", {{"alpha", "ALPHA", false}, {"ALPHA\nbeta", "ALPHA\nbeta2", false}});
  EXPECT_EQ(two.new_, "ALPHA\nbeta2\ngamma\n");
  EXPECT_EQ(two.summary, "Edited a.txt (2 edits, 2 replacements, +2 \u22122)");

  // The first edit consumed the only "alpha", so the second finds nothing. The refusal gives the
  // position in the list and covers the whole batch.
  EXPECT_EQ(refusalOf([&] {
              tools().planMultiEdit("a.txt", {{"alpha", "x", false}, {"alpha", "y", false}});
            }),
            "Edit 2 of 2 (as the file reads after the edits before it): The text in 'old' was not found in a.txt. It "
            "must match exactly, including indentation. Read the file first to copy the exact text.\nNothing was "
            "changed.");
  EXPECT_EQ(refusalOf([&] {
              tools().planMultiEdit("a.txt", {{"nope", "x", false}});
            }).substr(0, 15),
            "Edit 1 of 1: Th");
  // Both edits match, but beta → x → beta ends at the starting text, so the comparison has to be
  // made on the final result.
  EXPECT_EQ(refusalOf([&] {
              tools().planMultiEdit("a.txt", {{"beta", "x", false}, {"x", "beta", false}});
            }),
            "The edits cancel each other out; nothing to change.");

  putPlanFile(project / ".env", "KEY=1\n");
  EXPECT_EQ(refusalOf([&] { tools().planEdit(".env", "1", "2", false); }),
            "'.env' looks like it holds secrets (passwords, tokens or keys), so the agent doesn't read it. Ask the "
            "user for the specific value or setting name you need.");
}

TEST_F(PlannedChanges, ApplyRefusesWhatChangedMeanwhileAndKeepsTheMode) {
  putPlanFile(project / "a.txt", "one\n");
  ::chmod((project / "a.txt").c_str(), 0755);
  auto plan = tools().planEdit("a.txt", "one", "two", false);
  tools().apply(plan);
  struct stat st {};
  ASSERT_EQ(::stat((project / "a.txt").c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(planFileBytes(project / "a.txt"), "two\n");
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()), 1);

  // Planned against "two\n", the text left by the apply above; the rewrite on the next line makes
  // that basis outdated.
  auto stale = tools().planEdit("a.txt", "two", "three", false);
  putPlanFile(project / "a.txt", "two, changed by someone\n");
  EXPECT_EQ(refusalOf([&] { tools().apply(stale); }), "a.txt changed since the edit was proposed; read it again.");
  fs::remove(project / "a.txt");
  // The same stale plan gets a different answer once the file is gone: absence is reported, not a
  // change.
  EXPECT_EQ(refusalOf([&] { tools().apply(stale); }), "'a.txt' does not exist.");

  // Planned while b.txt was absent, so its mere presence at apply time is the conflict, whatever
  // it contains.
  auto creation = tools().planWrite("b.txt", "new\n");
  putPlanFile(project / "b.txt", "someone else\n");
  EXPECT_EQ(refusalOf([&] { tools().apply(creation); }),
            "b.txt was created by someone else meanwhile; read it and try again.");
  EXPECT_EQ(planFileBytes(project / "b.txt"), "someone else\n");
}

TEST_F(PlannedChanges, WritesStayInsideWhenAFolderBecomesALink) {
  putPlanFile(project / "sub/a.txt", "inside\n");
  putPlanFile(project / "sub/c.txt", "remove me\n");
  // The outside folder has files of the same names, so a followed link would overwrite a.txt or
  // delete c.txt and the snapshot would show it.
  putPlanFile(temp.path() / "outside/a.txt", "outside\n");
  putPlanFile(temp.path() / "outside/c.txt", "outside c\n");
  const auto before = planTreeSnapshot(temp.path() / "outside");

  auto write = tools().planWrite("sub/a.txt", "changed\n");
  // Needs a folder that does not exist yet, so creating parents is tested against the link as well
  // as writing and deleting.
  auto nested = tools().planWrite("sub/new/b.txt", "new\n");
  auto removal = tools().planDelete("sub/c.txt");
  // After approval, someone swaps the folder for a link to a folder outside.
  fs::rename(project / "sub", temp.path() / "moved-sub");
  fs::create_directory_symlink(temp.path() / "outside", project / "sub");

  for (const auto* plan : {&write, &nested, &removal}) {
    SCOPED_TRACE(plan->path.relative);
    auto refusal = refusalOf([&] { tools().apply(*plan); });
    // rfind with position 0 tests for a prefix; the link's target after it depends on the
    // temporary directory.
    EXPECT_EQ(refusal.rfind("'" + plan->path.relative + "' goes through 'sub', a symbolic link to ", 0), 0u) << refusal;
  }
  EXPECT_EQ(planTreeSnapshot(temp.path() / "outside"), before);
}

TEST_F(PlannedChanges, WritesRacingAFolderSwapNeverLandOutside) {
  // Another process swaps the folder with a link to a folder outside, over
  // and over, while the writes run: a write whose checks saw the folder may
  // open the link. Not one may land outside.
  putPlanFile(project / "sub/a.txt", "inside\n");
  putPlanFile(temp.path() / "outside/a.txt", "outside\n");
  fs::create_directory_symlink(temp.path() / "outside", project / "sub-link");
  const auto before = planTreeSnapshot(temp.path() / "outside");
  auto& t = tools();
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string a = (project / "sub").string(), b = (project / "sub-link").string();
    while (!stop) {
      // RENAME_EXCHANGE swaps the two names in one step, so "sub" exists throughout and is either
      // the folder or the link. Failed calls are not counted.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int written = 0;
  // Ends at the first change outside, so the number of writes in the failure message tells how
  // long it took.
  for (int i = 0; i < 3000 && planTreeSnapshot(temp.path() / "outside") == before; ++i) {
    try {
      // Planning is repeated each round because the previous write changed the file; either step
      // may meet the link and throw.
      t.apply(t.planWrite("sub/a.txt", "write " + std::to_string(i) + "\n"));
      ++written;
    } catch (const std::exception&) {
      // Refused while the link stood there: fine.
    }
  }
  // Must be set before the join, since the swapper loops until it sees the flag.
  stop = true;
  swapper.join();
  // With no successful swap the race never took place and the check below would prove nothing.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(planTreeSnapshot(temp.path() / "outside"), before) << "after " << written << " writes";
}

TEST_F(PlannedChanges, PatchOfSeveralFilesWritesNothingWhenOneChanged) {
  putPlanFile(project / "one.txt", "a\n");
  putPlanFile(project / "two.txt", "b\n");
  auto plans = tools().planPatch(
      "*** Begin Patch\n*** Update File: one.txt\n-a\n+A\n*** Update File: two.txt\n-b\n+B\n*** End Patch\n");
  ASSERT_EQ(plans.size(), 2u);
  putPlanFile(project / "two.txt", "b edited by the user\n");
  // one.txt comes first and its plan is still valid, yet it must stay untouched: one outdated file
  // stops the whole patch.
  EXPECT_EQ(refusalOf([&] { tools().applyAll(plans); }), "two.txt changed since the edit was proposed; read it again.");
  EXPECT_EQ(planFileBytes(project / "one.txt"), "a\n");
}
