// The Qwen2-VL and Qwen2.5-VL model classes on tiny random weights: weight
// key cleaning, prompt preparation in one pass and in chunks, decoding that
// continues the positions from the stored delta, a follow-up turn on a warm
// cache, and the refusal of a prompt whose placeholders do not match its
// pictures.
#include "QwenVLModelReference.hpp"

#include <LMVision/families/qwenvl/Qwen2VLModel.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/json/JSON5Reader.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace LMVision;
using arrays::Array;
using LMCommon::LMInput;
using LMCommon::THW;

namespace {

constexpr const char* tinyQwen2VLConfig = R"({
  model_type: "qwen2_vl", hidden_size: 32, num_hidden_layers: 2, intermediate_size: 64,
  num_attention_heads: 4, num_key_value_heads: 2, vocab_size: 300, rope_theta: 10000,
  image_token_id: 290, video_token_id: 291,
  rope_scaling: {type: "mrope", mrope_section: [2, 1, 1]},
  vision_config: {depth: 2, embed_dim: 32, hidden_size: 32, num_heads: 2, patch_size: 4, mlp_ratio: 2.0,
                  spatial_patch_size: 4, spatial_merge_size: 2, temporal_patch_size: 2},
})";

constexpr const char* tinyQwen25VLConfig = R"({
  model_type: "qwen2_5_vl", hidden_size: 32, num_hidden_layers: 2, intermediate_size: 64,
  num_attention_heads: 4, num_key_value_heads: 2, vocab_size: 300, rope_theta: 10000,
  image_token_id: 290, video_token_id: 291, vision_start_token_id: 288, vision_end_token_id: 289,
  vision_token_id: 292, sliding_window: 4096, use_sliding_window: false, max_window_layers: 2,
  rope_scaling: {type: "mrope", mrope_section: [2, 1, 1]},
  vision_config: {depth: 2, hidden_size: 32, intermediate_size: 64, out_hidden_size: 32, num_heads: 2,
                  patch_size: 4, spatial_patch_size: 4, spatial_merge_size: 2, temporal_patch_size: 2,
                  window_size: 16, fullatt_block_indexes: [1], tokens_per_second: 2},
})";

std::shared_ptr<QwenVLFamilyModel> tinyQwenModel(bool qwen25, std::uint32_t seed) {
  const auto rows = VLMTypeRegistry::rows();
  const auto creator = rows[qwen25 ? 1 : 0].second;
  auto model = std::dynamic_pointer_cast<QwenVLFamilyModel>(creator(qwen25 ? tinyQwen25VLConfig : tinyQwen2VLConfig));
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::map<std::string, Array> weights;
  for (const auto& [key, placeholder] : model->flattenedParameters()) {
    const bool norm = key.find("norm") != std::string::npos || key.find("ln_q") != std::string::npos;
    std::vector<float> values(static_cast<std::size_t>(arrays::shapeSize(placeholder.shape())));
    for (auto& v : values) v = norm && key.ends_with("weight") ? 1.0f + 0.1f * normal(random) : 0.2f * normal(random);
    weights[key] = Array(values, placeholder.shape());
  }
  model->update(weights);
  return model;
}

// text x3, vision start, image pad x4, vision end, text x2, then `extra`.
std::vector<std::int32_t> pictureTokens(std::vector<std::int32_t> extra = {}) {
  std::vector<std::int32_t> ids = {5, 6, 7, 288, 290, 290, 290, 290, 289, 8, 9};
  ids.insert(ids.end(), extra.begin(), extra.end());
  return ids;
}

LMInput pictureInput(const std::vector<std::int32_t>& ids) {
  std::mt19937 random(21);
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::vector<float> pixels(16 * 96);
  for (auto& v : pixels) v = uniform(random);
  return LMInput(LMInput::Text(Array(ids, {1, static_cast<std::int64_t>(ids.size())})),
                 LMInput::ProcessedImage{Array(pixels, {16, 96}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}});
}

