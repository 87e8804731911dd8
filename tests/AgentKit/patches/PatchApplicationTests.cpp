/*
 * Checks how a parsed patch becomes new file text and then a list of planned writes. The first
 * test stays in memory: PatchParser::parse reads the patch, and the hunks go to
 * FilePatch::applyHunks or straight to locate. The other two build a temporary project, compare
 * the plans that FileTools::planPatch returns, and then hand them to applyAll. Refusals are thrown
 * as ToolCallError and turned into strings, so success and failure are compared alike. Planning
 * leaves the disk as it was, so several patches can be planned against the same files before one
 * is applied.
 */
#include <AgentKit/edits/PlannedWrite.hpp>
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/patches/FilePatch.hpp>
#include <AgentKit/tools/ToolCallError.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TempDirectory.hpp"

using namespace AgentKit;
namespace fs = std::filesystem;

namespace {

// Uses the hunks of the patch's first file and ignores its path: the name passed here appears only
// in refusal texts, so a case headed 'a/f' works too. Exceptions other than ToolCallError pass
// through and fail the test.
std::string hunksApplied(const std::string& patch, const std::string& text) {
  try {
    auto files = PatchParser::parse(patch);
    return FilePatch::applyHunks(files.at(0).hunks, text, "src/app.py");
  } catch (const ToolCallError& error) {
    return "refused: " + error.message();
  }
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// caller goes on. Binary mode keeps line feeds and NUL bytes as given.
void putPatchFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Drops the plans and keeps only the outcome; '(planned)' stands for success, so a patch that is
// wrongly accepted shows up as a plain string difference.
std::string patchRefusal(const FileTools& tools, const std::string& patch) {
  try {
    tools.planPatch(patch);
  } catch (const ToolCallError& error) {
    return error.message();
  }
  return "(planned)";
}

}  // namespace

TEST(PatchApplication, HunkPlacement) {
  const std::string u = "*** Update File: src/app.py\n";
  // Indentation example: '-if x:' fits the file's '    if x:' only after trimming, and the four
  // lost spaces are put before each added line, so '    w()' is written with eight. The
  // reverse-order case needs a search that can go back above the previous hunk. With an anchor
  // that is not found the cursor stays at the first line, so 'mid' lands after 'a'.
  const struct {
    const char* name;
    std::string patch, text, expected;
  } cases[] = {
      {"trailing spaces in the file are kept", u + " a\n-b\n+B\n", "a  \nb\t\nc\n", "a  \nB\nc\n"},
      {"lost indentation is carried to added lines", u + "-if x:\n-    y()\n+if z:\n+    w()\n",
       "def f():\n    if x:\n        y()\n", "def f():\n    if z:\n        w()\n"},
      {"added line after context takes the next old line's indentation", u + " def f():\n+pass\n-return 1\n",
       "def f():\n    return 1\n", "def f():\n    pass\n"},
      {"hunks in reverse order", u + "@@\n-c\n+C\n@@\n-a\n+A\n", "a\nb\nc\n", "A\nb\nC\n"},
      {"first occurrence at or after the cursor", u + " x\n-y\n+Y\n", "x\ny\nx\ny\n", "x\nY\nx\ny\n"},
      {"an anchor moves the cursor to the second occurrence", u + "@@ second\n x\n-y\n+Y\n",
       "first\nx\ny\nsecond\nx\ny\n", "first\nx\ny\nsecond\nx\nY\n"},
      {"insertion by -7,0", "--- a/f\n+++ b/f\n@@ -7,0 +8,2 @@\n+new1\n+new2\n", "1\n2\n3\n4\n5\n6\n7\n8\n",
       "1\n2\n3\n4\n5\n6\n7\nnew1\nnew2\n8\n"},
      {"only added lines, no anchor: appended", u + "+end\n", "a\nb\n", "a\nb\nend\n"},
      {"only added lines, anchor not found: after the cursor line", u + "@@ nowhere\n+mid\n", "a\nb\n", "a\nmid\nb\n"},
      {"no final line feed stays so", u + "-b\n+B\n", "a\nb", "a\nB"},
      {"an empty file gets a final line feed", u + "+one\n", "", "one\n"},
      {"second of three hunks does not match", u + "@@\n-a\n+A\n@@\n-def compute(x):\n+def compute(y):\n@@\n-c\n+C\n",
       "a\ndef compute(x, y):\nc\n",
       "refused: Change 2 of 3 for src/app.py does not match the file: its context and '-' lines must be the file's "
       "lines. Closest lines:\n2\tdef compute(x, y):\nNothing was changed. Read the file again and send the patch "
       "with its current lines."},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT line, so the name is what tells a failing case apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hunksApplied(c.patch, c.text), c.expected);
  }
  // Exact beats trimmed; the first position of the first successful pass wins.
  std::vector<std::string_view> lines{"  x", "x"};
  // Index 0 fits only after trimming and index 1 fits as it is, so 1 is returned although 0 comes
  // first.
  EXPECT_EQ(FilePatch::locate({"x"}, lines, 0), 1u);
  // Three wanted lines cannot fit into two.
  EXPECT_EQ(FilePatch::locate({"x", "x", "x"}, lines, 0), std::nullopt);
  // An empty pattern fits at the start position, even at 2, one past the last line.
  EXPECT_EQ(FilePatch::locate({}, lines, 2), 2u);
}

