// The pieces of the guided generation loop over small id-to-text tables: the
// closing and whitespace biases, the bytes of token texts, the whitespace
// tracker, the shortest JSON a schema allows, the processor chain and the
// diagnostic sink's recorders.
#include <MLXGuidedGeneration/CompositeLogitProcessor.hpp>
#include <MLXGuidedGeneration/GuidedGenerationDiagnosticSink.hpp>
#include <MLXGuidedGeneration/GuidedGenerationLoop.hpp>
#include <MLXGuidedGeneration/TokenBiases.hpp>

#include "TableTokenizer.hpp"

#include <arrays/Arrays.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace MLXGuidedGeneration;
using GuidedTesting::TableTokenizer;

namespace {

// Checks the parts of a guided generation loop one at a time, mostly with tables whose rows hold
// an input and the exact result. The bias tests build a TableTokenizer, so position i in a bias
// array belongs to token id i. The schema tests go from the smallest document a schema yields to
// the number of tokens kept back for it. The later tests follow calls through a processor chain
// and cancellation through running tasks, and end with a hash of mask words.
std::vector<float> biasValues(const arrays::Array& a) { return a.toVector<float>(); }

// Hands over the definitions apart from the schema, with an empty object when "$defs" is missing.
// The lookup by key throws if the schema is not a JSON object, so an input such as [1] cannot go
// through this helper.
std::optional<std::string> minimalOf(const std::string& schema) {
  const nlohmann::json parsed = nlohmann::json::parse(schema);
  return minimalJSON(parsed, parsed.value("$defs", nlohmann::json::object()), {});
}

// Arrays whose items are arrays, `depth` levels deep.
std::string nestedArraySchema(int depth) {
  std::string schema;
  // minItems 1 forces an element at every level; without it the result would be [] at any depth.
  // Depth 1 gives [null], depth 3 gives [[[null]]].
  for (int i = 0; i < depth; ++i) schema += R"({"type":"array","minItems":1,"items":)";
  schema += R"({"type":"null"})";
  for (int i = 0; i < depth; ++i) schema += "}";
  return schema;
}

}  // namespace

TEST(TokenBiases, TheClosingBiasFavoursClosingTextsAndTheEndOfSequence) {
  const TableTokenizer tokenizer({{0, "}"}, {1, "0"}, {2, "a"}, {3, "\""}, {4, "]"}, {5, "<eos>"}, {6, "00"}});
  // Id 5 gets 200 as the end of sequence. The single closing characters and "0" get 100, while
  // "00" gets nothing, so the match is on the whole text.
  EXPECT_EQ(biasValues(ClosingTokenBias::make(tokenizer, 5)), (std::vector<float>{100, 100, 0, 100, 100, 200, 0}));
  // Id 7 lies past the last table entry. The array keeps its seven values and no entry gets the
  // end-of-sequence value.
  EXPECT_EQ(biasValues(ClosingTokenBias::make(tokenizer, 7)), (std::vector<float>{100, 100, 0, 100, 100, 0, 0}));
  // The end-of-sequence value replaces the closing value: "}" as the end token gives 200, not 300.
  EXPECT_EQ(biasValues(ClosingTokenBias::make(tokenizer, 0))[0], 200.0f);
  // Without an end id, the text "<eos>" alone earns nothing.
  EXPECT_EQ(biasValues(ClosingTokenBias::make(tokenizer, std::nullopt))[5], 0.0f);
}

