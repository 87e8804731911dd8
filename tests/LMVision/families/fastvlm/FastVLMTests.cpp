// FastVLM built through the vision registry from config.json text: the
// configuration's keys and refusals, the FastViTHD encoder's layout and its
// output against a double-precision plain-loop computation, the picture's
// placement in the prompt, the weight renaming, and the logits of a prompt
// with a picture against an independent pass.
#include <LMVision/families/fastvlm/FastVLMModel.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include "FastVLMReference.hpp"
#include "VisionTestSupport.hpp"

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

namespace {

using arrays::Array;
using FastVLMTesting::Tensor;
using LMVision::FastVLM;
using VisionTesting::run;

// Three stages at widths 16, 32 and 64 (the last one attention), a
// positional encoding before the last, one downsampling per width change.
const std::string tinyVision = R"({
  "cls_ratio": 2.0, "down_patch_size": 7, "down_stride": 2, "downsamples": [true, true],
  "embed_dims": [16, 32, 64], "hidden_size": 64, "image_size": 64, "intermediate_size": 128,
  "layers": [1, 1, 1], "layer_scale_init_value": 1e-5, "mlp_ratios": [2, 2, 2], "num_classes": 0,
  "patch_size": 16, "pos_embs_shapes": [null, null, [7, 7]], "projection_dim": 8,
  "repmixer_kernel_size": 3, "token_mixers": ["repmixer", "repmixer", "attention"]})";

// Only the first match is changed, so `from` has to be long enough to pick out the intended key. A
// missing fragment throws; otherwise a case whose fixture text had drifted would run on the
// unedited configuration and test nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture has no " + from);
  return text.replace(at, from.size(), to);
}

// A top level with the tiny vision record; `extra` adds or overrides keys.
std::string tinyConfig(const std::string& vision = tinyVision, const std::string& extra = "") {
  // `extra` is spliced in just before "vision_config", so a non-empty value must end with its own
  // comma. The mm_hidden_size of 128 goes with the vision record: last width 64 times cls_ratio
  // 2.0.
  return R"({"model_type": "llava_qwen2", "hidden_size": 32, "num_hidden_layers": 2, "intermediate_size": 48,
    "num_attention_heads": 4, "num_key_value_heads": 2, "vocab_size": 40, "rms_norm_eps": 1e-6,
    "eos_token_id": 2, "mm_projector_type": "mlp2x_gelu", "mm_hidden_size": 128,
    "tokenizer_model_max_length": 8192, "tokenizer_padding_side": "right", )" +
         extra + R"("vision_config": )" + vision + "}";
}

// Exceptions from the registry pass through to the caller. The cast gives a null pointer if the
// registry builds another model class, and most tests dereference the result directly.
std::shared_ptr<FastVLM> create(const std::string& config, const std::string& type = "fastvlm") {
  auto model = run(LMVision::VLMTypeRegistry::shared().createModel(config, type));
  return std::dynamic_pointer_cast<FastVLM>(model);
}

