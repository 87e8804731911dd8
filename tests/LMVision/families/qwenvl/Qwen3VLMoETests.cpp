// Qwen3-VL MoE: the configuration's defaults, effective ids and refusals,
// the layers its sparse step and dense-only list select, and the model on
// tiny random weights (dense layers 0 to 2, routed experts on layer 3)
// against the independent double-precision pass, its cached decoding
// against one pass, warm-cache prompts, the refusals, and the checkpoint
// renames.
#include "Qwen3VLFixtures.hpp"

#include <LMVision/families/qwenvl/Qwen3VLMoEModel.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using namespace VisionTesting;
using arrays::Array;
using LMCommon::LMInput;
using LMCommon::LMOutput;
using LMCommon::THW;

namespace {

constexpr std::int32_t moePad = 290, moeStart = 288, moeEnd = 289;

// Starts from the dense fixture and changes only what the expert model needs. With step 2 the
// candidates are the layers where (i + 1) is divisible by 2, so 1 and 3. The dense-only list takes
// out 1, which leaves layer 3 as the one with experts. Untied embeddings give the model a separate
// output head.
LMCommon::PlainValue tinyMoEConfig() {
  auto json = tinyQwen3VLConfig();
  json["model_type"] = "qwen3_vl_moe";
  auto& text = json["text_config"];
  text["model_type"] = "qwen3_vl_moe_text";
  text["num_hidden_layers"] = 4;
  text["num_experts"] = 4;
  text["num_experts_per_tok"] = 2;
  text["moe_intermediate_size"] = 16;
  text["decoder_sparse_step"] = 2;
  text["mlp_only_layers"] = {1};
  text["tie_word_embeddings"] = false;
  return json;
}

// Going through the registry row means these tests also cover the JSON-text entry point by which a
// model is created from its type name.
ModelCreator moeCreator() {
  for (auto& [type, creator] : VLMTypeRegistry::rows())
    if (type == "qwen3_vl_moe") return creator;
  throw std::logic_error("no qwen3_vl_moe row");
}

std::shared_ptr<Qwen3VLMoE> tinyMoE(std::uint32_t seed) {
  auto model = std::dynamic_pointer_cast<Qwen3VLMoE>(moeCreator()(tinyMoEConfig().dump()));
  model->update(randomQwen3Weights(*model, seed));
  return model;
}

// The grid counts patches before merging, while rows holds one line per patch. Four rows become
// one placeholder at merge size 2.
struct MoEPicture {
  THW grid;
  Array rows;
};
MoEPicture moePicture(std::int64_t h, std::int64_t w, std::uint32_t seed) {
  // A patch has 96 values: 3 channels x 2 temporal x 4 x 4 pixels, from the tiny tower's patch
  // settings.
  return {THW(1, h, w), qwen3RandomRows(h * w, 96, seed)};
}

// Each pair gives the index of a picture's start token in the finished prompt. Pairs must be in
// ascending order and must not point inside an earlier block, because an index that is stepped
// over is never matched and holds back the later pictures too. The length is checked between
// blocks, so a block near the end can run past it.
std::vector<std::int32_t> moePrompt(std::int64_t length, const std::vector<std::pair<std::int64_t, MoEPicture>>& at) {
  std::vector<std::int32_t> ids;
  std::size_t next = 0;
  while (static_cast<std::int64_t>(ids.size()) < length) {
    if (next < at.size() && static_cast<std::int64_t>(ids.size()) == at[next].first) {
      ids.push_back(moeStart);
      // Dividing by 4 is the 2 x 2 merge: a 4 x 6 grid gives 6 placeholders.
      ids.insert(ids.end(), static_cast<std::size_t>(at[next].second.grid.product() / 4), moePad);
      ids.push_back(moeEnd);
      ++next;
    } else {
      // The product is taken before the remainder, so the filler ids stay between 3 and 276 and
      // never hit the special ids from 288 up.
      ids.push_back(static_cast<std::int32_t>(3 + ids.size() * 7 % 280));
    }
  }
  return ids;
}

// Pictures must be passed in the order of their blocks in the prompt, since their rows are joined
// into one array and only the grids tell where each ends.
LMInput moeInput(const std::vector<std::int32_t>& ids, const std::vector<MoEPicture>& pictures) {
  LMInput::Text text(Array(ids, {1, static_cast<std::int64_t>(ids.size())}));
  // Without pictures the image part is absent rather than empty, which makes this a plain text
  // input.
  if (pictures.empty()) return LMInput(text, std::nullopt);
  std::vector<Array> rows;
  std::vector<THW> grids;
  for (const MoEPicture& p : pictures) {
    rows.push_back(p.rows);
    grids.push_back(p.grid);
  }
  return LMInput(text, LMInput::ProcessedImage{arrays::concatenate(rows, 0), std::nullopt, grids});
}

const LMOutput& moeOutputOf(const LMCommon::PrepareResult& result) { return std::get<LMOutput>(result.value); }

std::vector<float> moeRowAt(const Array& logits, std::int64_t position) {
  // Logits are [1, L, vocabulary] here, so cutting axis 1 to one position leaves a single
  // vocabulary row.
  return arrays::contiguous(
             arrays::astype(arrays::sliceAxis(logits, 1, position, position + 1), arrays::Dtype::Float32))
      .toVector<float>();
}

float worst(const std::vector<float>& a, const std::vector<float>& b) {
  // Vectors of different length count as infinitely far apart, so a wrong shape fails the
  // tolerance checks.
  if (a.size() != b.size()) return INFINITY;
  float out = 0;
  for (std::size_t i = 0; i < a.size(); ++i) out = std::max(out, std::abs(a[i] - b[i]));
  return out;
}

std::optional<std::int32_t> moeDelta(const LMOutput& out) {
  // Empty either when there is no state or when the state has no deltas under this key. The value
  // read is that of the first batch row.
  const auto delta = out.state ? out.state->get(Qwen3VLMoELanguage::ropeDeltasKey()) : std::nullopt;
  if (!delta) return std::nullopt;
  return arrays::astype(*delta, arrays::Dtype::Int32).toVector<std::int32_t>().at(0);
}

}  // namespace

