/*
 * Checks the scanner that watches streamed model output for tool calls in dialects other than the
 * one requested. Chunks go in through canPassThrough and consume, and finish releases what is
 * still held; out come plain text, protected text, recovered calls and rejections, while recovered
 * calls are also logged in the scanner's events. The helpers at the top turn outputs into readable
 * lines. Later tests check that no byte is lost or reordered, then call the candidate and rescue
 * functions directly, and the last one covers the small scanner for a leading JSON object.
 */
#include <LMCommon/toolcalls/JSONLeadingObjectScanner.hpp>
#include <LMCommon/toolcalls/TextToolCallRecoveryScanner.hpp>

#include <gtest/gtest.h>

#include <array>

namespace recoveryscannertest {

using namespace LMCommon;

namespace {

using Scanner = TextToolCallRecoveryScanner;
using ScanOutput = Scanner::Output;
using ExplicitKind = Scanner::ExplicitKind;
using Status = Scanner::CandidateStatus;
using Policy = ToolCallRecoveryPolicy;
using Reason = RejectedToolCall::Reason;
using Dialect = ToolCallRecoveryEvent::Dialect;
using Repair = ToolCallRecoveryEvent::Repair;

ToolDeclaration declareTool(const std::string& name) {
  return {
      {"type", "function"},
      {"function",
       {{"name", name},
        {"parameters",
         {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}, {"days", {{"type", "integer"}}}}}}}}}};
}

// The list and the name set describe the same two tools and must be changed together, since make
// is given both.
const ToolDeclarations scannerTools = std::vector<ToolDeclaration>{declareTool("get_weather"), declareTool("search")};
const std::set<std::string> scannerToolNames = {"get_weather", "search"};

// Dereferences the result of make without a check, which holds because tools and names are both
// supplied and not empty. The default limit is the one the overflow test exceeds by a single byte.
Scanner makeScanner(ToolCallFormat format, Policy policy, std::size_t limit = 65536) {
  return *Scanner::make(format, policy, scannerTools, scannerToolNames, limit);
}

// Outputs as short readable lines; neighbouring texts of one kind are joined,
// since where the scanner cuts plain text carries no meaning.
std::vector<std::string> describeScan(const std::vector<ScanOutput>& outputs) {
  std::vector<std::string> lines;
  // The starting value does not matter: the first output cannot be joined to anything, because the
  // list of lines is still empty.
  ScanOutput::Kind last = ScanOutput::Kind::toolCall;
  for (const auto& o : outputs) {
    switch (o.kind) {
      case ScanOutput::Kind::text:
      case ScanOutput::Kind::protectedText: {
        const char* prefix = o.kind == ScanOutput::Kind::text ? "text:" : "protected:";
        // Joining compares with the kind of the output just before, so a call or rejection between
        // two texts keeps them as separate lines.
        if (!lines.empty() && last == o.kind)
          lines.back() += o.text;
        else
          lines.push_back(prefix + o.text);
        break;
      }
      case ScanOutput::Kind::toolCall:
        lines.push_back("call:" + o.toolCall->function.name + " " + JSONValue(o.toolCall->function.arguments).encode());
        break;
      case ScanOutput::Kind::rejected:
        lines.push_back("rejected:" + std::string(rawValue(o.reason)) + " " + o.toolName.value_or("-"));
        break;
    }
    last = o.kind;
  }
  return lines;
}

// Drives a scanner through a whole stream. A chunk that canPassThrough accepts skips consume and
// is added as plain text at its place in the order; the others go through consume. The closing
// finish is needed because held text, such as a lone "<", would otherwise be missing from the
// result.
std::vector<ScanOutput> feed(Scanner& scanner, const std::vector<std::string>& chunks) {
  std::vector<ScanOutput> all;
  for (const auto& chunk : chunks) {
    if (scanner.canPassThrough(chunk)) {
      all.push_back(ScanOutput::plain(chunk));
      continue;
    }
    auto outputs = scanner.consume(chunk);
    all.insert(all.end(), outputs.begin(), outputs.end());
  }
  auto last = scanner.finish();
  all.insert(all.end(), last.begin(), last.end());
  return all;
}

