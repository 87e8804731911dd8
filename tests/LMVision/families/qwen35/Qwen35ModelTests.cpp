// The Qwen3.5 vision-language models (dense and with routed experts) on tiny
// random weights: a picture prompt against the independent double-precision
// pass in one pass and in windows, token-by-token decoding through the
// delta-net and attention caches against one pass, a second prompt on warm
// caches, the refusals raised before anything runs, and the checkpoint
// adaptation.
#include "Qwen35Fixtures.hpp"

#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using namespace VisionTesting;
using arrays::Array;
using LMCommon::LMInput;
using LMCommon::LMOutput;

namespace {

// std::get throws if prepare returned another alternative, which fails the test at once. The
// reference points into the result, so a caller that passes a temporary has to copy what it needs
// within the same statement, as the tests below do.
const LMOutput& outputOf(const LMCommon::PrepareResult& result) { return std::get<LMOutput>(result.value); }

// Gives nothing both when there is no state and when the state lacks the key. It reads the first
// element alone, which is enough for the single-row prompts used here.
std::optional<std::int32_t> storedDelta(const LMOutput& out) {
  const auto delta = out.state ? out.state->get(Qwen35Language::ropeDeltasKey()) : std::nullopt;
  if (!delta) return std::nullopt;
  return arrays::astype(*delta, arrays::Dtype::Int32).toVector<std::int32_t>().at(0);
}

// Cuts one position out of the [1, L, vocabulary] logits and flattens it, so it can be compared
// directly with a last row.
std::vector<float> rowAt(const Array& logits, std::int64_t position) {
  return arrays::contiguous(
             arrays::astype(arrays::sliceAxis(logits, 1, position, position + 1), arrays::Dtype::Float32))
      .toVector<float>();
}

// The parameter chooses the decoder's feed-forward part: false for dense, true for routed experts.
class Qwen35Families : public ::testing::TestWithParam<bool> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(DenseAndExperts, Qwen35Families, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Experts" : "Dense"; });

// The 4 x 6 picture merges to 2 x 3 = 6 placeholders and the 2 x 2 one to a single placeholder.
// Only the last position is compared, but it depends on the earlier ones through attention and the
// running delta-net state, so a misplaced picture row or position should show there.
TEST_P(Qwen35Families, PictureLogitsEqualTheIndependentComputation) {
  const bool experts = GetParam();
  auto model = tinyQwen35(experts, 7);
  const Qwen35Picture a = qwen35Picture(4, 6, 1), b = qwen35Picture(2, 2, 2);
  const auto ids = qwen35Prompt(24, {{3, a}, {14, b}});
  // The reference takes the patches of both pictures as one list, split by the grids, so the
  // concatenation and the grids must follow the order of the pictures in the prompt.
  const Rows expected =
      qwen35ReferenceLogits(tinyQwen3TowerShape(), tinyQwen35TextShape(experts), referenceWeightsOf(*model),
                            std::vector<std::int64_t>(ids.begin(), ids.end()),
                            qwen3Rows(arrays::concatenate({a.rows, b.rows}, 0)), {{1, 4, 6}, {1, 2, 2}});
  const std::vector<float> reference(expected.back().begin(), expected.back().end());
  float largest = 0;
  for (float v : reference) largest = std::max(largest, std::abs(v));
  // Logits close to zero would pass any tolerance, so the reference must first show a real signal.
  ASSERT_GT(largest, 0.1f);
  // One pass, and windows of 5 (a window bound cuts the second picture).
  for (std::int64_t step : {512, 5}) {
    auto cache = model->newCache(nullptr);
    const auto result = model->prepare(qwen35Input(ids, {a, b}), cache, std::nullopt, qwen35Steps(step));
    // The bound grows with the largest logit but never drops below 2e-3, since the model's results
    // are set against a pass done in doubles.
    EXPECT_LT(qwen35Worst(qwen35LastRow(outputOf(result).logits), reference), 2e-3f * std::max(1.0f, largest))
        << "step " << step;
    // Layer 1 is an attention layer, and its cache counts tokens. Reaching the prompt length shows
    // that the windows together covered the prompt once, with no token skipped or fed twice.
    EXPECT_EQ(cache[1]->offset(), static_cast<std::int64_t>(ids.size()));
  }
}

// One pass over the 16 prompt tokens and the 6 that follow supplies the expected row for each
// step. Decoding then starts from the prompt alone and feeds those 6 one at a time, so its row for
// token j must match position 16 + j of the single pass.
TEST_P(Qwen35Families, TokenByTokenDecodingEqualsOnePass) {
  auto model = tinyQwen35(GetParam(), 11);
  const Qwen35Picture a = qwen35Picture(4, 4, 3);
  const auto prompt = qwen35Prompt(16, {{2, a}});
  const std::vector<std::int32_t> more{40, 41, 42, 43, 44, 45};
  std::vector<std::int32_t> whole = prompt;
  whole.insert(whole.end(), more.begin(), more.end());
  auto wholeCache = model->newCache(nullptr);
  const Array all =
      outputOf(model->prepare(qwen35Input(whole, {a}), wholeCache, std::nullopt, qwen35Steps(512))).logits;

  auto cache = model->newCache(nullptr);
  LMOutput out = outputOf(model->prepare(qwen35Input(prompt, {a}), cache, std::nullopt, qwen35Steps(512)));
  EXPECT_LT(qwen35Worst(qwen35LastRow(out.logits), rowAt(all, static_cast<std::int64_t>(prompt.size()) - 1)), 1e-4f);
  for (std::size_t j = 0; j < more.size(); ++j) {
    // Works on a copy of the state the last call returned. It has to be handed on, because the
    // rope deltas in it place the next token once the cache is warm.
    LMOutput::State state = *out.state;
    // The drafter's request changes nothing in the logits on the last step.
    const bool emit = j + 1 == more.size();
    if (emit) state.set(LMCommon::mtpEmitFlagKey, std::optional<bool>(true));
    out = model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{more[j]}, {1, 1})), &cache, state);
    EXPECT_LT(qwen35Worst(qwen35LastRow(out.logits), rowAt(all, static_cast<std::int64_t>(prompt.size() + j))), 1e-4f)
        << "step " << j;
    if (emit) {
      EXPECT_TRUE(out.state->get(LMCommon::mtpLastHiddenStatesKey));
      EXPECT_TRUE(out.state->get(LMCommon::mtpSharedKVStatesKey)->count("full_attention"));
      // The shared attention state covers the prompt and the decoded tokens, 16 + 6 = 22,
      // including the one just fed.
      EXPECT_EQ(out.state->get(LMCommon::mtpSharedKVOffsetsKey)->at("full_attention"),
                static_cast<std::int64_t>(whole.size()));
      // Layers 1 and 3 are the attention layers; the shared state is reported as coming from index
      // 1.
      EXPECT_EQ(out.state->get(LMCommon::mtpSharedKVSourceIndicesKey)->at("full_attention"), 1);
      EXPECT_TRUE(out.state->get(LMCommon::mtpPositionDeltasKey));
    }
  }
  // The delta-net caches hold their window and state.
  const auto& states = dynamic_cast<const LMCommon::MambaCache&>(*cache[0]);
  // A kernel of 4 needs the 3 previous inputs, each 64 wide: 16 for queries, 16 for keys and 32
  // for values.
  EXPECT_EQ(states.slot(0).shape(), (arrays::Shape{1, 3, 2 * 16 + 32}));
  // One 8 x 8 matrix for each of the 4 value heads.
  EXPECT_EQ(states.slot(1).shape(), (arrays::Shape{1, 4, 8, 8}));
}

