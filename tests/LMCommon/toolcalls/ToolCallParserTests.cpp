/*
 * Tests what a parser inherits when it supplies only its tags and `parse`: the default `parseAll`,
 * which cuts the text at start tags and offers the pieces to `parse`, and the default answer about
 * bare JSON. A small recording parser keeps what it was offered, so the tests can compare the
 * pieces as well as the resulting calls. A last test checks the parts and the message of a
 * name-mismatch error.
 */
#include <LMCommon/toolcalls/ToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolError.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

// Reads a piece "name" (after trimming spaces) as a call to `name` when it is
// a single word, and remembers every piece it was offered.
class RecordingParser : public ToolCallParser {
 public:
  explicit RecordingParser(std::optional<std::string> startTag) : startTag_(std::move(startTag)) {}
  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return std::nullopt; }
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override {
    // Recorded before any early return, so refused pieces show up in the tests too.
    pieces.emplace_back(content);
    sawTools.push_back(tools.has_value());
    auto first = content.find_first_not_of(' ');
    // Empty or blank content leaves here, so the trimming below has a first and a last character
    // to work with. For " ab " they are at 1 and 2, giving length 2.
    if (first == std::string_view::npos) return std::nullopt;
    auto word = content.substr(first, content.find_last_not_of(' ') - first + 1);
    if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) return std::nullopt;
    return ToolCall{ToolCall::Function(std::string(word), {}), std::nullopt};
  }

  // Mutable because `parse` is const. The two lists grow together, one entry per offered piece.
  mutable std::vector<std::string> pieces;
  mutable std::vector<bool> sawTools;

 private:
  std::optional<std::string> startTag_;
};

std::vector<std::string> names(const std::vector<ToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.function.name);
  return out;
}

}  // namespace

TEST(ToolCallParserDefault, ParseAllCutsAtEveryStartTagAndReadsEachNonEmptyPiece) {
  struct Case {
    std::optional<std::string> startTag;
    std::string text;
    std::vector<std::string> pieces;  // offered to parse, in order
    std::vector<std::string> calls;
  };
  // With a start tag, empty pieces are skipped. Without one, even empty text is offered once. End
  // tags play no part in the cutting, so "a</s> " arrives whole. For the tag "aa", "aaab" is cut
  // at 0 and the search goes on at 2, leaving "ab".
  std::vector<Case> cases = {
      {"<s>", "", {}, {}},
      {"<s>", "<s>", {}, {}},
      {"<s>", "<s>a<s>b<s>a", {"a", "b", "a"}, {"a", "b", "a"}},
      {"<s>", "a<s>b", {"a", "b"}, {"a", "b"}},
      {"<s>", "some prose <s>a", {"some prose ", "a"}, {"a"}},
      {"<s>", "<s>a<s><s>b", {"a", "b"}, {"a", "b"}},
      {"<s>", "<s>a</s> <s> ", {"a</s> ", " "}, {}},
      {"<s>", "a", {"a"}, {"a"}},
      {"<s>", "no tags here", {"no tags here"}, {}},
      // Non-overlapping, left to right: "<s<s>" holds one tag.
      {"<s>", "<s<s>a", {"<s", "a"}, {"a"}},
      {"aa", "aaab", {"ab"}, {"ab"}},
      // Without a start tag the whole text is read once, giving one call at most.
      {std::nullopt, "a", {"a"}, {"a"}},
      {std::nullopt, "", {""}, {}},
      {std::nullopt, "<s>a<s>b", {"<s>a<s>b"}, {}},
  };
  for (const auto& c : cases) {
    // A new parser for each case, since the recorded pieces pile up.
    RecordingParser parser(c.startTag);
    auto calls = parser.parseAll(c.text, std::nullopt);
    EXPECT_EQ(parser.pieces, c.pieces) << c.text;
    EXPECT_EQ(names(calls), c.calls) << c.text;
  }
}

TEST(ToolCallParserDefault, PassesTheToolsAndAnswersNoBareJSON) {
  RecordingParser parser("<s>");
  ToolDeclarations tools = std::vector<ToolDeclaration>{makeToolDeclaration("a", "", {})};
  auto calls = parser.parseAll("<s>a<s>a", tools);
  EXPECT_EQ(names(calls), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(parser.sawTools, (std::vector<bool>{true, true}));
  EXPECT_FALSE(parser.supportsBareJSON());
}

TEST(ToolError, DescriptionNamesTheDeclaredToolFirstAndTheRequestedFunctionSecond) {
  struct Case {
    std::string toolName, functionName, description;
  };
  // Names go into the message unescaped, so a quote inside a name stays as it is, and empty names
  // still give a full sentence.
  std::vector<Case> cases = {
      {"get_weather", "get_time", "Tool name mismatch: expected 'get_weather' but got 'get_time'"},
      {"it's", "two words", "Tool name mismatch: expected 'it's' but got 'two words'"},
      {"", "", "Tool name mismatch: expected '' but got ''"},
  };
  for (const auto& c : cases) {
    auto error = ToolError::nameMismatch(c.toolName, c.functionName);
    EXPECT_EQ(error.kind(), ToolError::Kind::nameMismatch);
    EXPECT_EQ(error.toolName(), c.toolName);
    EXPECT_EQ(error.functionName(), c.functionName);
    EXPECT_EQ(std::string(error.what()), c.description);
    EXPECT_EQ(error.errorDescription(), c.description);
  }
}
