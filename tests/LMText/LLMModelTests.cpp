/*
 * Checks how a prompt is split before generation, and two smaller choices: which message generator
 * suits a chat template and which tool call format a llama configuration implies. prepare() runs
 * the model on leading windows of the prompt and hands back the remaining tokens for the caller to
 * run. A recording model takes the place of a real network and keeps the tokens, mask, cache flag
 * and state of each window, so the tests can line up windows and remainder with the original
 * prompt.
 */
#include <LMText/LLMModel.hpp>

#include "TextTestSupport.hpp"

#include <LMCommon/cache/KVCacheSimple.hpp>

#include <gtest/gtest.h>

#include <numeric>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::LMInput;
using LMCommon::LMOutput;
using LMCommon::PrefillParameters;

namespace {

// Records the windows it is run on and the state each one receives; its
// own state out of every window is a marker the caller must never see.
class RecordingModel : public LLMModel {
 public:
  // What one window looked like on arrival. The shape is kept apart because tokens and mask are
  // flattened, which would otherwise hide the batch axis.
  struct Call {
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> tokens;
    std::optional<std::vector<std::int64_t>> mask;
    bool hadCache = false;
    std::optional<LMOutput::State> state;
  };
  std::vector<Call> calls;

  LMOutput callAsFunction(const LMInput::Text& input, Caches* cache,
                          const std::optional<LMOutput::State>& state) override {
    Call call{input.tokens.shape(), ids(arrays::reshape(input.tokens, {input.tokens.size()})), std::nullopt,
              cache != nullptr, state};
    if (input.mask) call.mask = ids(arrays::reshape(*input.mask, {input.mask->size()}));
    calls.push_back(call);
    LMOutput::State produced;
    // The logits are a dummy; the tests look only at what went into the model and at the tokens
    // handed back.
    return LMOutput(arrays::zeros({1, 1}, arrays::Dtype::Float32), produced);
  }
  arrays::Array callAsFunction(const arrays::Array&, Caches*) override {
    return arrays::zeros({1}, arrays::Dtype::Float32);
  }
};

// Each token's value equals its position, so the first token of a window or remainder tells where
// it was cut. n must not be negative.
arrays::Array promptOf(std::int64_t n) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return arrays::Array(v);
}

// std::get throws std::bad_variant_access if prepare() returned something other than remaining
// text, which fails the test.
LMInput::Text preparedText(const LMCommon::PrepareResult& result) { return std::get<LMInput::Text>(result.value); }

TEST(WindowedPrefill, CutsThePromptAsTheChunkingSays) {
  using C = PrefillParameters::Chunking;
  struct Case {
    std::int64_t n;
    C chunking;
    std::optional<std::int64_t> step;
    std::vector<std::int64_t> windows;
    std::int64_t returned;
  };
  // In each row the windows and the returned count add up to n. With no step given, the window
  // limit is 512. For 1300 tokens, remainder cuts 512 + 512 and returns 276, while balanced holds
  // back one token and spreads 1299 over three windows of 433. A prompt within the limit, or an
  // unchunked one, comes back whole without a model call. Steps of 0 and -3 behave like 1, so four
  // tokens give three windows of one and return the last.
  const std::vector<Case> cases = {
      {400, C::balanced, std::nullopt, {}, 400},
      {512, C::remainder, std::nullopt, {}, 512},
      {1300, C::remainder, std::nullopt, {512, 512}, 276},
      {1300, C::balanced, std::nullopt, {433, 433, 433}, 1},
      {1300, C::unchunked, std::nullopt, {}, 1300},
      {513, C::balanced, std::nullopt, {512}, 1},
      {513, C::remainder, std::nullopt, {512}, 1},
      {4, C::balanced, 0, {1, 1, 1}, 1},
      {4, C::balanced, -3, {1, 1, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " tokens, chunking " + std::to_string(static_cast<int>(c.chunking)));
    RecordingModel model;
    LMCommon::LanguageModel::Caches caches;
    PrefillParameters prefill;
    prefill.chunking = c.chunking;
    prefill.stepSize = c.step;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    prefill.progress = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };

    auto rest = preparedText(model.prepare(LMInput(promptOf(c.n)), caches, std::nullopt, prefill));

    std::vector<std::int64_t> windows;
    // The position where the next window has to start; checking each window against it catches
    // gaps, overlaps and reordering.
    std::int64_t next = 0;
    for (const auto& call : model.calls) {
      windows.push_back(call.tokens.size());
      EXPECT_EQ(call.shape.size(), 2u);  // a one-row batch
      EXPECT_EQ(call.tokens.front(), next);
      // The cache list is empty here, and the model then receives a null pointer instead of an
      // empty list.
      EXPECT_FALSE(call.hadCache);
      next += static_cast<std::int64_t>(call.tokens.size());
    }
    EXPECT_EQ(windows, c.windows);
    // Axis 0 counts tokens, so the remainder has no batch axis, unlike the windows. This has to be
    // fatal because the next line takes the first token.
    ASSERT_EQ(rest.tokens.dim(0), c.returned);
    // The remainder starts where the windows stop: 1300 - 276 = 1024 for the remainder case.
    EXPECT_EQ(ids(rest.tokens).front(), c.n - c.returned);
    ASSERT_EQ(progress.size(), windows.size());
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i].second, c.n);
      // Progress arrives once per window with the running sum: 433, 866 and 1299 of 1300 in the
      // balanced case. The returned tokens are not counted, so it stays below the total.
      EXPECT_EQ(progress[i].first, std::accumulate(windows.begin(), windows.begin() + i + 1, std::int64_t{0}));
    }
  }
}

