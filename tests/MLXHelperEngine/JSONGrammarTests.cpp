// JSON output pieces of the backend: the model's stop ids and grammar
// end-of-sequence token, the constraint for a response format, and the logit
// processor that masks each step.
#include <MLXHelperEngine/JSONGrammar.hpp>

#include <MLXHelperCore/RequestError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace MLXHelperEngine;
using MLXHelperCore::JSON;
using MLXHelperCore::RequestError;
using MLXHelperCore::ResponseFormat;

namespace {

// 0 "{", 1 "}", 2 "\"", 3 "a", 4 ":", 5 "1", 6 "<eos>", 7 "<|end|>"
const std::vector<std::string> texts = {"{", "}", "\"", "a", ":", "1", "<eos>", "<|end|>"};

// A token's id is its index in texts, so the masks expected below can be read straight off that
// table. encode and decode give empty results: these tests rest on the two lookups and eosToken
// alone.
class TableTokenizer : public LMCommon::Tokenizer {
 public:
  explicit TableTokenizer(std::optional<std::string> eos) : eos_(std::move(eos)) {}
  std::vector<LMCommon::TokenID> encode(const std::string&, bool) const override { return {}; }
  std::string decode(const std::vector<LMCommon::TokenID>&, bool) const override { return {}; }
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string& token) const override {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == token) return LMCommon::TokenID(i);
    // A text outside the table has no id. The cases use "<unknown>" for this, to show that a
    // configured stop text the model lacks adds no stop id.
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(LMCommon::TokenID id) const override {
    // The sign is checked before the cast to size_t, so a negative id cannot become a huge index.
    // Ids 0 to 7 have a text, 8 and above have none.
    if (id < 0 || id >= LMCommon::TokenID(texts.size())) return std::nullopt;
    return texts[std::size_t(id)];
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos_; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<LMCommon::TokenID> applyChatTemplate(const LMCommon::PlainValue&,
                                                   const std::optional<LMCommon::PlainValue>&,
                                                   const std::optional<LMCommon::PlainValue>&) const override {
    return {};
  }

 private:
  std::optional<std::string> eos_;
};

// Gives two stop ids on purpose: 6 from the tokenizer's "<eos>", which is also the grammar's own
// end, and 7 from the configured "<|end|>". The processor test needs both to tell the grammar's
// end from another model stop.
std::shared_ptr<const JSONGrammar> modelGrammar() {
  LMCommon::ModelConfiguration configuration("test");
  configuration.extraEOSTokens = {"<|end|>"};
  return JSONGrammar::make(TableTokenizer("<eos>"), configuration);
}

// The schema may be left out even for jsonSchema; that combination is one of the refused cases
// below.
ResponseFormat format(ResponseFormat::Kind kind, std::optional<JSON> schema = std::nullopt) {
  ResponseFormat f;
  f.kind = kind;
  f.schema = std::move(schema);
  return f;
}

// Which of `width` tokens the processor leaves open (bias 0) on zero logits.
std::vector<int> open(const LMCommon::LogitProcessor& processor, std::int64_t width) {
  // With zero logits the output is the bias itself, so an open token reads exactly 0 and a masked
  // one negative infinity.
  const auto out = processor.process(arrays::zeros({1, width}, arrays::Dtype::Float32)).toVector<float>();
  std::vector<int> ids;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A finite penalty would count as neither open nor closed, so it fails here instead of passing
    // for a masked token.
    if (out[i] == 0)
      ids.push_back(int(i));
    else
      EXPECT_TRUE(std::isinf(out[i]) && out[i] < 0) << i;
  }
  return ids;
}

// Feeds the tokens one at a time, each as a one-element array, because every sampled token moves
// the constraint on before the next is judged.
void sample(LMCommon::LogitProcessor& processor, std::initializer_list<std::int32_t> tokens) {
  for (auto t : tokens) processor.didSample(arrays::Array(std::vector<std::int32_t>{t}));
}

}  // namespace

TEST(JSONGrammar, StopIdsAndTheGrammarsEndOfSequenceComeFromTokenizerAndConfiguration) {
  struct Case {
    std::string name;
    std::optional<std::string> eos;
    std::set<LMCommon::TokenID> eosTokenIds;
    std::set<std::string> extraEOSTokens;
    std::int32_t grammarEOS;
    std::set<std::int32_t> stops;
  };
  // In the first case "<eos>" gives 6 and "<|end|>" gives 7, while "<unknown>" drops out. In the
  // second the configured set {3, 7} has no tokenizer token beside it, so its smallest id, 3, ends
  // the grammar. In the third the tokenizer's 6 is chosen although the configured 2 is smaller,
  // and both stay stop ids.
  const std::vector<Case> cases = {
      {"tokenizer eos and a known extra text", "<eos>", {}, {"<|end|>", "<unknown>"}, 6, {6, 7}},
      {"no tokenizer eos: the smallest stop id", std::nullopt, {7, 3}, {}, 3, {3, 7}},
      {"tokenizer eos beside configured ids", "<eos>", {2}, {}, 6, {2, 6}},
  };
  for (const auto& c : cases) {
    LMCommon::ModelConfiguration configuration("test");
    configuration.eosTokenIds = c.eosTokenIds;
    configuration.extraEOSTokens = c.extraEOSTokens;
    const auto grammar = JSONGrammar::make(TableTokenizer(c.eos), configuration);
    EXPECT_EQ(grammar->grammarEOS(), c.grammarEOS) << c.name;
    EXPECT_EQ(grammar->stopTokenIDs(), c.stops) << c.name;
    // Eight is the number of entries in texts, so no token is lost or added on the way into the
    // grammar's tokenizer.
    EXPECT_EQ(grammar->tokenizer()->vocabSize(), 8) << c.name;
  }

  LMCommon::ModelConfiguration none("test");
  // Neither source yields an id here: the tokenizer names no end token and "<unknown>" is not in
  // the table. The stop set would be empty, and make has to throw instead of returning a grammar
  // that could not end.
  none.extraEOSTokens = {"<unknown>"};
  try {
    JSONGrammar::make(TableTokenizer(std::nullopt), none);
    FAIL() << "made a grammar without any stop token";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestError::Kind::invalid);
    EXPECT_STREQ(e.what(), "This model has no end-of-sequence token, so JSON schema output is unavailable");
  }
}

