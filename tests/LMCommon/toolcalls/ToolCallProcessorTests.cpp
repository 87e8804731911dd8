/*
 * Feeds text to a tool-call processor in pieces and checks the ordered outputs: visible text,
 * calls and rejections. `run` hands over each chunk and then finishes, which settles whatever is
 * still held, and `describe` turns the outputs into lines that do not depend on where visible text
 * was cut. Fixed samples and random texts are replayed under many cuts, with a new processor each
 * time because it keeps state between chunks. The other tests cover ids, validation, limits,
 * recovery, the unordered interface and the helpers that recognise markers and frames.
 */
#include <LMCommon/text/GraphemeClusters.hpp>
#include <LMCommon/toolcalls/ToolCallFrameEnd.hpp>
#include <LMCommon/toolcalls/ToolCallProcessor.hpp>

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace LMCommon;

namespace {

using F = ToolCallFormat;
using Reason = RejectedToolCall::Reason;
using Output = ToolCallProcessor::Output;

// The default schema has the one string property that the sample calls use. Tests that need types
// or limits pass their own schema text.
ToolDeclaration declare(
    const std::string& name,
    const std::string& parametersJSON = R"({"type": "object", "properties": {"city": {"type": "string"}}})") {
  return {{"type", "function"}, {"function", {{"name", name}, {"parameters", PlainValue::parse(parametersJSON)}}}};
}

// Tells a generated id from one the call brought along, by shape alone: nine upper-case hex digits
// for mistral, otherwise "call_" and 32 lower-case ones. The prefix is tested first, so
// `substr(5)` is not reached for an id that is too short for it.
bool isFreshID(const std::string& id, F format) {
  auto hex = [](std::string_view digits, std::string_view alphabet, std::size_t count) {
    return digits.size() == count && digits.find_first_not_of(alphabet) == std::string_view::npos;
  };
  if (format == F::mistral) return hex(id, "0123456789ABCDEF", 9);
  return id.starts_with("call_") && hex(std::string_view(id).substr(5), "0123456789abcdef", 32);
}

// One line per output; neighbouring responses are joined, since where the
// processor cuts visible text carries no meaning. Calls show their name and
// arguments; an id must be fresh unless the call brought its own.
std::vector<std::string> describe(const std::vector<Output>& outputs, F format) {
  std::vector<std::string> lines;
  // True while the last line is visible text that the next response may extend.
  bool lastWasText = false;
  for (const auto& o : outputs) {
    switch (o.kind) {
      case Output::Kind::response:
        if (lastWasText)
          lines.back() += o.text;
        else
          lines.push_back("text:" + o.text);
        lastWasText = true;
        // Skips the reset below the switch, so a response that follows directly joins this line.
        continue;
      case Output::Kind::toolCall: {
        std::string line =
            "call:" + o.toolCall->function.name + " " + o.toolCall->toJSON()["function"]["arguments"].dump();
        const auto& id = o.toolCall->id;
        // Fresh ids are random, so they are left out of the line. An id the call brought, such as
        // "c1", shows as " id=c1" and a missing one as " id=none", which makes a lost id fail
        // against an expected line that names none.
        if (!id || !isFreshID(*id, format)) line += " id=" + id.value_or("none");
        lines.push_back(line);
        break;
      }
      case Output::Kind::rejectedToolCall: {
        const auto& r = *o.rejectedToolCall;
        // Absent tool names show as "-". The raw part is the preview, which for the short texts
        // used with this function is the complete rejected text.
        lines.push_back("rejected:" + std::string(rawValue(r.reason)) + " name=" + r.toolName.value_or("-") +
                        " raw=" + r.rawTextPreview);
        break;
      }
    }
    // After a call or a rejection the next text starts its own line, which keeps text before and
    // after a call apart.
    lastWasText = false;
  }
  return lines;
}

// Finishing comes once, after the last chunk. The processor is the caller's, so its counters and
// state can still be checked afterwards.
std::vector<Output> run(ToolCallProcessor& processor, const std::vector<std::string>& chunks) {
  std::vector<Output> all;
  for (const auto& chunk : chunks) {
    auto outputs = processor.process(chunk);
    all.insert(all.end(), outputs.begin(), outputs.end());
  }
  auto last = processor.finish();
  all.insert(all.end(), last.begin(), last.end());
  return all;
}

struct Sample {
  std::string label;
  F format;
  std::string text;
  // Lines as `describe` writes them, in output order.
  std::vector<std::string> expected;
  ToolDeclarations tools = std::nullopt;
  std::vector<std::string> atomic = {};  // special tokens that always arrive whole
};

// Positions where the text may be cut: between characters, never inside an
// atomic token.
std::vector<std::size_t> cutPoints(const Sample& s) {
  // Cutting by grapheme cluster keeps a base character and its combining marks in one chunk.
  auto boundaries = graphemeClusterBoundaries(s.text);
  std::vector<std::size_t> cuts;
  for (auto b : boundaries) {
    // A cut at either end would only produce an empty chunk.
    if (b == 0 || b == s.text.size()) continue;
    bool inside = false;
    // Both comparisons are strict, so a cut right before or after the token is allowed. For the 14
    // bytes of "<|python_tag|>" at offset 0, cuts 1 to 13 are refused and 14 is kept.
    for (const auto& token : s.atomic)
      for (auto at = s.text.find(token); at != std::string::npos; at = s.text.find(token, at + 1))
        inside = inside || (b > at && b < at + token.size());
    if (!inside) cuts.push_back(b);
  }
  return cuts;
}

// Needs ascending cuts within the text. It gives one chunk more than there are cuts, and the
// chunks joined are the text again: "abcd" cut at 1 and 3 gives "a", "bc" and "d". Without cuts
// the whole text is the single chunk.
std::vector<std::string> chunksAt(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> chunks;
  std::size_t from = 0;
  for (auto cut : cuts) {
    chunks.push_back(text.substr(from, cut - from));
    from = cut;
  }
  chunks.push_back(text.substr(from));
  return chunks;
}

// A list, even of one tool, makes the processor reject calls to other names. The samples without a
// list get calls to "f" through undeclared.
const ToolDeclarations weatherTools = std::vector<ToolDeclaration>{declare("get_weather")};

// Fixed texts with hand-written results, which the chunking test replays. They cover the same
// questions across the formats: a call between prose, text that only resembles a call, a call
// broken off at the end, and several calls in order. The results also fix which failures are shown
// as text and which become rejections: a JSON object without a call's keys stays text, while one
// with "arguments" but no name is rejected.
std::vector<Sample> samples() {
  // Written without a space because arguments are compared in their serialised form, which is
  // compact even where the sample has a space after the colon.
  const std::string paris = R"({"city":"Paris"})";
  // Some results follow from where a damaged marker ends. In "a </tool_cal</tool_call>l> b" the
  // damaged beginning runs through the first ">", so the end tag after it is swallowed and "a l>
  // b" remains. In "{</tool_cal]<think>l>" it stops at "]", which leaves "{<think>l>". For llama3,
  // an array made up of calls loses its brackets and commas, but one that mixes a call with a
  // plain object keeps them as text around the call.
  return {
      {"json tagged call between prose",
       F::json,
       R"(Hello <tool_call>{"name": "f", "arguments": {"city": "Paris"}}</tool_call> bye)",
       {"text:Hello ", "call:f " + paris, "text: bye"}},
      {"json bare call",
       F::json,
       R"(Result: {"name": "f", "arguments": {}} done)",
       {"text:Result: ", "call:f {}", "text: done"}},
      {"json object that is no call stays text",
       F::json,
       R"(Data {"a": 1} and {x} end)",
       {R"(text:Data {"a": 1} and {x} end)"}},
      {"json comparison signs are text", F::json, "if a < b and c <= d then <", {"text:if a < b and c <= d then <"}},
      {"json near-miss tag",
       F::json,
       "a <tool_cal>x b",
       {"text:a ", "rejected:malformed_syntax name=- raw=<tool_cal>", "text:x b"}},
      {"json two calls keep their order",
       F::json,
       R"(<tool_call>{"name": "a", "arguments": {}}</tool_call>mid<tool_call>{"name": "b", "arguments": {}}</tool_call>)",
       {"call:a {}", "text:mid", "call:b {}"}},
      {"json end tag inside arguments",
       F::json,
       R"(<tool_call>{"name": "f", "arguments": {"city": "</tool_call>"}}</tool_call>!)",
       {R"(call:f {"city":"</tool_call>"})", "text:!"}},
      {"json call unfinished at the end",
       F::json,
       R"(Hi <tool_call>{"name": "f")",
       {"text:Hi ", R"(rejected:incomplete_output name=- raw=<tool_call>{"name": "f")"}},
      {"json bare object with arguments but no name",
       F::json,
       R"(x {"arguments": {}} y)",
       {"text:x ", "rejected:missing_tool_name name=- raw={\"arguments\": {}}", "text: y"}},
      {"json unparsable tagged payload",
       F::json,
       "<tool_call>not json</tool_call>ok",
       {"rejected:malformed_syntax name=- raw=<tool_call>not json</tool_call>", "text:ok"}},
      {"json with declared tools",
       F::json,
       R"(Hi <tool_call>{"name": "get_weather", "arguments": {"city": "Paris"}}</tool_call>)",
       {"text:Hi ", "call:get_weather " + paris},
       weatherTools},
      {"json undeclared tool",
       F::json,
       R"(<tool_call>{"name": "g", "arguments": {}, "id": "c1"}</tool_call>)",
       {R"(rejected:undeclared_tool name=g raw=<tool_call>{"name": "g", "arguments": {}, "id": "c1"}</tool_call>)"},
       weatherTools},
      {"gpt_oss text calls",
       F::gptOSS,
       R"(a <tool_call>{"name": "f", "arguments": {}}</tool_call> {"b": 1})",
       {"text:a ", "call:f {}", R"(text: {"b": 1})"}},
      {"qwen3_5 function block",
       F::qwen35,
       "Go <tool_call>\n<function=f>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call> done",
       {"text:Go ", "call:f " + paris, "text: done"}},
      {"xml_function block",
       F::xmlFunction,
       "<tool_call>\n<function=f>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>",
       {"call:f " + paris}},
      {"glm4 pairs",
       F::glm4,
       "x<tool_call>f\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value></tool_call>y",
       {"text:x", "call:f " + paris, "text:y"}},
      {"gemma call",
       F::gemma,
       "ok <start_function_call>call:f{city:<escape>Paris<escape>}<end_function_call>",
       {"text:ok ", "call:f " + paris}},
      {"gemma4 call",
       F::gemma4,
       "<|tool_call>call:f{city:<|\"|>Paris<|\"|>}<tool_call|> then",
       {"call:f " + paris, "text: then"}},
      {"kimi_k2 section",
       F::kimiK2,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.f:0<|tool_call_argument_begin|>{\"city\": "
       "\"Paris\"}<|tool_call_end|><|tool_calls_section_end|>",
       {"call:f " + paris}},
      {"minimax_m2 invoke",
       F::minimaxM2,
       R"(A<minimax:tool_call><invoke name="f"><parameter name="city">Paris</parameter></invoke></minimax:tool_call>B)",
       {"text:A", "call:f " + paris, "text:B"}},
      {"atem block",
       F::atem,
       "<atem:function_calls>\n<atem:invoke name=\"f\"><atem:parameter name=\"city\">Paris</atem:parameter>"
       "</atem:invoke>\n</atem:function_calls>",
       {"call:f " + paris},
       std::vector<ToolDeclaration>{declare("f")}},  // the atem parser reads declared tools only
      {"lfm2 bracketed call",
       F::lfm2,
       R"(<|tool_call_start|>[f(city="Paris")]<|tool_call_end|> ok)",
       {"call:f " + paris, "text: ok"}},
      {"lfm2 call open at the end",
       F::lfm2,
       R"(Sure <|tool_call_start|>[f(city="Paris")])",
       {"text:Sure ", "call:f " + paris}},
      {"lfm2 list never closed",
       F::lfm2,
       R"x(<|tool_call_start|>[f(city="Paris"))x",
       {R"x(rejected:incomplete_output name=- raw=<|tool_call_start|>[f(city="Paris"))x"}},
      {"mistral calls run to the end",
       F::mistral,
       R"(Sure. [TOOL_CALLS]f[ARGS]{"city": "Paris"})",
       {"text:Sure. ", "call:f " + paris}},
      {"mistral second call unfinished",
       F::mistral,
       R"([TOOL_CALLS]f[ARGS]{}[TOOL_CALLS]g[ARGS]{"x": )",
       {"call:f {}", R"(rejected:incomplete_output name=- raw=[TOOL_CALLS]g[ARGS]{"x": )"}},
      {"mistral brackets in prose", F::mistral, "see [1] and [TOOL", {"text:see [1] and [TOOL"}},
      {"llama3 python tag",
       F::llama3,
       R"(<|python_tag|>{"name": "f", "parameters": {"city": "Paris"}})",
       {"call:f " + paris},
       std::nullopt,
       {"<|python_tag|>"}},
      {"llama3 bare call after prose",
       F::llama3,
       R"(Let me check. {"name": "f", "parameters": {}})",
       {"text:Let me check. ", "call:f {}"}},
      {"llama3 plain object", F::llama3, R"(As JSON: {"a": 1})", {R"(text:As JSON: {"a": 1})"}},
      {"llama3 array of calls",
       F::llama3,
       R"([{"name": "f", "parameters": {}}, {"name": "g", "parameters": {"city": "Paris"}}])",
       {"call:f {}", "call:g " + paris}},
      {"llama3 array of calls after prose, then prose",
       F::llama3,
       R"(Both: [ {"name": "f", "parameters": {}},{"name": "g", "parameters": {}} ] done)",
       {"text:Both: ", "call:f {}", "call:g {}", "text: done"}},
      {"llama3 array of plain objects",
       F::llama3,
       R"(Rows [{"a": 1}, {"b": 2}].)",
       {R"(text:Rows [{"a": 1}, {"b": 2}].)"}},
      {"llama3 array with a call and a plain object",
       F::llama3,
       R"([{"name": "f", "parameters": {}}, {"b": 2}])",
       {"text:[", "call:f {}", R"(text:, {"b": 2}])"}},
      {"llama3 brackets in prose", F::llama3, "see [1] and [x, {y}] or [", {"text:see [1] and [x, {y}] or ["}},
      {"json stray end-tag beginning before an end tag", F::json, "a </tool_cal</tool_call>l> b", {"text:a l> b"}},
      {"json near miss ends at its first > or ]", F::json, "{</tool_cal]<think>l>", {"text:{<think>l>"}},
      {"json with tools, a call after a stray end-tag beginning, then a bare one",
       F::json,
       R"(</tool_cal{"name":"search","arguments":{}}</tool_call>{"name":"search","arguments":{}})",
       {"call:search {}", "call:search {}"},
       std::vector<ToolDeclaration>{declare("search")}},
      {"llama3 python tag inside a brace that never closes",
       F::llama3,
       R"({<|python_tag|>{"name":"search","arguments":{}}, )",
       {"call:search {}", "text:, "},
       std::nullopt,
       {"<|python_tag|>"}},
      {"llama3 python tag inside a brace, with tools",
       F::llama3,
       R"({<|python_tag|>{"name":"search","arguments":{}}, )",
       {"call:search {}", "text:, "},
       std::vector<ToolDeclaration>{declare("search")},
       {"<|python_tag|>"}},
  };
}

// Every sample gives the same events whole, cut in two at every position,
// one character at a time and in random chunks.
TEST(ToolCallProcessor, AnyChunkingGivesTheSameEventsInEveryFormat) {
  // The fixed seed repeats the same cuts on every run. The generator's raw numbers are used
  // without a distribution, whose results may differ between standard libraries.
  std::mt19937 random(7);
  for (const auto& sample : samples()) {
    SCOPED_TRACE(sample.label);
    auto cuts = cutPoints(sample);
    // Starts with the two extremes: everything in one chunk, and the smallest pieces the sample
    // allows.
    std::vector<std::vector<std::string>> chunkings = {{sample.text}, chunksAt(sample.text, cuts)};
    for (auto cut : cuts) chunkings.push_back(chunksAt(sample.text, {cut}));
    // A text without cut points can only be sent whole, so random rounds would add nothing.
    for (int round = 0; round < 20 && !cuts.empty(); ++round) {
      // Each cut is kept with a chance of one in four. Sometimes none is kept, which merely
      // repeats the whole text.
      std::vector<std::size_t> some;
      for (auto cut : cuts)
        if (random() % 4 == 0) some.push_back(cut);
      chunkings.push_back(chunksAt(sample.text, some));
    }
    for (const auto& chunks : chunkings) {
      ToolCallProcessor processor(sample.format, sample.tools, {});
      auto got = describe(run(processor, chunks), sample.format);
      // Stops at the first chunking that differs, so one broken sample does not print a failure
      // for each of its many cuts.
      ASSERT_EQ(got, sample.expected) << "chunks: " << chunks.size() << ", first: " << chunks.front();
      // After finishing, nothing may stay behind: a leftover buffer would be text or a call that
      // was never reported.
      EXPECT_EQ(processor.state(), ToolCallProcessor::State::normal);
      EXPECT_TRUE(processor.toolCallBuffer().empty());
    }
  }
}

TEST(ToolCallProcessor, ReportsEachChunkAsSoonAsItIsDecided) {
  ToolCallProcessor processor(F::json, std::nullopt, {});
  // "Hello " can go out at once, but "<tool_" may still become a start tag and has to wait.
  auto first = processor.process("Hello <tool_");
  ASSERT_EQ(first, std::vector<Output>{Output::response("Hello ")});
  // The JSON is complete here, yet the end tag is not, so nothing is reported until the next chunk
  // decides it.
  EXPECT_TRUE(processor.process(R"(call>{"name": "f", "arguments": {}}</tool_)").empty());
  auto third = processor.process("call> bye");
  // The call comes before the text that followed it. The size is asserted first because the lines
  // below index into the result.
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].toolCall->function.name, "f");
  EXPECT_TRUE(isFreshID(*third[0].toolCall->id, F::json)) << *third[0].toolCall->id;
  EXPECT_EQ(third[1], Output::response(" bye"));