TEST(WindowedPrefill, APromptOfOneWindowComesBackUntouched) {
  RecordingModel model;
  LMCommon::LanguageModel::Caches caches{std::make_shared<LMCommon::KVCacheSimple>()};
  auto tokens = promptOf(512);
  auto rest = preparedText(model.prepare(LMInput(tokens), caches, std::nullopt, PrefillParameters{}));
  EXPECT_TRUE(model.calls.empty());
  // The same storage, not merely equal values: a prompt that fits one window is neither copied nor
  // converted.
  EXPECT_EQ(rest.tokens.rawData(), tokens.rawData());
  EXPECT_EQ(caches[0]->offset(), 0);
}

TEST(WindowedPrefill, TheMaskIsCutWithTheTokensAndTheCallersStateGoesToTheFirstWindow) {
  RecordingModel model;
  LMCommon::LanguageModel::Caches caches{std::make_shared<LMCommon::KVCacheSimple>()};
  std::vector<std::int32_t> maskValues(6, 1);
  // A single zero at the front makes the first window's mask, {0, 1}, differ from a window cut
  // anywhere else.
  maskValues[0] = 0;
  PrefillParameters prefill;
  prefill.stepSize = 2;
  LMOutput::State state;
  auto rest = preparedText(model.prepare(LMInput(promptOf(6), arrays::Array(maskValues)), caches, state, prefill));
  // With a step of 2, the five tokens before the last need three windows, which leaves token 5 and
  // its mask entry to return.
  ASSERT_EQ(model.calls.size(), 3u);
  EXPECT_EQ(model.calls[0].mask, (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(model.calls[0].hadCache);
  EXPECT_TRUE(model.calls[0].state.has_value());
  ASSERT_TRUE(rest.mask.has_value());
  EXPECT_EQ(ids(*rest.mask), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids(rest.tokens), (std::vector<std::int64_t>{5}));
}

// A tokenizer whose template either renders or refuses.
class TemplateTokenizer : public LMCommon::Tokenizer {
 public:
  enum class Template { accepts, refusesSystem, missing } kind;
  explicit TemplateTokenizer(Template kind) : kind(kind) {}
  std::vector<LMCommon::TokenID> encode(const std::string&, bool) const override { return {}; }
  std::string decode(const std::vector<LMCommon::TokenID>&, bool) const override { return ""; }
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(LMCommon::TokenID) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  // Three outcomes for a probe: a missing template and a refused system role throw different
  // exception types, and any other call returns a token. Only the first message's role is looked
  // at, so the list must not be empty.
  std::vector<LMCommon::TokenID> applyChatTemplate(const LMCommon::PlainValue& messages,
                                                   const std::optional<LMCommon::PlainValue>&,
                                                   const std::optional<LMCommon::PlainValue>&) const override {
    if (kind == Template::missing) throw LMCommon::TokenizerError::missingChatTemplate();
    if (kind == Template::refusesSystem && messages.at(0).at("role") == "system")
      throw std::runtime_error("System role not supported");
    return {1};
  }
};

TEST(MessageGenerators, TheDefaultIgnoresTheTokenizerAndTheProbeFollowsTheTemplate) {
  RecordingModel model;
  using T = TemplateTokenizer::Template;
  auto isNoSystem = [](const auto& generator) {
    return dynamic_cast<const LMCommon::NoSystemMessageGenerator*>(generator.get()) != nullptr;
  };
  // A tokenizer without a template would make a probe fail, so getting the ordinary generator
  // shows that the default never consulted it.
  EXPECT_FALSE(isNoSystem(model.messageGenerator(TemplateTokenizer(T::missing))));
  EXPECT_FALSE(isNoSystem(systemRoleProbeGenerator(TemplateTokenizer(T::accepts))));
  EXPECT_TRUE(isNoSystem(systemRoleProbeGenerator(TemplateTokenizer(T::refusesSystem))));
  // A missing template counts as a refusal: the probe falls back to the generator without system
  // messages instead of letting the error out.
  EXPECT_TRUE(isNoSystem(systemRoleProbeGenerator(TemplateTokenizer(T::missing))));
}

TEST(LlamaToolCallFormat, FollowsTypeVocabularyAndRopeType) {
  using LMCommon::StringOrNumber;
  using LMCommon::ToolCallFormat;
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::int64_t vocabulary;
    std::optional<LMCommon::RoPEScalingConfig> rope;
    std::optional<ToolCallFormat> expected;
  };
  // The type must be llama in any letter case; after that, either a vocabulary of at least 128000
  // or a rope_type equal to the string llama3 is enough. So 128000 qualifies, 32000 needs the rope
  // type, the number 3 does not match, and mistral gets no format even with 128256 entries.
  const std::vector<Case> cases = {
      {"large vocabulary, any case", "LLaMA", 128256, std::nullopt, ToolCallFormat::llama3},
      {"at the boundary", "llama", 128000, std::nullopt, ToolCallFormat::llama3},
      {"small vocabulary", "llama", 32000, std::nullopt, std::nullopt},
      {"llama3 rope type", "llama", 32000, LMCommon::RoPEScalingConfig{{"rope_type", StringOrNumber::string("llama3")}},
       ToolCallFormat::llama3},
      {"numeric rope type", "llama", 32000, LMCommon::RoPEScalingConfig{{"rope_type", StringOrNumber::integer(3)}},
       std::nullopt},
      {"other type", "mistral", 128256, std::nullopt, std::nullopt},
      {"no type", std::nullopt, 128256, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(llamaToolCallFormat(c.type, c.vocabulary, c.rope), c.expected);
  }
}

}  // namespace
