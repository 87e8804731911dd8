/*
 * Checks how token ids become text, tool calls and stop events, how each tool call format gets its
 * decoder, and how a finished call is run against a typed tool. The decoder tests push ids into a
 * decoder and collect what it emits through a sink, whose answer can end the work early. The
 * format tests build small vocabularies and look at which adapter, stop ids and cache rules follow
 * from them. The last part decodes call arguments into a struct, runs the handler and checks which
 * errors come out.
 */
#include "shared/PieceTokenizer.hpp"

#include <LMCommon/frames/HarmonyStreamAdapter.hpp>
#include <LMCommon/frames/OnyxStreamAdapter.hpp>
#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>
#include <LMCommon/generation/TokenStreamDecoder.hpp>
#include <LMCommon/toolcalls/ToolCallExecution.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using LMCommonTesting::PieceTokenizer;

namespace {

using F = ToolCallFormat;
using Event = TokenStreamEvent;

// Tokens 0-255 are bytes; the extra pieces follow from 256 on.
std::shared_ptr<const Tokenizer> tokenizerWith(std::vector<std::string> extra) {
  return std::make_shared<PieceTokenizer>(PieceTokenizer::bytesThen(std::move(extra)));
}

// The cast keeps bytes from 0x80 up positive where char is signed: 0xE2 becomes id 226 and not a
// negative number.
TokenID byteToken(char c) { return static_cast<unsigned char>(c); }

// Collects events and can play a reader that refuses. The sink points back at this object, so the
// recorder must outlive it.
struct Recorder {
  std::vector<Event> events;
  int refuseAt = -1;  // index of the first event to refuse
  TokenStreamEventSink sink() {
    return [this](const Event& event) {
      events.push_back(event);
      // The event is stored before the answer is given, so a refused event is in the list too.
      // With refuseAt 0 the size is already 1 at the first call, and 1 <= 0 gives false.
      return refuseAt < 0 || static_cast<int>(events.size()) <= refuseAt;
    };
  }
};

// Builds the decoder from its three parts: detokenizer, tool call processor and stop string
// filter. The stop strings are put in order first, as the format hooks do, which also drops empty
// ones.
StandardTokenStreamDecoder standardDecoder(std::shared_ptr<const Tokenizer> tokenizer,
                                           std::vector<std::string> stopStrings, F format = F::json) {
  return StandardTokenStreamDecoder(NaiveStreamingDetokenizer(std::move(tokenizer)),
                                    std::make_shared<ToolCallProcessor>(format, std::nullopt, ToolCallPolicy{}),
                                    StopStringFilter(orderedStopStrings(stopStrings)));
}

TEST(StandardTokenStreamDecoder, SplitCharacterWaitsForItsLastByte) {
  auto decoder = standardDecoder(tokenizerWith({}), {});
  Recorder recorder;
  // The euro sign takes three bytes in UTF-8. The first two are accepted without any event, and
  // the third releases the whole character at once.
  std::string euro = "\xE2\x82\xAC";
  EXPECT_TRUE(decoder.decode(byteToken(euro[0]), recorder.sink()));
  EXPECT_TRUE(decoder.decode(byteToken(euro[1]), recorder.sink()));
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_TRUE(decoder.decode(byteToken(euro[2]), recorder.sink()));
  EXPECT_EQ(recorder.events, std::vector<Event>{Event::response(euro)});
  EXPECT_TRUE(decoder.additionalStopTokenIDs().empty());
  EXPECT_FALSE(decoder.receivesStopTokens());
  EXPECT_FALSE(decoder.isInsideReasoning());
}

TEST(StandardTokenStreamDecoder, StopStringEndsGenerationBeforeItsText) {
  // "abcEN" gives "abc" at once, but "EN" is held because it may begin "END". The "D" of the next
  // token completes the match, so the held text and " tail" are both dropped and a stop event
  // follows.
  auto decoder = standardDecoder(tokenizerWith({"abcEN", "D tail", "x"}), {"END"});
  Recorder recorder;
  EXPECT_TRUE(decoder.decode(256, recorder.sink()));
  EXPECT_EQ(recorder.events, std::vector<Event>{Event::response("abc")});
  EXPECT_FALSE(decoder.decode(257, recorder.sink()));
  EXPECT_EQ(recorder.events, (std::vector<Event>{Event::response("abc"), Event::stop()}));
  // Once stopped every further token stops again, and finish emits nothing.
  EXPECT_FALSE(decoder.decode(258, recorder.sink()));
  EXPECT_EQ(recorder.events.back(), Event::stop());
  EXPECT_TRUE(decoder.finish(recorder.sink()));
  // One text and two stops, so finish added nothing.
  EXPECT_EQ(recorder.events.size(), 3u);
}

TEST(StandardTokenStreamDecoder, RefusingSinkEndsAtOnceWithoutStop) {
  // A single token carries text, a complete call and the stop string. Refusing the text must also
  // hold back the call and the stop event that the same token would produce.
  auto decoder =
      standardDecoder(tokenizerWith({"hello<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>END"}), {"END"});
  Recorder recorder;
  recorder.refuseAt = 0;
  EXPECT_FALSE(decoder.decode(256, recorder.sink()));
  EXPECT_EQ(recorder.events, std::vector<Event>{Event::response("hello")});
}

TEST(StandardTokenStreamDecoder, FinishFlushesHeldTextAndUnfinishedCalls) {
  // The end of the output settles what was held: "EN" can no longer grow into "END", so finish
  // sends it as plain text.
  auto decoder = standardDecoder(tokenizerWith({"ok EN", "<tool_call>{\"name\""}), {"END"});
  Recorder recorder;
  EXPECT_TRUE(decoder.decode(256, recorder.sink()));
  EXPECT_TRUE(decoder.finish(recorder.sink()));
  EXPECT_EQ(recorder.events, (std::vector<Event>{Event::response("ok "), Event::response("EN")}));

  // Here the call is opened but not closed. Nothing is emitted while it is open, and finish turns
  // it into a rejected call marked as incomplete, which also raises the rejected count.
  auto open = standardDecoder(tokenizerWith({"ok EN", "<tool_call>{\"name\""}), {});
  Recorder second;
  EXPECT_TRUE(open.decode(257, second.sink()));
  EXPECT_TRUE(second.events.empty());
  EXPECT_TRUE(open.finish(second.sink()));
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].kind, Event::Kind::rejectedToolCall);
  EXPECT_EQ(second.events[0].rejectedToolCall->reason, RejectedToolCall::Reason::incompleteOutput);
  EXPECT_EQ(open.rejectedToolCallCount(), 1);
  EXPECT_EQ(open.recoveredToolCallCount(), 0);

  // A refused event at the end is reported.
  auto refused = standardDecoder(tokenizerWith({"<tool_call>{\"name\""}), {});
  // Decode still returns true because the open call emits nothing yet. The sink's refusal first
  // shows in the result of finish.
  Recorder third;
  third.refuseAt = 0;
  EXPECT_TRUE(refused.decode(256, third.sink()));
  EXPECT_FALSE(refused.finish(third.sink()));
}