  // A comparison sign is released in the same call, after the text before it.
  ToolCallProcessor prose(F::json, std::nullopt, {});
  // Compared as raw outputs on purpose: `describe` would join the two responses and hide that they
  // are separate.
  EXPECT_EQ(prose.process("so a < b"), (std::vector<Output>{Output::response("so a "), Output::response("< b")}));
  EXPECT_EQ(prose.state(), ToolCallProcessor::State::normal);
}

TEST(ToolCallProcessor, HeldTagBeginningsAtTheEnd) {
  struct Case {
    std::string held;
    std::vector<std::string> expected;
  };
  // At the end of the stream a held beginning is rejected once it is close enough to the marker.
  // "<tool_call>" has 11 characters: nine or ten of them count as a broken call, while eight are
  // handed back as text.
  for (const auto& c : std::vector<Case>{
           {"<tool_cal", {"rejected:incomplete_output name=- raw=<tool_cal"}},
           {"<tool_ca", {"text:<tool_ca"}},
           {"<tool_call", {"rejected:incomplete_output name=- raw=<tool_call"}},
       }) {
    SCOPED_TRACE(c.held);
    ToolCallProcessor processor(F::json, std::nullopt, {});
    EXPECT_EQ(describe(run(processor, {c.held}), F::json), c.expected);
    EXPECT_EQ(processor.rejectedToolCallCount(), c.expected.front().starts_with("rejected") ? 1 : 0);
  }
}

