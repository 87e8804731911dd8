/*
 * Feeds scripted token sequences through the streaming token loop and the synchronous generation
 * loop and checks what comes out: events, stop reasons, token counts and calls on the iterator.
 * For the streaming loop a test boxes an iterator and a handler, makes a stream with its
 * continuation, runs the loop to its end and then drains the stream. The handler turns tokens into
 * events, while the loop decides when to end and closes with an info event. One table of stop
 * cases serves both loops, so they have to agree on text and stop reason.
 */
#include "shared/TokenLoopSupport.hpp"

#include <LMCommon/runtime/RuntimeLog.hpp>
#include <LMCommon/generation/TokenLoop.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

// Sets up three separate ways to end: the id 300, the extra end texts, and the stop strings.
// Leaving the stop strings unset is not the same as passing an empty set, because unset ones fall
// back to the extra end texts.
ModelConfiguration loopConfiguration(std::set<std::string> extraEOS = {"<end>"},
                                     std::optional<std::set<std::string>> stopStrings = std::nullopt) {
  ModelConfiguration configuration("test/loop");
  configuration.eosTokenIds = {300};
  configuration.extraEOSTokens = std::move(extraEOS);
  configuration.stopStrings = std::move(stopStrings);
  return configuration;
}

struct StreamRun {
  std::vector<Generation> events;
  // Keeps its default values unless the last event of the run is an info event.
  GenerateCompletionInfo info;
  std::string text;
  int discards = 0;
  int finalizations = 0;
};

// Runs the streaming loop over the given tokens to its end and gathers the result, joining all
// text chunks into one string. A token below 256 stands for one byte, so tests can write their
// input as plain text.
StreamRun runText(std::vector<std::int64_t> tokens, std::optional<std::int64_t> maxTokens,
                  const ModelConfiguration& configuration = loopConfiguration(),
                  conc::CancellationToken cancellation = {}) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  auto scripted = std::make_unique<ScriptedIterator>(std::move(tokens), maxTokens);
  // The counters are taken out before the iterator moves into the box, since scripted is null
  // after the move. They are read once the loop has returned.
  auto discards = scripted->discards;
  auto finalizations = scripted->finalizations;
  IteratorBox iterator(std::move(scripted));
  // Stop strings are matched on decoded text, so they go to the handler. Stop token ids are found
  // from the configuration and tokenizer that the loop itself receives.
  const auto stopStrings = configuration.effectiveStopStrings();
  SendableBox<TextToolTokenLoopHandler> handler(TextToolTokenLoopHandler::make(
      tokenizer, std::nullopt, std::nullopt, std::vector<std::string>(stopStrings.begin(), stopStrings.end()), {}));
  auto [stream, continuation] = conc::AsyncStream<Generation>::make();
  // The 7 is the prompt token count, which comes back unchanged in the info event.
  runTokenLoop(iterator, handler, configuration, *tokenizer, false, continuation, 7, IgnoringGeneratedTokens{},
               cancellation);
  StreamRun run;
  // Reading starts after the loop has returned, so the stream has to hold every event until then.
  run.events = drain(std::move(stream));
  for (const auto& event : run.events)
    if (auto chunk = event.chunk()) run.text += *chunk;
  if (!run.events.empty() && run.events.back().info()) run.info = *run.events.back().info();
  run.discards = *discards;
  run.finalizations = *finalizations;
  return run;
}

// A text in the extra set adds an id if the tokenizer knows it as a single token. Here "<end>"
// does, while "two tokens" and "<missing>" add nothing, which leaves the tokenizer's own end id,
// the id of "<end>" and the configured 300.
TEST(BuildStopTokenIDs, JoinsConfiguredIdsTokenizerEndAndSingleTokenExtraTexts) {
  LoopTokenizer tokenizer;
  const auto ids = buildStopTokenIDs(loopConfiguration({"<end>", "two tokens", "<missing>"}), tokenizer);
  EXPECT_EQ(ids, (std::set<TokenID>{LoopTokenizer::eos, LoopTokenizer::end, 300}));
}