// Turns a refusal into text that can be searched. Success gives an empty string, which contains
// none of the expected messages, so a configuration that is wrongly accepted fails its case.
std::string creationFailure(const std::string& config) {
  try {
    create(config);
  } catch (const LMCommon::ModelFactoryError& e) {
    // This handler stands before the general one so that a factory error is reported through its
    // own description.
    return e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Normal weights (scale 0.3), positive running variances.
void randomize(FastVLM& model, std::uint32_t seed) {
  // The fixed seed makes a run repeatable, but the values are drawn in the order the parameters
  // are listed, so adding or renaming a parameter shifts the numbers that later ones receive.
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.3f);
  std::uniform_real_distribution<float> variance(0.5f, 1.5f);
  std::map<std::string, Array> values;
  for (const auto& [name, array] : model.flattenedParameters()) {
    std::vector<float> v(static_cast<std::size_t>(array.size()));
    // Batch normalization takes a square root of the running variance, and a normal draw could
    // make it negative and turn the outputs into NaN. These entries therefore come from 0.5 to
    // 1.5.
    const bool positive = name.ends_with("running_var");
    for (float& x : v) x = positive ? variance(random) : normal(random);
    values.emplace(name, Array(v, array.shape()));
  }
  model.update(values);
}

// Converts to Float32 and lays the elements out contiguously before copying them, because the
// plain loops index the flat data in row-major order and some inputs are transposed arrays.
// Widening float to double is exact, so the reference starts from the same numbers as the model.
Tensor tensorOf(const Array& a) {
  const auto shape = a.shape();
  const std::vector<float> v = arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
  return {std::vector<std::int64_t>(shape.begin(), shape.end()), std::vector<double>(v.begin(), v.end())};
}

// A copy of the values at the time of the call, keyed by the model's own parameter names. Take it
// after randomize, or the reference pass computes with other weights than the model.
FastVLMTesting::Weights weightsOf(const FastVLM& model) {
  FastVLMTesting::Weights w;
  for (const auto& [name, array] : model.flattenedParameters()) w.emplace(name, tensorOf(array));
  return w;
}

FastVLMTesting::EncoderSettings tinyEncoder() {
  // Positional initialization in the order embedDims, layers, mlpRatios, mixers, posEmbeds,
  // downsamples; the kernel and stride fields keep their defaults of 7, 7, 2 and 3. These values
  // mirror tinyVision by hand, so an edit to one needs the same edit to the other. The single true
  // in posEmbeds stands for the [7, 7] entry of the last stage.
  return {{16, 32, 64},         {1, 1, 1},   {2, 2, 2}, {"repmixer", "repmixer", "attention"},
          {false, false, true}, {true, true}};
}

// Pixels [1, 3, side, side] as the processor hands them.
Array randomPixels(std::int64_t side, std::uint32_t seed) {
  // The layout is channels-first, as the model's prompt-level calls take it. Tests that call the
  // encoder or the reference directly transpose with {0, 2, 3, 1} first.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(3 * side * side));
  for (float& x : v) x = uniform(random);
  return Array(v, {1, 3, side, side});
}

// A shape mismatch is recorded as a failure but does not stop the function, so the loop runs only
// to the shorter length and stays inside both buffers.
double largestDifference(const Tensor& a, const Tensor& b) {
  EXPECT_EQ(a.shape, b.shape);
  double worst = 0;
  for (std::size_t i = 0; i < std::min(a.data.size(), b.data.size()); ++i)
    worst = std::max(worst, std::abs(a.data[i] - b.data[i]));
  return worst;
}

bool hasWeight(const FastVLM& model, const std::string& name) {
  for (const auto& [key, array] : model.flattenedParameters())
    if (key == name) return true;
  return false;
}

// Only the shape changes and the data is passed on whole, so this holds for a batch of exactly
// one.
Tensor rowsOf(const Tensor& t) {
  // [1, T, D] → [T, D]
  return {{t.shape[1], t.shape[2]}, t.data};
}

}  // namespace

TEST(FastVLMConfiguration, DecodesNullPositionShapesTheTieFlagAndTheDefaultPlaceholder) {
  const auto configuration = LMVision::FastVLMConfiguration::decode(LMCommon::PlainValue::parse(tinyConfig()));
  const auto& shapes = configuration.visionConfiguration.posEmbedShapes;
  // Fatal on purpose: the lines below index three entries.
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_FALSE(shapes[0]);
  EXPECT_FALSE(shapes[1]);
  EXPECT_EQ(*shapes[2], (std::vector<std::int64_t>{7, 7}));
  // No image_token_index is given, so the default applies. Being negative, it cannot coincide with
  // a vocabulary id, which here runs from 0 to 39.
  EXPECT_EQ(configuration.baseConfiguration.imageToken(), -200);
  // The last width 64 times cls_ratio 2.0.
  EXPECT_EQ(configuration.visionConfiguration.featureWidth(), 128);

  const auto untied = create(tinyConfig(tinyVision, R"("tie_word_embeddings": false, "image_token_index": 7, )"));
  EXPECT_TRUE(hasWeight(*untied, "language_model.lm_head.weight"));
  EXPECT_EQ(untied->configuration().baseConfiguration.imageToken(), 7);
  // With no tie_word_embeddings key the model is tied and owns no separate head weight, which the
  // decoder reference relies on, since it has a tied head.
  EXPECT_FALSE(hasWeight(*create(tinyConfig()), "language_model.lm_head.weight"));
}

