/*
 * Checks both directions of tool calls written as plain text: telling a model how to write them
 * and reading them back out of its replies. A prompt section lists the tools, a grammar limits the
 * names, and a history rewrite turns structured calls and results into tagged text. In the other
 * direction the parser yields calls plus the remaining prose, and the stream filter holds back
 * text that may be the start of a call. parseReply gives the parser tests the same tool names and
 * id prefix, so expected calls are numbered call_text_0, call_text_1 and so on.
 */
#include <AgentKit/session/TextToolCalls.hpp>
#include <AgentKit/tools/AgentToolName.hpp>
#include <AgentKit/tools/ToolSchemas.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace TTC = AgentKit::TextToolCalls;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;
using EngineKit::JSONValue;

// A set iterates in sorted order (list_files, read_file, search), and the marker index in the
// stream filter test relies on that.
const std::set<std::string> textCallTools{"read_file", "list_files", "search"};

// Strict unless asked otherwise: lenient mode also accepts forms that could be ordinary prose,
// such as a bare JSON object.
TTC::Parsed parseReply(std::string_view reply, bool lenient = false) {
  return TTC::parse(reply, textCallTools, lenient, "call_text");
}

TEST(TextToolCalls, PromptSection) {
  // With no tools the section is just its header, which then serves as the start of the expected
  // text below.
  const std::string header = TTC::promptSection({});
  EXPECT_TRUE(header.ends_with("Tools (a ? marks an optional argument):\n"));
  EXPECT_TRUE(header.starts_with("How to use tools:\nWrite a tool call on its own lines, exactly in this form:\n"));

  // Built to hit several rules at once: blank lines before a description of 250 characters, a
  // second line after it, a number among the required names, and an argument without a type.
  auto definition = JSONValue::object(
      {{"type", "function"},
       {"function",
        JSONValue::object(
            {{"name", "read_file"},
             {"description", "\n\n" + std::string(250, 'x') + "\nsecond"},
             {"parameters", JSONValue::object({{"type", "object"},
                                               {"required", JSONValue::array({"path", 3})},
                                               {"properties", JSONValue::object({
                                                                  {"limit", JSONValue::object({{"type", "integer"}})},
                                                                  {"path", JSONValue::object({{"type", "string"}})},
                                                                  {"big", JSONValue::object({})},
                                                              })}})}})}});
  // The description's first non-blank line is cut to 200 characters. Required arguments come first
  // and the optional ones follow sorted, big before limit; an argument without a type is shown as
  // string. The second definition has no name and yields no line.
  EXPECT_EQ(TTC::promptSection({definition, JSONValue::object({{"function", JSONValue::object({})}})}),
            header + "- read_file(path: string, big?: string, limit?: integer): " + std::string(200, 'x'));

  // Every tool of the catalogue gives one line.
  std::vector<JSONValue> catalogue;
  for (auto tool : AgentKit::AgentToolNames::allCases())
    catalogue.push_back(AgentKit::ToolSchemas::schema(tool, false));
  auto section = TTC::promptSection(catalogue);
  EXPECT_NE(section.find("\n- read_file(path: string"), std::string::npos);
  // The header has 8 line breaks and the tool lines are joined without one at the end, so three
  // tools would give 8 + 3 - 1 = 10.
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 8 + static_cast<long>(catalogue.size()) - 1);
}