// The opening tag is split over two tokens. The space in " <tool" goes out as text while "<tool"
// waits for "_call>", so seven tokens give four events: text, space, call, text.
TEST(StandardTokenStreamDecoder, TokensBecomeCallsAndText) {
  auto decoder = standardDecoder(
      tokenizerWith({"Sure", " <tool", "_call>", "{\"name\": \"f\", ", "\"arguments\": {}}", "</tool_call>", " done"}),
      {});
  Recorder recorder;
  for (TokenID id = 256; id <= 262; ++id) EXPECT_TRUE(decoder.decode(id, recorder.sink()));
  EXPECT_TRUE(decoder.finish(recorder.sink()));
  ASSERT_EQ(recorder.events.size(), 4u);
  EXPECT_EQ(recorder.events[0], Event::response("Sure"));
  EXPECT_EQ(recorder.events[1], Event::response(" "));
  EXPECT_EQ(recorder.events[2].toolCall->function.name, "f");
  EXPECT_EQ(recorder.events[3], Event::response(" done"));
}

// Duplicates and empty strings are dropped, longer strings come first, and strings of equal length
// are sorted, so "aa" stands before "zz".
TEST(FormatHooks, StopStringsAreOrderedLongestFirst) {
  EXPECT_EQ(orderedStopStrings({"b", "", "zz", "aa", "zz", "\xC3\xA9t\xC3\xA9"}),
            (std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "aa", "zz", "b"}));
  EXPECT_TRUE(orderedStopStrings({}).empty());
  EXPECT_TRUE(orderedStopStrings({""}).empty());
}