const LMCommon::LMOutput& preparedOutput(const LMCommon::PrepareResult& result) {
  return std::get<LMCommon::LMOutput>(result.value);
}

std::vector<float> modelValues(const Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
}

void expectModelClose(const Array& a, const Array& b, float tolerance) {
  const auto x = modelValues(a), y = modelValues(b);
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], tolerance) << i;
}

Array lastPositions(const Array& logits, std::int64_t count) {
  return arrays::sliceAxis(logits, 1, logits.dim(1) - count, logits.dim(1));
}

std::int32_t storedDelta(const QwenVLFamilyModel& model, const LMCommon::LMOutput& out) {
  const auto delta = out.state->get(model.languageModel().stateKeys().ropeDeltas);
  return delta ? delta->toVector<std::int32_t>().at(0) : 12345;
}

class QwenVLModelFamilies : public testing::TestWithParam<bool> {};

}  // namespace

TEST(QwenVLModel, WeightKeysMoveUnderTheirModules) {
  auto model = tinyQwenModel(false, 1);
  const LMCommon::WeightMap cleaned = model->sanitize(LMCommon::WeightMap{
      {"visual.blocks.0.attn.qkv.weight", arrays::zeros({1})},
      {"model.layers.0.mlp.up_proj.weight", arrays::zeros({1})},
      {"lm_head.weight", arrays::zeros({1})},
      {"language_model.model.norm.weight", arrays::zeros({1})},
      {"vision_tower.merger.ln_q.weight", arrays::zeros({1})},
      {"model.visual.blocks.0.norm1.weight", arrays::zeros({1})},
      {"visual.patch_embed.proj.weight", arrays::zeros({32, 3, 2, 4, 4})},
  });
  std::vector<std::string> keys;
  for (const auto& [key, value] : cleaned) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "language_model.model.layers.0.mlp.up_proj.weight", "language_model.model.norm.weight",
                "language_model.model.vision_tower.blocks.0.norm1.weight", "vision_tower.blocks.0.attn.qkv.weight",
                "vision_tower.merger.ln_q.weight", "vision_tower.patch_embed.proj.weight"}));
  EXPECT_EQ(cleaned.at("vision_tower.patch_embed.proj.weight").shape(), (arrays::Shape{32, 2, 4, 4, 3}));
}

TEST_P(QwenVLModelFamilies, OnePassChunksAndDecodingAgree) {
  auto model = tinyQwenModel(GetParam(), 3);
  const LMCommon::PrefillParameters whole;

  // Text only, one axis: one pass, no state entries.
  auto textCache = model->newCache(nullptr);
  const LMInput text(Array(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const auto textOut = preparedOutput(model->prepare(text, textCache, std::nullopt, whole));
  EXPECT_EQ(textOut.logits.shape(), (arrays::Shape{1, 10, 300}));
  EXPECT_TRUE(textOut.state->contents.empty());

  // The picture prompt with three more tokens, in one pass.
  auto fullCache = model->newCache(nullptr);
  const auto full =
      preparedOutput(model->prepare(pictureInput(pictureTokens({10, 11, 12})), fullCache, std::nullopt, whole));
  EXPECT_EQ(storedDelta(*model, full), -2);
  EXPECT_FALSE(full.state->get(model->languageModel().stateKeys().positionIds));

  // The picture prompt, then the three tokens one by one.
  auto stepCache = model->newCache(nullptr);
  auto out = preparedOutput(model->prepare(pictureInput(pictureTokens()), stepCache, std::nullopt, whole));
  EXPECT_EQ(storedDelta(*model, out), -2);
  std::vector<Array> steps;
  for (std::int32_t token : {10, 11, 12}) {
    out = model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{token}, {1, 1})), &stepCache, out.state);
    steps.push_back(out.logits);
  }
  expectModelClose(arrays::concatenate(steps, 1), lastPositions(full.logits, 3), 2e-4f);

  // The same prompt in chunks of 4 gives the same last logits and delta.
  LMCommon::PrefillParameters chunks;
  chunks.stepSize = 4;
  std::vector<std::int64_t> progress;
  chunks.progress = [&](std::int64_t done, std::int64_t) { progress.push_back(done); };
  auto chunkCache = model->newCache(nullptr);
  const auto chunked =
      preparedOutput(model->prepare(pictureInput(pictureTokens({10, 11, 12})), chunkCache, std::nullopt, chunks));
  expectModelClose(lastPositions(chunked.logits, 1), lastPositions(full.logits, 1), 2e-4f);
  EXPECT_EQ(storedDelta(*model, chunked), -2);
  EXPECT_EQ(progress.back(), 14);
  EXPECT_GT(progress.size(), 2u);
}

