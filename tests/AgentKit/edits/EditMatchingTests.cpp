#include <AgentKit/edits/PlannedWrite.hpp>
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>

#include <gtest/gtest.h>

using namespace AgentKit;

namespace {

// The new text, the count and the retry flag, or the refusal's text.
struct EditCase {
  const char* name;
  std::string text;
  FileEdit edit;
  std::string expectedText;  // empty when a refusal is expected
  int count = 0;
  bool retried = false;
  std::string refusal;
};

const std::string notFound = "The text in 'old' was not found in a.txt. It must match exactly, including indentation.";

}  // namespace

TEST(EditMatching, ReplacementsRetriesAndRefusals) {
  const EditCase cases[] = {
      {"identical texts", "abc", {"x", "x", false}, "", 0, false, "'old' and 'new' are identical; nothing to change."},
      {"one match", "alpha\nbeta\n", {"beta", "gamma", false}, "alpha\ngamma\n", 1, false, ""},
      {"two matches without replace_all",
       "x = 1\nx = 1\n",
       {"x = 1", "x = 2", false},
       "",
       0,
       false,
       "The text in 'old' appears 2 times in a.txt. Include more surrounding lines to make it unique, or set "
       "replace_all to true."},
      {"two matches with replace_all", "x = 1\nx = 1\n", {"x = 1", "x = 2", true}, "x = 2\nx = 2\n", 2, false, ""},
      {"escaped line break", "first\nsecond\n", {"first\\nsecond", "one\\ntwo", false}, "one\ntwo\n", 1, true, ""},
      {"one line feed too many",
       "value = 1;\nnext();\n",
       {"value = 1;\n\n", "value = 2;\n\n", false},
       "value = 2;\nnext();\n",
       1,
       true,
       ""},
      {"retry that still matches twice",
       "a\nb\na\nb\n",
       {"a\\nb", "c", false},
       "",
       0,
       false,
       notFound + " Read the file first to copy the exact text."},
      // The new text starts with the meaningful line that already stands above the match.
      {"boundary line repeated above",
       "def handler():\n    return 1\n",
       {"    return 1\\n", "def handler():\\n    return 2\\n", false},
       "",
       0,
       false,
       notFound + " Closest lines:\n2\t    return 1"},
      {"closest line with one letter more",
       "int main() {\n    int counts = 0;\n}\n",
       {"int count = 0;", "int n;", false},
       "",
       0,
       false,
       notFound + " Closest lines:\n2\t    int counts = 0;"},
      {"nothing similar",
       "zzz\n",
       {"completely different", "x", false},
       "",
       0,
       false,
       notFound + " Read the file first to copy the exact text."},
      // The first line holds only spaces: no hint, although a later line would match.
      {"blank first line gives no hint", "abc\n", {"   \nabc!", "x", false}, "", 0, false, notFound},
      // Equal similarity keeps file order; a fourth candidate is never listed.
      {"three closest in file order",
       "value_a\nvalue_b\nvalue_c\nvalue_d\n",
       {"value_x", "y", false},
       "",
       0,
       false,
       notFound + " Closest lines:\n1\tvalue_a\n2\tvalue_b\n3\tvalue_c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto outcome = FileTools::applyEdit(c.edit, c.text, "a.txt");
      EXPECT_TRUE(c.refusal.empty()) << "expected a refusal";
      EXPECT_EQ(outcome.text, c.expectedText);
      EXPECT_EQ(outcome.count, c.count);
      EXPECT_EQ(outcome.usedEscapeRetry, c.retried);
    } catch (const ToolCallError& error) {
      EXPECT_EQ(error.message(), c.refusal);
    }
  }
}

TEST(EditMatching, SimilarityAndHintThreshold) {
  EXPECT_EQ(FileTools::lineSimilarity("same", "same"), 1.0);
  EXPECT_EQ(FileTools::lineSimilarity("a", "b"), 0.0);  // no bigrams at all
  EXPECT_DOUBLE_EQ(FileTools::lineSimilarity("night", "nacht"), 0.25);
  EXPECT_DOUBLE_EQ(FileTools::lineSimilarity("ABcd", "abce"), 2.0 * 2 / 6);
  // Exactly 0.5 is not kept: "abcd" and "abxy" share one of two bigrams each.
  EXPECT_DOUBLE_EQ(FileTools::lineSimilarity("abc", "abx"), 0.5);
  EXPECT_EQ(FileTools::closestLinesHint("abc", "abx\n"), " Read the file first to copy the exact text.");
  // Higher similarity first.
  EXPECT_EQ(FileTools::closestLinesHint("return total", "return totals + 1\nreturn total;\n"),
            " Closest lines:\n2\treturn total;\n1\treturn totals + 1");
}