// Why a generation ends, for both loops.
struct StopCase {
  const char* name;
  std::vector<std::int64_t> tokens;
  std::optional<std::int64_t> maxTokens;
  GenerateStopReason reason;
  // Expected output without the ending token. Each kept token is one byte, so the length of this
  // text is also the expected token count.
  std::string text;
};

// The 'x' after an ending token shows that nothing behind it gets through. With a limit of 3, the
// tokens a, b, c, d give "abc" and the reason length. An iterator that runs out before a stop
// token or the limit counts as cancelled, with or without a limit set.
const std::vector<StopCase> stopCases = {
    {"tokenizer end token", {'h', 'i', LoopTokenizer::eos, 'x'}, 10, GenerateStopReason::stop, "hi"},
    {"configured end id", {'h', 300, 'x'}, 10, GenerateStopReason::stop, "h"},
    {"extra end text", {'h', LoopTokenizer::end, 'x'}, 10, GenerateStopReason::stop, "h"},
    {"unknown token", {'h', LoopTokenizer::unk, 'x'}, 10, GenerateStopReason::stop, "h"},
    {"token limit", {'a', 'b', 'c', 'd'}, 3, GenerateStopReason::length, "abc"},
    {"iterator runs dry", {'a', 'b'}, 10, GenerateStopReason::cancelled, "ab"},
    {"no limit", {'a', 'b'}, std::nullopt, GenerateStopReason::cancelled, "ab"},
};

TEST(TokenLoop, StopReasons) {
  for (const auto& c : stopCases) {
    SCOPED_TRACE(c.name);
    const auto run = runText(c.tokens, c.maxTokens);
    EXPECT_EQ(run.text, c.text);
    EXPECT_EQ(run.info.stopReason, c.reason);
    // The stop token is not counted: h, i and the end token give 2.
    EXPECT_EQ(run.info.generationTokenCount, static_cast<std::int64_t>(c.text.size()));
    // The iterator is told to discard once when a stop token ended the run, and not at all after a
    // limit or a dry iterator.
    EXPECT_EQ(run.discards, c.reason == GenerateStopReason::stop ? 1 : 0);
    // Finalization happens exactly once for each reason in the table.
    EXPECT_EQ(run.finalizations, 1);
  }
}

TEST(SynchronousGenerationLoop, StopReasons) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  ModelContext context(loopConfiguration(), nullptr, nullptr, tokenizer);
  for (const auto& c : stopCases) {
    SCOPED_TRACE(c.name);
    ScriptedIterator iterator(c.tokens, c.maxTokens);
    int calls = 0;
    // This form of callback gets the whole list so far, the newest token included, so its size
    // equals the number of calls made. A stop token does not reach the callback, or the list would
    // be longer than the expected text.
    const auto result = runSynchronousGenerationLoop(context, iterator, [&](const std::vector<std::int64_t>& all) {
      EXPECT_EQ(all.size(), static_cast<std::size_t>(++calls));
      return GenerateDisposition::more;
    });
    EXPECT_EQ(result.generatedTokenIds, bytesOf(c.text));
    EXPECT_EQ(result.stopReason, c.reason);
    EXPECT_EQ(result.promptPrefillTime, 0.5);
    // Unlike the streaming loop, this one neither discards nor finalizes, so both counters stay at
    // zero even when a stop token ends it.
    EXPECT_EQ(*iterator.discards + *iterator.finalizations, 0);
  }
}

// This form of callback gets one token at a time. The token it stops on stays in the result:
// stopping at 'c' gives "abc", and the iterator has been asked for three tokens and no more.
TEST(SynchronousGenerationLoop, CallbackStopEndsAsCancelledAfterThatToken) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  ModelContext context(loopConfiguration(), nullptr, nullptr, tokenizer);
  ScriptedIterator iterator(bytesOf("abcdef"), 10);
  const auto result = runSynchronousGenerationLoop(context, iterator, [](std::int64_t token) {
    return token == 'c' ? GenerateDisposition::stop : GenerateDisposition::more;
  });
  EXPECT_EQ(result.generatedTokenIds, bytesOf("abc"));
  EXPECT_EQ(result.stopReason, GenerateStopReason::cancelled);
  EXPECT_EQ(iterator.tokenCount(), 3);
}