// Without a step size, a picture prompt of [1, 512] tokens runs in one pass
// and one of [1, 513] in chunks of the default 512; both give the logits of
// one pass over the same tokens.
TEST_P(QwenVLModelFamilies, TheDefaultStepChunksOnlyPromptsLongerThan512) {
  auto model = tinyQwenModel(GetParam(), 9);
  std::vector<std::int32_t> filler;
  for (int i = 0; i < 502; ++i) filler.push_back(1 + i % 280);
  const auto longer = pictureTokens(filler);
  ASSERT_EQ(longer.size(), 513u);
  const std::vector<std::int32_t> shorter(longer.begin(), longer.end() - 1);

  struct Prepared {
    LMCommon::LMOutput out;
    std::vector<std::int64_t> progress;
  };
  auto prepare = [&](const std::vector<std::int32_t>& ids, LMCommon::PrefillParameters prefill) {
    std::vector<std::int64_t> progress;
    prefill.progress = [&progress](std::int64_t done, std::int64_t) { progress.push_back(done); };
    auto cache = model->newCache(nullptr);
    auto out = preparedOutput(model->prepare(pictureInput(ids), cache, std::nullopt, prefill));
    return Prepared{std::move(out), std::move(progress)};
  };
  LMCommon::PrefillParameters onePass;
  onePass.stepSize = 1024;
  const auto reference = prepare(longer, onePass);
  EXPECT_EQ(reference.progress, (std::vector<std::int64_t>{513}));

  const auto at512 = prepare(shorter, {});
  EXPECT_EQ(at512.progress, (std::vector<std::int64_t>{512}));
  EXPECT_EQ(at512.out.logits.dim(1), 512);
  expectModelClose(lastPositions(at512.out.logits, 1),
                   arrays::sliceAxis(reference.out.logits, 1, std::int64_t{511}, std::int64_t{512}), 2e-4f);
  EXPECT_EQ(storedDelta(*model, at512.out), -2);

  // One chunk of 512, then the last token on its own.
  const auto at513 = prepare(longer, {});
  EXPECT_EQ(at513.progress, (std::vector<std::int64_t>{512, 513}));
  EXPECT_EQ(at513.out.logits.dim(1), 1);
  expectModelClose(at513.out.logits, lastPositions(reference.out.logits, 1), 2e-4f);
  EXPECT_EQ(storedDelta(*model, at513.out), -2);
}

// A follow-up turn: 31 cached tokens and delta -2 put 5 new tokens at
// positions 29 ..< 34, and the delta stays -2.
TEST_P(QwenVLModelFamilies, AFollowUpTurnContinuesFromTheStoredDelta) {
  auto model = tinyQwenModel(GetParam(), 5);
  std::vector<std::int32_t> first(31);
  for (int i = 0; i < 31; ++i) first[i] = 20 + i;
  auto warm = model->newCache(nullptr), reference = model->newCache(nullptr);
  (void)model->callAsFunction(Array(first, {1, 31}), &warm);
  (void)model->callAsFunction(Array(first, {1, 31}), &reference);

  LMCommon::LMOutput::State state;
  state.set(model->languageModel().stateKeys().ropeDeltas,
            std::optional<Array>(Array(std::vector<std::int32_t>{-2}, {1})));
  const Array next(std::vector<std::int32_t>{60, 61, 62, 63, 64}, {1, 5});
  const auto followUp = preparedOutput(model->prepare(LMInput(next), warm, state, LMCommon::PrefillParameters{}));
  EXPECT_EQ(storedDelta(*model, followUp), -2);
  const Array positions = arrays::contiguous(arrays::broadcastTo(
      arrays::reshape(arrays::arange(std::int64_t{29}, std::int64_t{34}, std::int64_t{1}, arrays::Dtype::Int32),
                      {1, 1, 5}),
      {3, 1, 5}));
  const auto expected = model->languageModel()(next, &reference, std::nullopt, std::nullopt, positions);
  expectModelClose(lastPositions(followUp.logits, 1), lastPositions(expected.logits, 1), 2e-4f);
}