TEST(PatchApplication, PlansFilesAndMoves) {
  TestSupport::TempDirectory temp;
  FileTools::Limits limits;
  // The limit is inclusive and the refusal gives it in KB: 2048 / 1024 = 2.
  limits.writeBytes = 2048;
  FileTools tools(ProjectRoot(temp.path()), limits, true);
  putPatchFile(temp.path() / "a.txt", "one\ntwo\n");
  putPatchFile(temp.path() / "c.txt", "c\n");

  const std::string pad = "*** Delete File: c.txt\n";
  // The heading takes 23 bytes, so 2025 line feeds fill the patch to exactly 2048. Lines under a
  // deletion are ignored, so the padding changes only the size.
  std::string exact = pad + std::string(2048 - pad.size(), '\n');
  EXPECT_EQ(patchRefusal(tools, exact), "(planned)");
  EXPECT_EQ(patchRefusal(tools, exact + "\n"), "The patch is larger than 2 KB.");

  auto plans = tools.planPatch("*** Update File: a.txt\n*** Move to: b.txt\n@@\n-two\n+TWO\n");
  // A move gives two plans, the destination first and the source's removal last, so the text is at
  // its new place before the old file goes.
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].path.relative, "b.txt");
  EXPECT_EQ(plans[0].summary, "Moved a.txt \u2192 b.txt (+1 \u22121)");
  EXPECT_EQ(plans[0].movedFrom, "a.txt");
  // Nothing was at b.txt, so there is no old text, yet the diff is not that of a new file: it
  // compares with a.txt, hence +1 −1.
  EXPECT_FALSE(plans[0].old);
  EXPECT_FALSE(plans[0].diff.isNewFile);
  EXPECT_TRUE(plans[1].isMoveSource);
  EXPECT_FALSE(plans[1].new_);

  // A move without hunks has no line counts in its summary.
  auto pure = tools.planPatch("*** Update File: a.txt\n*** Move to: b.txt\n");
  EXPECT_EQ(pure[0].summary, "Moved a.txt \u2192 b.txt");
  EXPECT_EQ(patchRefusal(tools, "*** Update File: a.txt\n*** Move to: c.txt\n"),
            "c.txt already exists, so a.txt cannot be moved there.\nNothing was changed.");
  EXPECT_EQ(patchRefusal(tools, "*** Update File: a.txt\n-two\n+two\n"),
            "The patch leaves a.txt as it is; nothing to change.");
  EXPECT_EQ(patchRefusal(tools, "*** Add File: c.txt\n+c\n"),
            "c.txt already exists; change it with '*** Update File:' instead of adding it.\nNothing was changed.");
  EXPECT_EQ(patchRefusal(tools, "*** Update File: missing.txt\n-a\n+b\n"),
            "'missing.txt' does not exist. Use '*** Add File:' to create it.\nNothing was changed.");

  // Applied in order, the patch's plans write the destination and remove the source.
  tools.applyAll(plans);
  EXPECT_FALSE(fs::exists(temp.path() / "a.txt"));
  std::ifstream in(temp.path() / "b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\nTWO\n");
}

