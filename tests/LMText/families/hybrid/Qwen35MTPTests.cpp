// The Qwen3.5 multi-token-prediction drafter on tiny random folders whose
// "mtp." head is random: loaded from the main model's own folder through the
// drafter registry, greedy speculation gives exactly plain greedy output and
// counts its proposals; the drafter's state moves as the accepted tokens do;
// a foreign target falls back to plain decoding; the registry picks the text
// drafter only for folders without a vision section.
#include "DenseModelTestSupport.hpp"
#include "ReferenceWeights.hpp"
#include "../../../LMCommon/shared/ForwardingModel.hpp"
#include "../../../LMCommon/shared/TokenLoopSupport.hpp"

#include <LMText/families/hybrid/Qwen35.hpp>
#include <LMText/families/hybrid/Qwen35MTP.hpp>

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/LogitSampler.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/speculative/MTPDrafterModelFactory.hpp>
#include <LMCommon/speculative/MTPGenerationEntryPoints.hpp>
#include <LMCommon/speculative/MTPSpeculativeTokenIterator.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMTextTesting;
using arrays::Array;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// Options for a tiny float32 folder that also stores a prediction head. The seed is fixed, so
// folders that differ only in the dedicated flag can be compared; that flag gives the head an
// embedding table of its own.
TinyModelOptions headOptions(Family family, bool dedicated = false) {
  TinyModelOptions o;
  o.family = family;
  o.format = WeightFormat::float32;
  o.seed = 11;
  o.layers = 4;
  o.hiddenSize = 64;
  o.attentionHeads = 4;
  o.kvHeads = 2;
  o.intermediateSize = 128;
  o.tieWordEmbeddings = false;
  o.qwen35PredictionHead = true;
  o.qwen35DedicatedPredictionEmbedding = dedicated;
  o.modelType = family == Family::qwen35 ? "qwen3_5_text" : "";
  return o;
}

// A drafter factory with the Qwen3.5 text drafters registered. Members are initialised in the
// order they are declared, so both registries must stay above the factory that is built from them.
struct Drafters {
  LMCommon::MTPDrafterModelTypeRegistry types;
  LMCommon::MTPDrafterRegistry known;
  LMCommon::MTPDrafterModelFactory factory{types, known};
  Drafters() { run(LMText::Qwen35TextMTPRegistration::registerDrafters(types)); }
  // Loads the drafter from the same folder as the main model. A drafter of another type makes the
  // cast null; the expectation records that, but the null is still returned to the caller.
  std::shared_ptr<LMText::Qwen35MTPDraftModel> load(const std::filesystem::path& folder) {
    auto drafter = std::dynamic_pointer_cast<LMText::Qwen35MTPDraftModel>(run(factory.load(folder, nullptr)).model);
    EXPECT_TRUE(drafter);
    return drafter;
  }
};

// Brings tokens of whatever integer type and shape to one flat list, so a 1 by 1 array can be
// compared with another by value.
std::vector<std::int64_t> tokenIds(const Array& tokens) {
  return tokens.astype(arrays::Dtype::Int64).reshape({-1}).toVector<std::int64_t>();
}

// The target's final-normed hidden states for `tokens`, as the iterator asks.
Array targetHidden(LMCommon::LanguageModel& model, const std::vector<std::int32_t>& tokens) {
  // Hidden states are only asked for through this flag, and the answer comes back in the output's
  // state. The target must be one that answers it, since the result is read without a check.
  LMCommon::LMOutput::State ask;
  ask.set(LMCommon::mtpEmitFlagKey, std::optional<bool>(true));
  auto caches = model.newCache(nullptr);
  const auto output = model.callAsFunction(LMCommon::LMInput::Text(tokenArray(tokens)), &caches, ask);
  return *output.state->get(LMCommon::mtpLastHiddenStatesKey);
}

// Gives no value when the module has no such parameter, which lets a test tell a missing table
// from an empty one. Values are widened to float32 for comparison.
std::optional<std::vector<float>> parameter(const arrays::nn::Module& module, const std::string& key) {
  for (const auto& [name, value] : module.flattenedParameters())
    if (name == key) return value.astype(arrays::Dtype::Float32).toVector<float>();
  return std::nullopt;
}