TEST(TextToolCalls, GrammarGolden) {
  // Read as binary so that the bytes are compared unchanged. A file that cannot be opened leaves
  // the golden text empty.
  std::ifstream in(std::string(AGENTKIT_GOLDEN_DIR) + "/text_call_grammar.gbnf", std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  // One name is repeated and one is empty, so the golden text also pins what becomes of those.
  EXPECT_EQ(TTC::grammar({"read_file", "list_files", "read_file", ""}), golden.str());
  EXPECT_EQ(TTC::grammar({}), std::nullopt);
  // With no usable name there is no grammar at all, rather than one with an empty choice.
  EXPECT_EQ(TTC::grammar({"", ""}), std::nullopt);
  // The name is escaped twice, first as a JSON string and then as a grammar literal, so one quote
  // becomes \\\" in the result. The two UTF-8 bytes C3 A9 come out as the single code point \xE9.
  auto quoted = TTC::grammar({"a\"b\\c\xC3\xA9"});
  ASSERT_TRUE(quoted);
  EXPECT_NE(quoted->find(R"(name ::= "\"a\\\"b\\\\c\xE9\"")"), std::string::npos) << *quoted;
}

TEST(TextToolCalls, HistoryRewrite) {
  // The content and the first arguments have spaces around them to be trimmed, and the second
  // call's arguments are an array, which is replaced by an empty object.
  ChatMessage assistant(ChatRole::assistant, "  Looking.\n",
                        std::vector<ChatToolCall>{ChatToolCall("c1", {"read_file", " {\"path\": \"a\"} "}),
                                                  ChatToolCall("c2", {"search", "[1]"})});
  ChatMessage result1(ChatRole::tool, "one", {}, "c1", "read_file");
  ChatMessage result2(ChatRole::tool, "two", {}, "c2");
  auto rewritten = TTC::textHistory({ChatMessage(ChatRole::system, "sys"), ChatMessage(ChatRole::user, "hi"), assistant,
                                     result1, result2, ChatMessage(ChatRole::system, "later")});
  // Six messages become four: both tool results and the late system message join into one user
  // message, while the opening system message stays as it is.
  ASSERT_EQ(rewritten.size(), 4u);
  EXPECT_EQ(rewritten[0], ChatMessage(ChatRole::system, "sys"));
  EXPECT_EQ(rewritten[2], ChatMessage(ChatRole::assistant,
                                      "Looking.\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": "
                                      "\"a\"}}\n</tool_call>\n<tool_call>\n{\"name\": \"search\", \"arguments\": "
                                      "{}}\n</tool_call>"));
  // The second result carries no tool name, so its tag falls back to "tool".
  EXPECT_EQ(rewritten[3], ChatMessage(ChatRole::user,
                                      "<tool_result name=\"read_file\">\none\n</tool_result>\n\n<tool_result "
                                      "name=\"tool\">\ntwo\n</tool_result>\n\nlater"));

  // A tool result after a user message is merged into it.
  auto merged = TTC::textHistory({ChatMessage(ChatRole::user, "q"), result1});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, "q\n\n<tool_result name=\"read_file\">\none\n</tool_result>");
}

TEST(TextToolCalls, ParsesTaggedBlocks) {
  auto parsed =
      parseReply("Sure.\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n</tool_call>");
  // The arguments are written anew as compact JSON, so the space after the colon is gone.
  EXPECT_EQ(parsed, (TTC::Parsed{"Sure.", {ChatToolCall("call_text_0", {"read_file", R"({"path":"a.txt"})"})}}));

  // The first block has a raw line break inside a JSON string, which strict JSON forbids. The
  // second lacks its closing tag, nests the call under "function", and gives its parameters as a
  // string that holds JSON.
  parsed = parseReply(
      "<tool_call>{\"name\": \"search\", \"arguments\": {\"pattern\": \"a\nb\"}}</tool_call>"
      "<tool_call>{\"function\": {\"name\": \"read_file\", \"parameters\": \"{\\\"path\\\":1}\"}}");
  ASSERT_EQ(parsed.calls.size(), 2u);
  EXPECT_EQ(parsed.calls[0].function.arguments, R"({"pattern":"a\nb"})");
  EXPECT_EQ(parsed.calls[1], ChatToolCall("call_text_1", {"read_file", R"({"path":1})"}));
  EXPECT_EQ(parsed.text, "");

  // A block that cannot be read still becomes a call, with its text as the arguments, so the model
  // can be told about it.
  parsed = parseReply("<tool_call>garbage</tool_call>");
  EXPECT_EQ(parsed.calls, (std::vector<ChatToolCall>{ChatToolCall("call_text_0", {"invalid_tool_call", "garbage"})}));
  parsed = parseReply("<tool_call> {\"name\": \"edit_file\", \"arguments\": {broken </tool_call>");
  // The JSON is broken, yet the name can still be found; the whole trimmed block is then kept as
  // the arguments.
  EXPECT_EQ(parsed.calls[0].function.name, "edit_file");
  EXPECT_EQ(parsed.calls[0].function.arguments, "{\"name\": \"edit_file\", \"arguments\": {broken");

  // Bare tool-name tags inside a block are read when the name is known.
  parsed = parseReply("<tool_call><read_file><path>a.txt</path></read_file></tool_call>");
  EXPECT_EQ(parsed.calls[0], ChatToolCall("call_text_0", {"read_file", R"({"path":"a.txt"})"}));
}

TEST(TextToolCalls, ParsesOtherDialects) {
  struct DialectCase {
    std::string reply;
    bool lenient;
    std::vector<std::pair<std::string, std::string>> calls;
    std::string text;
  };
  // Each row pairs a reply with its calls and the text left over. In lenient mode a bare object
  // with just a name is a call, but an extra key beside the name keeps it prose. A parameter that
  // holds an array is parsed, while a plain 3 stays the string "3". Tool-name tags count in
  // lenient mode and for known names.
  const std::vector<DialectCase> cases{
      {"Plain answer {\"name\": \"read_file\"} \n", false, {}, "Plain answer {\"name\": \"read_file\"} \n"},
      {"Use {\"name\": \"read_file\"} now", true, {{"read_file", "{}"}}, "Use  now"},
      {"Keep {\"name\": \"read_file\", \"path\": \"x\"}", true, {}, "Keep {\"name\": \"read_file\", \"path\": \"x\"}"},
      {"a <function=read_file><parameter=path>\nx.txt\n</parameter></function> b",
       false,
       {{"read_file", R"({"path":"x.txt"})"}},
       "a  b"},
      {"<function=search>{\"pattern\": \"q\"}</function>", false, {{"search", R"({"pattern":"q"})"}}, ""},
      {R"(<invoke name="read_file"><parameter name="path">a.txt</parameter></invoke>)",
       false,
       {{"read_file", R"({"path":"a.txt"})"}},
       ""},
      {R"(<invoke name="search"><parameter name="limit">[1, 2]</parameter><parameter name="n">3</parameter></invoke>)",
       false,
       {{"search", R"({"limit":[1,2],"n":"3"})"}},
       ""},
      {R"(x <tool name="search" pattern="a &amp; b" limit="2"/> y)",
       false,
       {{"search", R"({"limit":"2","pattern":"a & b"})"}},
       "x  y"},
      {"<read_file><path>a.txt</path></read_file>", false, {}, "<read_file><path>a.txt</path></read_file>"},
      {"<read_file><path>a.txt</path></read_file>", true, {{"read_file", R"({"path":"a.txt"})"}}, ""},
      {"<other><path>a.txt</path></other>", true, {}, "<other><path>a.txt</path></other>"},
      {"```json\n{\"name\": \"search\", \"arguments\": {}}\n```<|python_tag|>", true, {{"search", "{}"}}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseReply(c.reply, c.lenient);
    std::vector<ChatToolCall> expected;
    for (std::size_t i = 0; i < c.calls.size(); ++i)
      expected.emplace_back("call_text_" + std::to_string(i),
                            ChatToolCall::Function{c.calls[i].first, c.calls[i].second});
    EXPECT_EQ(parsed.calls, expected) << c.reply;
    EXPECT_EQ(parsed.text, c.text) << c.reply;
  }
}

// No clock is checked; a parser that rescans the rest for every opening would show up as a test
// that hardly ends.
TEST(TextToolCalls, HostileRepliesEndInTime) {
  // Every character could open a tag and none does, so the text must come back whole.
  std::string many(200'000, '<');
  EXPECT_EQ(parseReply(many, true).text, many);
  std::string open = "<invoke name=\"read_file\"" + std::string(100'000, ' ');
  EXPECT_TRUE(parseReply(open, true).calls.empty());
  // An object nested 50,000 deep and never closed would exhaust the stack of a parser that
  // recurses without a limit.
  std::string braces(50'000, '{');
  EXPECT_TRUE(parseReply(braces, true).calls.empty());
  std::string tags;
  for (int i = 0; i < 20'000; ++i) tags += "<read_file><search>";
  EXPECT_TRUE(parseReply(tags, true).calls.empty());
}

TEST(TextToolCalls, StreamFilterHoldsBackMarkers) {
  TTC::StreamFilter filter(textCallTools);
  // Nine fixed markers come first, then one for each of the three tools, so index 9 is the first
  // tool's tag.
  EXPECT_EQ(filter.markers.size(), 12u);
  EXPECT_EQ(filter.markers[9], "<list_files>");
  // "<to" could still grow into "<tool_call>", so it is held while the text before it goes out.
  EXPECT_EQ(filter.feed("Hello <to"), "Hello ");
  EXPECT_EQ(filter.held, "<to");
  EXPECT_EQ(filter.feed("ol_call>"), "");
  EXPECT_TRUE(filter.holding);
  EXPECT_EQ(filter.held, "<tool_call>");
  // Once a marker is complete, everything after it is held too, since it belongs to the call.
  EXPECT_EQ(filter.feed("anything"), "");

  TTC::StreamFilter other(textCallTools);
  EXPECT_EQ(other.feed("a <"), "a ");
  EXPECT_EQ(other.held, "<");
  // "< " begins no marker, so the held "<" is released together with the new text.
  EXPECT_EQ(other.feed(" b"), "< b");
  EXPECT_EQ(other.feed("x ``"), "x ");
  // A marker may be split anywhere: two backticks and then "`tool" complete a fence.
  EXPECT_EQ(other.feed("`tool"), "");
  EXPECT_TRUE(other.holding);

  TTC::StreamFilter named(textCallTools);
  EXPECT_EQ(named.feed("see <sear"), "see ");
  EXPECT_EQ(named.feed("ch>"), "");
  EXPECT_EQ(named.held, "<search>");
}

}  // namespace