TEST(Qwen3VLMoEConfiguration, EveryTextKeyHasADefault) {
  auto json = tinyMoEConfig();
  // The section itself must exist, as the missing-key loop below checks, but it may be empty.
  json["text_config"] = LMCommon::PlainValue::object();
  const auto c = Qwen3VLMoEConfiguration::decode(json);
  const auto& t = c.textConfiguration;
  EXPECT_EQ(t.numAttentionHeads, 1);
  EXPECT_EQ(t.decoderSparseStep, 1);
  EXPECT_EQ(t.headDim, 1);
  EXPECT_DOUBLE_EQ(t.ropeTheta, 1000000);
  EXPECT_EQ(t.maxPositionEmbeddings, 32768);
  EXPECT_DOUBLE_EQ(t.rmsNormEps, 1e-6);
  EXPECT_TRUE(t.normTopKProb);
  EXPECT_FALSE(t.tieWordEmbeddings);
  EXPECT_EQ(t.hiddenAct, "silu");
  EXPECT_EQ(t.numKeyValueHeads(), 1);

  // head_dim is derived when absent: 2048 / 32 = 64. Zero heads act as a divisor of 1 and give 8,
  // so decoding does not divide by zero. An explicit 6 wins over the derived 8 / 2 = 4.
  const std::pair<const char*, std::int64_t> heads[] = {
      {R"({"hidden_size": 2048, "num_attention_heads": 32})", 64},
      {R"({"hidden_size": 8, "num_attention_heads": 0})", 8},
      {R"({"hidden_size": 8, "num_attention_heads": 2, "head_dim": 6})", 6}};
  for (const auto& [text, headDim] : heads) {
    json["text_config"] = LMCommon::PlainValue::parse(text);
    EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).textConfiguration.headDim, headDim) << text;
  }
  for (const char* key : {"text_config", "vision_config", "model_type"}) {
    auto missing = tinyMoEConfig();
    missing.erase(key);
    EXPECT_THROW(Qwen3VLMoEConfiguration::decode(missing), LMCommon::DecodingError) << key;
  }
  auto mistyped = tinyMoEConfig();
  mistyped["text_config"]["num_experts"] = "eight";
  EXPECT_THROW(Qwen3VLMoEConfiguration::decode(mistyped), LMCommon::DecodingError);
}