TEST(Qwen35Model, ASecondPromptOnAWarmCacheRunsInWindowsFromTheStoredDelta) {
  auto model = tinyQwen35(false, 5);
  // A 10 x 20 picture: 50 placeholders over 10 positions, a delta of -40.
  const Qwen35Picture a = qwen35Picture(10, 20, 6);
  const auto prefix = qwen35Prompt(70, {{5, a}});
  auto cache = model->newCache(nullptr);
  const LMOutput first = outputOf(model->prepare(qwen35Input(prefix, {a}), cache, std::nullopt, {}));
  ASSERT_EQ(storedDelta(first), -40);
  EXPECT_TRUE(first.state->get(Qwen35Language::precomputedPositionIdsKey()));

  std::vector<std::int32_t> whole = prefix;
  const std::vector<std::int32_t> more{11, 12, 13, 14, 15, 16, 17};
  whole.insert(whole.end(), more.begin(), more.end());
  auto fresh = model->newCache(nullptr);
  // The same 77 tokens in one prompt on an empty cache give the expected logits for the continued
  // run.
  const LMOutput once = outputOf(model->prepare(qwen35Input(whole, {a}), fresh, std::nullopt, {}));

  // The second prompt has no picture of its own; the offset that the first one left behind reaches
  // it only through first.state.
  const LMOutput continued = outputOf(model->prepare(qwen35Input(more, {}), cache, first.state, {}));
  EXPECT_LT(qwen35Worst(qwen35LastRow(continued.logits), qwen35LastRow(once.logits)), 1e-4f);
  // The windowed path keeps only the deltas: the new ones (70 - 40 + 7 - 7)
  // less the 70 cached positions.
  EXPECT_EQ(storedDelta(continued), -40);
  EXPECT_FALSE(continued.state->get(Qwen35Language::precomputedPositionIdsKey()));
  EXPECT_EQ(cache[1]->offset(), 77);

  // Two rows of two tokens on a cache filled by a single row. The refusal has to come before a
  // layer runs, so the offset checked at the end must still be 77.
  const LMInput two(Array(std::vector<std::int32_t>{8, 9, 8, 9}, {2, 2}));
  try {
    (void)model->prepare(two, cache, continued.state, {});
    ADD_FAILURE() << "a batch continuation was accepted";
  } catch (const LMCommon::ContinuationStateError& e) {
    EXPECT_EQ(e, LMCommon::ContinuationStateError::unsupportedBatchContinuation("Qwen35"));
  }
  EXPECT_EQ(cache[1]->offset(), 77);
}

