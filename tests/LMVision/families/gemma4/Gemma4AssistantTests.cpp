// The Gemma 4 assistant drafter over a tiny Gemma 4 target loaded as the
// helper loads it, through the engine's multi-token-prediction entry points:
// greedy speculation gives plain greedy output, block sizes give their
// proposal counts, both seed shapes agree, the masked head's example, token
// orderings stored in other types, and the refusals that fall back to plain
// decoding with the iterator's notice.
#include "Gemma4Fixture.hpp"
#include "LMCommon/shared/ForwardingModel.hpp"
#include "LMCommon/shared/TokenLoopSupport.hpp"
#include "LMText/DenseModelTestSupport.hpp"

#include <LMVision/families/gemma4/Gemma4Assistant.hpp>
#include <LMVision/families/gemma4/Gemma4Unified.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>
#include <LMVision/registry/VLMDrafterRegistrations.hpp>

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/LogitSampler.hpp>
#include <LMCommon/loading/WeightLoading.hpp>
#include <LMCommon/speculative/MTPGenerationEntryPoints.hpp>
#include <LMCommon/speculative/MTPSpeculativeTokenIterator.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>

#include <gtest/gtest.h>

#include <random>

using namespace LMVision;
using arrays::Array;
using LMCommon::PlainValue;