std::vector<std::string> scanChunks(ToolCallFormat format, Policy policy, const std::vector<std::string>& chunks) {
  auto scanner = makeScanner(format, policy);
  return describeScan(feed(scanner, chunks));
}

TEST(TextToolCallRecoveryScanner, IsMadeOnlyWithDeclaredTools) {
  // Missing declarations, missing names and an empty name set each prevent a scanner from being
  // made.
  EXPECT_FALSE(Scanner::make(ToolCallFormat::json, Policy::conservative, std::nullopt, scannerToolNames, 10));
  EXPECT_FALSE(Scanner::make(ToolCallFormat::json, Policy::conservative, scannerTools, std::nullopt, 10));
  EXPECT_FALSE(Scanner::make(ToolCallFormat::json, Policy::conservative, scannerTools, std::set<std::string>{}, 10));
  auto qwen = makeScanner(ToolCallFormat::qwen35, Policy::conservative);
  // The request's own start tag claims "<tool_call>"; the other dialects follow.
  EXPECT_EQ(qwen.signals()[0].text, "<tool_call>");
  EXPECT_EQ(qwen.signals()[1].text, "<|tool_call>");
  // The sum spells out the groups of signals: the request's own start tag first, then those of the
  // dialects and of protected text. It comes to 12 here and to 9 for gemma with recovery disabled.
  EXPECT_EQ(qwen.signals().size(), 1u + 3u + 3u + 3u + 2u);
  auto disabled = makeScanner(ToolCallFormat::gemma, Policy::disabled);
  EXPECT_EQ(disabled.signals().size(), 1u + 3u + 3u + 2u);
  EXPECT_EQ(makeScanner(ToolCallFormat::llama3, Policy::conservative).signals()[0].text, "<|python_tag|>");
  // Names are ordered longest first, so the 11 letters of get_weather come before the 6 of search.
  EXPECT_EQ(makeScanner(ToolCallFormat::json, Policy::permissive).allowedToolNamesByLength().front(), "get_weather");
}

TEST(TextToolCallRecoveryScanner, OrdinaryTextPassesThroughUnchanged) {
  auto scanner = makeScanner(ToolCallFormat::json, Policy::permissive);
  EXPECT_TRUE(scanner.canPassThrough("Plain prose, with punctuation: 3 > 2."));
  // A tail that may begin a signal or a declared name is held back.
  EXPECT_FALSE(scanner.canPassThrough("Ask get_wea"));
  // "get_wea" could still become a declared name, so "Ask " leaves at once and the rest waits. The
  // next chunk completes the name, but no arguments marker follows, and the held letters come out
  // as text together with the new ones.
  EXPECT_EQ(describeScan(scanner.consume("Ask get_wea")), std::vector<std::string>{"text:Ask "});
  EXPECT_EQ(describeScan(scanner.consume("ther about it.")), std::vector<std::string>{"text:get_weather about it."});
  EXPECT_EQ(describeScan(scanner.consume("So <")), std::vector<std::string>{"text:So "});
  // At the end of the stream nothing can complete the "<" any more, so it is released as text.
  EXPECT_EQ(describeScan(scanner.finish()), std::vector<std::string>{"text:<"});
}