TEST(FastVLMConfiguration, RefusesFractionalRatiosAndMissingKeys) {
  // Each entry breaks one thing: a ratio of 3.5 where an integer is needed, a vision key removed,
  // and a top-level key removed. These fail while the record is decoded, hence DecodingError and
  // not the factory error that well-formed but unbuildable values give.
  for (const auto& config :
       {tinyConfig(replaced(tinyVision, R"("mlp_ratios": [2, 2, 2])", R"("mlp_ratios": [2, 3.5, 2])")),
        tinyConfig(replaced(tinyVision, R"("cls_ratio": 2.0, )", "")),
        replaced(tinyConfig(), R"("eos_token_id": 2, )", "")}) {
    EXPECT_THROW(create(config), LMCommon::DecodingError) << config;
  }
}

TEST(FastVLMConfiguration, LlavaQwen2BuildsTheSameModelAsFastVLM) {
  // Compares parameter names and shapes, not values, so the two models need no common weights.
  auto shapes = [](const FastVLM& model) {
    std::map<std::string, arrays::Shape> out;
    for (const auto& [name, array] : model.flattenedParameters()) out.emplace(name, array.shape());
    return out;
  };
  const auto fastvlm = create(tinyConfig(), "fastvlm");
  const auto llava = create(tinyConfig(), "llava_qwen2");
  ASSERT_TRUE(fastvlm && llava);
  EXPECT_EQ(shapes(*fastvlm), shapes(*llava));
  // The projector's linear layers sit at indices 0 and 2, with the weightless GELU between them,
  // so index 2 shows that the second one was built.
  EXPECT_EQ(shapes(*fastvlm).count("mm_projector.layers.2.weight"), 1u);
}

TEST(FastVLMCreation, RefusesWhatCannotBeBuilt) {
  const std::string vision = tinyVision;
  // Every entry decodes but describes a model that cannot be built, and changes one value of a
  // working configuration. For example, 100 leaves a remainder of 4 when divided by 32, and one
  // downsample flag is too few for the two transitions between three stages.
  const struct {
    std::string config, message;
  } cases[] = {
      {replaced(tinyConfig(), "mlp2x_gelu", "mlp0x_gelu"), "mm_projector_type"},
      {replaced(tinyConfig(), R"("vocab_size": 40)", R"("vocab_size": 0)"), "vocab_size 0"},
      {replaced(tinyConfig(), R"("num_attention_heads": 4)", R"("num_attention_heads": 0)"), "num_attention_heads 0"},
      {tinyConfig(replaced(vision, "[16, 32, 64]", "[16, 32, 100]")), "width 100, not a multiple of 32"},
      {tinyConfig(replaced(vision, R"("attention"])", R"("bogus"])")), "Token mixer type: bogus not supported"},
      {tinyConfig(replaced(vision, "[1, 1, 1]", "[1, -1, 1]")), "stage 1 has -1 layers"},
      {tinyConfig(replaced(vision, "[true, true]", "[true]")), "downsamples needs an entry"},
      {tinyConfig(replaced(vision, "[16, 32, 64]", "[]")), "embed_dims is empty"},
      {tinyConfig(replaced(vision, "[7, 7]]", "[7]]")), "two positive sizes"},
  };
  for (const auto& c : cases) EXPECT_THAT(creationFailure(c.config), testing::HasSubstr(c.message)) << c.config;
}