namespace {

// The target's text settings with two layers (one of each kind), none of
// them reading another's keys and values, and no per-layer inputs.
PlainValue assistantConfig(const std::string& type = "gemma4_assistant") {
  // Parsing the fixture's settings and changing only the keys below keeps the other sizes, such as
  // the vocabulary, in step with what the fixture describes.
  PlainValue text = jsontext::parseOrdered(tinymodel::configJSON(VisionTesting::gemma4TextOptions()));
  text["model_type"] = "gemma4_text";
  text["num_hidden_layers"] = 2;
  // Layer 0 looks up "sliding_attention" in the target's shared keys and values and layer 1 looks
  // up "full_attention", so a target must report both kinds. The refusal test further down removes
  // the first one.
  text["layer_types"] = {"sliding_attention", "full_attention"};
  text["num_kv_shared_layers"] = 0;
  text["hidden_size_per_layer_input"] = 0;
  PlainValue json = PlainValue::object();
  json["model_type"] = type;
  json["text_config"] = text;
  // The drafter takes hidden states of the target's width as input, so this has to be the target's
  // hidden size and not a free choice.
  json["backbone_hidden_size"] = VisionTesting::gemma4TextOptions().hiddenSize;
  return json;
}

// Looks the type up among the registration rows, builds the model from the JSON text and fills its
// parameters with normally distributed values. The generator is seeded on each call, so equal
// settings and seed give equal drafters. The result is null when no row carries the type.
std::shared_ptr<Gemma4AssistantDraftModel> assistantFrom(const PlainValue& json, std::uint32_t seed = 41) {
  for (auto& [type, creator] : Gemma4AssistantRegistration::rows())
    if (type == json.value("model_type", "")) {
      auto drafter = std::dynamic_pointer_cast<Gemma4AssistantDraftModel>(creator(json.dump()));
      std::mt19937 random(seed);
      std::normal_distribution<float> normal(0, 0.2f);
      std::map<std::string, Array> weights;
      for (const auto& [key, value] : drafter->flattenedParameters()) {
        // Integer parameters such as the token ordering hold ids, which random floats cannot stand
        // for. They keep the values they were built with.
        if (value.dtype() == arrays::Dtype::Int32) continue;
        std::vector<float> values(static_cast<std::size_t>(value.size()));
        for (float& v : values) v = normal(random);
        weights.emplace(key, Array(values, value.shape()));
      }
      // The map lacks the Int32 parameters skipped above, so it need not name everything the model
      // holds.
      drafter->update(weights, false);
      return drafter;
    }
  return nullptr;
}

// What one generation produced: the tokens in the order they were streamed and the closing
// statistics. The info stays empty when the stream never reports any, which is why the tests
// assert it before reading a count.
struct AssistantRun {
  std::vector<std::int64_t> tokens;
  std::optional<LMCommon::GenerateCompletionInfo> info;
};

// Runs the public generation call with a drafter to its end and sorts the events. A block of 4
// allows three proposals a round, because the block also counts the token the round starts from.
AssistantRun assistantGenerate(const LMCommon::ModelContext& context,
                               std::shared_ptr<LMCommon::MTPDrafterModel> drafter,
                               const std::vector<std::int64_t>& prompt, int maxTokens, std::int64_t block = 4) {
  AssistantRun run;
  for (const auto& event :
       LMCommonTesting::drain(LMCommon::generateTokens(LMCommon::LMInput(Array(prompt)), std::nullopt,
                                                       LMCommonTesting::greedy(maxTokens), context, drafter, block))) {
    // Both accessors return an optional, so an event that is not of the kind asked for is passed
    // over. A later info would replace an earlier one.
    if (auto token = event.token()) run.tokens.push_back(*token);
    if (auto last = event.info()) run.info = last;
  }
  return run;
}

// The baseline for the speculative runs: the same greedy settings through the ordinary iterator
// with no drafter. Greedy choice makes it repeatable, so the outputs can be compared token for
// token.
std::vector<std::int64_t> assistantPlain(std::shared_ptr<LMCommon::LanguageModel> model,
                                         const std::vector<std::int64_t>& prompt, int maxTokens) {
  LMCommon::TokenIterator plain(LMCommon::LMInput(Array(prompt)), std::move(model), std::nullopt, std::nullopt,
                                LMCommonTesting::greedy(maxTokens));
  return LMCommonTesting::drainTokens(plain);
}

// The target's last step with the drafter's state asked for.
LMCommon::LMOutput assistantTargetStep(LMCommon::LanguageModel& target, LMCommon::LanguageModel::Caches& caches,
                                       const std::vector<std::int64_t>& prompt) {
  // Without this flag the step is an ordinary one. With it the output's state carries the last
  // hidden states and the shared keys and values, the two entries the block test feeds to the
  // drafter.
  LMCommon::LMOutput::State state;
  state.set(LMCommon::mtpEmitFlagKey, std::optional<bool>(true));
  return target.callAsFunction(LMCommon::LMInput::Text(Array(prompt, {1, static_cast<std::int64_t>(prompt.size())})),
                               &caches, state);
}

// A Gemma 4 model behind another type: it reports the drafter's entries,
// but the drafter does not know it as a Gemma 4 target.
class AssistantForeignTarget : public LMCommonTesting::ForwardingModel {
 public:
  using ForwardingModel::ForwardingModel;
};

// Nine tokens, so positions 0 to 8 are taken and drafting starts at offset 9.
const std::vector<std::int64_t> assistantPrompt{5, 77, 130, 9, 250, 31, 64, 200, 17};

}  // namespace