TEST(PatchApplication, FolderMoves) {
  TestSupport::TempDirectory temp;
  FileTools tools(ProjectRoot(temp.path()));
  putPatchFile(temp.path() / "docs/a.md", "a\n");
  putPatchFile(temp.path() / "docs/sub/b.md", "b\n");
  putPatchFile(temp.path() / "docs/c.md", "c\n");
  // Left out of the move: the summary counts three files, and this one gets no plan.
  putPatchFile(temp.path() / "docs/.DS_Store", "junk");
  fs::create_directories(temp.path() / "docs/empty");

  auto plans = tools.planPatch("*** Update File: docs\n*** Move to: archive/docs\n");
  // Three destination writes followed by three source removals.
  ASSERT_EQ(plans.size(), 6u);
  EXPECT_EQ(plans[0].summary, "Moved folder docs \u2192 archive/docs (3 files)");
  ASSERT_TRUE(plans[0].folderMove);
  EXPECT_EQ(plans[0].folderMove->files,
            (std::vector<std::string>{"archive/docs/a.md", "archive/docs/c.md", "archive/docs/sub/b.md"}));
  // The first plan speaks for the whole folder and lists its files in path order; the other writes
  // are flagged as part of it, so they need not be shown on their own.
  EXPECT_FALSE(plans[0].inFolderMove);
  EXPECT_TRUE(plans[1].inFolderMove && plans[2].inFolderMove);
  EXPECT_EQ(plans[1].summary, "Moved docs/c.md \u2192 archive/docs/c.md");
  EXPECT_TRUE(plans[1].diff.isEmpty());
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(plans[i].isMoveSource);

  tools.applyAll(plans);
  EXPECT_TRUE(tools.removeFolderIfEmpty("docs"));  // only .DS_Store and an empty folder were left
  EXPECT_FALSE(fs::exists(temp.path() / "docs"));
  EXPECT_TRUE(fs::exists(temp.path() / "archive/docs/sub/b.md"));

  // A folder that still holds a file stays, but its empty subfolders go.
  putPatchFile(temp.path() / "keep/file.txt", "x");
  fs::create_directories(temp.path() / "keep/empty/deeper");
  EXPECT_FALSE(tools.removeFolderIfEmpty("keep"));
  EXPECT_TRUE(fs::exists(temp.path() / "keep/file.txt"));
  EXPECT_FALSE(fs::exists(temp.path() / "keep/empty"));

  const std::string end = "\nNothing was changed.";
  fs::create_directories(temp.path() / "none");
  EXPECT_EQ(patchRefusal(tools, "*** Update File: none\n*** Move to: elsewhere\n"),
            "none has no files in it to move." + end);
  EXPECT_EQ(patchRefusal(tools, "*** Update File: keep\n*** Move to: keep/old\n"),
            "keep cannot be moved into itself (keep/old)." + end);
  EXPECT_EQ(patchRefusal(tools, "*** Update File: keep\n-x\n+y\n"),
            "'keep' is a folder. To move it put '*** Move to: <new folder>' on the next line." + end);
  // The length is needed because a string built from the bare literal would end at its first NUL
  // and be empty.
  putPatchFile(temp.path() / "bin/x.dat", std::string("\0\1\0", 3));
  EXPECT_EQ(patchRefusal(tools, "*** Update File: bin\n*** Move to: bin2\n"),
            "bin/x.dat is a binary file; the agent only edits text files. apply_patch moves folders of text files "
            "only; use run_command with mv for this one." +
                end);
  fs::create_directories(temp.path() / "linked");
  // The target is relative to 'linked' and reaches the file kept above, so the link is refused
  // although it is not broken.
  fs::create_symlink("../keep/file.txt", temp.path() / "linked/l");
  EXPECT_EQ(patchRefusal(tools, "*** Update File: linked\n*** Move to: linked2\n"),
            "linked/l is a link; apply_patch does not move folders with links in them. Use run_command with mv." + end);
  // Numbers 0 to 200 make 201 files, one more than allowed.
  for (int i = 0; i < 201; ++i) putPatchFile(temp.path() / "many" / (std::to_string(i) + ".txt"), "x\n");
  EXPECT_EQ(
      patchRefusal(tools, "*** Update File: many\n*** Move to: many2\n"),
      "many holds more than 200 files; apply_patch does not move a folder that large. Use run_command with mv." + end);
  fs::remove(temp.path() / "many/200.txt");
  // With 200 files left the move is accepted: 200 writes and 200 removals. The parser's limit of
  // 20 files does not apply, since the patch has one heading.
  EXPECT_EQ(tools.planPatch("*** Update File: many\n*** Move to: many2\n").size(), 400u);
}