TEST(TokenLoop, StopStringEndsWithStopAndHidesTheString) {
  // The string arrives as four tokens, S, T, O and P, so the handler has to hold back a partial
  // match until it is decided. The space before it is released.
  const auto run = runText(bytesOf("one STOP two"), 50, loopConfiguration({}, std::set<std::string>{"STOP"}));
  EXPECT_EQ(run.text, "one ");
  EXPECT_EQ(run.info.stopReason, GenerateStopReason::stop);
  // No discard here, because the end came from the text filter and not from a stop token.
  EXPECT_EQ(run.discards, 0);
}

TEST(TokenLoop, AbsentStopStringsFallBackToExtraEndTextsAndAnEmptySetMeansNone) {
  // "<end>" is a token here, so spell it out in bytes to reach the filter.
  EXPECT_EQ(runText(bytesOf("ab<end>cd"), 50, loopConfiguration({"<end>"}, std::nullopt)).text, "ab");
  // The empty set turns the fallback off, so the same bytes pass through whole.
  EXPECT_EQ(runText(bytesOf("ab<end>cd"), 50, loopConfiguration({"<end>"}, std::set<std::string>{})).text, "ab<end>cd");
}

TEST(TokenLoop, EventOrderEndsWithOneInfoAndFinishesTheStream) {
  // The limit equals the number of tokens, so the run ends by length and not because the iterator
  // ran dry.
  const auto run = runText(bytesOf("hey"), 3);
  ASSERT_FALSE(run.events.empty());
  // Every event before the last must be something other than info.
  for (std::size_t i = 0; i + 1 < run.events.size(); ++i) EXPECT_FALSE(run.events[i].info()) << i;
  ASSERT_TRUE(run.events.back().info());
  EXPECT_EQ(run.info.promptTokenCount, 7);
  EXPECT_EQ(run.info.cachedPromptTokenCount, 0);
  EXPECT_GE(run.info.promptTime, 0.5);  // includes the iterator's prefill time
  EXPECT_FALSE(run.info.proposedDraftTokens);
}

TEST(TokenLoop, CancellationBeforeOrDuringTheLoopEndsCancelledAndStillReportsInfo) {
  conc::CancellationToken already;
  already.cancel();
  // The token is cancelled before the loop starts, so no text comes out, yet the iterator is still
  // finalized and the info event still arrives.
  auto early = runText(bytesOf("abc"), 10, loopConfiguration(), already);
  EXPECT_EQ(early.text, "");
  EXPECT_EQ(early.info.stopReason, GenerateStopReason::cancelled);
  EXPECT_EQ(early.finalizations, 1);

  // Cancelled while the second token is drawn: that token is still handled,
  // then the loop ends although the limit is far away.
  auto tokenizer = std::make_shared<LoopTokenizer>();
  conc::CancellationToken cancellation;
  auto scripted = std::make_unique<ScriptedIterator>(bytesOf("abcdef"), 100);
  // The index counts from 0, so 1 is the second draw. That token is handled before the loop sees
  // the cancellation, which gives a count of 2 out of six scripted tokens.
  scripted->onNext = [&](std::int64_t index) {
    if (index == 1) cancellation.cancel();
  };
  IteratorBox iterator(std::move(scripted));
  SendableBox<TextToolTokenLoopHandler> handler(
      TextToolTokenLoopHandler::make(tokenizer, std::nullopt, std::nullopt, {}, {}));
  auto [stream, continuation] = conc::AsyncStream<Generation>::make();
  runTokenLoop(iterator, handler, loopConfiguration(), *tokenizer, false, continuation, 0, IgnoringGeneratedTokens{},
               cancellation);
  const auto events = drain(std::move(stream));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().info()->stopReason, GenerateStopReason::cancelled);
  EXPECT_EQ(events.back().info()->generationTokenCount, 2);
}