TEST(FastViTHD, StageLayoutFollowsTheWidthsTheDownsampleFlagsAndThePositionShapes) {
  // Stage 1 is empty; stages 0 and 1 share a width and do not downsample.
  std::string vision = replaced(tinyVision, "[1, 1, 1]", "[1, 0, 1]");
  // The first two widths are now equal and the last still doubles. With both flags false, only the
  // change from 32 to 64 can call for a PatchEmbed.
  vision = replaced(vision, "[16, 32, 64]", "[32, 32, 64]");
  vision = replaced(vision, "[true, true]", "[false, false]");
  vision = replaced(vision, "[null, null, [7, 7]]", "[[3, 3], null, [7, 7]]");
  const auto model = create(tinyConfig(vision));
  // The position in this list is the index in the weight names. The [3, 3] shape puts a RepCPE at
  // 0, stages 0 and 1 follow at 1 and 2 with nothing between them, the width change adds the
  // PatchEmbed at 3, and the [7, 7] shape adds the RepCPE at 4 before the last stage at 5.
  EXPECT_EQ(model->visionModel().networkLayout(),
            (std::vector<std::string>{"RepCPE", "Stage", "Stage", "PatchEmbed", "RepCPE", "Stage"}));
  std::map<std::string, arrays::Shape> names;
  for (const auto& [name, array] : model->flattenedParameters()) names.emplace(name, array.shape());
  const std::string root = "vision_tower.vision_model.network.";
  // Convolution weights are [outputs, height, width, inputs per group]. A trailing 1 means each
  // output reads a single channel.
  EXPECT_EQ(names.at(root + "0.reparam_conv.weight"), (arrays::Shape{32, 3, 3, 1}));
  EXPECT_EQ(names.at(root + "1.layers.0.token_mixer.reparam_conv.weight"), (arrays::Shape{32, 3, 3, 1}));
  // The large kernel widens 32 channels to 64 while each output still reads one input channel; the
  // 1×1 convolution checked next is the one that mixes all 64.
  EXPECT_EQ(names.at(root + "3.proj.0.lkb_reparam.weight"), (arrays::Shape{64, 7, 7, 1}));
  EXPECT_EQ(names.at(root + "3.proj.1.reparam_conv.weight"), (arrays::Shape{64, 1, 1, 64}));
  EXPECT_EQ(names.at(root + "4.reparam_conv.weight"), (arrays::Shape{64, 7, 7, 1}));
  // One matrix yields queries, keys and values together: 3 × 64 = 192 rows.
  EXPECT_EQ(names.at(root + "5.layers.0.token_mixer.qkv.weight"), (arrays::Shape{192, 64}));
  EXPECT_EQ(names.at(root + "5.layers.0.layerScale2"), (arrays::Shape{1, 1, 64}));
  // A stage without layers still takes up index 2 but owns no weights. Skipping it would shift
  // every later index and break the match with checkpoint names.
  EXPECT_EQ(names.count(root + "2.layers.0.token_mixer.reparam_conv.weight"), 0u);
}

TEST(FastViTHD, FeaturesEqualADoublePrecisionPlainLoopComputation) {
  const auto model = create(tinyConfig());
  randomize(*model, 5);
  const Array pixels = randomPixels(64, 9);
  // The encoder and the reference both take channels-last pictures, so the two are fed from this
  // one array.
  const Array channelsLast = arrays::transpose(pixels, {0, 2, 3, 1});
  const auto out = model->visionModel()(channelsLast, true);
  // 64 → 16 in the stem, two stride-2 downsamplings → 4.
  EXPECT_EQ(out.features.shape(), (arrays::Shape{1, 4, 4, 128}));
  EXPECT_EQ(out.pooled.shape(), (arrays::Shape{1, 8}));
  // The six network entries are stage, PatchEmbed, stage, PatchEmbed, RepCPE and stage; one
  // further state comes on top of them.
  EXPECT_EQ(out.hiddenStates.size(), 1u + 6u);

  Tensor picture = tensorOf(channelsLast);
  // The reference works on one picture without a batch axis. Dropping an axis of length 1 leaves
  // the flat data valid.
  picture.shape.erase(picture.shape.begin());
  const Tensor expected = FastVLMTesting::encoderFeatures(weightsOf(*model), tinyEncoder(), picture);
  Tensor actual = tensorOf(out.features);
  actual.shape.erase(actual.shape.begin());
  double scale = 0;
  for (const double v : expected.data) scale = std::max(scale, std::abs(v));
  // Guards against an empty comparison: if the features were all close to zero, nearly any output
  // would pass the tolerance below.
  EXPECT_GT(scale, 0.05);
  // The tolerance grows with the largest expected value but never falls below 2e-4; a peak of 3
  // allows 6e-4.
  EXPECT_LT(largestDifference(actual, expected), 2e-4 * std::max(1.0, scale));
}