// Checks the property that makes speculation usable: whatever the drafter proposes, the target's
// greedy output stays the same. The drafter's weights are random, so the proposals themselves may
// well be wrong.
TEST(Gemma4AssistantDrafter, GreedySpeculationEqualsPlainGreedyThroughTheEntryPoints) {
  VisionTesting::Gemma4Folder target;
  ASSERT_TRUE(target.model);
  const auto expected = assistantPlain(target.model, assistantPrompt, 16);
  // A baseline that stopped early would leave fewer tokens to compare, so the full sixteen are
  // required first.
  ASSERT_EQ(expected.size(), 16u);
  for (const char* type : {"gemma4_assistant", "gemma4_unified_assistant"}) {
    for (const std::int64_t block : {2, 4}) {
      SCOPED_TRACE(std::string(type) + ", block " + std::to_string(block));
      const auto run =
          assistantGenerate(target.context, assistantFrom(assistantConfig(type)), assistantPrompt, 16, block);
      // A run that ends early is compared with as many baseline tokens as it gave. An empty run
      // would pass this line, which the next one rules out.
      EXPECT_EQ(run.tokens, std::vector<std::int64_t>(expected.begin(), expected.begin() + std::ssize(run.tokens)));
      EXPECT_GE(run.tokens.size(), 1u);
      ASSERT_TRUE(run.info);
      // Falling back to plain decoding would also give the expected tokens, so equality alone does
      // not show that anything was drafted. The streamed reason is read only when the check fails,
      // that is when there is one.
      EXPECT_FALSE(run.info->passthroughReason) << *run.info->passthroughReason;
      ASSERT_TRUE(run.info->proposedDraftTokens && run.info->acceptedDraftTokens);
      EXPECT_GT(*run.info->proposedDraftTokens, 0);
      // There is no lower bound on acceptance, since a random drafter may have every proposal
      // rejected. Only the order of the two counts is fixed.
      EXPECT_LE(*run.info->acceptedDraftTokens, *run.info->proposedDraftTokens);
    }
  }
  // The iterator over the whole budget.
  LMCommon::MTPSpeculativeTokenIterator speculative(LMCommon::LMInput(Array(assistantPrompt)), target.model,
                                                    assistantFrom(assistantConfig()), std::nullopt,
                                                    LMCommonTesting::greedy(16), 4);
  // Here the whole sixteen tokens must match, with no allowance for a shorter run.
  std::vector<std::int64_t> all;
  for (auto token : speculative) all.push_back(token);
  EXPECT_EQ(all, expected);
  EXPECT_FALSE(speculative.passthroughReason());
}

// The drafter has to accept the unified class as a target as well, with a different layer layout:
// eight target layers against the drafter's two, the target's last three reusing keys and values
// from earlier layers.
TEST(Gemma4AssistantDrafter, AUnifiedTargetIsDraftedForToo) {
  // The unified model over the same tiny text settings, random weights.
  PlainValue json = PlainValue::object();
  json["model_type"] = "gemma4_unified";
  json["text_config"] = assistantConfig()["text_config"];
  json["text_config"]["num_hidden_layers"] = 8;
  // The list copied from the drafter's settings names two layers and would not fit eight. With it
  // gone the kinds are derived from the pattern.
  json["text_config"].erase("layer_types");
  json["text_config"]["num_kv_shared_layers"] = 3;
  auto target = std::dynamic_pointer_cast<Gemma4Unified>(
      VisionTesting::run(VLMTypeRegistry::shared().createModel(json.dump(), "gemma4_unified")));
  ASSERT_TRUE(target);
  std::mt19937 random(51);
  std::normal_distribution<float> normal(0, 0.3f);
  std::map<std::string, Array> weights;
  for (const auto& [key, value] : target->flattenedParameters()) {
    // Every parameter is overwritten here without a look at its type, unlike in assistantFrom, so
    // the map given to update covers the whole model.
    std::vector<float> values(static_cast<std::size_t>(value.size()));
    for (float& v : values) v = normal(random);
    weights.emplace(key, Array(values, value.shape()));
  }
  target->update(weights);
  const auto expected = assistantPlain(target, assistantPrompt, 12);
  // A block of 3 gives up to two proposals a round, a size the test above does not use.
  LMCommon::MTPSpeculativeTokenIterator speculative(LMCommon::LMInput(Array(assistantPrompt)), target,
                                                    assistantFrom(assistantConfig("gemma4_unified_assistant")),
                                                    std::nullopt, LMCommonTesting::greedy(12), 3);
  std::vector<std::int64_t> all;
  for (auto token : speculative) all.push_back(token);
  EXPECT_EQ(all, expected);
  EXPECT_FALSE(speculative.passthroughReason());
  ASSERT_TRUE(speculative.proposedDraftTokens());
  EXPECT_GT(*speculative.proposedDraftTokens(), 0);
}