TEST(TokenLoop, ConsumerGoneEndsAsCancelled) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  auto scripted = std::make_unique<ScriptedIterator>(bytesOf("abcdef"), 100);
  // Taken before the move into the box, as the counter is needed after the loop.
  auto finalizations = scripted->finalizations;
  std::int64_t drawn = 0;
  scripted->onNext = [&](std::int64_t) { ++drawn; };
  IteratorBox iterator(std::move(scripted));
  SendableBox<RawTokenLoopHandler> handler(RawTokenLoopHandler{});
  auto pair = conc::AsyncStream<TokenGeneration>::make();
  // Cancelling the reading side first makes the continuation refuse the very first event.
  pair.stream.cancel();
  runTokenLoop(iterator, handler, loopConfiguration(), *tokenizer, false, pair.continuation, 0,
               IgnoringGeneratedTokens{}, {});
  EXPECT_EQ(*finalizations, 1);
  // The first refused event ends the generation.
  EXPECT_EQ(drawn, 1);
}

struct RawRun {
  std::vector<std::int64_t> tokens;
  GenerateCompletionInfo info;
};

// Same path as runText but with a handler that passes on token ids instead of text. The limit of
// 10 is above the script length used here, so the stop token is what ends the run.
RawRun runRaw(std::vector<std::int64_t> script, bool includeStopToken, RawTokenLoopHandler raw) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  IteratorBox iterator(std::make_unique<ScriptedIterator>(std::move(script), 10));
  SendableBox<RawTokenLoopHandler> handler(std::move(raw));
  auto [stream, continuation] = conc::AsyncStream<TokenGeneration>::make();
  runTokenLoop(iterator, handler, loopConfiguration(), *tokenizer, includeStopToken, continuation, 0,
               IgnoringGeneratedTokens{}, {});
  RawRun run;
  for (const auto& event : drain(std::move(stream))) {
    if (auto token = event.token()) run.tokens.push_back(*token);
    if (auto info = event.info()) run.info = *info;
  }
  return run;
}

TEST(RawTokenLoopHandler, StopTokenDeliveryAndCounting) {
  // Two switches can deliver the stop token to the reader, and they differ in the count. For the
  // script 1, 2, end, 3 both give three tokens, but the include flag counts 3 and the handler's
  // own switch counts 2.
  struct Case {
    const char* name;
    bool include;
    std::optional<TokenID> extraStop;
    bool receivesStopTokens;
    std::vector<std::int64_t> tokens;
    std::int64_t count;
  };
  const std::vector<Case> cases = {
      {"off", false, std::nullopt, false, {1, 2}, 2},
      {"include flag delivers and counts", true, std::nullopt, false, {1, 2, LoopTokenizer::eos}, 3},
      {"handler receives stop tokens, uncounted", false, std::nullopt, true, {1, 2, LoopTokenizer::eos}, 2},
      {"additional stop id", false, 2, false, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTokenLoopHandler handler;
    // The handler can add stop ids of its own to those of the configuration. With 2 added, the run
    // ends after token 1.
    if (c.extraStop) handler.additionalStopTokenIDs.insert(*c.extraStop);
    handler.receivesStopTokens = c.receivesStopTokens;
    const auto run = runRaw({1, 2, LoopTokenizer::eos, 3}, c.include, handler);
    EXPECT_EQ(run.tokens, c.tokens);
    EXPECT_EQ(run.info.generationTokenCount, c.count);
    EXPECT_EQ(run.info.stopReason, GenerateStopReason::stop);
  }
}

TEST(TokenLoop, RecordingCollectorKeepsEveryTokenIncludingTheStopToken) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  IteratorBox iterator(std::make_unique<ScriptedIterator>(std::vector<std::int64_t>{'a', 'b', 300, 'c'}, 10));
  SendableBox<TextToolTokenLoopHandler> handler(
      TextToolTokenLoopHandler::make(tokenizer, std::nullopt, std::nullopt, {}, {}));
  auto [stream, continuation] = conc::AsyncStream<Generation>::make();
  // The collector starts with 9 already in its list and appends what the loop draws. The stop id
  // 300 is recorded although it is not delivered as text, and 'c' is absent because the loop ended
  // before it.
  const auto tokens = runTokenLoop(iterator, handler, loopConfiguration(), *tokenizer, false, continuation, 0,
                                   RecordingGeneratedTokens{{9}}, {});
  EXPECT_EQ(tokens, (std::vector<std::int64_t>{9, 'a', 'b', 300}));
}