TEST(FastVLM, PlacesThePictureOnceAtTheFirstPlaceholderOrInFront) {
  const auto model = create(tinyConfig());
  randomize(*model, 3);
  const Array pixels = randomPixels(64, 4);
  // The feature rows are taken from the model itself, so this test checks where they are placed
  // and not what they contain. The values are checked against the reference in the logits test.
  const Array embedded = model->inputEmbeddings(Array(std::vector<std::int32_t>{5}, {1, 1}), pixels);
  // Without a placeholder the 16 feature rows come first.
  const std::int64_t N = embedded.dim(1) - 1;
  // The 4 × 4 feature grid gives 16 rows. A different count would make the slice below cut into
  // the text row, so the test stops here.
  ASSERT_EQ(N, 16);
  const Tensor features = tensorOf(arrays::sliceAxis(embedded, 1, 0, N));
  auto text = [&](std::vector<std::int32_t> ids) {
    const auto n = static_cast<std::int64_t>(ids.size());
    return tensorOf(model->languageModel().embed(Array(ids, {1, n})));
  };
  // Expected rows: text before, the features, text after.
  auto joined = [&](std::vector<std::int32_t> before, std::vector<std::int32_t> after) {
    Tensor out{{1, 0, 32}, {}};
    for (const auto* part : {&before, &after}) {
      // The features go in on reaching the second part, before the check for an empty part, so
      // they are added exactly once even if there is no text on one side.
      if (part == &after) {
        out.data.insert(out.data.end(), features.data.begin(), features.data.end());
        out.shape[1] += N;
      }
      if (part->empty()) continue;
      const Tensor t = text(*part);
      out.data.insert(out.data.end(), t.data.begin(), t.data.end());
      out.shape[1] += static_cast<std::int64_t>(part->size());
    }
    return out;
  };
  const struct {
    const char* name;
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> mask;
    std::vector<std::int32_t> before, after;
  } cases[] = {
      {"no placeholder: in front", {5, 6, 7}, {}, {}, {5, 6, 7}},
      {"one placeholder", {5, -200, 6, 7}, {}, {5}, {6, 7}},
      {"two placeholders: once, at the first", {5, -200, 6, -200, 7}, {}, {5}, {6, 7}},
      {"left padding selects the unpadded ids", {0, 0, 5, -200, 6}, {0, 0, 1, 1, 1}, {5}, {6}},
  };
  // In the two-placeholder case the second -200 vanishes without leaving a row: 1 + 16 + 2 = 19
  // rows. In the padded case the mask drops the two leading zeros before the placeholder is looked
  // for, which leaves 1 + 16 + 1 = 18.
  for (const auto& c : cases) {
    const auto n = static_cast<std::int64_t>(c.ids.size());
    std::optional<Array> mask;
    // Without a mask the optional stays empty, which is a different call from passing a mask of
    // ones.
    if (!c.mask.empty()) mask = Array(c.mask, {1, n});
    const Tensor actual = tensorOf(model->inputEmbeddings(Array(c.ids, {1, n}), pixels, mask));
    EXPECT_LT(largestDifference(actual, joined(c.before, c.after)), 1e-6) << c.name;
  }
}