// Calls draftBlock directly with state taken from one real target step, so shapes, seeds and
// shared keys can be varied one at a time while everything else stays fixed.
TEST(Gemma4AssistantDrafter, BlocksProposeOneFewerTokenAndBothSeedShapesAgree) {
  VisionTesting::Gemma4Folder target;
  ASSERT_TRUE(target.model);
  auto caches = target.model->newCache(nullptr);
  const LMCommon::LMOutput step = assistantTargetStep(*target.model, caches, assistantPrompt);
  const auto hidden = step.state->get(LMCommon::mtpLastHiddenStatesKey);
  const auto shared = step.state->get(LMCommon::mtpSharedKVStatesKey);
  ASSERT_TRUE(hidden && shared);
  // Slicing from the length minus one to the length keeps the axis, so the seed is one position
  // wide and belongs to the last prompt token.
  const Array seedHidden = arrays::sliceAxis(*hidden, 1, hidden->dim(1) - 1, hidden->dim(1));
  const auto drafter = assistantFrom(assistantConfig());
  const LMCommon::ArgMaxSampler greedy;
  const auto offset = static_cast<std::int64_t>(assistantPrompt.size());
  // Only the seed token, the block size and the shared keys and values vary between calls. The
  // hidden state, the offset of 9 and the greedy sampler are the same each time, so any difference
  // in the result comes from those three.
  auto draft = [&](const Array& seed, std::int64_t block, const LMCommon::SharedKV& kv) {
    return drafter->draftBlock(*target.model, seed, seedHidden, kv, std::nullopt, offset, block, greedy);
  };
  // The same token 42 once as a batch of one, shape [1], and once with a sequence axis, shape [1,
  // 1].
  const Array flat(std::vector<std::int32_t>{42}, {1}), nested(std::vector<std::int32_t>{42}, {1, 1});
  const Array four = draft(flat, 4, *shared);
  // The seed token takes one place in the block, so 4 leaves three proposals and 2 leaves one.
  EXPECT_EQ(four.shape(), (arrays::Shape{1, 3}));
  EXPECT_EQ(draft(flat, 2, *shared).shape(), (arrays::Shape{1, 1}));
  EXPECT_EQ(VisionTesting::gemma4Ids(draft(nested, 4, *shared)), VisionTesting::gemma4Ids(four));
  // The first proposal of a longer block is the block of two's.
  EXPECT_EQ(VisionTesting::gemma4Ids(draft(nested, 2, *shared))[0], VisionTesting::gemma4Ids(four)[0]);

  // Sliding keys beyond the drafter's window are cut to its last window's.
  LMCommon::SharedKV longer = *shared;
  // These are references into the copy, so the assignments below change only this map and leave
  // the step's own entries alone. The cut slices have to be taken before the padding is put in
  // front.
  auto& [keys, values] = longer.at("sliding_attention");
  const std::int64_t window = drafter->configuration().textConfiguration.slidingWindow;
  // Three windows of zeros go in front along axis 2, the one that runs over positions, so the
  // sliding entry is longer than the window whatever the prompt's length.
  const Array padding = arrays::zeros({keys.dim(0), keys.dim(1), 3 * window, keys.dim(3)}, keys.dtype());
  // The lower bound of 0 covers a prompt shorter than the window, which is then kept whole. As an
  // example, nine keys with a window of 4 would keep positions 5 to 8.
  const Array cutKeys = arrays::sliceAxis(keys, 2, std::max<std::int64_t>(keys.dim(2) - window, 0), keys.dim(2));
  const Array cutValues =
      arrays::sliceAxis(values, 2, std::max<std::int64_t>(values.dim(2) - window, 0), values.dim(2));
  keys = arrays::concatenate({padding, keys}, 2);
  values = arrays::concatenate({padding, values}, 2);
  LMCommon::SharedKV cut = *shared;
  cut.at("sliding_attention") = {cutKeys, cutValues};
  // The drafter's input is two vectors of the target's width joined on the last axis. The same
  // hidden state serves for both halves, because only the agreement of the two results matters.
  const Array x = arrays::concatenate({seedHidden, seedHidden}, -1);
  auto logitsWith = [&](const LMCommon::SharedKV& kv) {
    return arrays::contiguous(drafter->forward(x, kv, offset).second).toVector<float>();
  };
  // The two agree only if the zeros in front have no influence on attention or on positions.
  EXPECT_LT(LMTextTesting::largestDifference(logitsWith(longer), logitsWith(cut)), 1e-5);

  // A kind without shared keys and values is the drafter's refusal.
  LMCommon::SharedKV missing = *shared;
  missing.erase("sliding_attention");
  try {
    (void)draft(flat, 4, missing);
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the test by itself.
    ADD_FAILURE() << "drafted";
  } catch (const LMCommon::MTPDrafterTargetError& e) {
    EXPECT_EQ(std::string(e.what()), "Gemma4 drafter: missing sharedKV for layer_type sliding_attention");
  }
}