// The two lengths lie on either side of the default window of 512, so 400 runs in one pass and 600
// in windows. The 8 x 8 picture merges to 16 placeholders and starts at 300, well inside the first
// window. Both routes must agree with a run whose window of 4096 covers either length.
TEST(Qwen35Model, APromptLongerThanOneWindowRunsInWindowsAndEqualsOnePass) {
  auto model = tinyQwen35(false, 8);
  const Qwen35Picture a = qwen35Picture(8, 8, 3);
  for (const std::int64_t length : {400, 600}) {
    const auto ids = qwen35Prompt(length, {{300, a}});
    auto oneCache = model->newCache(nullptr);
    const LMOutput one = outputOf(model->prepare(qwen35Input(ids, {a}), oneCache, std::nullopt, qwen35Steps(4096)));
    auto cache = model->newCache(nullptr);
    std::vector<std::int64_t> progress;
    LMCommon::PrefillParameters defaults;
    defaults.progress = [&](std::int64_t done, std::int64_t) { progress.push_back(done); };
    const LMOutput out = outputOf(model->prepare(qwen35Input(ids, {a}), cache, std::nullopt, defaults));
    // Only the windowed path (600 > 512) leaves the stored prompt positions
    // out of the state.
    EXPECT_EQ(out.state->get(Qwen35Language::precomputedPositionIdsKey()).has_value(), length == 400) << length;
    EXPECT_EQ(progress.back(), length);
    // One pass reports its progress once, while windows report more than once; either way the last
    // report is the full length.
    EXPECT_EQ(progress.size() > 1, length == 600) << length;
    EXPECT_LT(qwen35Worst(qwen35LastRow(out.logits), qwen35LastRow(one.logits)), 1e-4f) << length;
    EXPECT_EQ(storedDelta(out), storedDelta(one)) << length;
  }
}

// On a warm cache the position of the next token can't be told from the offset alone, since an
// earlier picture may have shifted it. Prompts and single decoding steps must therefore both
// refuse to run without the deltas instead of assuming zero, even though this prompt held no
// picture.
TEST(Qwen35Model, AWarmCacheWithoutDeltasIsRefusedBeforeAnythingRuns) {
  auto model = tinyQwen35(false, 3);
  auto cache = model->newCache(nullptr);
  (void)model->prepare(qwen35Input({5, 6, 7}, {}), cache, std::nullopt, {});
  // The first prompt needed no state because the cache was empty. Its returned state, deltas
  // included, is dropped on purpose.
  ASSERT_EQ(cache[1]->offset(), 3);
  const auto missing = LMCommon::ContinuationStateError::missingState("Qwen35", "qwen35.ropeDeltas");
  try {
    (void)model->prepare(qwen35Input({8, 9}, {}), cache, std::nullopt, {});
    ADD_FAILURE() << "a prompt on a warm cache without deltas was accepted";
  } catch (const LMCommon::ContinuationStateError& e) {
    EXPECT_EQ(e, missing);
  }
  try {
    (void)model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{8}, {1, 1})), &cache, std::nullopt);
    ADD_FAILURE() << "a decoding step on a warm cache without deltas was accepted";
  } catch (const LMCommon::ContinuationStateError& e) {
    EXPECT_EQ(e, missing);
  }
  // The offsets of an attention cache and a delta-net cache are both checked, as a partly run step
  // could have moved one of them.
  EXPECT_EQ(cache[1]->offset(), 3);
  EXPECT_EQ(cache[0]->offset(), 3);
}

