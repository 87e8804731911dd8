/*
 * Checks tool calls written as function and parameter tags, from whole parser results down to the
 * scanner's decisions on partial text. The first two tests run the xmlFunction and qwen35 formats
 * through the shared case table and show where they differ. The others call QwenXMLPayloadScanner
 * directly: scan judges one function block, toolCallEnd finds where a wrapped block stops, and
 * unwrap strips the outer tags.
 */
#include "ToolCallParserCases.hpp"

#include <LMCommon/toolcalls/QwenXMLPayloadScanner.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommon::testing_support;

namespace {

using F = ToolCallFormat;
using None = std::optional<ToolCall>;
using PayloadScanner = QwenXMLPayloadScanner;

// Declaring n as an integer is what turns the text "42" into the number 42; without these
// declarations the same block yields the string "42".
const ToolDeclarations countTools = std::vector<ToolDeclaration>{
    tool("count", R"({"type": "object", "properties": {"n": {"type": "integer"}, "s": {"type": "string"}}})")};

std::string inToolCallTags(const std::string& inner) { return "<tool_call>\n" + inner + "\n</tool_call>"; }

TEST(XMLFunctionParser, ReadsOneFunctionBlockPerToolCall) {
  auto block = "<function=count>\n<parameter=n>\n42\n</parameter>\n</function>";
  // For xmlFunction the declarations guide types but do not limit names, so "other" is still read.
  // One line feed is dropped at each side of a value: "\n\n x \n\n" becomes "\n x \n", with its
  // spaces kept. A repeated parameter keeps its last value, and two function blocks inside one
  // pair of tags give no call at all, not the first one.
  expectParserCases(
      F::xmlFunction,
      {
          {"typed", inToolCallTags(block), {call("count", {{"n", 42}})}, call("count", {{"n", 42}}), countTools},
          {"untyped keeps text", inToolCallTags(block), {call("count", {{"n", "42"}})}},
          {"undeclared tool still read",
           inToolCallTags("<function=other></function>"),
           {call("other")},
           call("other"),
           countTools},
          {"value holding tags",
           inToolCallTags("<function=f><parameter=q>a</tool_call><b></parameter></function>"),
           {call("f", {{"q", "a</tool_call><b>"}})}},
          {"end tag in the middle", "<tool_call><function=f></function></tool_call> x", {}, None()},
          {"only one line feed dropped",
           inToolCallTags("<function=f><parameter=q>\n\n x \n\n</parameter></function>"),
           {call("f", {{"q", "\n x \n"}})}},
          {"repeated parameter",
           inToolCallTags("<function=f><parameter=q>1</parameter><parameter=q>2</parameter></function>"),
           {call("f", {{"q", "2"}})}},
          {"name with space", inToolCallTags("<function=get weather></function>"), {}, None()},
          {"parameter name with space",
           inToolCallTags("<function=f><parameter=a b>1</parameter></function>"),
           {},
           None()},
          {"second block", inToolCallTags("<function=a></function><function=b></function>"), {}, None()},
          {"missing function end", inToolCallTags("<function=f><parameter=q>1</parameter>"), {}, None()},
          {"two blocks at end of stream",
           inToolCallTags("<function=a></function>") + "\n" + inToolCallTags("<function=b></function>"),
           {call("a"), call("b")}},
          {"json object", inToolCallTags(R"({"name": "f", "arguments": {}})"), {}, None()},
      });
}

TEST(Qwen35ToolCallParser, AddsJSONCallsAndRefusesUndeclaredTools) {
  // Unlike xmlFunction, qwen35 refuses a name missing from the declarations, in both the tag and
  // the JSON form. Without declarations, or with an empty list, it accepts the undeclared name, so
  // an empty list does not mean that no tool is allowed.
  expectParserCases(
      F::qwen35,
      {
          {"xml",
           inToolCallTags("<function=count><parameter=n>7</parameter></function>"),
           {call("count", {{"n", 7}})},
           call("count", {{"n", 7}}),
           countTools},
          {"json",
           inToolCallTags(R"({"name": "count", "arguments": {"n": 7}})"),
           {call("count", {{"n", 7}})},
           std::nullopt,
           countTools},
          {"undeclared xml", inToolCallTags("<function=other></function>"), {}, None(), countTools},
          {"undeclared json", inToolCallTags(R"({"name": "other", "arguments": {}})"), {}, None(), countTools},
          {"no tools accepts any", inToolCallTags("<function=other></function>"), {call("other")}},
          {"empty tools accepts any",
           inToolCallTags("<function=other></function>"),
           {call("other")},
           std::nullopt,
           std::vector<ToolDeclaration>{}},
          {"prose", inToolCallTags("I will count."), {}, None()},
      });
}

TEST(QwenXMLPayloadScanner, DecidesAsSoonAsItCan) {
  struct Case {
    std::string text;
    bool atEnd;
    int kind;                  // 0 complete, 1 malformed, 2 need more
    std::size_t position = 0;  // end of a complete block, or where a malformed scan gave up
  };
  std::vector<Case> cases = {
      {"", false, 2},
      {"<func", true, 2},
      {"<func ion=f>", false, 1, 0},
      {"<function=get_wea", true, 2},
      {"<function=f>", false, 2},
      {"<function=f>", true, 0, 12},
      {"<function=f> word", false, 1, 13},
      {"<function=f></funct", true, 2},
      {"<function=f><param", true, 2},
      {"<function=f><parameter=q", false, 2},
      {"<function=f><parameter=q>text", true, 2},
      {"<function=f><parameter=>1</parameter>", false, 1, 24},
      {"<function=a b>", false, 1, 14},
      {"<function=f>\n<parameter=q>1</parameter>\n", true, 0, 40},
      {"<function=f></function> tail", false, 0, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = PayloadScanner::scan(c.text, c.atEnd);
    // The variant's index is compared with the kind numbers, so the order of its alternatives
    // matters here: Payload, Malformed, NeedMore.
    ASSERT_EQ(static_cast<int>(result.index()), c.kind);
    if (auto* payload = std::get_if<PayloadScanner::Payload>(&result)) {
      EXPECT_EQ(payload->end, c.position);
    }
    if (auto* malformed = std::get_if<PayloadScanner::Malformed>(&result)) {
      EXPECT_EQ(malformed->consumed, c.position);
    }
  }

  // Every prefix of a whole block is a valid beginning; the parameters come out raw.
  std::string block = "<function=f>\n<parameter=q>\n<b>x</b>\n</parameter>\n<parameter=q>2</parameter>\n</function>";
  // The cuts run from the empty text to one byte short of the block. They are scanned as not at
  // the end, because some of them, such as the bare "<function=f>" at cut 12, would count as
  // complete at the end of a stream.
  for (std::size_t cut = 0; cut < block.size(); ++cut) {
    auto result = PayloadScanner::scan(std::string_view(block).substr(0, cut), false);
    ASSERT_TRUE(std::holds_alternative<PayloadScanner::NeedMore>(result)) << "cut at " << cut;
  }
  auto result = PayloadScanner::scan(block, false);
  auto* payload = std::get_if<PayloadScanner::Payload>(&result);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->name, "f");
  ASSERT_EQ(payload->parameters.size(), 2u);
  // The scanner leaves both line feeds in place; dropping one at each side happens later, in the
  // parser.
  EXPECT_EQ(payload->parameters[0].second, "\n<b>x</b>\n");
  EXPECT_EQ(payload->end, block.size());
}

TEST(QwenXMLPayloadScanner, FindsTheEndOfAWholeToolCallBlock) {
  struct Case {
    std::string text;
    std::optional<std::size_t> end;
  };
  // The first end tag sits inside a parameter value, so a plain search for it would cut the block
  // short. The right end is the last byte of the text.
  std::string tricky = "<tool_call>\n<function=f><parameter=q>a</tool_call>b</parameter></function>\n</tool_call>";
  // Ends are offsets just past the closing tag. In the JSON row the opening tag and a space take
  // 12 bytes, the object 23, and a space with the end tag 13, which makes 48; the brace inside the
  // string does not close the object. Text after a finished function block gives no end, yet plain
  // prose ends at the first end tag, at 11 + 5 + 12 = 28.
  std::vector<Case> cases = {
      {tricky + " after", tricky.size()},
      {tricky.substr(0, tricky.size() - 1), std::nullopt},
      {R"(<tool_call> {"name": "f", "x": "}"} </tool_call>)", 48},
      {R"(<tool_call> {"name": "f")", std::nullopt},
      {"<tool_call><funct", std::nullopt},
      {"<tool_call>", std::nullopt},
      {"<tool_call>prose</tool_call> more</tool_call>", 28},
      {"prose<tool_call></tool_call>", std::nullopt},
      {"<tool_call><function=f></function> x</tool_call>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PayloadScanner::toolCallEnd(c.text), c.end) << c.text;
}

TEST(QwenXMLPayloadScanner, UnwrapsOnlyAnEndTagAtTheEnd) {
  std::optional<std::string> start = "<tool_call>", end = "</tool_call>";
  // Both tags are optional in the text, and the result is trimmed. An end tag followed by more
  // text refuses the whole input; the last line shows that the tag's position is the cause, since
  // the same text comes back unchanged when no end tag is configured.
  EXPECT_EQ(PayloadScanner::unwrap("  <tool_call> x </tool_call>\n", start, end), "x");
  EXPECT_EQ(PayloadScanner::unwrap("<tool_call> x", start, end), "x");
  EXPECT_EQ(PayloadScanner::unwrap("x </tool_call> y", start, end), std::nullopt);
  EXPECT_EQ(PayloadScanner::unwrap("x </tool_call> y", start, std::nullopt), "x </tool_call> y");
}

}  // namespace