// Eight tokens over four centroids make two tokens each, listed next to each other in the
// ordering. Centroid 2 therefore owns slots 4 and 5, which hold tokens 0 and 2.
TEST(Gemma4AssistantDrafter, TheMaskedHeadScoresOnlyTheChosenCentroidsTokens) {
  Gemma4AssistantConfiguration c;
  c.textConfiguration.vocabSize = 8;
  c.textConfiguration.hiddenSize = 4;
  c.numCentroids = 4;
  // With a single centroid chosen, just two of the eight tokens get a real score.
  c.centroidIntermediateTopK = 1;
  c.useOrderedEmbeddings = true;
  Gemma4AssistantMaskedEmbedder head(c);
  // Centroid 2 scores highest for h = (1, 0, 0, 0).
  head.update(std::map<std::string, Array>{
      {"centroids.weight",
       Array(std::vector<float>{0.1f, 0, 0, 0, 0.2f, 0, 0, 0, 0.9f, 0, 0, 0, 0.3f, 0, 0, 0}, {4, 4})},
      {"token_ordering", Array(std::vector<std::int32_t>{5, 1, 7, 3, 0, 2, 4, 6}, {8})}});
  arrays::nn::Embedding table(8, 4);
  std::vector<float> rows(32);
  // The first column holds 1 to 8 for tokens 0 to 7 and the other columns hold 0.5. As h is 1 in
  // the first place and 0 elsewhere, a token's score is its id plus one.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i % 4 == 0 ? i / 4 + 1 : 0.5);
  table.update(std::map<std::string, Array>{{"weight", Array(rows, {8, 4})}});
  const Array h(std::vector<float>{1, 0, 0, 0}, {1, 1, 4});
  const auto logits = arrays::contiguous(head(h, table)).toVector<float>();
  ASSERT_EQ(logits.size(), 8u);
  // Tokens 0 and 2 score h · their rows (1 and 3); every other token one
  // below the smallest of those.
  for (std::size_t v = 0; v < 8; ++v) {
    // The filler is the smaller real score less one, 1 - 1 = 0, so a masked token cannot win a
    // greedy choice.
    const float expected = v == 0 ? 1.0f : v == 2 ? 3.0f : 0.0f;
    EXPECT_FLOAT_EQ(logits[v], expected) << "token " << v;
  }
}