// A decoder that turns token i into scripted events.
class ScriptedDecoder : public TokenStreamDecoder {
 public:
  // Looked up with operator[], so a token without an entry gets an empty list and emits nothing.
  std::map<TokenID, std::vector<TokenStreamEvent>> script;
  std::vector<TokenStreamEvent> atFinish;
  std::set<TokenID> additionalStopTokenIDs() const override { return {}; }
  bool receivesStopTokens() const override { return false; }
  bool isInsideReasoning() const override { return false; }
  // The two counts differ from each other and from zero, so a swap or a lost value would show in
  // the info event.
  std::int64_t rejectedToolCallCount() const override { return 4; }
  std::int64_t recoveredToolCallCount() const override { return 5; }
  // Returning false ends the generation. That happens as soon as the sink refuses an event, and
  // the rest of that token's events are then skipped.
  bool decode(TokenID token, const TokenStreamEventSink& emit) override {
    for (const auto& event : script[token])
      if (!emit(event)) return false;
    return true;
  }
  bool finish(const TokenStreamEventSink& emit) override {
    for (const auto& event : atFinish)
      if (!emit(event)) return false;
    return true;
  }
};

TEST(TextToolTokenLoopHandler, EmitTableReasoningDroppedProtocolErrorLoggedStopEnds) {
  std::vector<LogRecord> logged;
  // The sink writes into a local vector, so the previous one is kept and put back before any
  // assertion can leave the test early.
  auto previous = setRuntimeLogSink([&](const LogRecord& record) { logged.push_back(record); });
  auto decoder = std::make_unique<ScriptedDecoder>();
  decoder->script[1] = {TokenStreamEvent::reasoning("thinking"), TokenStreamEvent::response("A")};
  decoder->script[2] = {TokenStreamEvent::protocolError("bad frame"), TokenStreamEvent::response("B")};
  // The sink answers a stop event with false, so "never" is not sent and token 4 is not decoded.
  decoder->script[3] = {TokenStreamEvent::stop(), TokenStreamEvent::response("never")};
  // Finish still runs after a stop, so this text arrives between the last chunk and the info
  // event.
  decoder->atFinish = {TokenStreamEvent::response("tail")};
  auto tokenizer = std::make_shared<LoopTokenizer>();
  IteratorBox iterator(std::make_unique<ScriptedIterator>(std::vector<std::int64_t>{1, 2, 3, 4}, 10));
  SendableBox<TextToolTokenLoopHandler> handler(TextToolTokenLoopHandler{std::move(decoder)});
  auto [stream, continuation] = conc::AsyncStream<Generation>::make();
  runTokenLoop(iterator, handler, loopConfiguration(), *tokenizer, false, continuation, 0, IgnoringGeneratedTokens{},
               {});
  setRuntimeLogSink(previous);
  const auto events = drain(std::move(stream));
  // Three chunks and one info: the reasoning event is dropped and the protocol error goes to the
  // log. The text that follows each of them in the same token still arrives.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].chunk(), "A");
  EXPECT_EQ(events[1].chunk(), "B");
  EXPECT_EQ(events[2].chunk(), "tail");
  const auto info = *events[3].info();
  EXPECT_EQ(info.stopReason, GenerateStopReason::stop);
  // Tokens 1, 2 and 3 count, including the one whose events held the stop.
  EXPECT_EQ(info.generationTokenCount, 3);
  EXPECT_EQ(info.rejectedToolCallCount, 4);
  EXPECT_EQ(info.recoveredToolCallCount, 5);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, LogLevel::error);
  EXPECT_EQ(logged[0].category, "TokenStreamProtocol");
  EXPECT_EQ(logged[0].message, "bad frame");
}

}  // namespace