TEST(FormatHooks, EveryGenerationGetsADecoderForItsFormat) {
  auto plain = tokenizerWith({});
  // Ids follow the order of this list from 256 on: call is 260, return 261, eom 263 and eot 264.
  // It holds the control tokens of both framed formats, so one tokenizer serves both adapter
  // checks below.
  auto framed = tokenizerWith({"<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>", "<|return|>",
                               "<|constrain|>", "<|eom|>", "<|eot|>"});
  struct Case {
    std::optional<F> format;
    std::shared_ptr<const Tokenizer> tokenizer;
    // The format the processor ends up with. No format at all means json.
    F processorFormat;
  };
  // Without the control tokens the framed formats read their calls from text.
  for (const auto& c : std::vector<Case>{{std::nullopt, plain, F::json},
                                         {F::json, framed, F::json},
                                         {F::qwen35, framed, F::qwen35},
                                         {F::atem, plain, F::atem},
                                         {F::gptOSS, plain, F::gptOSS}}) {
    SCOPED_TRACE(c.format ? std::string(rawValue(*c.format)) : "none");
    auto handler = TextToolTokenLoopHandler::make(c.tokenizer, c.format, std::nullopt, {"", "x"}, {});
    // Passing the handler through the box shows that the decoder it owns survives the move in and
    // out.
    SendableBox<TextToolTokenLoopHandler> box(std::move(handler));
    auto taken = box.consume();
    // The pointer is valid as long as taken lives, since taken still owns the decoder. A framed
    // tokenizer alone does not select an adapter: json and qwen35 stay with the standard decoder.
    auto* standard = dynamic_cast<StandardTokenStreamDecoder*>(taken.decoder.get());
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(standard->toolCallProcessor->format(), c.processorFormat);
    EXPECT_EQ(standard->stopStringFilter.stopStrings(), std::vector<std::string>{"x"});
  }

  auto harmony = TextToolTokenLoopHandler::make(framed, F::gptOSS, std::nullopt, {"", "x", "yy"}, {});
  auto* harmonyAdapter = dynamic_cast<HarmonyStreamAdapter*>(harmony.decoder.get());
  ASSERT_NE(harmonyAdapter, nullptr);
  // The adapter cleans its stop strings in the same way: the empty one is gone and the longer one
  // comes first.
  EXPECT_EQ(harmonyAdapter->stopStringFilter().stopStrings(), (std::vector<std::string>{"yy", "x"}));
  // The call and return tokens end a generation. The adapter also asks to see stop tokens, unlike
  // the standard decoder.
  EXPECT_EQ(harmonyAdapter->additionalStopTokenIDs(), (std::set<TokenID>{260, 261}));
  EXPECT_TRUE(harmonyAdapter->receivesStopTokens());

  auto onyx = TextToolTokenLoopHandler::make(framed, F::atem, std::nullopt, {"x"}, {});
  auto* onyxAdapter = dynamic_cast<OnyxStreamAdapter*>(onyx.decoder.get());
  ASSERT_NE(onyxAdapter, nullptr);
  EXPECT_EQ(onyxAdapter->additionalStopTokenIDs(), std::set<TokenID>{264});
  EXPECT_TRUE(onyxAdapter->receivesStopTokens());
}

