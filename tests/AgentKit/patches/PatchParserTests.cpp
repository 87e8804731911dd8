/*
 * Checks what PatchParser::parse makes of patch text, in the '***' envelope form and as a unified
 * diff, and what PatchPreview shows for it. In the case table each input is parsed and drawn as
 * one short line by patchPicture, or turned into 'refused: ' and the message when a ToolCallError
 * is thrown, so that one string comparison covers kinds, paths, hunks and errors. No project
 * folder is set up: whether a hunk fits a real file is decided only when it is applied.
 */
#include <AgentKit/patches/FilePatch.hpp>
#include <AgentKit/tools/ToolCallError.hpp>

#include <gtest/gtest.h>

using namespace AgentKit;

namespace {

using PatchOp = FilePatch::Hunk::Op;
using PatchKind = FilePatch::Kind;

// A compact picture of parsed files: "update a.txt -> b.txt [@anchor|^7: c:x -:y +:z]".
std::string patchPicture(const std::vector<FilePatch>& files) {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += " | ";
    // A kind that is neither add nor update is drawn as a deletion.
    out += f.kind == PatchKind::add ? "add " : f.kind == PatchKind::update ? "update " : "delete ";
    out += f.path;
    if (f.moveTo) out += " -> " + *f.moveTo;
    // Braces are drawn for an added file even when it has no content, so an empty file reads 'add
    // empty.txt {}' and differs from one that was not parsed as an addition.
    if (f.kind == PatchKind::add) out += " {" + f.content + "}";
    for (const auto& h : f.hunks) {
      // Each hunk gets its own brackets, which shows where the parser split or joined them.
      out += " [";
      if (h.anchor) out += "@" + *h.anchor + " ";
      if (h.insertAfterLine) out += "^" + std::to_string(*h.insertAfterLine) + " ";
      for (std::size_t i = 0; i < h.lines.size(); ++i) {
        const auto& l = h.lines[i];
        // The space goes only between lines, because the anchor and the '^' number bring their
        // own. Anchor 'class Foo' with lines -a and +b gives '[@class Foo -:a +:b]'.
        out += (i ? " " : "") +
               std::string(l.op == PatchOp::context  ? "c:"
                           : l.op == PatchOp::remove ? "-:"
                                                     : "+:") +
               l.text;
      }
      out += "]";
    }
  }
  return out;
}

// Only ToolCallError counts as a refusal; another exception type would escape and fail the test.
std::string parsedOrRefusal(const std::string& text) {
  try {
    return patchPicture(PatchParser::parse(text));
  } catch (const ToolCallError& error) {
    return "refused: " + error.message();
  }
}

// Each name is different because a path named twice is refused, which would hide the limit on the
// number of files. Deletions are used since they need no hunks.
std::string manyFiles(int n) {
  std::string text = "*** Begin Patch\n";
  for (int i = 0; i < n; ++i) text += "*** Delete File: f" + std::to_string(i) + ".txt\n";
  return text + "*** End Patch\n";
}

}  // namespace