// The 16 x 16 picture merges to 8 x 8 = 64 rows and the 2 x 126 one to 1 x 63 = 63, one short of
// the second block. The total of 127 against 128 must be reported, not padded or cut to fit.
TEST(Qwen35Model, PlaceholdersAndRowsThatDifferAreAFeatureTokenMismatch) {
  auto model = tinyQwen35(false, 1);
  // Two blocks of 64 placeholders; the pictures give 64 + 63 rows.
  std::vector<std::int32_t> ids{5};
  for (int block = 0; block < 2; ++block) {
    ids.push_back(qwen35VisionStart);
    ids.insert(ids.end(), 64, qwen35Pad);
    ids.push_back(qwen35VisionEnd);
  }
  auto cache = model->newCache(nullptr);
  try {
    (void)model->prepare(qwen35Input(ids, {qwen35Picture(16, 16, 1), qwen35Picture(2, 126, 2)}), cache, std::nullopt,
                         {});
    ADD_FAILURE() << "the mismatch was accepted";
  } catch (const Qwen35VLError& e) {
    EXPECT_EQ(e.kind(), Qwen35VLError::Kind::featureTokenMismatch);
    EXPECT_EQ(e.expected(), 128);
    EXPECT_EQ(e.actual(), 127);
    EXPECT_NE(std::string(e.what()).find("127"), std::string::npos);
  }
  // The mismatch is found before the decoder touches its caches.
  EXPECT_EQ(cache[1]->offset(), 0);
}

TEST(Qwen35Model, CheckpointsAreAdaptedUnlessAlreadyConverted) {
  auto model = tinyQwen35(false, 1);
  // Two values that stay distinct after the shift: 0.5 and -0.25 become 1.5 and 0.75 when 1 is
  // added, so each check below can tell whether it was.
  const Array norm = Array(std::vector<float>{0.5f, -0.25f}, {2});
  LMCommon::WeightMap published{{"model.language_model.layers.0.input_layernorm.weight", norm},
                                {"model.language_model.layers.0.linear_attn.conv1d.weight", arrays::zeros({64, 1, 4})},
                                {"model.language_model.layers.0.linear_attn.norm.weight", norm},
                                {"model.visual.blocks.0.attn.qkv.weight", arrays::zeros({96, 32})},
                                {"model.visual.patch_embed.proj.weight", arrays::zeros({32, 3, 2, 4, 4})},
                                {"lm_head.weight", arrays::zeros({300, 32})},
                                {"mtp.fc.weight", arrays::zeros({32, 64})},
                                {"mtp.layers.0.input_layernorm.weight", norm}};
  const auto adapted = model->sanitize(published, {});
  EXPECT_EQ(adapted.at("language_model.model.layers.0.input_layernorm.weight").toVector<float>(),
            (std::vector<float>{1.5f, 0.75f}));
  EXPECT_EQ(adapted.at("language_model.model.layers.0.linear_attn.conv1d.weight").shape(), (arrays::Shape{64, 4, 1}));
  // The gated norm is stored as used.
  EXPECT_EQ(adapted.at("language_model.model.layers.0.linear_attn.norm.weight").toVector<float>(),
            (std::vector<float>{0.5f, -0.25f}));
  EXPECT_TRUE(adapted.count("vision_tower.blocks.0.attn.qkv.weight"));
  // Channels move from second place to last: [32, 3, 2, 4, 4] becomes [32, 2, 4, 4, 3].
  EXPECT_EQ(adapted.at("vision_tower.patch_embed.proj.weight").shape(), (arrays::Shape{32, 2, 4, 4, 3}));
  EXPECT_TRUE(adapted.count("language_model.lm_head.weight"));
  EXPECT_EQ(adapted.size(), 6u);  // both "mtp." tensors dropped

  // A converted checkpoint ([C, K, 1]) keeps its norm values.
  LMCommon::WeightMap converted = published;
  // This entry is the sole difference from the published map, so the layout of the convolution
  // alone switches the norm shift off. The "mtp." tensors are still present and don't bring it
  // back.
  converted["model.language_model.layers.0.linear_attn.conv1d.weight"] = arrays::zeros({64, 4, 1});
  EXPECT_EQ(model->sanitize(converted).at("language_model.model.layers.0.input_layernorm.weight").toVector<float>(),
            (std::vector<float>{0.5f, -0.25f}));
  // Saved by the converter: loaded as it stands.
  for (const char* format : {"mlx", "MLX"}) {
    // The format entry outranks the content: the published layout would otherwise be adapted, yet
    // even the prefixes and the "mtp." tensors stay.
    const auto unchanged = model->sanitize(published, {{"format", format}});
    EXPECT_TRUE(unchanged.count("model.language_model.layers.0.input_layernorm.weight")) << format;
    EXPECT_TRUE(unchanged.count("mtp.fc.weight")) << format;
  }
  // Tied embeddings: the head is dropped.
  auto json = tinyQwen35Config(false);
  json["text_config"]["tie_word_embeddings"] = true;
  const Qwen35 tied(Qwen35Configuration::decode(json));
  EXPECT_FALSE(tied.sanitize(published).count("language_model.lm_head.weight"));
  // The tied model has no head parameter at all, so a stored head would have nowhere to go.
  for (const auto& [key, value] : tied.textModel().flattenedParameters()) EXPECT_NE(key, "lm_head.weight");
}