TEST(ToolCallProcessor, IdsAreUniqueAndRepeatedIdsAreReplaced) {
  for (auto format : {F::json, F::mistral}) {
    SCOPED_TRACE(std::string(rawValue(format)));
    ToolCallProcessor processor(format, std::nullopt, {});
    // The same id is written the way each format carries it, as a JSON key or after "[CALL_ID]".
    std::string text = format == F::json ? R"(<tool_call>{"name": "f", "arguments": {}, "id": "same"}</tool_call>)"
                                         : R"([TOOL_CALLS]f[CALL_ID]same[ARGS]{})";
    std::vector<std::string> chunks;
    // Three calls claim one id. The first keeps it, and the later ones get generated ids so that
    // no two calls share one.
    for (int i = 0; i < 3; ++i) chunks.push_back(text);
    // Fifty more calls bring no id, so json ends with 53 outputs and mistral with 3.
    if (format == F::json)
      for (int i = 0; i < 50; ++i) chunks.push_back(R"(<tool_call>{"name": "g", "arguments": {}}</tool_call>)");
    auto outputs = run(processor, chunks);
    std::set<std::string> ids;
    for (const auto& o : outputs) {
      // Asserted before the call is dereferenced, since other kinds of output carry none.
      ASSERT_EQ(o.kind, Output::Kind::toolCall);
      ids.insert(*o.toolCall->id);
    }
    // The set drops duplicates, so equal sizes mean that no id was used twice.
    EXPECT_EQ(ids.size(), outputs.size());
    EXPECT_EQ(*outputs[0].toolCall->id, "same");
    EXPECT_TRUE(isFreshID(*outputs[1].toolCall->id, format)) << *outputs[1].toolCall->id;
    // The processor's own record has to hold both kept and generated ids, or a later repeat would
    // go unnoticed.
    EXPECT_EQ(processor.emittedToolCallIDs().size(), ids.size());
  }
}