TEST(FastVLM, RenamesCheckpointWeights) {
  const auto tied = create(tinyConfig());
  const auto untied = create(tinyConfig(tinyVision, R"("tie_word_embeddings": false, )"));
  auto names = [](const FastVLM& model, std::vector<std::string> in) {
    LMCommon::WeightMap weights;
    // Only the names matter here, so one-element arrays stand in for the real weights.
    for (const auto& name : in) weights.insert_or_assign(name, arrays::zeros({1}));
    std::vector<std::string> out;
    for (const auto& [name, value] : model.sanitize(std::move(weights))) out.push_back(name);
    return out;
  };
  // The names cover the separate rules: a block index directly under a network entry gains
  // "layers.", while "proj" under a PatchEmbed stays as it is; layer_scale_1 becomes layerScale1,
  // yet a plain layer_scale keeps its spelling; and projector indices also gain "layers.".
  const std::vector<std::string> published{"vision_tower.vision_model.network.1.0.token_mixer.reparam_conv.weight",
                                           "vision_tower.vision_model.network.2.proj.0.lkb_reparam.weight",
                                           "vision_tower.vision_model.network.7.2.layer_scale_1",
                                           "vision_tower.vision_model.network.1.0.layer_scale",
                                           "mm_projector.0.weight",
                                           "language_model.lm_head.weight"};
  // Six names go in and five come out: a tied model has no parameter for lm_head.weight, so the
  // entry is dropped. The untied model below keeps it.
  EXPECT_THAT(names(*tied, published),
              testing::UnorderedElementsAre(
                  "vision_tower.vision_model.network.1.layers.0.token_mixer.reparam_conv.weight",
                  "vision_tower.vision_model.network.2.proj.0.lkb_reparam.weight",
                  "vision_tower.vision_model.network.7.layers.2.layerScale1",
                  "vision_tower.vision_model.network.1.layers.0.layer_scale", "mm_projector.layers.0.weight"));
  EXPECT_THAT(names(*untied, {"language_model.lm_head.weight"}), testing::ElementsAre("language_model.lm_head.weight"));
}

