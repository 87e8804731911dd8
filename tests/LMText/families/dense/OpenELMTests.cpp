// The OpenELM family: the per-layer widths derived while decoding, the
// module tree they give, the kept weights, per-layer caches and refusals.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/dense/OpenELM.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;
using testing::HasSubstr;

namespace {

// Gives 1280 / 64 = 20 heads at full width, the count the last layers reach.
const char* const openElmRequired = R"({"model_type": "openelm", "head_dim": 64, "num_transformer_layers": 16,
  "model_dim": 1280, "vocab_size": 320, "ffn_dim_divisor": 256})";
// Gives 128 / 8 = 16 heads at full width. Two layers are just the two ends of the derived ranges,
// so the widths are easy to work out by hand.
const char* const openElmSmall = R"({"model_type": "openelm", "head_dim": 8, "num_transformer_layers": 2,
  "model_dim": 128, "vocab_size": 320, "ffn_dim_divisor": 64})";

// Decodes without building a model; the sizes that only creation refuses pass through here
// unnoticed.
OpenElmConfiguration decoded(const std::string& base, const std::string& patch = "{}") {
  return OpenElmConfiguration::decode(withMembers(base, patch));
}

// Rounds to two decimals, so 0.5333 becomes 0.53. Dividing a whole number by 100 gives the same
// float as the literal, which lets the vectors be compared exactly.
std::vector<float> rounded(const std::vector<float>& values) {
  std::vector<float> out;
  for (float v : values) out.push_back(std::round(v * 100.0f) / 100.0f);
  return out;
}

}  // namespace

TEST(OpenElmConfiguration, SixteenLayersDeriveTheirHeadsMultipliersAndWidths) {
  const auto c = decoded(openElmRequired);
  // Layer 0 takes 0.5 x 1280 = 640 features, raised to 768, which is 12 heads of 64. The last
  // layer takes the full 1280, or 20 heads. Four query heads share one key/value head, so 12, 16
  // and 20 give 3, 4 and 5.
  const std::vector<std::int64_t> queries = {12, 12, 12, 12, 12, 16, 16, 16, 16, 16, 16, 16, 20, 20, 20, 20};
  const std::vector<std::int64_t> keys = {3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5};
  EXPECT_EQ(c.numQueryHeads, queries);
  EXPECT_EQ(c.kvHeads, keys);
  // Fifteen steps of 0.5 / 15 from 0.5 to 1.0 make 16 values, both ends included.
  const std::vector<float> qkv = openElmFloatStride(0.5f, 1.0f, 0.5f / 15.0f, 100);
  ASSERT_EQ(qkv.size(), 16u);
  EXPECT_EQ(rounded({qkv[0], qkv[1], qkv[2], qkv[14], qkv[15]}), (std::vector<float>{0.5f, 0.53f, 0.57f, 0.97f, 1.0f}));
  ASSERT_EQ(c.ffnMultipliers.size(), 16u);
  // The feed-forward multipliers climb from 0.5 to 4.0 in fifteen steps of 3.5 / 15, about 0.233:
  // 0.5, 0.733, 0.967 and so on.
  EXPECT_EQ(rounded({c.ffnMultipliers[0], c.ffnMultipliers[1], c.ffnMultipliers[2], c.ffnMultipliers[14],
                     c.ffnMultipliers[15]}),
            (std::vector<float>{0.5f, 0.73f, 0.97f, 3.77f, 4.0f}));
  // The multiplier 0.5 gives 640, which is raised to 768, a multiple of 256. The last one gives 4
  // x 1280 = 5120, already 20 x 256 and left alone.
  EXPECT_EQ(c.feedForwardWidth(0), 768);
  EXPECT_EQ(c.feedForwardWidth(15), 5120);
  // 640 / 256 = 2.5, and the half goes up to 3 x 256.
  EXPECT_EQ(openElmMakeDivisible(640.0f, 256, 256), 768);
  EXPECT_EQ(openElmMakeDivisible(72.0f, 32, 32), 96);  // 64 is below 0.9 x 72

  // One layer: an infinite step, both lists [0.5].
  const auto one = decoded(openElmRequired, R"({"num_transformer_layers": 1})");
  EXPECT_EQ(one.ffnMultipliers, (std::vector<float>{0.5f}));
  EXPECT_EQ(one.numQueryHeads, (std::vector<std::int64_t>{12}));
}

