/*
 * Checks JSONToolCallParser, which turns JSON objects into tool calls, and JSONPrefixScanner,
 * which finds where a JSON value ends while its text is still arriving. The parser tests compare
 * parse, parseAll and parseObject on tagged and bare text. The scanner tests cover its verdicts,
 * its nesting limit and repeated scans. One streaming test joins the two: the scanner supplies the
 * end offset, and parseObject reads the text up to it.
 */
#include "ToolCallParserCases.hpp"

#include <LMCommon/toolcalls/JSONPrefixScanner.hpp>
#include <LMCommon/toolcalls/JSONToolCallParser.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using LMCommon::testing_support::call;

namespace {

// The last argument is what supportsBareJSON reports, as the test of untagged parsers shows.
JSONToolCallParser taggedParser() { return JSONToolCallParser("<tool_call>", "</tool_call>", true); }

// An outer id wins over one inside "function", and an id that is not a string is ignored.
// Arguments may be an object or a string containing one, but "[1, 2]" in a string is refused. They
// are also required, and "parameters" does not replace them. Doubled braces around the call are
// accepted, and a missing end tag is no obstacle.
TEST(JSONToolCallParser, ReadsTheNestedAndFlatForms) {
  struct Case {
    const char* content;
    std::optional<ToolCall> expected;
  };
  auto weather = call("get_weather", {{"city", "Oslo"}});
  std::vector<Case> cases = {
      {R"(<tool_call>{"name": "get_weather", "arguments": {"city": "Oslo"}}</tool_call>)", weather},
      {"  \n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>\n", weather},
      {R"({"id": "c1", "function": {"name": "get_weather", "arguments": {"city": "Oslo"}}})",
       call("get_weather", {{"city", "Oslo"}}, "c1")},
      {R"({"function": {"id": "inner", "name": "get_weather", "arguments": {"city": "Oslo"}}})",
       call("get_weather", {{"city", "Oslo"}}, "inner")},
      {R"({"id": "outer", "function": {"id": "inner", "name": "get_weather", "arguments": {"city": "Oslo"}}})",
       call("get_weather", {{"city", "Oslo"}}, "outer")},
      {R"({"id": 7, "name": "get_weather", "arguments": {"city": "Oslo"}})", weather},
      {R"({"name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"})", weather},
      {R"({"name": "f", "arguments": {"n": 1, "x": 2.5, "ok": true, "v": null, "l": [1, "a"]}})",
       call("f", {{"n", 1}, {"x", 2.5}, {"ok", true}, {"v", JSONValue()}, {"l", JSONValue::Array{1, "a"}}})},
      {"Sure, calling it now <tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}", weather},
      {R"({{"name": "get_weather", "arguments": {"city": "Oslo"}}})", weather},
      // Not calls.
      {R"({"name": "get_weather", "arguments": "[1, 2]"})", std::nullopt},
      {R"({"name": "get_weather", "arguments": "city=Oslo"})", std::nullopt},
      {R"({"name": "get_weather"})", std::nullopt},
      {R"({"name": "get_weather", "parameters": {"city": "Oslo"}})", std::nullopt},
      {R"({"name": 5, "arguments": {}})", std::nullopt},
      {R"({"arguments": {}})", std::nullopt},
      {R"(["get_weather"])", std::nullopt},
      {R"({"name": "get_weather", "arguments": {"city": "Oslo"})", std::nullopt},
      {R"({"name": "f", "arguments": {}} <tool_call>{"name": "g", "arguments": {}})", std::nullopt},
      {R"({{"name": "get_weather", "arguments": {}}} trailing})", std::nullopt},
      {"just prose", std::nullopt},
  };
  auto parser = taggedParser();
  for (const auto& c : cases) EXPECT_EQ(parser.parse(c.content, std::nullopt), c.expected) << c.content;
}

TEST(JSONToolCallParser, ReadsNothingWithoutBothTags) {
  // Without tags, parse and parseAll find nothing even in a valid call, so a caller with bare JSON
  // has to use parseObject.
  JSONToolCallParser untagged(std::nullopt, std::nullopt, true);
  EXPECT_EQ(untagged.parse(R"({"name": "f", "arguments": {}})", std::nullopt), std::nullopt);
  EXPECT_TRUE(untagged.parseAll(R"({"name": "f", "arguments": {}})", std::nullopt).empty());
  EXPECT_TRUE(untagged.parseObject(R"({"name": "f", "arguments": {}})").has_value());
  EXPECT_TRUE(untagged.supportsBareJSON());
  EXPECT_FALSE(JSONToolCallParser("<tool_call>", "</tool_call>", false).supportsBareJSON());
}

TEST(JSONToolCallParser, ParseAllReadsEveryCallInOrder) {
  auto parser = taggedParser();
  // The doubled opening tag must give b once, and the second call to a must not be merged with the
  // first. The tail, prose followed by an object that breaks off, must add nothing and leave the
  // earlier calls in place.
  std::string text =
      "<tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call>\n"
      "<tool_call><tool_call>{\"name\": \"b\", \"arguments\": {\"k\": 1}}</tool_call>"
      "<tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call><tool_call> prose <tool_call>{\"broken";
  auto calls = parser.parseAll(text, std::nullopt);
  EXPECT_EQ(calls, (std::vector<ToolCall>{call("a", {}), call("b", {{"k", 1}}), call("a", {})}));
  EXPECT_TRUE(parser.parseAll("", std::nullopt).empty());
}

using PrefixKind = JSONPrefixScanResult::Kind;

// Scans the whole text in one call.
JSONPrefixScanResult scanOnce(std::string_view text) { return JSONPrefixScanner().scan(text); }

// The offset in complete() is the position just past the value, counted from the start of the
// text, so "  {}" gives 4. A number needs a following byte to show that it has ended: "123" asks
// for more and "123 " gives 3. "01" ends after 1 byte because no digit may follow a leading zero.
// Literals, strings and containers end with their own last byte.
TEST(JSONPrefixScanner, JudgesTextsAsJSONBeginnings) {
  struct Case {
    std::string text;
    JSONPrefixScanResult expected;
  };
  auto complete = JSONPrefixScanResult::complete;
  auto more = JSONPrefixScanResult::needsMoreInput();
  auto invalid = JSONPrefixScanResult::invalid();
  std::vector<Case> cases = {
      {"{", more},
      {R"({"a":1})", complete(7)},
      {R"({"a":1} and more)", complete(7)},
      {"123", more},
      {"123 ", complete(3)},
      {"-x", invalid},
      {"1.x", invalid},
      {"[1,]", invalid},
      {R"({"a":1,})", invalid},
      {"01", complete(1)},
      {"  {}", complete(4)},
      {"\"a\nb\"", invalid},
      {R"("\u00e9\n")", complete(10)},
      {R"("\x")", invalid},
      {R"("\u12G4")", invalid},
      {"[1}", invalid},
      {R"({"a" 1})", invalid},
      {R"({1:2})", invalid},
      {"+1", invalid},
      {"-0.5e+10,", complete(8)},
      {"1e", more},
      {"1e+", more},
      {"1.", more},
      {"tru", more},
      {"true", complete(4)},
      {"trux", invalid},
      {"nul", more},
      {"[[], {}, [null, false]]", complete(23)},
      {"[1 2]", invalid},
      {"\"caf\xC3\xA9\"", complete(7)},
      {"\"\xFF\"", complete(3)},  // string bytes need not be valid UTF-8
      {"", more},
      {"   ", more},
      {"}", invalid},
      {"x", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(scanOnce(c.text), c.expected) << c.text;
}

// The limit counts open containers: 256 are allowed, and the 257th bracket, at offset 256, is
// refused.
TEST(JSONPrefixScanner, RefusesNestingBeyondTwoHundredFiftySixLevels) {
  EXPECT_EQ(scanOnce(std::string(256, '[')).kind, PrefixKind::needsMoreInput);
  JSONPrefixScanner scanner;
  std::string deep(257, '[');
  EXPECT_EQ(scanner.scan(deep).kind, PrefixKind::tooDeep);
  // The refused bracket is not consumed, so another scan meets it again and returns the same
  // verdict.
  EXPECT_EQ(scanner.consumed(), 256u);
  EXPECT_EQ(scanner.scan(deep).kind, PrefixKind::tooDeep);  // the same verdict at the same byte
  EXPECT_EQ(scanOnce(std::string(256, '[') + std::string(256, ']')), JSONPrefixScanResult::complete(512));
}

// A scanner resumes where it stopped, so its answer depends on whether unread text remains. With
// "{} x" the end is reported again, but once "{}" is used up a second scan asks for more input. A
// caller should therefore store the end offset when it is first returned.
TEST(JSONPrefixScanner, KeepsItsVerdictWhenScannedAgain) {
  JSONPrefixScanner scanner;
  EXPECT_EQ(scanner.scan("{} x"), JSONPrefixScanResult::complete(2));
  EXPECT_EQ(scanner.scan("{} x"), JSONPrefixScanResult::complete(2));
  JSONPrefixScanner atEnd;
  EXPECT_EQ(atEnd.scan("{}"), JSONPrefixScanResult::complete(2));
  EXPECT_EQ(atEnd.scan("{}"), JSONPrefixScanResult::needsMoreInput());
  JSONPrefixScanner bad;
  EXPECT_EQ(bad.scan("[1,]").kind, PrefixKind::invalid);
  // Scanning stops in front of the offending byte, here the "]" at offset 3.
  EXPECT_EQ(bad.consumed(), 3u);
  EXPECT_EQ(bad.scan("[1,]").kind, PrefixKind::invalid);
}

// A bare JSON call streamed token by token: the scanner follows the growing
// text and cuts the call off the moment it is complete, whatever the cuts.
TEST(JSONPrefixScanner, DelimitsABareJSONCallWhileItStreams) {
  // The escaped quotes and the brace inside the string would mislead code that merely counts
  // braces.
  const std::string call = R"({"name": "search", "arguments": {"q": "a \"}\" b", "n": [1, -2.5e3, true]}})";
  const std::string text = call + "\nI'll wait for the result.";
  auto parser = taggedParser();
  // Different step sizes move the cuts, so that they fall inside names, escapes, numbers and
  // literals.
  for (std::size_t step : {1u, 2u, 3u, 5u, 8u, 13u}) {
    JSONPrefixScanner scanner;
    std::string collected;
    std::optional<std::size_t> end;
    for (std::size_t at = 0; at < text.size() && !end; at += step) {
      collected += text.substr(at, step);
      // The scanner is given the whole text collected so far, not just the new piece, because its
      // offsets count from the beginning.
      auto result = scanner.scan(collected);
      ASSERT_NE(result.kind, PrefixKind::invalid) << collected;
      if (result.kind == PrefixKind::complete) end = result.endOffset;
      // Nothing is cut off before the call's last byte has arrived.
      if (collected.size() < call.size()) {
        ASSERT_FALSE(end);
      }
    }
    ASSERT_EQ(end, call.size()) << "step " << step;
    // With larger steps the collected text may already run past the call, hence the cut at the end
    // offset. Decoding the same object under "function" gives the expected value, which also shows
    // that the flat and nested forms agree.
    EXPECT_EQ(parser.parseObject(collected.substr(0, *end)),
              ToolCall::decode(PlainValue{{"function", PlainValue::parse(call)}}));
  }
}

TEST(JSONPrefixScanner, GivesUpEarlyOnTextThatCannotBecomeJSON) {
  JSONPrefixScanner scanner;
  EXPECT_EQ(scanner.scan("{\"name\""), JSONPrefixScanResult::needsMoreInput());
  // After a key only whitespace or a colon can follow, so the "i" at offset 8 settles the matter.
  // The space at offset 7 is still consumed.
  EXPECT_EQ(scanner.scan("{\"name\" is"), JSONPrefixScanResult::invalid());
  EXPECT_EQ(scanner.consumed(), 8u);
}

}  // namespace