TEST(FastVLM, PromptLogitsWithAPictureEqualAnIndependentPassAndCachedDecodingEqualsTheFullPass) {
  const auto model = create(tinyConfig());
  randomize(*model, 21);
  const Array pixels = randomPixels(64, 22);
  // Five ids with one placeholder become 4 + 16 = 20 embedding rows.
  const std::vector<std::int32_t> prompt{3, -200, 9, 11, 4};
  const Array tokens(prompt, {1, 5});
  const auto w = weightsOf(*model);

  // The reference: the encoder's features through the projector (exact
  // GELU between the two linear layers), placed after token 3.
  Tensor picture = tensorOf(arrays::transpose(pixels, {0, 2, 3, 1}));
  picture.shape.erase(picture.shape.begin());
  const Tensor grid = FastVLMTesting::encoderFeatures(w, tinyEncoder(), picture);
  // The grid is flattened row by row, so its data can be read directly as N = 16 rows of 128
  // values, in the order the picture's features enter the prompt.
  const std::int64_t N = grid.shape[0] * grid.shape[1], C = grid.shape[2], D = 32;
  // Weights are stored as [out, in], so each output takes one matrix row. The sum starts from the
  // bias, which must therefore exist for both projector layers.
  auto linearRows = [&](const std::vector<double>& x, std::int64_t rows, const std::string& name) {
    const Tensor &k = w.at(name + ".weight"), &b = w.at(name + ".bias");
    const std::int64_t out = k.shape[0], in = k.shape[1];
    std::vector<double> y(static_cast<std::size_t>(rows * out));
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t o = 0; o < out; ++o) {
        double s = b.data[static_cast<std::size_t>(o)];
        for (std::int64_t i = 0; i < in; ++i)
          s += x[static_cast<std::size_t>(r * in + i)] * k.data[static_cast<std::size_t>(o * in + i)];
        y[static_cast<std::size_t>(r * out + o)] = s;
      }
    return y;
  };
  std::vector<double> projected = linearRows(grid.data, N, "mm_projector.layers.0");
  for (double& v : projected) v = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
  projected = linearRows(projected, N, "mm_projector.layers.2");
  (void)C;
  const Tensor& table = w.at("language_model.model.embed_tokens.weight");
  Tensor embeddings{{0, D}, {}};
  // Copies one row of D values straight from the embedding table, without scaling, and keeps the
  // row count in step with the data. The id must be a real vocabulary row, so the placeholder
  // never goes through here.
  auto appendToken = [&](std::int32_t id) {
    embeddings.data.insert(embeddings.data.end(), table.data.begin() + id * D, table.data.begin() + (id + 1) * D);
    ++embeddings.shape[0];
  };
  appendToken(3);
  embeddings.data.insert(embeddings.data.end(), projected.begin(), projected.end());
  embeddings.shape[0] += N;
  for (const std::int32_t id : {9, 11, 4}) appendToken(id);
  // Hidden width, layers, heads, key/value heads and vocabulary repeat tinyConfig. The epsilon and
  // rotary base keep the struct's defaults; the configuration gives no base, so the comparison
  // also depends on the model's own default agreeing.
  const FastVLMTesting::TextSettings text{D, 2, 4, 2, 40};
  const Tensor expected = FastVLMTesting::decoderLogits(w, text, embeddings);

  // The whole prompt in one pass (no chunking) against the reference.
  auto caches = model->newCache(nullptr);
  LMCommon::PrefillParameters whole;
  whole.chunking = LMCommon::PrefillParameters::Chunking::unchunked;
  const LMCommon::LMInput input(LMCommon::LMInput::Text(tokens), LMCommon::LMInput::ProcessedImage{pixels, {}, {}});
  // std::get below throws if prepare returns something other than logits, which ends the test as a
  // failure.
  const auto result = model->prepare(input, caches, std::nullopt, whole);
  const Tensor full = rowsOf(tensorOf(std::get<LMCommon::LMOutput>(result.value).logits));
  EXPECT_LT(largestDifference(full, expected), 1e-3);

  // Chunked prefill of all but the last position, then two decoding steps,
  // against the full pass over the prompt and those two tokens.
  auto stepped = model->newCache(nullptr);
  LMCommon::PrefillParameters chunked;
  // A step of 4 is far below the 20 rows, so the prefill has to cross several chunk borders,
  // including some inside the picture's features.
  chunked.stepSize = 4;
  const auto prefilled = model->prepare(input, stepped, std::nullopt, chunked);
  const Tensor last = rowsOf(tensorOf(std::get<LMCommon::LMOutput>(prefilled.value).logits));
  const std::int64_t T = expected.shape[0];
  // Chunked prefill is compared on the last row only, the final 40 values, because that is the row
  // the next token is chosen from.
  Tensor expectedLast{{1, 40}, std::vector<double>(expected.data.end() - 40, expected.data.end())};
  EXPECT_LT(
      largestDifference(Tensor{{1, 40}, std::vector<double>(last.data.end() - 40, last.data.end())}, expectedLast),
      1e-3);
  // The order matters: each call appends one token to the same cache, so 12 is computed with 7
  // already behind it. No picture is passed again; its influence comes through the cache alone.
  const Tensor step1 = rowsOf(tensorOf(model->callAsFunction(Array(std::vector<std::int32_t>{7}, {1, 1}), &stepped)));
  const Tensor step2 = rowsOf(tensorOf(model->callAsFunction(Array(std::vector<std::int32_t>{12}, {1, 1}), &stepped)));
  // Appended only now, after the reference for the bare prompt has been computed from the same
  // buffer.
  appendToken(7);
  appendToken(12);
  const Tensor longer = FastVLMTesting::decoderLogits(w, text, embeddings);
  EXPECT_EQ(longer.shape[0], T + 2);
  // The longer pass has 22 rows. The one for token 7 is next to last, from 80 to 40 values before
  // the end, and the one for token 12 takes the final 40.
  EXPECT_LT(
      largestDifference(step1, Tensor{{1, 40}, std::vector<double>(longer.data.end() - 80, longer.data.end() - 40)}),
      1e-3);
  EXPECT_LT(largestDifference(step2, Tensor{{1, 40}, std::vector<double>(longer.data.end() - 40, longer.data.end())}),
            1e-3);
}