TEST_P(QwenVLModelFamilies, PlaceholdersThatDoNotMatchThePicturesAreRefused) {
  auto model = tinyQwenModel(GetParam(), 7);
  auto cache = model->newCache(nullptr);
  std::vector<std::int32_t> ids = pictureTokens();
  ids.erase(ids.begin() + 4);  // three placeholders for four rows
  try {
    (void)model->prepare(pictureInput(ids), cache, std::nullopt, LMCommon::PrefillParameters{});
    ADD_FAILURE();
  } catch (const VLMError& e) {
    EXPECT_EQ(e.text(),
              "The prompt holds 3 image and video placeholder tokens but its pictures and videos give 4 "
              "feature rows");
  }
  EXPECT_EQ(cache.front()->offset(), 0);
}

namespace {

// Swaps every linear layer and the embedding for 4-bit affine forms (groups
// of 32) of their current weights, as the loader does for a quantised folder.
void quantizeQwenModel(QwenVLFamilyModel& model) {
  std::map<std::string, Array> current;
  for (const auto& [key, value] : model.flattenedParameters()) current[key] = value;
  std::set<std::string> quantizedPaths;
  arrays::nn::quantize(
      model,
      [&](const std::string& path, const arrays::nn::Module& m) -> std::optional<arrays::nn::QuantizationSettings> {
        if (m.typeName() != "Linear" && m.typeName() != "Embedding") return std::nullopt;
        quantizedPaths.insert(path);
        return arrays::nn::QuantizationSettings{32, 4};
      });
  std::map<std::string, Array> weights;
  for (const auto& [key, value] : current) {
    const std::string path = key.ends_with(".weight") ? key.substr(0, key.size() - 7) : "";
    if (!quantizedPaths.count(path)) {
      weights[key] = value;
      continue;
    }
    auto [wq, scales, biases] = arrays::quantize(value, 32, 4);
    weights[path + ".weight"] = wq;
    weights[path + ".scales"] = scales;
    weights[path + ".biases"] = biases;
  }
  model.update(weights);
}

// The weights the model computes with, quantised ones dequantised.
VisionTesting::ReferenceWeights qwenModelWeights(const QwenVLFamilyModel& model) {
  std::map<std::string, Array> flat;
  for (const auto& [key, value] : model.flattenedParameters()) flat[key] = value;
  VisionTesting::ReferenceWeights out;
  for (const auto& [key, value] : flat) {
    if (key.ends_with(".scales") || key.ends_with(".biases")) continue;
    const std::string path = key.ends_with(".weight") ? key.substr(0, key.size() - 7) : "";
    const Array effective = flat.count(path + ".scales")
                                ? arrays::dequantize(value, flat.at(path + ".scales"), flat.at(path + ".biases"), 32, 4)
                                : value;
    const auto floats = modelValues(effective);
    out[key] = std::vector<double>(floats.begin(), floats.end());
  }
  return out;
}

}  // namespace