TEST(ToolCallProcessor, DeclaredToolsAndValidation) {
  // One required integer with a maximum of 10 is enough to tell coercion from validation.
  const ToolDeclarations tools = std::vector<ToolDeclaration>{declare(
      "count", R"({"type": "object", "required": ["n"], "properties": {"n": {"type": "integer", "maximum": 10}}})")};
  // The fixed id "k" is not of the generated shape, so `describe` prints it, and a rejection can
  // be checked for carrying it too.
  auto text = [](const std::string& name, const std::string& args) {
    return R"(<tool_call>{"name": ")" + name + R"(", "arguments": )" + args + R"(, "id": "k"}</tool_call>)";
  };
  struct Case {
    std::string label;
    ToolDeclarations tools;
    ToolCallValidationPolicy validation;
    std::string text;
    std::string expected;
  };
  // Permissive turns "12" into 12 but does not enforce the maximum, and keeps "x", which is no
  // number. Strict accepts "7" because it is coerced to 7 before it is checked. An empty tool list
  // rejects each call as undeclared, unlike no list at all.
  for (const auto& c : std::vector<Case>{
           {"coerced under permissive", tools, ToolCallValidationPolicy::permissive, text("count", R"({"n": "12"})"),
            R"(call:count {"n":12} id=k)"},
           {"kept under permissive", tools, ToolCallValidationPolicy::permissive, text("count", R"({"n": "x"})"),
            R"(call:count {"n":"x"} id=k)"},
           {"coerced and valid under strict", tools, ToolCallValidationPolicy::strict, text("count", R"({"n": "7"})"),
            R"(call:count {"n":7} id=k)"},
           {"undeclared", tools, ToolCallValidationPolicy::permissive, text("other", "{}"),
            "rejected:undeclared_tool name=other raw=" + text("other", "{}")},
           {"empty tool list", std::vector<ToolDeclaration>{}, ToolCallValidationPolicy::permissive,
            text("count", "{}"), "rejected:undeclared_tool name=count raw=" + text("count", "{}")},
       }) {
    SCOPED_TRACE(c.label);
    ToolCallProcessor processor(F::json, c.tools, {ToolCallRecoveryPolicy::disabled, c.validation});
    auto outputs = run(processor, {c.text});
    EXPECT_EQ(describe(outputs, F::json), std::vector<std::string>{c.expected});
    if (outputs.front().rejectedToolCall) {
      EXPECT_EQ(outputs.front().rejectedToolCall->callID, "k");
    }
  }

  // Under strict, violations are rejected with the validator's summary.
  ToolCallProcessor strict(F::json, tools, {ToolCallRecoveryPolicy::disabled, ToolCallValidationPolicy::strict});
  // The same call that passed under permissive: 12 exceeds the maximum of 10, so strict rejects
  // it.
  auto outputs = run(strict, {text("count", R"({"n": "12"})")});
  ASSERT_EQ(outputs.size(), 1u);
  const auto& rejection = *outputs[0].rejectedToolCall;
  EXPECT_EQ(rejection.reason, Reason::invalidArguments);
  EXPECT_EQ(rejection.toolName, "count");
  EXPECT_EQ(rejection.callID, "k");
  // The expected text comes from the validator itself, so its wording can change without breaking
  // this test. It is given the number 12, not the string, because the processor coerces before it
  // validates.
  auto expectedDetail =
      ToolSchemaValidator::summary(ToolSchemaValidator::validate(JSONObject{{"n", 12}}, "count", tools).violations, 3);
  // Keeps the comparison below from passing on two empty strings.
  EXPECT_FALSE(expectedDetail.empty());
  EXPECT_EQ(rejection.detail, expectedDetail);
  EXPECT_EQ(strict.rejectedToolCallCount(), 1);
}