// Each fused tensor holds 4 experts of 6 rows by 8, the upper 3 rows for the gate and the lower 3
// for the up projection. Layer 0 uses the published key form and layer 1 the converted one; both
// must end under the same names.
TEST(Qwen35Model, TheExpertModelSplitsFusedGateAndUpTensorsUnderBothKeyForms) {
  auto model = tinyQwen35(true, 1);
  std::vector<float> values(4 * 6 * 8);
  // Each entry holds its own flat index, so a value read after the split tells where it came from:
  // expert 1, row 3 starts at 6 * 8 + 3 * 8 = 72.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const Array fused(values, {4, 6, 8});
  const LMCommon::WeightMap weights{
      {"model.language_model.layers.0.mlp.experts.gate_up_proj", fused},
      {"model.language_model.layers.0.mlp.experts.down_proj", arrays::zeros({4, 8, 3})},
      {"language_model.model.layers.1.mlp.experts.gate_up_proj", fused},
      {"model.language_model.layers.2.mlp.experts.down_proj", arrays::zeros({4, 8, 3})},
      {"model.language_model.layers.9.mlp.experts.gate_up_proj", fused},
      {"model.language_model.layers.0.linear_attn.conv1d.weight", arrays::zeros({64, 4, 1})}};
  const auto adapted = model->sanitize(weights);
  for (const char* layer : {"0", "1"}) {
    const std::string p = std::string("language_model.model.layers.") + layer + ".mlp.switch_mlp.";
    const Array gate = adapted.at(p + "gate_proj.weight"), up = adapted.at(p + "up_proj.weight");
    EXPECT_EQ(gate.shape(), (arrays::Shape{4, 3, 8})) << layer;
    EXPECT_EQ(up.shape(), (arrays::Shape{4, 3, 8})) << layer;
    EXPECT_EQ(arrays::contiguous(gate).toVector<float>()[8], 8.0f);  // expert 0, row 1
    EXPECT_EQ(arrays::contiguous(up).toVector<float>()[0], 24.0f);   // expert 0, row 3
    EXPECT_EQ(arrays::contiguous(up).toVector<float>()[24], 72.0f);  // expert 1, row 3
  }
  EXPECT_EQ(adapted.at("language_model.model.layers.0.mlp.switch_mlp.down_proj.weight").shape(),
            (arrays::Shape{4, 8, 3}));
  // A lone down projection keeps its key; layers past the stack are not
  // looked at.
  EXPECT_TRUE(adapted.count("language_model.model.layers.2.mlp.experts.down_proj"));
  EXPECT_TRUE(adapted.count("language_model.model.layers.9.mlp.experts.gate_up_proj"));
  // The fused tensor is used up by the split; left in, its key would match no parameter name of
  // the split layout.
  EXPECT_FALSE(adapted.count("language_model.model.layers.0.mlp.experts.gate_up_proj"));
}