// The logits of a prompt with one picture equal an independent computation
// of tower, merge, three-stream positions and decoder, in float32, bfloat16
// and 4-bit.
TEST_P(QwenVLModelFamilies, PictureLogitsEqualTheIndependentComputation) {
  const bool qwen25 = GetParam();
  for (const char* format : {"float32", "bfloat16", "4-bit"}) {
    const bool bfloat = std::string(format) == "bfloat16";
    auto model = tinyQwenModel(qwen25, 13);
    if (bfloat) {
      std::map<std::string, Array> converted;
      for (const auto& [key, value] : model->flattenedParameters())
        converted[key] = arrays::astype(value, arrays::Dtype::BFloat16);
      model->update(converted);
    }
    if (std::string(format) == "4-bit") quantizeQwenModel(*model);
    const VisionTesting::ReferenceWeights weights = qwenModelWeights(*model);
    VisionTesting::ReferenceTowerShape tower{qwen25, 2, 32, 2, 64, 32, 4, 2, 3, 2, qwen25 ? 16 : 0, {}};
    if (qwen25) tower.fullAttention = {1};
    const VisionTesting::ReferenceTextShape text{32, 2, 64, 4, 2, 300, 10000.0, {2, 1, 1}, 290};

    const auto ids = pictureTokens({10, 11, 12});
    const LMInput input = pictureInput(ids);
    auto cache = model->newCache(nullptr);
    const auto out = preparedOutput(model->prepare(input, cache, std::nullopt, LMCommon::PrefillParameters{}));
    // The reference reads the pixels as the model does: in its weights' type.
    const Array pixels = arrays::astype(input.image->pixels, bfloat ? arrays::Dtype::BFloat16 : arrays::Dtype::Float32);
    const auto pixelValues = modelValues(pixels);
    std::vector<std::vector<double>> rows(16);
    for (int r = 0; r < 16; ++r) rows[r].assign(pixelValues.begin() + r * 96, pixelValues.begin() + (r + 1) * 96);
    const std::vector<std::int64_t> tokens(ids.begin(), ids.end());
    const auto expected = VisionTesting::referenceQwenVLLogits(tower, text, weights, tokens, rows, {{1, 4, 4}});

    const auto actual = modelValues(out.logits);
    double worst = 0, largest = 0;
    for (std::size_t j = 0; j < expected.size(); ++j)
      for (std::size_t v = 0; v < 300; ++v) {
        worst = std::max(worst, std::abs(actual[j * 300 + v] - expected[j][v]));
        largest = std::max(largest, std::abs(expected[j][v]));
      }
    // Float32 differs by summation order; bfloat16 rounds every activation;
    // the 4-bit product also rounds its activations to 8-bit integers per
    // group (on targets with integer dot products), which over the tower and
    // the decoder measured up to 6% of the largest logit with AVX-512 VNNI
    // and 8.1% with AVX2; targets that multiply in floats stay under 0.1%.
    // Faults of the architecture show in the float32 case, the wider bounds
    // check how each format is loaded and multiplied.
    const double bound = bfloat ? 0.03 : std::string(format) == "4-bit" ? 0.12 : 1e-4;
    EXPECT_LE(worst, bound * largest) << format << ", largest " << largest;
    EXPECT_GT(largest, 0.5);
  }
}

// Only Qwen2.5-VL offers splitting, with its own token ids and merge size.
TEST(QwenVLModel, OnlyQwen25VLSplitsAPreparedInput) {
  auto qwen2 = tinyQwenModel(false, 1), qwen25 = tinyQwenModel(true, 1);
  EXPECT_EQ(dynamic_cast<LMCommon::PreparedInputSplitting*>(qwen2.get()), nullptr);
  auto* splitting = dynamic_cast<LMCommon::PreparedInputSplitting*>(qwen25.get());
  ASSERT_NE(splitting, nullptr);
  const LMInput input = pictureInput(pictureTokens({10, 11}));
  const auto afterText = splitting->inputAfterPrefix(input, 2);
  ASSERT_TRUE(afterText);
  EXPECT_EQ(afterText->text.tokens.dim(1), 11);
  EXPECT_EQ(afterText->image->pixels.dim(0), 16);
  EXPECT_FALSE(splitting->inputAfterPrefix(input, 6));   // inside the picture's placeholders
  EXPECT_FALSE(splitting->inputAfterPrefix(input, 10));  // the picture lies in the prefix
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, QwenVLModelFamilies, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Qwen25VL" : "Qwen2VL"); });