TEST(TextToolCallRecoveryScanner, ProtectsReasoningCodeAndJSON) {
  struct Case {
    const char* name;
    ToolCallFormat format;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  // Protected text is passed on but not searched for calls, so markers inside reasoning, code or
  // quoted strings stay as they are. A fence of four backticks is not closed by three. Frames in
  // the request's own format come out as plain text, even with an undeclared name or an open end,
  // because judging them is left to the format's own parser. A bracket that turns out not to open
  // JSON is plain text, and scanning resumes right after it.
  std::vector<Case> cases = {
      {"reasoning split across chunks",
       ToolCallFormat::gemma,
       {"Before <thi", "nk>inner [TOOL_CALLS]x", " more</thi", "nk> after"},
       {"text:Before ", "protected:<think>inner [TOOL_CALLS]x more</think>", "text: after"}},
      {"code span",
       ToolCallFormat::gemma,
       {"use `ls <tool_call>` now"},
       {"text:use ", "protected:`ls <tool_call>`", "text: now"}},
      {"code fence",
       ToolCallFormat::gemma,
       {"Look:\n```js\n<tool_call>{\"name\": \"search\"}</tool_call>\n", "``", "`\nafter"},
       {"text:Look:\n", "protected:```js\n<tool_call>{\"name\": \"search\"}</tool_call>\n```", "text:\nafter"}},
      {"fence closed only by a long enough scanChunks",
       ToolCallFormat::gemma,
       {"````\na\n```\nb\n````x"},
       {"protected:````\na\n```\nb\n````", "text:x"}},
      {"two tildes are prose", ToolCallFormat::gemma, {"a ~~ b"}, {"text:a ~~ b"}},
      {"tilde fence",
       ToolCallFormat::gemma,
       {"~~~\n[TOOL_CALLS]\n~~~\nz"},
       {"protected:~~~\n[TOOL_CALLS]\n~~~", "text:\nz"}},
      {"JSON in prose is protected",
       ToolCallFormat::gemma,
       {"Data: {\"a\": [1, \"}\"]} ok"},
       {"text:Data: ", "protected:{\"a\": [1, \"}\"]}", "text: ok"}},
      {"bare JSON formats see objects as text",
       ToolCallFormat::json,
       {"{\"name\": \"search\"}"},
       {"text:{\"name\": \"search\"}"}},
      {"not JSON resumes after one character",
       ToolCallFormat::gemma,
       {"{ not json } and [link]"},
       {"text:{ not json } and [link]"}},
      {"quote after a letter is prose",
       ToolCallFormat::gemma,
       {"it\"s \"quoted\""},
       {"text:it\"s ", "protected:\"quoted\""}},
      {"own frame handed whole to the owner",
       ToolCallFormat::qwen35,
       {"Hi <tool_", "call>{\"name\": \"nope\"}", "</tool_call> bye"},
       {"text:Hi <tool_call>{\"name\": \"nope\"}</tool_call> bye"}},
      {"own frame open at the end goes to the owner",
       ToolCallFormat::qwen35,
       {"<tool_call>{\"name\""},
       {"text:<tool_call>{\"name\""}},
      {"own call without an end tag runs to the end",
       ToolCallFormat::mistral,
       {"Hi [TOOL_CALLS]search", "[ARGS]{\"city\": \"A\"} <think>"},
       {"text:Hi [TOOL_CALLS]search[ARGS]{\"city\": \"A\"} <think>"}},
      {"inline python tag call goes to the owner",
       ToolCallFormat::llama3,
       {"<|python_tag|>{\"name\": \"search\", ", "\"parameters\": {}} done"},
       {"text:<|python_tag|>{\"name\": \"search\", \"parameters\": {}} done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scanChunks(c.format, Policy::conservative, c.chunks), c.expected) << c.name;
}

TEST(TextToolCallRecoveryScanner, RecoversOrRejectsOtherDialects) {
  struct Case {
    const char* name;
    Policy policy;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
    std::vector<ToolCallRecoveryEvent> events;
  };
  // Builds an expected event. The requested format is fixed to gemma, matching the scanner made in
  // the loop below, so the dialects in this table are foreign to the request.
  auto event = [](const char* tool, Dialect dialect, Repair repair, bool eos, std::optional<std::string> id = {}) {
    return ToolCallRecoveryEvent{tool, std::move(id), ToolCallFormat::gemma, dialect, repair, eos};
  };
  // A recovered call needs a declared name and well-formed syntax; otherwise the candidate is
  // rejected and logs no event. Recovery does not convert types: days stays the string "3"
  // although it is declared an integer. The form of a declared name followed by [ARGS] is read
  // under the permissive policy alone, and not directly after a letter. A block still open at the
  // end is recovered when permissive and rejected as incomplete when conservative.
  std::vector<Case> cases = {
      {"frame with JSON",
       Policy::conservative,
       {"Sure. <tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}</tool_call> Done."},
       {"text:Sure. ", "call:get_weather {\"city\":\"Paris\"}", "text: Done."},
       {event("get_weather", Dialect::toolCallFrame, Repair::alternateDialect, false)}},
      {"frame naming an undeclared tool",
       Policy::conservative,
       {"<tool_call>{\"name\": \"rm\", \"arguments\": {}}</tool_call>"},
       {"rejected:undeclared_tool rm"},
       {}},
      {"frame with prose after the object",
       Policy::conservative,
       {"<tool_call>{\"name\": \"search\"} oops</tool_call>!"},
       {"rejected:malformed_syntax search", "text:!"},
       {}},
      {"mistral waits for its object",
       Policy::conservative,
       {"[TOOL_CALLS]get_weather[CALL_ID]c7[ARGS]{\"city\": ", "\"Rome\", \"days\": \"3\"", "} tail"},
       {"call:get_weather {\"city\":\"Rome\",\"days\":\"3\"}", "text: tail"},
       {event("get_weather", Dialect::mistral, Repair::alternateDialect, false, "c7")}},
      {"qwen function block",
       Policy::conservative,
       {"<function=search>\n<parameter=city>\nOslo\n</parameter>\n</function>"},
       {"call:search {\"city\":\"Oslo\"}"},
       {event("search", Dialect::qwenFunction, Repair::alternateDialect, false)}},
      {"gemma4 call",
       Policy::conservative,
       {"<|tool_call>call:get_weather{city:<|\"|>Lima<|\"|>}<tool_call|>"},
       {"call:get_weather {\"city\":\"Lima\"}"},
       {event("get_weather", Dialect::gemma4, Repair::alternateDialect, false)}},
      {"declared arguments",
       Policy::permissive,
       {"Calling get_weather[ARGS]{\"city\": \"Oslo\"}", " now"},
       {"text:Calling ", "call:get_weather {\"city\":\"Oslo\"}", "text: now"},
       {event("get_weather", Dialect::declaredArgs, Repair::alternateDialect, false)}},
      {"declared arguments after a letter",
       Policy::permissive,
       {"xget_weather[ARGS]{\"city\": \"Oslo\"}"},
       {"text:xget_weather[ARGS]", "protected:{\"city\": \"Oslo\"}"},
       {}},
      {"declared arguments ignored when conservative",
       Policy::conservative,
       {"get_weather[ARGS]{\"city\": \"Oslo\"}"},
       {"text:get_weather[ARGS]", "protected:{\"city\": \"Oslo\"}"},
       {}},
      {"open candidate at the end, permissive",
       Policy::permissive,
       {"<function=get_weather><parameter=city>Paris</parameter>"},
       {"call:get_weather {\"city\":\"Paris\"}"},
       {event("get_weather", Dialect::qwenFunction, Repair::missingOuterClose, true)}},
      {"open candidate at the end, conservative",
       Policy::conservative,
       {"<function=get_weather><parameter=city>Paris</parameter>"},
       {"rejected:incomplete_output get_weather"},
       {}},
      {"disabled reads no dialect",
       Policy::disabled,
       {"<tool_call>{\"name\": \"search\", \"arguments\": {}}</tool_call> <think>x</think>"},
       {"text:<tool_call>", "protected:{\"name\": \"search\", \"arguments\": {}}", "text:</tool_call> ",
        "protected:<think>x</think>"},
       {}},
  };
  for (const auto& c : cases) {
    auto scanner = makeScanner(ToolCallFormat::gemma, c.policy);
    EXPECT_EQ(describeScan(feed(scanner, c.chunks)), c.expected) << c.name;
    // Events are compared as a whole list, so a rejected row also proves that nothing was logged.
    EXPECT_EQ(scanner.events, c.events) << c.name;
  }
}

TEST(TextToolCallRecoveryScanner, OverflowRejectsOnceThenProtectsTheRest) {
  auto scanner = makeScanner(ToolCallFormat::qwen35, Policy::conservative);
  // The start tag is 11 bytes long, so the filler brings the candidate to 65537 bytes, one past
  // the default limit.
  auto outputs = scanner.consume("<tool_call>" + std::string(65537 - 11, 'x'));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].kind, ScanOutput::Kind::rejected);
  EXPECT_EQ(outputs[0].reason, Reason::resourceLimitExceeded);
  // The rejection carries the whole held text, so overflowing loses no output.
  EXPECT_EQ(outputs[0].text.size(), 65537u);
  // After an overflow even a well-formed frame is protected text until finish is called. Once
  // finish has ended that state, "ok" is ordinary text again.
  EXPECT_EQ(describeScan(scanner.consume("<tool_call>{}</tool_call>")),
            std::vector<std::string>{"protected:<tool_call>{}</tool_call>"});
  EXPECT_TRUE(scanner.finish().empty());
  EXPECT_EQ(describeScan(scanner.consume("ok")), std::vector<std::string>{"text:ok"});

  auto small = makeScanner(ToolCallFormat::gemma, Policy::conservative, 64);
  // The marker, the name and 30 spaces make 48 bytes, within the limit of 64, so they are held
  // silently. The next 40 bytes bring the total to 88 and trigger the rejection.
  auto held = small.consume("[TOOL_CALLS]search" + std::string(30, ' '));
  EXPECT_TRUE(held.empty());
  // The name reported is everything after the marker, since no arguments began.
  EXPECT_EQ(describeScan(small.consume(std::string(40, 'y'))),
            std::vector<std::string>{"rejected:resource_limit_exceeded search" + std::string(30, ' ') +
                                     std::string(40, 'y')});
  EXPECT_EQ(small.context().tag, Scanner::Context::Tag::opaqueUntilEOS);
}

TEST(TextToolCallRecoveryScanner, EveryCharacterLeavesOnceInOrder) {
  // Mixes prose, reasoning, code, fences, a rejected frame and calls in several dialects, and ends
  // in a half-written tag. The brace inside the reasoning must not open a JSON object that would
  // swallow the text after it.
  std::string text =
      "Intro \"q\" it\"s <think>plan {</think> `code` ~~ x\n```\nfence [TOOL_CALLS]\n```\n"
      "[TOOL_CALLS]search[ARGS]{\"city\": \"Bern\"} get_weather[ARGS]{\"city\": 1} "
      "<tool_call>{\"name\": \"nope\"}</tool_call> {bad [1, 2] <|tool_call>call:search{}<tool_call|> "
      "\xC3\xA9t\xC3\xA9 <function=search></function> tail <thi";
  for (auto policy : allToolCallRecoveryPolicies) {
    // Chunk sizes from 1 to 9 cut the markers at many different places; with size 1 even the two
    // bytes of "é" arrive separately.
    for (std::size_t size = 1; size <= 9; ++size) {
      auto scanner = makeScanner(ToolCallFormat::gemma, policy);
      std::vector<std::string> chunks;
      for (std::size_t at = 0; at < text.size(); at += size) chunks.push_back(text.substr(at, size));
      std::string joined;
      std::size_t calls = 0;
      for (const auto& o : feed(scanner, chunks)) {
        // Calls and rejections carry their source text too, so joining the text of all outputs
        // must rebuild the input.
        joined += o.text;
        if (o.kind == ScanOutput::Kind::toolCall) ++calls;
      }
      EXPECT_EQ(joined, text) << rawValue(policy) << " " << size;
      EXPECT_EQ(scanner.events.size(), calls) << rawValue(policy) << " " << size;
      // The conservative policy finds the bracket call, the <|tool_call> call and the function
      // block, which makes 3. The permissive one adds get_weather[ARGS], which makes 4. The frame
      // naming "nope" is rejected and counts under neither.
      EXPECT_EQ(calls, policy == Policy::disabled       ? 0u
                       : policy == Policy::conservative ? 3u
                                                        : 4u)
          << rawValue(policy) << " " << size;
    }
  }
}

// Texts stitched at random from the pieces that matter to the scanner, fed in
// random chunks: nothing is lost, duplicated or reordered, and every call
// handed out has its event.
TEST(TextToolCallRecoveryScanner, KeepsItsInvariantsOnStitchedTexts) {
  // Openers and closers are separate pieces, so the stitched texts contain unbalanced and wrongly
  // nested markers as well as an occasional valid call.
  const std::vector<std::string> pieces = {"<tool_call>",
                                           "</tool_call>",
                                           "<|tool_call>",
                                           "<tool_call|>",
                                           "<function=",
                                           "</function>",
                                           "<parameter=",
                                           "</parameter>",
                                           "[TOOL_CALLS]",
                                           "[ARGS]",
                                           "[CALL_ID]",
                                           "search",
                                           "get_weather",
                                           "<think>",
                                           "</think>",
                                           "{",
                                           "}",
                                           "[",
                                           "]",
                                           "\"",
                                           ":",
                                           ",",
                                           "`",
                                           "```",
                                           "~~~",
                                           "\n",
                                           "   ",
                                           ">",
                                           "x",
                                           "\xC3\xA9",
                                           "call:",
                                           "<|\"|>",
                                           "{\"city\": \"A\"}",
                                           "<|python_tag|>"};
  // A small generator with a fixed seed gives the same texts on each run, so a failing round can
  // be repeated by its number. Adding, removing or reordering calls to next changes the texts that
  // follow.
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t bound) {
    // Unsigned arithmetic wraps at 32 bits, which is intended here. The low 8 bits are dropped
    // because they repeat after short periods in this kind of generator. The result runs from 0 to
    // bound - 1, so the bound must not be 0.
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    auto count = 1 + next(40);
    for (std::uint32_t i = 0; i < count; ++i) text += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
    auto format = std::array{ToolCallFormat::gemma, ToolCallFormat::qwen35, ToolCallFormat::mistral,
                             ToolCallFormat::llama3}[next(4)];
    auto policy = allToolCallRecoveryPolicies[next(3)];
    // Limits from 48 to 111 bytes are small enough for the longer texts to reach the overflow path
    // as well.
    auto scanner = makeScanner(format, policy, 48 + next(64));
    std::vector<std::string> chunks;
    // Chunks are 1 to 12 bytes long and may cut anywhere. The last step may carry the position
    // past the end, which is harmless: substr shortens the final piece and the loop condition then
    // fails.
    for (std::size_t at = 0; at < text.size();) {
      auto size = 1 + next(12);
      chunks.push_back(text.substr(at, size));
      at += size;
    }
    std::string joined;
    std::size_t calls = 0;
    for (const auto& o : feed(scanner, chunks)) {
      joined += o.text;
      if (o.kind == ScanOutput::Kind::toolCall) ++calls;
    }
    ASSERT_EQ(joined, text) << "round " << round;
    ASSERT_EQ(scanner.events.size(), calls) << "round " << round;
    if (policy == Policy::disabled) {
      ASSERT_EQ(calls, 0u);
    }
  }
}

TEST(TextToolCallRecoveryScanner, FindsCandidateEndsAndNames) {
  auto scanner = makeScanner(ToolCallFormat::gemma, Policy::conservative);
  struct Case {
    ExplicitKind kind;
    std::string text;
    Status status;
    std::size_t position;
  };
  // A complete position lies just past the candidate. The first frame is 11 for the tag, 10 for
  // the object with its two spaces and 12 for the end tag, so 33, and the x stays outside. A
  // malformed frame still reports the end of its closing tag, so the whole frame can be rejected
  // at once, while a malformed function block stops at 12, where the unexpected text begins. In
  // the gemma4 row ending at 45, the brace between the string markers does not close the
  // arguments.
  std::vector<Case> cases = {
      {ExplicitKind::toolCallFrame, "<tool_call> {\"a\": 1} </tool_call>x", Status::complete, 33},
      {ExplicitKind::toolCallFrame, "<tool_call>{\"a\": 1} junk </tool_call>x", Status::malformed, 37},
      {ExplicitKind::toolCallFrame, "<tool_call>plain words</tool_call>", Status::malformed, 34},
      {ExplicitKind::toolCallFrame, "<tool_call><func", Status::incomplete, 0},
      {ExplicitKind::toolCallFrame, "<tool_call>{\"a\": 1}", Status::incomplete, 0},
      {ExplicitKind::toolCallFrame, "<tool_call><function=f></function></tool_call>", Status::complete, 46},
      {ExplicitKind::gemma4, "<|tool_call>call:f{a:1<tool_call|>", Status::malformed, 34},
      {ExplicitKind::gemma4, "<|tool_call>call:f{a:<|\"|>}<|\"|>}<tool_call|>", Status::complete, 45},
      {ExplicitKind::gemma4, "<|tool_call>call:f{a:1}", Status::incomplete, 0},
      {ExplicitKind::qwenFunction, "<function=f>\n</function> x", Status::complete, 24},
      {ExplicitKind::qwenFunction, "<function=f>junk", Status::malformed, 12},
      {ExplicitKind::mistral, "[TOOL_CALLS]f[ARGS]{\"a\": {}} x", Status::complete, 28},
      {ExplicitKind::mistral, "[TOOL_CALLS]f and more", Status::incomplete, 0},
  };
  for (const auto& c : cases) {
    auto end = scanner.explicitCandidateEnd(c.kind, c.text);
    EXPECT_EQ(end.status, c.status) << c.text;
    // An incomplete candidate has no end yet, so the 0 in those rows is a filler and is not
    // compared.
    if (c.status != Status::incomplete) {
      EXPECT_EQ(end.position, c.position) << c.text;
    }
  }

  // For a rejection the mistral name is whatever stands between the marker and [ARGS], trimmed, so
  // the call ID part remains in it. Blank text, a name that is not a string, an empty name and one
  // containing a space give no name.
  EXPECT_EQ(scanner.candidateToolName("[TOOL_CALLS] search[CALL_ID]7[ARGS]{}", ExplicitKind::mistral),
            "search[CALL_ID]7");
  EXPECT_EQ(scanner.candidateToolName("[TOOL_CALLS]  ", ExplicitKind::mistral), std::nullopt);
  EXPECT_EQ(scanner.candidateToolName("<|tool_call>call: scanChunks {x}", ExplicitKind::gemma4), "scanChunks");
  EXPECT_EQ(scanner.candidateToolName("<tool_call> {\"name\": 5}", ExplicitKind::toolCallFrame), std::nullopt);
  EXPECT_EQ(scanner.candidateToolName("<tool_call><function=go>", ExplicitKind::toolCallFrame), "go");
  EXPECT_EQ(Scanner::functionName("x <function=a b>"), std::nullopt);
  EXPECT_EQ(Scanner::functionName("<function=>"), std::nullopt);

  // Here the call ID is split from the name and trimmed, so " c9 " becomes "c9".
  auto call = scanner.parseMistralCall("[TOOL_CALLS]search[CALL_ID] c9 [ARGS]{\"city\": \"Nice\"}", std::nullopt);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->function.name, "search");
  EXPECT_EQ(call->id, "c9");
  // Three refusals with different causes: the arguments are an array and not an object, the name
  // differs from the one demanded by the second argument, and rm is not declared.
  EXPECT_FALSE(scanner.parseMistralCall("[TOOL_CALLS]search[ARGS][1]", std::nullopt));
  EXPECT_FALSE(scanner.parseMistralCall("[TOOL_CALLS]search{}", std::string("get_weather")));
  EXPECT_FALSE(scanner.parseMistralCall("[TOOL_CALLS]rm{}", std::nullopt));
  // A declared name alone is not enough; this form requires the [ARGS] marker between the name and
  // the object.
  EXPECT_FALSE(scanner.parseDeclaredArgsCandidate("search {}", "search"));
  EXPECT_TRUE(scanner.parseDeclaredArgsCandidate("search[ARGS]{}", "search"));
}