TEST(TokenBiases, TheWhitespaceBiasTakesTokensOfWhitespaceBytesOnly) {
  struct Case {
    // The text is how the vocabulary spells a token, and bytes is what it stands for in the
    // output. The whitespace decision follows the bytes, so "<0x0A>" counts as a newline. A text
    // with no bytes does not count.
    std::string text, bytes;
    bool whitespace;
  } cases[] = {
      {" \t ", " \t ", true},
      {" a", " a", false},
      {"", "", false},
      {"<0x0A>", "\n", true},
      {"\xE2\x96\x81", " ", true},              // "▁"
      {"\xC4\xA0\xC4\x8A", " \n", true},        // byte-level "Ġ", "Ċ"
      {"\xC3\xA9", "\xE9", false},              // "é" is byte 233 in the byte-level alphabet
      {"\xE2\x82\xAC", "\xE2\x82\xAC", false},  // "€" has no byte of its own
      {"<0x41>", "A", false},
  };
  std::map<LMCommon::TokenID, std::string> table;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(tokenBytes(cases[i].text), cases[i].bytes) << i;
    // Ids follow the row numbers, so values[i] below belongs to cases[i].
    table[LMCommon::TokenID(i)] = cases[i].text;
  }
  const auto bias = WhitespaceTokenBias::make(TableTokenizer(table));
  const std::vector<float> values = biasValues(bias.bias);
  ASSERT_EQ(values.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(values[i], cases[i].whitespace ? -200.0f : 0.0f) << i;
    // The id set and the bias array must name the same tokens.
    EXPECT_EQ(bias.whitespaceTokenIDs.count(static_cast<std::int32_t>(i)), cases[i].whitespace ? 1u : 0u) << i;
  }
  EXPECT_EQ(byteLevelDecodeMap().size(), 256u);
  EXPECT_EQ(byteLevelDecodeMap().at(0x100), 0);
  // In the byte-level alphabet, bytes without a printable form take code points from 0x100 upwards
  // in byte order. Bytes 0 to 32 and 127 to 160 use the first 67, so byte 173 gets 256 + 67 =
  // 0x143.
  EXPECT_EQ(byteLevelDecodeMap().at(0x143), 173);
}

TEST(TokenBiases, TheTrackerStaysOnOnceARunReachedItsThreshold) {
  // Three whitespace tokens in a row, in any mix of ids 7 and 8, reach the threshold.
  WhitespaceRunTracker tracker(3, {7, 8});
  EXPECT_FALSE(tracker.record(7));
  EXPECT_FALSE(tracker.record(8));
  EXPECT_FALSE(tracker.record(1));  // the run starts again
  EXPECT_FALSE(tracker.record(7));
  EXPECT_FALSE(tracker.record(7));
  EXPECT_TRUE(tracker.record(8));
  // Token 1 ends the run but the bias stays on.
  EXPECT_TRUE(tracker.record(1));
  EXPECT_TRUE(tracker.record(2));
  // The count is back at zero while the bias is still active, so the count alone does not tell
  // whether the bias applies.
  EXPECT_EQ(tracker.consecutiveCount, 0);
  EXPECT_TRUE(tracker.biasActive());

  // A threshold of zero is met before any token arrives, even with no whitespace ids.
  WhitespaceRunTracker never(0, {});
  EXPECT_TRUE(never.biasActive());
  EXPECT_TRUE(never.record(1));
}

TEST(TokenBiases, TheShortestDocumentOfASchema) {
  struct Case {
    std::string schema;
    // Nothing means that no document could be built: a reference that leads back to itself or
    // outside "$defs", a list of types, an unknown type, a required property without a schema, or
    // nesting that is too deep. For enum and anyOf the first entry is taken even when a later one
    // is shorter: "x" is chosen over 1, and null over an empty string.
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})", R"({"a":0})"},
      {R"({"type":"array","minItems":2,"items":{"type":"boolean"}})", "[false,false]"},
      {R"({"$ref":"#/$defs/node","$defs":{"node":{"$ref":"#/$defs/node"}}})", std::nullopt},
      {R"({"$ref":"#/$defs/n","$defs":{"n":{"type":"string"}}})", R"("")"},
      {R"({"$ref":"#/definitions/n"})", std::nullopt},
      {R"({"type":["string","null"]})", std::nullopt},
      {R"({"enum":["x",1]})", R"("x")"},
      {R"({"anyOf":[{"type":"null"},{"type":"string"}]})", "null"},
      {R"({"oneOf":[{"type":"number"}]})", "0"},
      {R"({"anyOf":3,"type":"boolean"})", "false"},
      {R"({"type":"object","required":["a"],"properties":{}})", std::nullopt},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", "{}"},
      {R"({"type":"array","items":{"type":"string"}})", "[]"},
      {R"({"type":"tuple"})", std::nullopt},
      {nestedArraySchema(3), "[[[null]]]"},
      {nestedArraySchema(300), std::nullopt},
  };
  // The message is cut to 80 characters because the 300-level schema would flood the output.
  for (const Case& c : cases) EXPECT_EQ(minimalOf(c.schema), c.expected) << c.schema.substr(0, 80);
}

TEST(TokenBiases, TheCompletionReserveCountsTokensOrFallsBackToTheDefault) {
  std::map<LMCommon::TokenID, std::string> table;
  // The size is read before the entry is inserted, so the ids run 0, 1, 2 and so on, with "{" at
  // 0.
  for (char c : std::string("{}\"a:0[],fl se")) table[LMCommon::TokenID(table.size())] = std::string(1, c);
  const TableTokenizer tokenizer(table);
  // The smallest document is {"a":0}, seven characters at one token each, so the default of 99 is
  // not used.
  EXPECT_EQ(CompletionReserve::tokens(R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})",
                                      tokenizer, 99),
            7);
  // The self-reference has no smallest document to count.
  EXPECT_EQ(
      CompletionReserve::tokens(R"({"$ref":"#/$defs/node","$defs":{"node":{"$ref":"#/$defs/node"}}})", tokenizer, 99),
      99);
  EXPECT_EQ(CompletionReserve::tokens("not json", tokenizer, 42), 42);
  // This text parses as JSON but is not a schema object, and gives the default just as unreadable
  // text does.
  EXPECT_EQ(CompletionReserve::tokens("[1]", tokenizer, 42), 42);
  // Deep schemas give the default, whether the reader or the walk stops them.
  EXPECT_EQ(CompletionReserve::tokens(nestedArraySchema(300), tokenizer, 17), 17);
  EXPECT_EQ(CompletionReserve::tokens(nestedArraySchema(100000), tokenizer, 17), 17);
}