// A Qwen3.5 model behind another type: it publishes the drafter's entries,
// but the drafter does not know it as a Qwen3.5 target.
class RewindingForeignTarget : public LMCommonTesting::ForwardingModel, public LMCommon::SpeculativeCacheRewindModel {
 public:
  using LMCommonTesting::ForwardingModel::ForwardingModel;
  // Allows one cache position to be taken back, which matches the single draft token in the blocks
  // of 2 used with this target.
  std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }
};

}  // namespace

// Drafts may only change how fast tokens arrive, never which ones: with greedy sampling the
// speculative output must equal plain decoding token for token, even though the random head
// guesses badly.
TEST(Qwen35MTPDrafter, GreedySpeculationEqualsPlainGreedyAndCountsItsProposals) {
  const std::vector<std::int64_t> prompt{5, 77, 130, 9, 250, 31, 64, 200};
  for (const Family family : {Family::qwen35, Family::qwen35Moe}) {
    SCOPED_TRACE(tinymodel::familyName(family));
    TinyModelOptions options = headOptions(family);
    options.experts = 4;
    options.expertsPerToken = 2;
    TinyModelFolder folder(options);
    // The vision-language layout without its vision section: a
    // Qwen35MoEModel target whose language model the drafter looks through to.
    if (family == Family::qwen35Moe) mergeIntoConfig(folder.path(), R"({"vision_config": null})");
    TextModelFactory models;
    Drafters drafters;
    const LMCommon::ModelContext context = models.load(folder.path());
    auto drafter = drafters.load(folder.path());
    const LMCommon::LMInput input{Array(prompt)};

    // The baseline is decoded by the same loaded model without the drafter, so any difference
    // afterwards comes from speculation.
    LMCommon::TokenIterator plain(input, context.model, std::nullopt, std::nullopt, LMCommonTesting::greedy(20));
    const auto expected = LMCommonTesting::drainTokens(plain);
    // Makes sure the baseline used its whole budget of 20; the comparisons below read from it as
    // their full-length answer.
    ASSERT_EQ(expected.size(), 20u);

    // Through the streaming entry point, as a request meets it.
    std::vector<std::int64_t> tokens;
    std::optional<LMCommon::GenerateCompletionInfo> info;
    // Tokens and the closing summary arrive in one stream of events, so both are collected in a
    // single pass. The last argument is the block size of 2, which leaves room for one draft token
    // a round.
    for (const auto& event : LMCommonTesting::drain(
             LMCommon::generateTokens(input, std::nullopt, LMCommonTesting::greedy(20), context, drafter, 2))) {
      if (auto token = event.token()) tokens.push_back(*token);
      if (auto last = event.info()) info = last;
    }
    // Compares with the beginning of the baseline only, because the stream may end before the
    // budget is spent. The check after it rules out an empty stream, which would match any
    // baseline.
    EXPECT_EQ(tokens, std::vector<std::int64_t>(expected.begin(), expected.begin() + std::ssize(tokens)));
    EXPECT_GE(tokens.size(), 1u);
    ASSERT_TRUE(info);
    // Falling back to plain decoding would also give the right tokens, so the equality above
    // counts only if no fallback took place.
    EXPECT_FALSE(info->passthroughReason);
    ASSERT_TRUE(info->proposedDraftTokens && info->acceptedDraftTokens);
    EXPECT_GT(*info->proposedDraftTokens, 0);
    // The head is random, so no minimum can be asked of the accepted count; zero is a valid result
    // here, but it can never exceed what was proposed.
    EXPECT_LE(*info->acceptedDraftTokens, *info->proposedDraftTokens);

    // The iterator itself over the whole budget.
    LMCommon::MTPSpeculativeTokenIterator speculative(input, context.model, drafter, std::nullopt,
                                                      LMCommonTesting::greedy(20), 2);
    EXPECT_EQ(LMCommonTesting::drainTokens(speculative), expected);
  }
}