TEST(TextToolCallRecoveryScanner, RescuesWholePayloads) {
  auto scanner = makeScanner(ToolCallFormat::json, Policy::conservative);
  // The frame is tried first; it yields nothing here, so the bracket form is read.
  auto call = scanner.recoverCall("[TOOL_CALLS]search[ARGS]{\"city\": \"<tool_call>x</tool_call>\"}", false);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->function.arguments, (JSONObject{{"city", "<tool_call>x</tool_call>"}}));
  ASSERT_EQ(scanner.events.size(), 1u);
  ToolCallRecoveryEvent expected{
      "search", std::nullopt, ToolCallFormat::json, Dialect::mistral, Repair::alternateDialect, false};
  EXPECT_EQ(scanner.events[0], expected);
  EXPECT_EQ(scanner.events[0].hash(), expected.hash());

  // An object wrapped in one extra pair of braces is still read. The second argument, true, ends
  // up in the event as wasIncompleteAtEOS, although the frame itself is closed.
  auto doubled =
      scanner.recoverCall("<tool_call>{{\"name\": \"search\", \"arguments\": {\"city\": \"Bern\"}}}</tool_call>", true);
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->function.arguments, (JSONObject{{"city", "Bern"}}));
  EXPECT_EQ(scanner.events.back().dialect, Dialect::toolCallFrame);
  EXPECT_TRUE(scanner.events.back().wasIncompleteAtEOS);
  // An open frame is read only under the permissive policy.
  EXPECT_FALSE(scanner.recoverCall("<tool_call>{\"name\": \"search\", \"arguments\": {}}", true));
  // The same open frame that the conservative scanner has just refused is accepted here, so the
  // policy alone decides.
  auto permissive = makeScanner(ToolCallFormat::json, Policy::permissive);
  EXPECT_TRUE(permissive.recoverCall("<tool_call>{\"name\": \"search\", \"arguments\": {}}", true));

  // Events pile up over successive calls on one scanner, so the list is emptied before the next
  // counts.
  scanner.events.clear();
  // Each marker starts a possible call. The leading word is passed over and the middle marker,
  // followed by blanks alone, yields nothing, which leaves two calls and two events. The last call
  // shows that the arguments may follow the name without [ARGS].
  auto calls = scanner.recoverCalls(
      "lead [TOOL_CALLS]search[ARGS]{\"city\": \"A\"} [TOOL_CALLS]  [TOOL_CALLS]get_weather{\"city\": \"B\"}");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function.name, "search");
  EXPECT_EQ(calls[1].function.name, "get_weather");
  ASSERT_EQ(scanner.events.size(), 2u);
  EXPECT_TRUE(scanner.events[1].wasIncompleteAtEOS);

  auto disabled = makeScanner(ToolCallFormat::json, Policy::disabled);
  EXPECT_TRUE(disabled.recoverCalls("[TOOL_CALLS]search{}").empty());
  EXPECT_FALSE(disabled.recoverCall("[TOOL_CALLS]search{}", false));
  EXPECT_TRUE(disabled.events.empty());
}