namespace {

// Adds `amount` to every logit, and writes its name into a shared log for
// every call; counts the tokens it saw.
struct LoggingProcessor : LMCommon::ValueLogitProcessor<LoggingProcessor> {
  std::string name;
  float amount;
  // Copies of a processor share this log through the pointer, whereas each copy has its own
  // sampled count.
  std::shared_ptr<std::vector<std::string>> log;
  int sampled = 0;
  LoggingProcessor(std::string name, float amount, std::shared_ptr<std::vector<std::string>> log)
      : name(std::move(name)), amount(amount), log(std::move(log)) {}
  void prompt(const arrays::Array&) override { log->push_back(name + " prompt"); }
  arrays::Array process(const arrays::Array& logits) const override {
    // A const method may write here, since constness covers the pointer and not the vector behind
    // it.
    log->push_back(name + " process");
    // Doubling after the addition makes the order of the chain visible. Amounts 1 then 10 turn 0
    // into 24, but 10 then 1 would give 42; plain addition would give 11 both ways.
    return arrays::multiply(arrays::add(logits, arrays::Array(amount)), arrays::Array(2.0f));
  }
  void didSample(const arrays::Array&) override {
    log->push_back(name + " sampled");
    ++sampled;
  }
};

}  // namespace

TEST(CompositeLogitProcessor, PassesEverythingInOrderAndCopiesEachProcessor) {
  auto log = std::make_shared<std::vector<std::string>>();
  std::vector<std::unique_ptr<LMCommon::LogitProcessor>> chain;
  chain.push_back(std::make_unique<LoggingProcessor>("first", 1.0f, log));
  chain.push_back(std::make_unique<LoggingProcessor>("second", 10.0f, log));
  CompositeLogitProcessor composite(std::move(chain));
  const arrays::Array token(std::vector<std::int32_t>{3});
  composite.prompt(token);
  // ((0 + 1) × 2 + 10) × 2
  EXPECT_EQ(composite.process(arrays::Array(std::vector<float>{0.0f})).toVector<float>(), (std::vector<float>{24.0f}));
  composite.didSample(token);
  // Each stage runs through the whole chain before the next stage starts.
  EXPECT_EQ(*log, (std::vector<std::string>{"first prompt", "second prompt", "first process", "second process",
                                            "first sampled", "second sampled"}));

  // Copied after one sample, so the copy starts with a count of 1. The extra sample takes it to 2
  // while the original stays at 1, which shows that state is carried over and then kept apart.
  auto copy = composite.copy();
  copy->didSample(token);
  const auto& copied = dynamic_cast<CompositeLogitProcessor&>(*copy).processors();
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(dynamic_cast<const LoggingProcessor&>(*copied[0]).sampled, 2);
  EXPECT_EQ(dynamic_cast<const LoggingProcessor&>(*composite.processors()[0]).sampled, 1);
  EXPECT_EQ(dynamic_cast<const LoggingProcessor&>(*copied[1]).name, "second");

  // An empty chain returns the logits unchanged.
  CompositeLogitProcessor empty({});
  EXPECT_EQ(empty.process(arrays::Array(std::vector<float>{5.0f})).toVector<float>(), (std::vector<float>{5.0f}));
}