TEST(ToolCallProcessor, OversizedCallIsRejectedOnceAndTheRestDropped) {
  ToolCallProcessor processor(F::json, std::nullopt, {});
  // Opens a string value that is never closed, so the processor has to keep buffering.
  std::string head = R"(<tool_call>{"name": "f", "arguments": {"x": ")";
  EXPECT_TRUE(processor.process("before " + head).size() == 1);
  std::vector<Output> outputs;
  // Starts from the head alone: "before " was already shown and does not count towards the size of
  // the call.
  std::string sent = head;
  // Adds 1002 bytes at a time until the processor answers, so the test does not depend on the
  // value of the limit.
  while (outputs.empty()) {
    std::string piece(1000, 'a');
    piece += "\xC3\xA9";  // whole characters all the way
    sent += piece;
    outputs = processor.process(piece);
  }
  ASSERT_EQ(outputs.size(), 1u);
  const auto& rejection = *outputs[0].rejectedToolCall;
  EXPECT_EQ(rejection.reason, Reason::resourceLimitExceeded);
  EXPECT_GT(static_cast<std::size_t>(rejection.rawTextByteCount), ToolCallProcessor::maximumToolCallBufferByteCount);
  // The count covers all bytes of the call so far, including the whole piece that crossed the
  // limit.
  EXPECT_EQ(rejection.rawTextByteCount, static_cast<std::int64_t>(sent.size()));
  EXPECT_TRUE(rejection.isPreviewTruncated);
  EXPECT_TRUE(rejection.rawTextPreview.starts_with(head));
  // The preview is capped at 32768 bytes. The lower bound leaves a few bytes of room for ending on
  // a whole character, as the pieces contain two-byte ones.
  EXPECT_LE(rejection.rawTextPreview.size(), 32768u);
  EXPECT_GE(rejection.rawTextPreview.size(), 32760u);
  EXPECT_EQ(processor.state(), ToolCallProcessor::State::quarantiningOversizedToolCall);
  // While oversized output is being dropped, even a proper end tag does not bring back visible
  // text, and finishing adds neither text nor a second rejection.
  EXPECT_TRUE(processor.process(R"("}}</tool_call> visible?)").empty());
  EXPECT_TRUE(processor.finish().empty());
  EXPECT_EQ(processor.rejectedToolCallCount(), 1);
}