TEST(Qwen3VLMoEConfiguration, EffectiveIdsAndVocabulary) {
  auto json = tinyMoEConfig();
  for (const char* key : {"image_token_id", "video_token_id", "vision_start_token_id", "vision_end_token_id"})
    json.erase(key);
  // With the ids removed, the index falls back to the id and the id to its default. Giving only
  // the id, 9, moves both.
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).imageTokenIndex(), 151655);
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).imageTokenId(), 151655);
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).visionStartTokenId(), 151652);
  json["image_token_id"] = 9;
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).imageTokenIndex(), 9);
  json["image_token_index"] = 7;
  // An explicit index takes precedence, but the id keeps its own value 9.
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).imageTokenIndex(), 7);
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).imageTokenId(), 9);
  // Here a single integer is accepted and read as a list of one, whereas Qwen3VLConfiguration
  // refuses that form.
  json["eos_token_id"] = 5;
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).eosTokenId(), (std::vector<std::int64_t>{5}));
  json["eos_token_id"] = {5, 6};
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).eosTokenId(), (std::vector<std::int64_t>{5, 6}));
  // Taken from text_config until the top level sets its own value.
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).vocabSize(), 300);
  json["vocab_size"] = 512;
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(json).vocabSize(), 512);
  const auto c = Qwen3VLMoEConfiguration::decode(json);
  // Compares two encodings instead of the original JSON: encoding must be stable once a config has
  // been through it.
  EXPECT_EQ(Qwen3VLMoEConfiguration::decode(c.encode()).encode(), c.encode());
}

// Decoding accepts these settings, as an empty text_config shows, so the check belongs to creation
// and has to name the section at fault.
TEST(Qwen3VLMoEConfiguration, UnbuildableTextSettingsAreRefusedAtCreation) {
  const ModelCreator create = moeCreator();
  // Applies one change to the text section and returns JSON text, the form in which the creator
  // takes a configuration.
  auto withText = [](auto change) {
    auto json = tinyMoEConfig();
    change(json["text_config"]);
    return json.dump();
  };
  const std::pair<const char*, std::string> refused[] = {
      {"no vocabulary", withText([](auto& t) { t.erase("vocab_size"); })},
      {"vocabulary 0", withText([](auto& t) { t["vocab_size"] = 0; })},
      {"negative layers", withText([](auto& t) { t["num_hidden_layers"] = -1; })},
      {"sparse step 0", withText([](auto& t) { t["decoder_sparse_step"] = 0; })},
  };
  for (const auto& [what, json] : refused) {
    try {
      (void)create(json);
      ADD_FAILURE() << what << " was accepted";
    } catch (const LMCommon::ModelFactoryError& e) {
      // Matching the section name keeps the test from passing on a ModelFactoryError raised for
      // some other reason.
      EXPECT_NE(e.errorDescription().find("Qwen3VLMoEConfiguration.text_config"), std::string::npos) << what;
    }
  }
  // A sparse step of 0 without experts builds dense layers.
  EXPECT_NO_THROW((void)create(withText([](auto& t) {
    t["decoder_sparse_step"] = 0;
    t["num_experts"] = 0;
  })));
}

TEST(Qwen3VLMoEModel, TheSparseStepAndTheDenseOnlyListChooseTheLayers) {
  auto json = tinyMoEConfig();
  json["text_config"]["num_hidden_layers"] = 8;
  json["text_config"]["num_experts"] = 8;
  const Qwen3VLMoE model(Qwen3VLMoEConfiguration::decode(json));
  std::vector<bool> sparse;
  for (const auto& layer : model.languageModel().model().children("layers"))
    sparse.push_back(static_cast<const Qwen3VLMoELanguage::DecoderLayer&>(*layer).isSparse());
  // Step 2 selects layers 1, 3, 5 and 7, counting from 0, and the dense-only list removes 1.
  EXPECT_EQ(sparse, (std::vector<bool>{false, false, false, true, false, true, false, true}));
}