TEST(Gemma4AssistantDrafter, TokenOrderingsStoredAsFloatOrInt64LoadAsInt32AndTiedHeadsAreDropped) {
  PlainValue json = assistantConfig();
  json["use_ordered_embeddings"] = true;
  json["num_centroids"] = 32;
  json["centroid_intermediate_top_k"] = 4;
  const auto drafter = assistantFrom(json);
  ASSERT_TRUE(drafter);
  const std::int64_t V = drafter->configuration().textConfiguration.vocabSize;
  std::vector<std::int64_t> order(static_cast<std::size_t>(V));
  // Stepping by 7 visits each id once as long as 7 does not divide V, and differs from the plain
  // order from index 1 on, where it gives 7. An ordering left in its natural order would be
  // noticed.
  for (std::int64_t i = 0; i < V; ++i) order[static_cast<std::size_t>(i)] = (i * 7) % V;
  for (const arrays::Dtype stored : {arrays::Dtype::Float32, arrays::Dtype::Int64}) {
    SCOPED_TRACE(static_cast<int>(stored));
    VisionTesting::ScratchFolder folder;
    std::map<std::string, Array> checkpoint;
    for (const auto& [key, value] : drafter->flattenedParameters()) checkpoint.emplace(key, value);
    // Takes the place of the Int32 ordering copied from the drafter. Float32 holds whole numbers
    // exactly up to 16777216, so ids below that come back unchanged.
    checkpoint["masked_embedding.token_ordering"] = arrays::astype(Array(order, {V}), stored);
    checkpoint["lm_head.weight"] = arrays::zeros({V, 4});  // tied: dropped
    arrays::saveSafetensors(folder.path() / "model.safetensors", checkpoint, {{"format", "mlx"}});
    // A second model with another seed. The seed does not touch the ordering, so the one read
    // below has to come from the saved folder.
    const auto loaded = assistantFrom(json, 7);
    LMCommon::loadWeights(folder.path(), *loaded, std::nullopt, std::nullopt, LMCommon::WeightFileSelection::automatic);
    const Array ordering = loaded->child("masked_embedding")->parameter("token_ordering");
    EXPECT_EQ(ordering.dtype(), arrays::Dtype::Int32);
    std::vector<std::int64_t> read;
    for (auto v : arrays::contiguous(ordering).toVector<std::int32_t>()) read.push_back(v);
    EXPECT_EQ(read, order);
  }
}

// A refusal must cost only the speed-up: the output is the full plain one and the reason reaches
// the caller through the info.
TEST(Gemma4AssistantDrafter, RefusalsFallBackToPlainDecodingWithTheNotice) {
  VisionTesting::Gemma4Folder target;
  ASSERT_TRUE(target.model);
  const auto expected = assistantPlain(target.model, assistantPrompt, 8);
  struct Case {
    const char* name;
    std::shared_ptr<LMCommon::LanguageModel> model;
    PlainValue drafter;
    std::string notice;
  };
  std::vector<Case> cases = {
      {"a foreign target", std::make_shared<AssistantForeignTarget>(target.model), assistantConfig(),
       "Gemma4AssistantDraftModel.draftBlock: target is not a Gemma 4 VLM (got AssistantForeignTarget)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so putting in the other model leaves the fixture's context as it was.
    LMCommon::ModelContext context = target.context;
    context.model = c.model;
    const auto run = assistantGenerate(context, assistantFrom(c.drafter), assistantPrompt, 8);
    EXPECT_EQ(run.tokens, std::vector<std::int64_t>(expected.begin(), expected.begin() + std::ssize(run.tokens)));
    EXPECT_EQ(run.tokens.size(), expected.size());
    ASSERT_TRUE(run.info);
    ASSERT_TRUE(run.info->passthroughReason);
    // Searched for as a part, so the notice may carry more text around the drafter's message.
    EXPECT_NE(run.info->passthroughReason->find(c.notice), std::string::npos) << *run.info->passthroughReason;
  }
  // The configuration is read as strict JSON: comments are refused.
  for (auto& [type, creator] : Gemma4AssistantRegistration::rows())
    EXPECT_ANY_THROW((void)creator("// converter output\n" + assistantConfig(type).dump()));
}