// When the drafter rejects the target, generation must go on with the target alone and leave a
// reason behind, not fail the request.
TEST(Qwen35MTPDrafter, AForeignTargetFallsBackToPlainDecodingWithTheNotice) {
  TinyModelFolder qwen(headOptions(Family::qwen35));
  TextModelFactory models;
  Drafters drafters;
  // The wrapper forwards to a real Qwen3.5 model and can rewind its cache, so the only thing that
  // stops speculation is the type the drafter sees.
  auto foreign = std::make_shared<RewindingForeignTarget>(models.load(qwen.path()).model);
  auto drafter = drafters.load(qwen.path());
  const std::vector<std::int64_t> prompt{4, 8, 15, 16};

  LMCommon::TokenIterator plain(LMCommon::LMInput(Array(prompt)), foreign, std::nullopt, std::nullopt,
                                LMCommonTesting::greedy(8));
  const auto expected = LMCommonTesting::drainTokens(plain);
  LMCommon::MTPSpeculativeTokenIterator speculative(LMCommon::LMInput(Array(prompt)), foreign, drafter, std::nullopt,
                                                    LMCommonTesting::greedy(8), 2);
  EXPECT_EQ(LMCommonTesting::drainTokens(speculative), expected);
  ASSERT_TRUE(speculative.passthroughReason());
  // The actual type follows the words "got", and it is left out of the comparison because its
  // spelling is not fixed here.
  EXPECT_NE(speculative.passthroughReason()->find("Qwen35MTPDraftModel requires a Qwen35 target, got "),
            std::string::npos)
      << *speculative.passthroughReason();
}

// Walks one drafter state through prefill, proposals and commits. The numbers build on each other,
// so inserting or reordering a call changes every position expected after it.
TEST(Qwen35MTPDrafter, StateFollowsPrefillProposalsAndCommits) {
  TinyModelFolder folder(headOptions(Family::qwen35));
  TextModelFactory models;
  Drafters drafters;
  auto target = models.load(folder.path()).model;
  auto drafter = drafters.load(folder.path());
  const LMCommon::ArgMaxSampler sampler;
  // The state counts positions by itself and the cache counts them too. The test reads both after
  // each step, because the next pair would be placed wrongly if they ever disagreed.
  const auto position = [](const LMCommon::MTPDrafterState& s) { return s.cache.front()->offset(); };

  // An empty prompt leaves the state untouched.
  auto empty = drafter->makeState(nullptr);
  drafter->prepareDrafterState(*target, arrays::zeros({1, 0}, arrays::Dtype::Int32), arrays::zeros({1, 0, 64}),
                               Array(std::vector<std::int32_t>{3}, {1, 1}), std::nullopt, empty, sampler);
  EXPECT_EQ(empty.nextPosition, 0);
  EXPECT_FALSE(empty.seedToken);

  // A one-token prompt pairs its hidden state with the first bonus token.
  const Array hidden = targetHidden(*target, {42, 7, 99});
  auto state = drafter->makeState(nullptr);
  // Only the hidden state of token 42 is passed, together with the token 7 that follows it. The
  // head learns from such pairs of a position's state and the next token.
  drafter->prepareDrafterState(*target, Array(std::vector<std::int32_t>{42}), arrays::sliceAxis(hidden, 1, 0, 1),
                               Array(std::vector<std::int32_t>{7}, {1, 1}), std::nullopt, state, sampler);
  EXPECT_EQ(state.nextPosition, 1);
  EXPECT_EQ(position(state), 1);
  // Prefill already runs the head once, so its guess and the hidden state behind it are kept as a
  // seed for the first draft.
  ASSERT_TRUE(state.seedToken && state.seedHidden);
  EXPECT_EQ(state.seedToken->shape(), (arrays::Shape{1, 1}));
  const auto seed = tokenIds(*state.seedToken);

  // The first proposal is the seed, whatever the block size.
  const Array lastHidden = arrays::sliceAxis(hidden, 1, 1, 2);
  const Array last = Array(std::vector<std::int32_t>{7}, {1, 1});
  EXPECT_EQ(tokenIds(drafter->draftBlock(*target, last, lastHidden, {}, std::nullopt, 1, 5, state, sampler)), seed);
  EXPECT_FALSE(state.seedToken);
  // Handing out the seed runs nothing and adds nothing to the cache, so a later commit has no
  // position to trim for it.
  EXPECT_EQ(state.proposalAppended, 0);
  // Without a seed: a block below 2 gives nothing, a block of 2 one token.
  EXPECT_EQ(drafter->draftBlock(*target, last, lastHidden, {}, std::nullopt, 1, 1, state, sampler).size(), 0);
  const Array chained = drafter->draftBlock(*target, last, lastHidden, {}, std::nullopt, 1, 2, state, sampler);
  EXPECT_EQ(chained.shape(), (arrays::Shape{1, 1}));
  // This draft did run the head, which added one position. The count is kept so that the commit
  // knows how much to take back, and both position counters move from 1 to 2.
  EXPECT_EQ(state.proposalAppended, 1);
  EXPECT_EQ(state.nextPosition, 2);
  EXPECT_EQ(position(state), 2);

  // A commit with 0 accepted trims the appended position and feeds one pair.
  drafter->commitDrafterState(*target, arrays::sliceAxis(hidden, 1, 1, 3), chained, 0,
                              Array(std::vector<std::int32_t>{99}, {1, 1}), std::nullopt, state, sampler);
  // The commit goes from 2 back to 1 by trimming the drafted position, then to 2 again by feeding
  // the one confirmed pair.
  EXPECT_EQ(state.nextPosition, 2);
  EXPECT_EQ(position(state), 2);
  EXPECT_EQ(state.proposalAppended, 0);
  ASSERT_TRUE(state.seedToken);
  // After an accepted seed the commit feeds two pairs.
  const Array accepted = *state.seedToken;
  // Uses up the seed, so no position is appended; the result is not needed because the token was
  // saved just before.
  drafter->draftBlock(*target, last, lastHidden, {}, std::nullopt, 2, 2, state, sampler);
  drafter->commitDrafterState(*target, arrays::sliceAxis(hidden, 1, 1, 3), accepted, 1,
                              Array(std::vector<std::int32_t>{5}, {1, 1}), std::nullopt, state, sampler);
  // Nothing had to be trimmed this time, and the two pairs, one for the accepted token and one for
  // the new bonus token 5, move the position from 2 to 4.
  EXPECT_EQ(state.nextPosition, 4);
  EXPECT_EQ(position(state), 4);

  // A foreign target is refused before anything changes.
  TinyModelOptions denseOptions;
  denseOptions.format = WeightFormat::float32;
  TinyModelFolder dense(denseOptions);
  auto foreign = models.load(dense.path()).model;
  EXPECT_THROW(drafter->draftBlock(*foreign, last, lastHidden, {}, std::nullopt, 1, 2, state, sampler),
               LMCommon::MTPDrafterTargetError);
  // The refusal must come before the state is touched, so that the caller can still rely on the
  // position it had.
  EXPECT_EQ(state.nextPosition, 4);
}