TEST(ToolCallProcessor, BareJSONThatNeverClosesIsShownAsText) {
  ToolCallProcessor processor(F::json, std::nullopt, {});
  // An object that opens but never closes, 40007 bytes in all, and shows no sign of being a call.
  std::string text = R"({"k": ")" + std::string(40000, 'z');
  std::string shown;
  // Slices of 4096 bytes are joined in whatever portions come back. Equality with the input shows
  // that nothing was lost, doubled or reordered, without fixing when the text is released.
  for (std::size_t at = 0; at < text.size(); at += 4096)
    for (const auto& o : processor.process(text.substr(at, 4096))) shown += o.text;
  for (const auto& o : processor.finish()) shown += o.text;
  EXPECT_EQ(shown, text);
  EXPECT_EQ(processor.rejectedToolCallCount(), 0);
}

TEST(ToolCallProcessor, BareObjectsThatLookLikeCalls) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // "title" is not a call's key, so that object is shown. An object with a name and arguments is
  // taken as a call, and arguments that are no object make it invalid. The string "[1]" is decoded
  // first and fails because it holds an array. The name is also found inside a nested "function".
  for (const auto& c : std::vector<Case>{
           {R"({"title": "x"})", {R"(text:{"title": "x"})"}},
           {R"({"name": "f", "arguments": 5})",
            {R"(rejected:invalid_arguments name=f raw={"name": "f", "arguments": 5})"}},
           {R"({"function": {"name": "f", "arguments": "[1]"}, "id": "c"})",
            {R"(rejected:invalid_arguments name=f raw={"function": {"name": "f", "arguments": "[1]"}, "id": "c"})"}},
       }) {
    SCOPED_TRACE(c.text);
    ToolCallProcessor processor(F::json, std::nullopt, {});
    EXPECT_EQ(describe(run(processor, {c.text}), F::json), c.expected);
  }
}

TEST(ToolCallProcessor, JSONToolIntentAndFailureReasons) {
  ToolCallProcessor processor(F::json, std::nullopt, {});
  using Intent = ToolCallProcessor::JSONToolIntent;
  struct Case {
    std::string payload;
    std::optional<Intent> intent;
  };
  // An intent needs arguments or parameters, since a name alone gives nothing. If name and
  // arguments both read well, the reason left over is malformed syntax. Null parameters count as
  // invalid arguments and an empty name as missing. The id may stand beside or inside "function".
  // JSON that breaks off after its arguments key still shows intent, but no name can be read from
  // it.
  for (const auto& c : std::vector<Case>{
           {R"(<tool_call>{"name": "f", "arguments": {"a": 1}}</tool_call>)", Intent{Reason::malformedSyntax, "f", {}}},
           {R"({"name": "f", "arguments": "{\"a\": 1}", "id": "x"})", Intent{Reason::malformedSyntax, "f", "x"}},
           {R"({"name": "f", "parameters": null})", Intent{Reason::invalidArguments, "f", {}}},
           {R"({"name": "", "arguments": {}})", Intent{Reason::missingToolName, {}, {}}},
           {R"({"function": {"arguments": {}, "id": "in"}})", Intent{Reason::missingToolName, {}, "in"}},
           {R"({"name": "f"})", std::nullopt},
           {R"({"other": 1})", std::nullopt},
           {R"(<|python_tag|> {"name": "f", "arguments": {)", Intent{Reason::malformedSyntax, {}, {}}},
           {"plain words", std::nullopt},
       }) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(processor.jsonToolIntent(c.payload), c.intent);
  }
  // A function tag with nothing after its "=" lacks a name, even with blanks around the sign.
  // Without such a tag the reason is plain malformed syntax.
  EXPECT_EQ(processor.failureReason("<tool_call><function = >x</tool_call>"), Reason::missingToolName);
  EXPECT_EQ(processor.failureReason("<tool_call>x</tool_call>"), Reason::malformedSyntax);
}

TEST(ToolCallProcessor, VisibleTextDropsMarkup) {
  ToolCallProcessor json(F::json, std::nullopt, {});
  // Only the tag is removed, so the blanks on both sides of it remain and two stand together.
  EXPECT_EQ(json.visibleText("a </tool_call> b"), "a  b");
  // A complete frame goes together with its content.
  EXPECT_EQ(json.visibleText("x<tool_call>{}</tool_call>y"), "xy");
  // The first damaged tag ends at its ">". The second has no closing character, so everything from
  // its "<" to the end is dropped.
  EXPECT_EQ(json.visibleText("x<tool_cal>y<tool_callz"), "xy");
  EXPECT_EQ(json.visibleText("a <b> c"), "a <b> c");
  ToolCallProcessor llama(F::llama3, std::nullopt, {});
  EXPECT_EQ(llama.visibleText("<|python_tag|>hi"), "hi");

  // A stray end tag in a reply does not show.
  ToolCallProcessor stray(F::json, std::nullopt, {});
  EXPECT_EQ(describe(run(stray, {"done </tool_call> now"}), F::json), std::vector<std::string>{"text:done  now"});
}