TEST(FormatHooks, FrameAdaptersAddTheirStopTokens) {
  std::vector<std::string> harmony = {"<|start|>", "<|channel|>", "<|message|>",  "<|end|>",
                                      "<|call|>",  "<|return|>",  "<|constrain|>"};
  EXPECT_EQ(frameAdapterStopTokenIDs(F::gptOSS, *tokenizerWith(harmony)), (std::set<TokenID>{260, 261}));
  auto missing = harmony;
  // Removes the constrain token. One missing control token is enough to give no adapter, which is
  // reported as nullopt and not as an empty set.
  missing.pop_back();
  EXPECT_EQ(frameAdapterStopTokenIDs(F::gptOSS, *tokenizerWith(missing)), std::nullopt);

  std::vector<std::string> onyx = {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"};
  EXPECT_EQ(frameAdapterStopTokenIDs(F::atem, *tokenizerWith(onyx)), std::set<TokenID>{259});
  // The end-of-text token is optional: without it the set is just eot at 259, with it 260 is
  // added.
  auto withEnd = onyx;
  withEnd.push_back("<|end_of_text|>");
  EXPECT_EQ(frameAdapterStopTokenIDs(F::atem, *tokenizerWith(withEnd)), (std::set<TokenID>{259, 260}));
  EXPECT_EQ(frameAdapterStopTokenIDs(F::json, *tokenizerWith(withEnd)), std::nullopt);
}

TEST(FormatHooks, RestartRulesNeedEveryDistinctControlToken) {
  std::vector<std::string> onyx = {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"};
  // With all four control tokens present there is one rule, and it carries their ids in the order
  // start, message, eom, eot.
  auto rules = promptCacheReuseRules(F::atem, tokenizerWith(onyx));
  ASSERT_EQ(rules.size(), 1u);
  auto* rule = dynamic_cast<const OnyxToolRestartRule*>(rules[0].get());
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ((std::vector<TokenID>{rule->startToken, rule->messageToken, rule->eomToken, rule->eotToken}),
            (std::vector<TokenID>{256, 257, 258, 259}));

  EXPECT_TRUE(promptCacheReuseRules(F::atem, tokenizerWith({"<|start|>", "<|message|>", "<|eom|>"})).empty());
  // Two control texts that map to one id.
  struct SameID : PieceTokenizer {
    using PieceTokenizer::PieceTokenizer;
    // The pieces are passed without the 256 byte entries, so they number from 0 and eom is 2.
    // Giving eot the id 2 as well makes the two collide, and no rule may come out.
    std::optional<TokenID> convertTokenToId(const std::string& t) const override {
      return t == "<|eot|>" ? std::optional<TokenID>(2) : PieceTokenizer::convertTokenToId(t);
    }
  };
  EXPECT_TRUE(promptCacheReuseRules(
                  F::atem, std::make_shared<SameID>(std::vector<std::string>{"<|start|>", "<|message|>", "<|eom|>"}))
                  .empty());

  auto harmony =
      tokenizerWith({"<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>", "<|return|>", "<|constrain|>"});
  auto gpt = promptCacheReuseRules(F::gptOSS, harmony);
  ASSERT_EQ(gpt.size(), 1u);
  EXPECT_EQ(dynamic_cast<const HarmonyToolRestartRule&>(*gpt[0]).callToken, 260);
  // A rule needs both the format and its tokens: json has none, and this vocabulary lacks the eom
  // and eot tokens that the other format needs.
  EXPECT_TRUE(promptCacheReuseRules(F::json, harmony).empty());
  EXPECT_TRUE(promptCacheReuseRules(F::atem, harmony).empty());
}

TEST(FormatHooks, ToolCallFramesOfAHistory) {
  auto call = [](const std::string& name) { return ToolCall{ToolCall::Function(name, {}), std::nullopt}; };
  std::vector<Chat::Message> history = {
      Chat::Message::user("hi"),
      Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{call("a"), call("b")}),
      Chat::Message::toolResult("r", "id", "a"),
      Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{call("c"), call("d"), call("e")}),
      Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{}),
      Chat::Message::assistant("plain"),
  };
  // One format counts every call, 2 + 3 = 5. The other counts the assistant messages that hold
  // calls, which gives 2. Results, plain text and empty call lists add nothing.
  EXPECT_EQ(toolCallFrameCount(F::atem, history), 5);
  EXPECT_EQ(toolCallFrameCount(F::gptOSS, history), 2);
  EXPECT_EQ(toolCallFrameCount(F::json, history), 0);
  EXPECT_EQ(toolCallFrameCount(F::atem, {Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{})}), 0);
  EXPECT_EQ(toolCallFrameCount(F::gptOSS, {Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{})}), 0);
}

// MARK: running calls

struct Search {
  std::string query;
  std::optional<int> limit;
  PlainValue filter;
  // Tells an explicit null from a missing filter. The filter value itself is null in both cases,
  // so it could not show the difference.
  bool filterWasNull = false;
};

// Found by the JSON library through argument lookup when the arguments are converted. Missing keys
// leave the defaults in place, while a value of the wrong type throws from get.
void from_json(const PlainValue& json, Search& search) {
  if (json.contains("query")) search.query = json.at("query").get<std::string>();
  if (json.contains("limit")) search.limit = json.at("limit").get<int>();
  if (json.contains("filter")) {
    search.filter = json.at("filter");
    search.filterWasNull = search.filter.is_null();
  }
}