TEST(JSONGrammar, ResponseFormatsGiveConstraintsOrTheirRequestErrors) {
  const auto grammar = modelGrammar();
  // No format and plain text both give a null constraint, which is a normal result and not an
  // error.
  EXPECT_FALSE(buildJSONGrammar(std::nullopt, *grammar));
  EXPECT_FALSE(buildJSONGrammar(format(ResponseFormat::Kind::text), *grammar));
  EXPECT_TRUE(buildJSONGrammar(format(ResponseFormat::Kind::jsonObject), *grammar));
  EXPECT_TRUE(buildJSONGrammar(
      format(ResponseFormat::Kind::jsonSchema, JSON(JSON::Object{{"type", JSON(std::string("object"))}})), *grammar));

  struct Case {
    std::optional<JSON> schema;
    // Compared as a prefix, so a case may fix only the lead-in and leave the wording after it
    // open, as the last one does.
    std::string message;
  };
  // An array, a string and an absent schema share one message because none of them is a JSON
  // object. The "frobnicate" schema is an object, so it is refused for its content.
  const std::vector<Case> cases = {
      {JSON(JSON::Array{JSON(true)}), "Invalid JSON schema in response_format: the schema must be a JSON object"},
      {JSON(std::string("object")), "Invalid JSON schema in response_format: the schema must be a JSON object"},
      {std::nullopt, "Invalid JSON schema in response_format: the schema must be a JSON object"},
      {JSON(JSON::Object{{"type", JSON(std::string("frobnicate"))}}), "Invalid JSON schema in response_format: "},
  };
  for (const auto& c : cases) {
    try {
      buildJSONGrammar(format(ResponseFormat::Kind::jsonSchema, c.schema), *grammar);
      ADD_FAILURE() << "built " << c.message;
    } catch (const RequestError& e) {
      EXPECT_EQ(e.kind(), RequestError::Kind::invalid);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

TEST(GrammarLogitProcessor, StopTokensOpenOnlyOnceTheValueIsComplete) {
  const auto grammar = modelGrammar();
  // The test keeps its own pointer to the constraint that the processor uses, so it can compare
  // the raw grammar mask with what the processor lets through.
  auto constraint = buildJSONGrammar(format(ResponseFormat::Kind::jsonObject), *grammar);
  GrammarLogitProcessor processor(constraint, grammar->grammarEOS(), grammar->stopTokenIDs());
  const std::int64_t width = 10;  // two output rows beyond the vocabulary

  EXPECT_EQ(open(processor, width), std::vector<int>{0});  // only "{" may start
  sample(processor, {0, 2, 3});                            // {"a
  // The grammar itself would let "<|end|>" go on as string text; the
  // processor keeps every stop token closed until the value is complete.
  const auto raw = constraint->nextMask().mask[0];
  // Bit n of the first mask word stands for token n, so bit 7 is "<|end|>".
  EXPECT_TRUE(raw & (1 << 7));
  // Inside the key, ids 0 to 5 are open as string text, with 2 also able to close the string. The
  // stop ids 6 and 7 are closed, and so are rows 8 and 9, which no token owns.
  EXPECT_EQ(open(processor, width), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  sample(processor, {2, 4, 5, 1});  // ":1}
  // The object {"a":1} is complete, so both stop ids open together, and nothing else may follow.
  EXPECT_EQ(open(processor, width), (std::vector<int>{6, 7}));

  // A model stop token other than the grammar's ends the run unseen by the matcher.
  auto copy = processor.copy();
  // This has to come before token 6 is sampled: the copy works on the same constraint, and once
  // that is terminated the check below could no longer show that 7 left it alone.
  sample(*copy, {7});
  EXPECT_FALSE(constraint->nextMask().isTerminated);
  sample(processor, {6});
  EXPECT_TRUE(constraint->nextMask().isTerminated);  // the copy shares the constraint

  // A token the grammar refuses is dropped; the step is unchanged.
  auto fresh = buildJSONGrammar(format(ResponseFormat::Kind::jsonObject), *grammar);
  GrammarLogitProcessor other(fresh, grammar->grammarEOS(), grammar->stopTokenIDs());
  sample(other, {3});
  EXPECT_EQ(open(other, width), std::vector<int>{0});
}