TEST(OpenElmConfiguration, AFilesOwnMultipliersAreReplacedAndTheDerivedOnesEncoded) {
  const auto c = decoded(openElmSmall, R"({"ffn_multipliers": [9.0, 9.0]})");
  // The list in the file is overridden by the one derived from the layer count, so its values
  // never reach the widths.
  EXPECT_EQ(c.ffnMultipliers, (std::vector<float>{0.5f, 4.0f}));
  const PlainValue json = c.encode();
  // Encoding writes the derived multipliers along with the other fields, not the 9.0 values read
  // from the file.
  EXPECT_EQ(json.size(), 10u);
  EXPECT_EQ(json["ffn_multipliers"].size(), 2u);
  EXPECT_EQ(json["ffn_multipliers"][1].get<double>(), 4.0);
  // From here on the values are defaults of keys that the small base leaves out.
  EXPECT_TRUE(c.ffnWithGlu);
  EXPECT_TRUE(c.normalizeQkProjections);
  EXPECT_TRUE(c.shareInputOutputLayers);
  EXPECT_EQ(c.numGqaGroups, 4);
  EXPECT_EQ(c.rmsNormEps, 1e-6f);
  for (const char* key :
       {"model_type", "head_dim", "num_transformer_layers", "model_dim", "vocab_size", "ffn_dim_divisor"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(
        errorText<LMCommon::DecodingError>([&] { decoded(openElmSmall, "{\"" + std::string(key) + "\": null}"); }),
        HasSubstr(key));
  }
}

TEST(OpenELMModuleTree, LayersOfTheirOwnWidthTiedGatedAndNormalised) {
  const auto model = LMTextTesting::createModel("openelm", withMembers(openElmSmall, "{}"));
  const auto shapes = parameterShapes(dynamic_cast<const arrays::nn::Module&>(*model));
  EXPECT_EQ(shapes.count("lm_head.weight"), 0u);
  EXPECT_EQ(shapes.at("transformer.token_embeddings.weight"), (arrays::Shape{320, 128}));
  // Layer 0: 8 query heads and 2 key/value heads; layer 1: 16 and 4.
  EXPECT_EQ(shapes.at("transformer.layers.0.attn.qkv_proj.weight"), (arrays::Shape{(8 + 4) * 8, 128}));
  // Query, key and value rows are fused: 16 query heads plus 4 key and 4 value heads, times 8
  // features, is 192 rows.
  EXPECT_EQ(shapes.at("transformer.layers.1.attn.qkv_proj.weight"), (arrays::Shape{(16 + 8) * 8, 128}));
  EXPECT_EQ(shapes.at("transformer.layers.1.attn.out_proj.weight"), (arrays::Shape{128, 128}));
  // The norms span one head of 8 features, so their size stays the same while the number of heads
  // differs between layers.
  EXPECT_EQ(shapes.at("transformer.layers.0.attn.q_norm.weight"), (arrays::Shape{8}));
  EXPECT_EQ(shapes.at("transformer.layers.0.attn.k_norm.weight"), (arrays::Shape{8}));
  // Layer 0 is 0.5 x 128 = 64 wide, and the gate doubles the rows to 128. Layer 1 is 4 x 128 = 512
  // wide, hence 1024 rows here and 512 inputs to its second projection.
  EXPECT_EQ(shapes.at("transformer.layers.0.ffn.proj_1.weight"), (arrays::Shape{128, 128}));
  EXPECT_EQ(shapes.at("transformer.layers.1.ffn.proj_1.weight"), (arrays::Shape{1024, 128}));
  EXPECT_EQ(shapes.at("transformer.layers.1.ffn.proj_2.weight"), (arrays::Shape{128, 512}));
  EXPECT_EQ(shapes.count("transformer.layers.0.attn.qkv_proj.bias"), 0u);

  // The cast yields null if the model does not offer the interface. The counts it reports are per
  // layer, 8 / 4 = 2 and 16 / 4 = 4.
  const auto provider = std::dynamic_pointer_cast<LMCommon::KVCacheDimensionProvider>(model);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->kvHeads(), (std::vector<std::int64_t>{2, 4}));

  const auto plain = parameterShapes(dynamic_cast<const arrays::nn::Module&>(*LMTextTesting::createModel(
      "openelm",
      withMembers(openElmSmall, R"({"normalize_qk_projections": false, "share_input_output_layers": false})"))));
  EXPECT_EQ(plain.count("transformer.layers.0.attn.q_norm.weight"), 0u);
  EXPECT_EQ(plain.count("transformer.layers.0.attn.k_norm.weight"), 0u);
  EXPECT_EQ(plain.at("lm_head.weight"), (arrays::Shape{320, 128}));

  const LMCommon::WeightMap checkpoint = {
      {"transformer.layers.0.attn.rotary_emb.inv_freq", arrays::ones({4}, arrays::Dtype::Float32)},
      {"lm_head.weight", arrays::ones({320, 128}, arrays::Dtype::Float32)},
  };
  // Sanitising keeps the rotary buffer, and the head too although this model is tied.
  EXPECT_EQ(weightKeys(model->sanitize(checkpoint)), weightKeys(checkpoint));
}