// The name in this schema is what a call's function name is compared with.
Tool<Search, std::string> searchTool(std::function<std::string(const Search&)> handler) {
  return Tool<Search, std::string>(PlainValue{{"type", "function"}, {"function", {{"name", "search"}}}},
                                   std::move(handler));
}

TEST(ToolCallExecution, RunsTheHandlerOnDecodedArguments) {
  auto describe = [](const Search& s) {
    return s.query + "|" + (s.limit ? std::to_string(*s.limit) : "-") + "|" + s.filter.dump() +
           (s.filterWasNull ? "|null" : "");
  };
  auto tool = searchTool(describe);
  // Objects and arrays nested in each other, with an integer, a string and a fraction, to show
  // that conversion goes all the way down.
  JSONObject nested{{"tags", JSONValue::Array{JSONObject{{"k", JSONValue::Array{1, "x"}}}, 2.5}}};
  EXPECT_EQ(execute(ToolCall{{"search", {{"query", "cats"}, {"limit", 3}, {"filter", nested}}}, std::nullopt}, tool),
            R"(cats|3|{"tags":[{"k":[1,"x"]},2.5]})");
  // Without arguments the query is empty, the limit is absent and the filter prints as null. The
  // next case passes a null filter, which adds the extra "|null".
  EXPECT_EQ(execute(ToolCall{{"search", {}}, std::nullopt}, tool), "|-|null");
  EXPECT_EQ(execute(ToolCall{{"search", {{"filter", JSONValue()}}}, std::nullopt}, tool), "|-|null|null");
}

TEST(ToolCallExecution, FailuresPassThroughUnchanged) {
  // Shows whether the handler was reached. It must stay false until a call gets past the name, the
  // encoding and the decoding.
  bool ran = false;
  auto tool = searchTool([&](const Search&) -> std::string {
    ran = true;
    throw std::runtime_error("handler failed");
  });
  // The call has both a wrong name, differing in case, and a value that cannot be encoded. Getting
  // the name error shows that the name is compared first and with case.
  try {
    (void)execute(ToolCall{{"Search", {{"limit", JSONValue(std::nan(""))}}}, std::nullopt}, tool);
    FAIL() << "expected a name mismatch";
  } catch (const ToolError& error) {
    EXPECT_EQ(error.kind(), ToolError::Kind::nameMismatch);
    EXPECT_EQ(error.toolName(), "search");
    EXPECT_EQ(error.functionName(), "Search");
  }
  // With the right name the NaN is reached, and JSON has no number for it.
  EXPECT_THROW((void)execute(ToolCall{{"search", {{"limit", JSONValue(std::nan(""))}}}, std::nullopt}, tool),
               EncodingError);
  // This one encodes well but fails in from_json, since "many" is not an integer. The library's
  // own exception comes out unwrapped.
  EXPECT_THROW((void)execute(ToolCall{{"search", {{"limit", "many"}}}, std::nullopt}, tool), nlohmann::json::exception);
  EXPECT_FALSE(ran);
  // Every argument is optional, so an empty call reaches the handler, and its exception arrives
  // with its own type.
  EXPECT_THROW((void)execute(ToolCall{{"search", {}}, std::nullopt}, tool), std::runtime_error);
  EXPECT_TRUE(ran);

  // A tool without a name answers only to the empty name.
  Tool<Search, std::string> nameless(PlainValue{{"type", "function"}}, [](const Search&) { return std::string("ok"); });
  EXPECT_EQ(execute(ToolCall{{"", {}}, std::nullopt}, nameless), "ok");
  EXPECT_THROW((void)execute(ToolCall{{"search", {}}, std::nullopt}, nameless), ToolError);
}

TEST(ToolCallExecution, PlainValuesKeepStructure) {
  JSONObject arguments{
      {"list", JSONValue::Array{JSONObject{{"b", JSONValue::Array{true, JSONValue()}}}, 1}}, {"n", 2.5}, {"i", 7}};
  EXPECT_EQ(plainValues(arguments), PlainValue::parse(R"({"list": [{"b": [true, null]}, 1], "n": 2.5, "i": 7})"));
  // Checked apart from the comparison above because the JSON library treats 7 and 7.0 as equal.
  EXPECT_TRUE(plainValues(arguments)["i"].is_number_integer());
  // Empty arguments give an empty object, not null, so looking up keys still works.
  EXPECT_EQ(plainValues({}), PlainValue::object());
}

}  // namespace