TEST(PatchParser, Cases) {
  const std::string beforeHeading =
      "refused: Line 1 of the patch comes before any '*** Update File:', '*** Add File:' or '*** Delete File:' "
      "heading.";
  const std::string moveMisplaced =
      "refused: Line 3 of the patch: '*** Move to: <new path>' goes on the line right after '*** Update File: <old "
      "path>'.";
  // Expected both for empty text and for text of blanks and fences alone, so fences count as no
  // content.
  const std::string noFile =
      "refused: The patch names no file. Start with '*** Begin Patch', then '*** Update File: <path>', '*** Add File: "
      "<path>' or '*** Delete File: <path>'.";
  const struct {
    const char* name;
    std::string text;
    // Blank context at the end of a hunk is dropped, but a hunk made of one blank line keeps it
    // and is drawn as '[c:]'. In an added file, blank lines between '+' lines are content and
    // those after the last are not.
    std::string expected;
  } cases[] = {
      {"fenced, Windows line ends",
       "```diff\r\n*** Begin Patch\r\n*** Update File: a.txt\r\n@@\r\n-x\r\n+y\r\n*** End Patch\r\n```\r\n",
       "update a.txt [-:x +:y]"},
      {"line numbers skip fences", "```\n*** Update File: a.txt\n*** Move to: b.txt\n*** Move to: c.txt\n```",
       "refused: Line 3 of the patch: '*** Move to: <new path>' goes on the line right after '*** Update File: <old "
       "path>'."},
      {"prose before the heading", "Here is the patch:\n*** Begin Patch\n*** Update File: a.txt\n-x\n+y\n",
       beforeHeading},
      {"no envelope lines, no @@", "*** Update File: a.txt\n x\n-y\n+z\n", "update a.txt [c:x -:y +:z]"},
      {"header with numbers and anchor", "*** Update File: a.txt\n@@ -12,4 +12,5 @@ func main()\n-a\n+b\n",
       "update a.txt [@func main() -:a +:b]"},
      {"header with numbers only", "*** Update File: a.txt\n@@ -12,4 +12,5 @@\n-a\n+b\n@@\n-c\n+d\n",
       "update a.txt [-:a +:b] [-:c +:d]"},
      {"plain anchor", "*** Update File: a.txt\n@@ class Foo\n-a\n+b\n", "update a.txt [@class Foo -:a +:b]"},
      {"lost leading space and empty line", "*** Update File: a.txt\n-a\nx = 1\n\n+b\n",
       "update a.txt [-:a c:x = 1 c: +:b]"},
      {"trailing blank context dropped", "*** Update File: a.txt\n-a\n+b\n \n\n@@\n-c\n+d\n",
       "update a.txt [-:a +:b] [-:c +:d]"},
      {"a lone blank context line stays", "*** Update File: a.txt\n@@\n \n@@\n-c\n+d\n", "update a.txt [c:] [-:c +:d]"},
      {"added file with blank lines", "*** Add File: n.txt\n+a\n\n+b\n\n\n*** Delete File: old.txt\n",
       "add n.txt {a\n\nb\n} | delete old.txt"},
      {"added file without + lines", "*** Add File: empty.txt\n*** Delete File: x\n", "add empty.txt {} | delete x"},
      {"added line without +", "*** Add File: n.txt\n+a\n b\n",
       "refused: Line 3 of the patch: every line of an added file starts with '+'."},
      {"pure move", "*** Update File: a.txt\n*** Move to: b.txt\n", "update a.txt -> b.txt"},
      {"blank line before the move", "*** Update File: a.txt\n\n*** Move to: b.txt\n", moveMisplaced},
      {"move to itself", "*** Update File: a.txt\n*** Move to: a.txt\n",
       "refused: Line 2 of the patch: '*** Move to:' needs a new path different from the old one."},
      {"lines of a deletion ignored", "*** Delete File: x\nanything at all\n-y\n", "delete x"},
      {"heading without a path", "*** Add File:   \n+a\n", "refused: Line 1 of the patch names no file."},
      {"same path twice", "*** Delete File: a.txt\n*** Update File: a.txt\n-x\n+y\n",
       "refused: The patch names a.txt more than once. Put all its changes under one heading."},
      {"move onto an added file", "*** Update File: a.txt\n*** Move to: b.txt\n*** Add File: b.txt\n+x\n",
       "refused: The patch names b.txt more than once. Put all its changes under one heading."},
      {"update changing nothing", "*** Update File: a.txt\n",
       "refused: The patch changes nothing in a.txt: give lines starting with '-' and '+'."},
      {"twenty files", manyFiles(20),
       "delete f0.txt | delete f1.txt | delete f2.txt | delete f3.txt | delete f4.txt | "
       "delete f5.txt | delete f6.txt | delete f7.txt | delete f8.txt | delete f9.txt | delete f10.txt | delete "
       "f11.txt | "
       "delete f12.txt | delete f13.txt | delete f14.txt | delete f15.txt | delete f16.txt | delete f17.txt | delete "
       "f18.txt | delete f19.txt"},
      {"twenty-one files", manyFiles(21), "refused: A patch may change at most 20 files; split it up."},
      {"empty", "", noFile},
      {"only blanks and fences", "```\n\n   \n```\n", noFile},
      {"git diff", "diff --git a/x b/x\nindex 1a2b..3c4d 100644\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@ ctx\n a\n-b\n+c\n",
       "update x [c:a -:b +:c]"},
      {"unified add and delete",
       "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 "
       "@@\n-gone\n",
       "add new.txt {one\ntwo\n} | delete old.txt"},
      {"both /dev/null", "--- /dev/null\n+++ /dev/null\n", "refused: Line 1 of the patch names no file."},
      {"rename lines only", "similarity index 100%\nrename from a.txt\nrename to b.txt\n", "update a.txt -> b.txt"},
      {"rename with hunks", "rename from a.txt\nrename to b.txt\n--- a/a.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-x\n+y\n",
       "update a.txt -> b.txt [-:x +:y]"},
      {"insertion after a line", "--- a/x\n+++ b/x\n@@ -7,0 +8,2 @@\n+p\n+q\n@@ -7,1 +7,2 @@\n a\n+b\n",
       "update x [^7 +:p +:q] [c:a +:b]"},
      {"--- inside a unified hunk", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n--- y\n+z\n", "update x [-:-- y +:z]"},
      {"--- ignored in the envelope before a hunk", "*** Update File: x\n--- a/x\n+++ b/x\n-a\n+b\n",
       "update x [-:a +:b]"},
      {"header path with tab and no prefix", "--- a/x.txt\t2024-01-01 10:00\n+++ x.txt\t2024-01-01\n-a\n+b\n",
       "update x.txt [-:a +:b]"},
      {"text before a unified header", "hello\n--- a/x\n+++ b/x\n",
       "refused: The patch is not in a form apply_patch reads. Start with '*** Begin Patch' and a '*** Update File: "
       "<path>' heading, or give a unified diff with '--- a/<path>' and '+++ b/<path>' lines."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsedOrRefusal(c.text), c.expected);
  }
}

TEST(PatchParser, Previews) {
  // Text that cannot be read as a patch gives an empty list here instead of an exception, so a
  // caller can ask for previews without a try block.
  EXPECT_TRUE(PatchPreview::previews("nonsense").empty());
  auto previews = PatchPreview::previews(
      "*** Begin Patch\n*** Update File: a.txt\n*** Move to: b.txt\n@@\n-one\n+ONE\n@@\n-two\n+TWO\n*** Add File: "
      "n.txt\n+x\n*** Delete File: d.txt\n*** End Patch\n");
  // One preview per file, in patch order; the two hunks of the first file share one.
  ASSERT_EQ(previews.size(), 3u);
  EXPECT_EQ(previews[0].title, "Move a.txt \u2192 b.txt");
  ASSERT_TRUE(previews[0].diff);
  // A moved file's diff carries the new path, and both of its header lines use it.
  EXPECT_EQ(previews[0].diff->path, "b.txt");
  // The preview has only the patch to go by, so numbering starts at 1 and the '⋯' line stands for
  // the unknown text between the hunks. It counts on both sides: one, ⋯, two make 3 old lines, and
  // ONE, ⋯, TWO make 3 new ones.
  EXPECT_EQ(previews[0].diff->text(), "--- a/b.txt\n+++ b/b.txt\n@@ -1,3 +1,3 @@\n-one\n+ONE\n \u22EF\n-two\n+TWO\n");
  EXPECT_EQ(previews[1].title, "Add n.txt");
  EXPECT_TRUE(previews[1].diff && previews[1].diff->isNewFile);
  EXPECT_EQ(previews[2].title, "Delete d.txt");
  // The patch holds no lines of a deleted file, so there is nothing to compare.
  EXPECT_FALSE(previews[2].diff);
}