// Each layer's cache holds its own number of key/value heads.
TEST(OpenELMModuleTree, EachLayerCachesItsOwnKeyValueHeads) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::openelm;
  options.seed = 4;
  TinyModelFolder folder(options);
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto caches = context.model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 2u);
  // A pass of three tokens fills the caches, so that their state has arrays to inspect.
  context.model->callAsFunction(tokenArray({5, 6, 7}), &caches);
  const auto first = caches[0]->state(), second = caches[1]->state();
  ASSERT_FALSE(first.empty());
  // Axis 1 of the cached array counts key/value heads; a single count used for the whole model
  // would make both layers equal.
  EXPECT_EQ(first[0].dim(1), 2);
  EXPECT_EQ(second[0].dim(1), 4);
}

TEST(OpenElmRefusals, DegenerateSizesAndListsThatDoNotFitTheLayersFailAtCreation) {
  struct Case {
    const char* patch;
    const char* text;
  };
  // In the last case the count is far too large to derive lists for. They stay empty, and creation
  // then reports 0 and 0 entries against the count.
  const Case cases[] = {
      {R"({"head_dim": 0})", "head_dim"},
      {R"({"num_transformer_layers": -1})", "num_transformer_layers"},
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"model_dim": 0})", "model_dim"},
      {R"({"ffn_dim_divisor": 0})", "ffn_dim_divisor"},
      {R"({"num_transformer_layers": 1000000000000})",
       "have 0 and 0 entries but num_transformer_layers is 1000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    EXPECT_THAT(errorText<ModelFactoryError>(
                    [&] { LMTextTesting::createModel("openelm", withMembers(openElmSmall, c.patch)); }),
                HasSubstr(c.text));
  }

  // Every count derives lists of exactly its length: each value is one
  // fused multiply-add, whose single rounding lands the last one on the end
  // exactly (checked well past 199).
  for (std::int64_t L = 2; L <= 1200; ++L) {
    // Only decoding runs in this loop, so 1199 layer counts are tried without building a model for
    // each.
    const auto c = decoded(openElmSmall, "{\"num_transformer_layers\": " + std::to_string(L) + "}");
    ASSERT_EQ(c.numQueryHeads.size(), static_cast<std::size_t>(L)) << L;
    ASSERT_EQ(c.ffnMultipliers.size(), static_cast<std::size_t>(L)) << L;
  }
  EXPECT_NO_THROW(
      LMTextTesting::createModel("openelm", withMembers(openElmSmall, R"({"num_transformer_layers": 199})")));
  // A record whose lists do not fit its layer count is refused before any
  // layer indexes past them, naming both counts.
  auto shortList = decoded(openElmSmall, R"({"num_transformer_layers": 3})");
  // Shortens one list after decoding, which leaves 3 query head entries and 2 multipliers.
  shortList.ffnMultipliers.pop_back();
  // The record goes straight to the constructor, not through the factory, so the check has to live
  // in the model itself.
  const std::string text = errorText<ModelFactoryError>([&] { OpenELMModel model(shortList); });
  EXPECT_THAT(text, HasSubstr("have 3 and 2 entries"));
  EXPECT_THAT(text, HasSubstr("num_transformer_layers is 3"));
}