// Shows which embedding table feeds the head, by repeating the drafter's prefill by hand with each
// of the two candidate tables.
TEST(Qwen35MTPDrafter, DedicatedEmbeddingsFeedTheHeadWhileLogitsStayTheTargets) {
  TinyModelFolder shared(headOptions(Family::qwen35, false));
  TinyModelFolder dedicated(headOptions(Family::qwen35, true));
  TextModelFactory models;
  Drafters drafters;
  auto target = models.load(dedicated.path()).model;
  auto own = drafters.load(dedicated.path());
  auto borrowed = drafters.load(shared.path());
  ASSERT_TRUE(own->predictor().hasOwnEmbedding());
  EXPECT_FALSE(borrowed->predictor().hasOwnEmbedding());
  // A head without its own table must not list one among its parameters either, or a loader would
  // look for a weight that the folder does not hold.
  EXPECT_FALSE(parameter(*borrowed, "mtp.embed_tokens.weight"));

  // Both folders hold the same head apart from the embedding; the seed
  // hidden state of the dedicated head is the head run over its own table.
  const Array hidden = targetHidden(*target, {42, 7, 99});
  // The prompt 42, 7, 99 shifted by one, with the bonus token 3 at the end: position i of the
  // hidden states is paired with the token that follows it.
  const Array next = Array(std::vector<std::int32_t>{7, 99, 3}, {1, 3});
  const LMCommon::ArgMaxSampler sampler;
  auto seedHidden = [&](LMText::Qwen35MTPDraftModel& drafter) {
    auto state = drafter.makeState(nullptr);
    drafter.prepareDrafterState(*target, Array(std::vector<std::int32_t>{42, 7, 99}, {1, 3}), hidden,
                                Array(std::vector<std::int32_t>{3}, {1, 1}), std::nullopt, state, sampler);
    return state.seedHidden->astype(arrays::Dtype::Float32).toVector<float>();
  };
  // Runs the head over all three pairs from position 0 with fresh caches and keeps the last
  // position, which is the one the seed comes from.
  auto manual = [&](const arrays::nn::Module& embedding) {
    auto caches = own->makeState(nullptr).cache;
    const Array out = own->predictor()(static_cast<const arrays::nn::Embedding&>(embedding)(next), hidden, caches, 0);
    return arrays::sliceAxis(out, 1, 2, 3).astype(arrays::Dtype::Float32).toVector<float>();
  };
  const auto& text = dynamic_cast<LMText::Qwen35TextModel&>(*target);
  const auto ownSeed = seedHidden(*own);
  EXPECT_LT(largestDifference(ownSeed, manual(*own->predictor().child("embed_tokens"))), 1e-5);
  // The counterpart of the line above: the target's table must give a clearly different result,
  // otherwise matching the head's own table would not show which one was used.
  EXPECT_GT(largestDifference(ownSeed, manual(*text.inner().child("embed_tokens"))), 1e-3);
}