TEST(GuidedGenerationDiagnosticSink, RecordersCancelTheirTaskByTheirRules) {
  // The sink is a parameter taken by value, so the coroutine frame holds its own share of it until
  // the task ends.
  auto emits = [](std::shared_ptr<GuidedGenerationDiagnosticSink> sink, int count) -> conc::Task<std::vector<bool>> {
    const conc::CancellationToken task = co_await conc::currentToken();
    std::vector<bool> cancelled;
    for (int i = 0; i < count; ++i) {
      sink->recordEmit(task);
      // Cancelling only raises a flag that the task can read. The loop carries on, so the
      // emissions after it are still recorded.
      cancelled.push_back(co_await conc::isCancelled());
    }
    co_return cancelled;
  };
  auto afterTwo = std::make_shared<GuidedGenerationDiagnosticSink>(2, false);
  // The second emission reaches the limit of 2, and the task stays cancelled for the third. The
  // call to get waits for the task, so the count can be read afterwards.
  EXPECT_EQ(conc::spawn(conc::globalExecutor(), emits(afterTwo, 3)).get(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(afterTwo->emitCount(), 3);
  // With default arguments neither emissions nor a close cancels the task.
  auto never = std::make_shared<GuidedGenerationDiagnosticSink>();
  EXPECT_EQ(conc::spawn(conc::globalExecutor(), emits(never, 2)).get(), (std::vector<bool>{false, false}));

  auto closes = [](std::shared_ptr<GuidedGenerationDiagnosticSink> sink) -> conc::Task<bool> {
    sink->recordToolReasoningClose(co_await conc::currentToken());
    co_return co_await conc::isCancelled();
  };
  // No emission limit here; only the close of tool reasoning cancels.
  auto onClose = std::make_shared<GuidedGenerationDiagnosticSink>(std::nullopt, true);
  EXPECT_TRUE(conc::spawn(conc::globalExecutor(), closes(onClose)).get());
  EXPECT_EQ(onClose->toolReasoningCloseCount(), 1);
  EXPECT_FALSE(conc::spawn(conc::globalExecutor(), closes(never)).get());

  // Outside a task there is nothing to cancel.
  GuidedGenerationDiagnosticSink outside(1, true);
  // The limit of 1 is reached without a task, and the emission is still counted.
  outside.recordEmit(std::nullopt);
  outside.recordToolReasoningClose(std::nullopt);
  EXPECT_EQ(outside.emitCount(), 1);
  outside.recordFinalBuffer("{}", true);
  outside.recordParse(true, "lookup");
  EXPECT_EQ(outside.finalBuffer(), "{}");
  EXPECT_TRUE(outside.incompleteOutput());
  EXPECT_EQ(outside.parsedName(), "lookup");
}

TEST(GuidedGenerationLoop, TheMaskHashIsFnv1aOverTheWordsTheVocabularyCovers) {
  // A vocabulary of one token needs one 32-bit word.
  EXPECT_EQ(maskHash({1}, 1), "AD2ACA7747985764");
  // Token 33 spills into a second word, so both words enter the hash.
  EXPECT_EQ(maskHash({1, static_cast<std::int32_t>(0x80000000u)}, 33), "89CCB1291D2A1624");
  // Exactly 32 tokens fit in the first word. The second is ignored and the hash equals that of
  // {1}.
  EXPECT_EQ(maskHash({1, static_cast<std::int32_t>(0x80000000u)}, 32), "AD2ACA7747985764");
  // With no words to mix in, the result is the 64-bit FNV offset basis.
  EXPECT_EQ(maskHash({}, 0), "CBF29CE484222325");
}