// Runs the comparison with and without rescaling the chosen experts' weights, because an error in
// either branch would not show in the other.
class Qwen3VLMoERouting : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(NormalisedOrNot, Qwen3VLMoERouting, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Renormalised" : "AsRouted"; });

TEST_P(Qwen3VLMoERouting, PictureLogitsEqualTheIndependentComputation) {
  auto json = tinyMoEConfig();
  json["text_config"]["norm_topk_prob"] = GetParam();
  auto model = std::dynamic_pointer_cast<Qwen3VLMoE>(moeCreator()(json.dump()));
  model->update(randomQwen3Weights(*model, 7));
  const MoEPicture a = moePicture(4, 6, 1), b = moePicture(2, 2, 2);
  // Picture a has its start token at 3, pads at 4 to 9 and its end token at 10. Picture b starts
  // at 14 with a single pad at 15, and text fills the rest up to 24.
  const auto ids = moePrompt(24, {{3, a}, {14, b}});
  Qwen3TextShape shape = tinyQwen3TextShape();
  // The reference gets its layer layout directly instead of deriving it from step and list, so it
  // must be kept in line with tinyMoEConfig. A mistake in the model's own selection then shows up
  // as differing logits.
  shape.layers = 4;
  shape.sparseLayers = {false, false, false, true};
  shape.expertsPerToken = 2;
  shape.normTopK = GetParam();
  shape.tied = false;
  const Rows expected = qwen3ReferenceLogits(
      tinyQwen3TowerShape(), shape, referenceWeightsOf(*model), std::vector<std::int64_t>(ids.begin(), ids.end()),
      qwen3Rows(arrays::concatenate({a.rows, b.rows}, 0)), {{1, 4, 6}, {1, 2, 2}});
  auto cache = model->newCache(nullptr);
  std::vector<std::int64_t> progress;
  LMCommon::PrefillParameters prefill;
  prefill.progress = [&](std::int64_t done, std::int64_t) { progress.push_back(done); };
  const LMOutput out = moeOutputOf(model->prepare(moeInput(ids, {a, b}), cache, std::nullopt, prefill));
  // Position 2 is the last text before any picture, 10 is the end token right after the first one,
  // and the last position has both pictures behind it. Together they separate errors in the text
  // path from errors in the picture path.
  for (std::size_t position : {std::size_t{2}, std::size_t{10}, ids.size() - 1}) {
    const std::vector<float> reference(expected[position].begin(), expected[position].end());
    EXPECT_LT(worst(moeRowAt(out.logits, static_cast<std::int64_t>(position)), reference), 2e-3f) << position;
  }
  // One report of 24 means the prompt with pictures went through as a single piece.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{24}));
  // 6 placeholders over 3 positions, 1 over 1.
  EXPECT_EQ(moeDelta(out), -(6 - 3));
}

TEST(Qwen3VLMoEModel, CachedDecodingAndWarmPromptsEqualOnePass) {
  auto model = tinyMoE(11);
  const MoEPicture a = moePicture(4, 4, 3), b = moePicture(4, 4, 4);
  const auto prompt = moePrompt(16, {{2, a}});
  const std::vector<std::int32_t> more{40, 41, 42};
  std::vector<std::int32_t> second{50, 51};
  const auto pictured = moePrompt(9, {{1, b}});
  // Joins the same id vectors that are fed piecewise below, 16 + 3 + 2 + 9 = 30 tokens, so row i
  // of the single pass is the reference for cache position i.
  std::vector<std::int32_t> whole = prompt;
  whole.insert(whole.end(), more.begin(), more.end());
  whole.insert(whole.end(), second.begin(), second.end());
  whole.insert(whole.end(), pictured.begin(), pictured.end());
  auto wholeCache = model->newCache(nullptr);
  const Array all =
      moeOutputOf(model->prepare(moeInput(whole, {a, b}), wholeCache, std::nullopt, LMCommon::PrefillParameters()))
          .logits;

  auto cache = model->newCache(nullptr);
  LMOutput out = moeOutputOf(model->prepare(moeInput(prompt, {a}), cache, std::nullopt, LMCommon::PrefillParameters()));
  // Index in the single pass of the next token to be fed. The first step feeds index 16, so its
  // only logits row is compared with row 16.
  std::int64_t at = static_cast<std::int64_t>(prompt.size());
  for (std::int32_t token : more) {
    // The state returned by each call goes into the next one. It carries the deltas, without which
    // a warm cache is refused.
    out = model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{token}, {1, 1})), &cache, out.state);
    EXPECT_LT(worst(moeRowAt(out.logits, 0), moeRowAt(all, at++)), 1e-4f) << "step " << at;
  }
  // A text prompt, then one with a picture, continuing the warm cache.
  out = moeOutputOf(model->prepare(moeInput(second, {}), cache, out.state, LMCommon::PrefillParameters()));
  at += static_cast<std::int64_t>(second.size());
  // The output covers just the two new tokens: its row 1 corresponds to row 21 - 1 = 20 of the
  // single pass.
  EXPECT_LT(worst(moeRowAt(out.logits, 1), moeRowAt(all, at - 1)), 1e-4f);
  const std::int32_t before = *moeDelta(out);
  out = moeOutputOf(model->prepare(moeInput(pictured, {b}), cache, out.state, LMCommon::PrefillParameters()));
  at += static_cast<std::int64_t>(pictured.size());
  EXPECT_LT(worst(moeRowAt(out.logits, static_cast<std::int64_t>(pictured.size()) - 1), moeRowAt(all, at - 1)), 1e-4f);
  // The 2 x 2 merged grid takes 2 positions for 4 placeholders; the deltas
  // stay relative to the cache.
  EXPECT_EQ(*moeDelta(out), before - 2);
  // All 30 tokens are counted once, placeholders included, so the offset measures tokens and not
  // rotary positions.
  EXPECT_EQ(cache.front()->offset(), static_cast<std::int64_t>(whole.size()));

  // Two rows are offered to a warm cache. The grids would merge to 8 features for 4 placeholders,
  // so getting the batch error shows that this check comes ahead of the feature count.
  const LMInput two(
      Array(std::vector<std::int32_t>{moeStart, moePad, moePad, moeEnd, moeStart, moePad, moePad, moeEnd}, {2, 4}),
      LMInput::ProcessedImage{arrays::concatenate({b.rows, b.rows}, 0), std::nullopt,
                              std::vector<THW>{b.grid, b.grid}});
  try {
    (void)model->prepare(two, cache, out.state, LMCommon::PrefillParameters());
    ADD_FAILURE() << "pictures continuing two rows were accepted";
  } catch (const LMCommon::ContinuationStateError& e) {
    EXPECT_EQ(e, LMCommon::ContinuationStateError::unsupportedBatchContinuation("Qwen3VLMoE"));
  }
}