TEST(JSONLeadingObjectScanner, FindsTheObjectATextBeginsWith) {
  struct Case {
    std::string text;
    std::optional<std::string> object;
    std::string rest;
  };
  // Blanks before the object are skipped, but the rest keeps its leading space. In the second row
  // the braces and the escaped quote belong to the string, so the object ends at the last brace.
  // An array, text before the brace or an unclosed object gives no match.
  std::vector<Case> cases = {
      {"  {\"a\": 1} word", "{\"a\": 1}", " word"},
      {"{\"s\": \"}\\\"}\"} x", "{\"s\": \"}\\\"}\"}", " x"},
      {"{\"a\": {\"b\": [1, {}]}}", "{\"a\": {\"b\": [1, {}]}}", ""},
      {"[1, 2]", std::nullopt, ""},
      {"x {}", std::nullopt, ""},
      {"{\"open\": {", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto match = JSONLeadingObjectScanner{'{'}.scan(c.text);
    // Must come before the comparisons: once both sides agree, a match guarantees that the
    // expected object is present and may be dereferenced.
    ASSERT_EQ(match.has_value(), c.object.has_value()) << c.text;
    if (!match) continue;
    EXPECT_EQ(match->object, *c.object);
    EXPECT_EQ(match->rest, c.rest);
  }
}

}  // namespace

}  // namespace recoveryscannertest