TEST(ToolCallProcessor, PythonTagCallKeepsTheTagInItsRawText) {
  // The empty tool list forces a rejection, which is what makes the raw text visible to the test.
  ToolCallProcessor processor(F::llama3, std::vector<ToolDeclaration>{}, {ToolCallRecoveryPolicy::disabled, {}});
  auto outputs = run(processor, {R"(<|python_tag|>{"name": "f", "parameters": {}})"});
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].rejectedToolCall->rawTextPreview.starts_with("<|python_tag|>{"));

  // An announced object that is no call is rejected, not shown.
  ToolCallProcessor announced(F::llama3, std::nullopt, {});
  // The tag arrives as its own chunk and changes the verdict: without it, a plain object in llama3
  // output is shown as text. In this case the raw text holds the object alone.
  EXPECT_EQ(describe(run(announced, {"<|python_tag|>", R"({"x": 1})"}), F::llama3),
            std::vector<std::string>{R"(rejected:malformed_syntax name=- raw={"x": 1})"});
}

TEST(ToolCallProcessor, UnorderedUseReturnsTextAndCollectsCalls) {
  ToolCallProcessor processor(F::json, std::nullopt, {});
  // This interface returns only visible text. Calls and rejections are collected in the processor
  // until they are drained, so their position relative to the text is lost.
  EXPECT_EQ(processor.processText("a <tool_call>"), "a ");
  EXPECT_EQ(processor.processText(R"({"name": "f", "arguments": {}}</tool_call>b)"), "b");
  // Nothing visible gives no value, which is distinct from an empty string.
  EXPECT_EQ(processor.processText(R"(<tool_call>{"name": )"), std::nullopt);
  // The unfinished call becomes a rejection, so no text is returned even though held text was
  // asked for.
  EXPECT_EQ(processor.finishText(true), std::nullopt);
  ASSERT_EQ(processor.toolCalls.size(), 1u);
  // Draining hands over the collected calls and leaves the list empty, so none is delivered twice.
  EXPECT_EQ(processor.drainToolCalls().front().function.name, "f");
  EXPECT_TRUE(processor.toolCalls.empty());
  auto rejected = processor.drainRejectedToolCalls();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].reason, Reason::incompleteOutput);

  // Held text without a reason comes back when asked for.
  ToolCallProcessor held(F::json, std::nullopt, {});
  // "<tool_c" is too short to count as a broken call, so at the end it is returned as text instead
  // of being rejected.
  EXPECT_EQ(held.processText("x <tool_c"), "x ");
  EXPECT_EQ(held.finishText(true), "<tool_c");
}

TEST(ToolCallProcessor, RecoveredCallsAreCountedWithTheirEvents) {
  // A qwen3_5 call written by a json-format model is recovered by the scanner.
  ToolCallProcessor processor(F::json, weatherTools, {ToolCallRecoveryPolicy::conservative, {}});
  // The conservative policy with declared tools sets up a scanner. Without one the text below
  // could not be recovered.
  ASSERT_TRUE(processor.recoveryScanner().has_value());
  auto outputs =
      run(processor, {"Checking. <function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function> ok"});
  // A recovered call takes its place between the surrounding texts like any other, and its id is
  // fresh, or the line would show it.
  EXPECT_EQ(describe(outputs, F::json),
            (std::vector<std::string>{"text:Checking. ", R"(call:get_weather {"city":"Paris"})", "text: ok"}));
  EXPECT_EQ(processor.recoveredToolCallCount(), 1);
  // Each recovery leaves an event that names the tool and the dialect it was written in.
  auto events = processor.drainRecoveryEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].toolName, "get_weather");
  EXPECT_EQ(events[0].dialect, ToolCallRecoveryEvent::Dialect::qwenFunction);
}

TEST(ToolCallProcessorHelpers, MarkerSpansOpeningsAndNames) {
  // In these cases a span needs the marker without its last two characters, and at least one
  // character. "<tool_ca" has eight of the nine required, so it is no match.
  EXPECT_FALSE(malformedMarkerSpan("abc", "<tool_call>"));
  EXPECT_FALSE(malformedMarkerSpan("<tool_ca>", "<tool_call>"));
  // The marker begins at 2 and the first ">" is at 13, so the length is 12. The "]" at 11 does not
  // end the span, because this helper looks for ">" first.
  auto span = malformedMarkerSpan("xx<tool_cal]y>z", "<tool_call>");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->start, 2u);
  EXPECT_EQ(span->length, 12u);  // through the first ">"
  span = malformedMarkerSpan("[TOOL_CALL]x", "[TOOL_CALLS]");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->length, 11u);  // no ">", through the first "]"
  // With neither closing character the span runs to the end of the text.
  EXPECT_EQ(malformedMarkerSpan("<tool_calX", "<tool_call>")->length, 10u);
  EXPECT_TRUE(malformedMarkerSpan("<x", "<a>"));  // short markers need one character

  // Blanks before and after the brace are skipped. A quote or a closing brace next means an
  // object, another character rules it out, and running out of text after the brace leaves it open
  // until more arrives. Text without a brace is no object at all.
  EXPECT_EQ(classifyJSONOpening("a  { \"k", 1), JSONOpening::object);
  EXPECT_EQ(classifyJSONOpening("{ }", 0), JSONOpening::object);
  EXPECT_EQ(classifyJSONOpening("{  ", 0), JSONOpening::undecided);
  EXPECT_EQ(classifyJSONOpening("{x", 0), JSONOpening::notAnObject);
  EXPECT_EQ(classifyJSONOpening("  ", 0), JSONOpening::notAnObject);

  // Four shapes of declaration: a regular one, a name only at the top level, an empty function
  // name beside a top-level one, and a function that is no object.
  ToolDeclarations tools = std::vector<ToolDeclaration>{
      declare("a"), {{"name", "b"}}, {{"function", {{"name", ""}}}, {"name", "c"}}, {{"function", "x"}}};
  // Allowed names are taken from "function" alone, the empty one included.
  EXPECT_EQ(allowedToolNames(tools), (std::set<std::string>{"a", ""}));
  // Declared names fall back to the top level when the function gives no usable name, so "b" and
  // "c" appear and the empty name does not.
  EXPECT_EQ(declaredToolNames(tools), (std::set<std::string>{"a", "b", "c"}));
  // No list stays distinct from an empty one: the first gives no set, the second an empty set.
  EXPECT_EQ(declaredToolNames(std::nullopt), std::nullopt);
  EXPECT_EQ(allowedToolNames(std::vector<ToolDeclaration>{}), std::set<std::string>{});
}