// For each patched configuration, checks whether the text drafter is chosen and whether its norm
// weights are taken as stored or shifted on loading.
TEST(Qwen35MTPDrafter, RegistryPicksTheTextDrafterOnlyWithoutAVisionSectionAndHonoursPreconvertedNorms) {
  TinyModelFolder folder(headOptions(Family::qwen35));
  Drafters drafters;
  // The patch is merged into a copy of the folder's configuration. An empty vision_config object
  // or a plain text there still leads to the text drafter; the case with a filled object is the
  // one refused.
  struct Case {
    const char* patch;
    bool text;
    bool preconverted;
  } cases[] = {
      {R"({"model_type": "qwen3_5_text"})", true, false},
      {R"({"model_type": "qwen3_5"})", true, false},
      {R"({"model_type": "qwen3_5", "vision_config": {}})", true, false},
      {R"({"model_type": "qwen3_5_moe", "vision_config": "none"})", true, false},
      {R"({"model_type": "qwen3_5_mtp"})", true, true},
      {R"({"model_type": "qwen3_5", "vision_config": {"depth": 2}})", false, false},
  };
  // The stored norm weights, before any shift.
  const auto raw = readReferenceTensors(folder.path() / "model.safetensors");
  // Reads the weights straight from the file without the drafter's loading code, so the expected
  // values do not depend on what is being tested.
  const auto stored = [&](const std::string& key) {
    const auto& values = raw.at(key).values;
    return std::vector<float>(values.begin(), values.end());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    // Every case starts from a new copy, so one patch cannot carry over into the next.
    ScratchFolder copy;
    std::filesystem::copy(folder.path(), copy.path(), std::filesystem::copy_options::recursive);
    mergeIntoConfig(copy.path(), c.patch);
    if (!c.text) {
      EXPECT_THROW(run(drafters.factory.load(copy.path(), nullptr)), LMCommon::ModelFactoryError);
      continue;
    }
    auto drafter = drafters.load(copy.path());
    ASSERT_TRUE(drafter);
    EXPECT_EQ(drafter->preconvertedNorms(), c.preconverted);
    for (const char* key :
         {"mtp.norm.weight", "mtp.pre_fc_norm_hidden.weight", "mtp.layers.0.self_attn.q_norm.weight"}) {
      const auto loaded = parameter(*drafter, key);
      ASSERT_TRUE(loaded) << key;
      auto expected = stored(key);
      // Unless the norms are marked as already converted, loading adds 1 to each weight: a stored
      // 0.25 becomes 1.25. Shifting converted weights again, or leaving raw ones as they are,
      // would miss by 1, far beyond the 1e-6 allowed.
      if (!c.preconverted)
        for (float& v : expected) v += 1.0f;
      EXPECT_LT(largestDifference(*loaded, expected), 1e-6) << key;
    }
  }
}