TEST(Qwen3VLMoEModel, RefusalsComeBeforeAnythingRuns) {
  auto model = tinyMoE(3);
  auto cache = model->newCache(nullptr);
  (void)model->prepare(moeInput({5, 6, 7}, {}), cache, std::nullopt, LMCommon::PrefillParameters());
  // The state returned for these three tokens is dropped on purpose, which leaves a warm cache
  // without deltas.
  ASSERT_EQ(cache.front()->offset(), 3);
  // The expected error names the model and the state key, so a change to either string has to be
  // made here as well.
  const auto missing = LMCommon::ContinuationStateError::missingState("Qwen3VLMoE", "qwen3VLMoE.ropeDeltas");
  try {
    (void)model->prepare(moeInput({8, 9}, {}), cache, std::nullopt, LMCommon::PrefillParameters());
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
  // Neither refused call may have added tokens, otherwise a caller could not retry with the proper
  // state.
  EXPECT_EQ(cache.front()->offset(), 3);

  // Two blocks of 64 placeholders; the pictures give 64 + 63 rows.
  std::vector<std::int32_t> ids{5};
  for (int block = 0; block < 2; ++block) {
    ids.push_back(moeStart);
    ids.insert(ids.end(), 64, moePad);
    ids.push_back(moeEnd);
  }
  auto fresh = model->newCache(nullptr);
  try {
    (void)model->prepare(moeInput(ids, {moePicture(16, 16, 1), moePicture(2, 126, 2)}), fresh, std::nullopt,
                         LMCommon::PrefillParameters());
    ADD_FAILURE() << "the mismatch was accepted";
  } catch (const Qwen3VLMoEError& e) {
    EXPECT_EQ(e.kind(), Qwen3VLMoEError::Kind::featureTokenMismatch);
    EXPECT_EQ(e.expected(), 128);
    EXPECT_EQ(e.actual(), 127);
  }
  // The mismatch is found before the decoder writes to the cache, so the cache is still empty.
  EXPECT_EQ(fresh.front()->offset(), 0);
}

TEST(Qwen3VLMoEModel, CheckpointExpertsAreSplitAndTransposed) {
  auto model = tinyMoE(1);
  // Four experts, 8 inputs and 6 fused outputs, 3 for the gate and 3 for the up projection.
  // Counting values make each entry identify its place: fused[e][c][k] = 48e + 6c + k.
  std::vector<float> values(4 * 8 * 6);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const LMCommon::WeightMap weights{
      {"model.language_model.layers.3.mlp.experts.gate_up_proj", Array(values, {4, 8, 6})},
      {"model.language_model.layers.3.mlp.experts.down_proj", arrays::zeros({4, 3, 8})},
      {"model.language_model.layers.3.mlp.gate.weight", arrays::zeros({4, 32})},
      {"model.visual.blocks.0.attn.qkv.weight", arrays::zeros({96, 32})},
      {"lm_head.weight", arrays::zeros({300, 32})}};
  const auto adapted = model->sanitize(weights);
  const std::string p = "language_model.model.layers.3.mlp.";
  const Array gate = adapted.at(p + "switch_mlp.gate_proj.weight"), up = adapted.at(p + "switch_mlp.up_proj.weight");
  // The last axis is halved from 6 to 3 and then swapped with the one before it, turning [4, 8, 6]
  // into two arrays of [4, 3, 8].
  EXPECT_EQ(gate.shape(), (arrays::Shape{4, 3, 8}));
  EXPECT_EQ(up.shape(), (arrays::Shape{4, 3, 8}));
  // gate[0][r][c] = fused[0][c][r], up[0][r][c] = fused[0][c][3 + r].
  EXPECT_EQ(arrays::contiguous(gate).toVector<float>()[1], 6.0f);
  EXPECT_EQ(arrays::contiguous(up).toVector<float>()[0], 3.0f);
  EXPECT_EQ(adapted.at(p + "switch_mlp.down_proj.weight").shape(), (arrays::Shape{4, 8, 3}));
  EXPECT_TRUE(adapted.count(p + "gate.weight"));
  EXPECT_TRUE(adapted.count("vision_tower.blocks.0.attn.qkv.weight"));
  EXPECT_TRUE(adapted.count("language_model.lm_head.weight"));
  // The fused entry must be gone, because its halves now stand under the new names.
  EXPECT_FALSE(adapted.count(p + "experts.gate_up_proj"));

  auto json = tinyMoEConfig();
  json["text_config"]["tie_word_embeddings"] = true;
  const Qwen3VLMoE tied(Qwen3VLMoEConfiguration::decode(json));
  // With tied embeddings the output head has no parameter of its own, so the checkpoint's copy is
  // dropped.
  EXPECT_FALSE(tied.sanitize(weights).count("language_model.lm_head.weight"));
  // One entry per layer, dense and expert layers alike.
  EXPECT_EQ(tied.kvHeads(), (std::vector<std::int64_t>{2, 2, 2, 2}));
}