TEST(ToolCallFrameEnd, StepsOverArgumentsAndWaitsForTheClose) {
  struct Case {
    std::string text;
    std::optional<std::size_t> end;
  };
  // Both texts hold an end tag inside an argument, one in a JSON string and one in a parameter
  // value. Taking the first end tag found would cut the call short.
  const std::string object = R"(<tool_call> {"a": "</tool_call>"} </tool_call>)";
  const std::string block = "<tool_call><function=f><parameter=p>x</tool_call></parameter></function></tool_call>";
  // The result is the offset just past the end tag. For "<tool_call>plain</tool_call>" that is 11
  // + 5 + 12 = 28, and later end tags are ignored. After a JSON object only blanks may come before
  // the end tag, so "junk" gives no end. "<tool_call><func" could still become a function block,
  // so it waits. The text has to begin with the start tag.
  for (const auto& c : std::vector<Case>{
           {object + "rest", object.size()},
           {block + "!", block.size()},
           {"<tool_call>plain</tool_call>x</tool_call>", 28},
           {R"(<tool_call>{"a": 1)", std::nullopt},
           {R"(<tool_call>{"a": 1} </tool_ca)", std::nullopt},
           {R"(<tool_call>{"a": 1} junk </tool_call>)", std::nullopt},
           {"<tool_call><func", std::nullopt},
           {"<tool_call>  ", std::nullopt},
           {"x<tool_call></tool_call>", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toolCallFrameEnd(c.text), c.end);
  }
}

}  // namespace

namespace {

// Random texts from pieces that start, end or imitate calls: every split in
// two and one character at a time give the events of the whole text, with and
// without declared tools. "<|python_tag|>" is one token and is never cut.
TEST(ToolCallProcessor, ChunkingNeverChangesTheEventsOfRandomTexts) {
  // Some pieces are whole calls, some are halves such as "<tool" or "</tool_cal" that can run into
  // the next piece and form or damage a marker. Quotes and braces alone upset the tracking of JSON
  // strings and nesting.
  const std::vector<std::string> pieces = {"</think>",
                                           "<think>",
                                           R"({"name":"search","arguments":{}})",
                                           R"({"name": "f", "parameters": {"city": "x"}})",
                                           "<tool_call>",
                                           "</tool_call>",
                                           "<|python_tag|>",
                                           "hello ",
                                           "{",
                                           "}",
                                           "<",
                                           "a < b",
                                           "\"",
                                           " ",
                                           "\n",
                                           R"({"a": 1})",
                                           "<tool",
                                           "</tool_cal",
                                           "{x",
                                           "[",
                                           "]"};
  std::mt19937 random(91);
  for (auto format : {F::json, F::llama3}) {
    for (bool declared : {false, true}) {
      ToolDeclarations tools = std::nullopt;
      // Both names used in the pieces are declared, so calls are not all turned away and the path
      // with tools sees accepted ones too.
      if (declared) tools = std::vector<ToolDeclaration>{declare("search"), declare("f")};
      for (int round = 0; round < 400; ++round) {
        // The expected lines stay empty, as the reference is computed below. The sample serves to
        // carry the text and its atomic token to `cutPoints`.
        Sample sample{"random", format, "", {}, tools, {"<|python_tag|>"}};
        // Joins one to six pieces, and the same piece may come up more than once.
        for (int n = 1 + int(random() % 6); n > 0; --n) sample.text += pieces[random() % pieces.size()];
        // Puts the generated text into the failure message, so a failing case can be copied into
        // the fixed samples.
        SCOPED_TRACE(std::string(rawValue(format)) + (declared ? " tools " : " ") + sample.text);
        // The uncut run is the reference. This test therefore shows only that cutting changes
        // nothing. Whether the events themselves are right is up to the fixed samples.
        ToolCallProcessor whole(format, tools, {});
        const auto expected = describe(run(whole, {sample.text}), format);
        const auto cuts = cutPoints(sample);
        // The whole text is not repeated here, as it already gave the reference.
        std::vector<std::vector<std::string>> chunkings = {chunksAt(sample.text, cuts)};
        for (auto cut : cuts) chunkings.push_back(chunksAt(sample.text, {cut}));
        for (const auto& chunks : chunkings) {
          ToolCallProcessor processor(format, tools, {});
          ASSERT_EQ(describe(run(processor, chunks), format), expected)
              << "first chunk: " << chunks.front() << " of " << chunks.size();
        }
      }
    }
  }
}

}  // namespace
