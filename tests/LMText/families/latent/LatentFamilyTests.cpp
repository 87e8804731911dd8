// The DeepseekV2, DeepseekV3 and GLM4 MoE Lite models on tiny random
// folders loaded through the text model factory: logits against an
// independent double-precision pass of the decompressed latent attention
// (so GLM4 MoE Lite's absorbed form is checked against the decompressed
// one), cached decoding against one full pass (bit for bit), 4-bit folders, per-expert
// checkpoints, the split of "kv_b_proj", what the caches hold, 8-bit caches
// and the refused coded ones, tied checkpoints, DeepseekV3's sanitising, the
// softmax-scale correction and the configurations each family refuses.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"
#include "LatentFixtures.hpp"
#include "LatentReference.hpp"
#include "LogitRecorder.hpp"

#include <LMText/families/latent/GLM4MoELite.hpp>
#include <LMText/families/latent/LatentAttention.hpp>

#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;

namespace {

// One parameter set of the suite below. The name becomes part of the test's name, so it must be
// unique and hold nothing but letters, digits and underscores. The patch is JSON laid over the
// fixture's configuration, and an empty one leaves that as it is.
struct LatentCase {
  const char* name;
  const char* type;
  const char* patch;
  LatentFormat format;
  // Seeds whose routing stays clear of ties (4-bit products quantise their
  // activations, which moves router values by about a hundredth).
  std::uint64_t seed;
};

// Each family runs with and without its options that change the route through the code, plus one
// 4-bit folder. The 4-bit rows carry seeds of their own because they must clear a router margin a
// hundred times wider than the float rows, so a changed seed or patch has to be checked against
// that margin again.
const LatentCase latentCases[] = {
    {"v2_greedy_full_query", "deepseek_v2", R"({"topk_method": "greedy"})", LatentFormat::float32, 5},
    {"v2_grouped_low_rank_query", "deepseek_v2", R"({"q_lora_rank": 32})", LatentFormat::float32, 5},
    {"v2_every_other_layer", "deepseek_v2",
     R"({"num_hidden_layers": 4, "first_k_dense_replace": 1, "moe_layer_freq": 2})", LatentFormat::float32, 5},
    {"v2_q4", "deepseek_v2", R"({"q_lora_rank": 32})", LatentFormat::affine4, 7},
    {"v3_renormalised", "deepseek_v3", "", LatentFormat::float32, 5},
    {"v3_not_renormalised", "deepseek_v3", R"({"norm_topk_prob": false})", LatentFormat::float32, 5},
    {"v3_every_other_layer", "deepseek_v3",
     R"({"num_hidden_layers": 4, "first_k_dense_replace": 1, "moe_layer_freq": 2})", LatentFormat::float32, 5},
    {"v3_q4", "deepseek_v3", "", LatentFormat::affine4, 3},
    {"glm_full_query", "glm4_moe_lite", "", LatentFormat::float32, 5},
    {"glm_low_rank_not_renormalised", "glm4_moe_lite", R"({"q_lora_rank": 32, "norm_topk_prob": false})",
     LatentFormat::float32, 5},
    {"glm_every_other_layer", "glm4_moe_lite",
     R"({"num_hidden_layers": 4, "first_k_dense_replace": 1, "moe_layer_freq": 2})", LatentFormat::float32, 5},
    {"glm_q4", "glm4_moe_lite", R"({"q_lora_rank": 32})", LatentFormat::affine4, 8},
};

// The worst absolute difference, and the largest absolute value of the wanted side. The tests
// scale their tolerance by the second, so it comes from the reference and not from the result
// under test.
struct LatentDifference {
  double worst = 0, largest = 0;
};

// Walks the wanted values and reads the others at the same index, so the first vector must be at
// least as long as the second. Compare the sizes beforehand where they could differ.
LatentDifference compareLatent(const std::vector<float>& got, const std::vector<float>& want) {
  LatentDifference d;
  for (std::size_t i = 0; i < want.size(); ++i) {
    d.worst = std::max(d.worst, static_cast<double>(std::abs(got[i] - want[i])));
    d.largest = std::max(d.largest, static_cast<double>(std::abs(want[i])));
  }
  return d;
}

// Joins the reference's rows in order, one position after another, and narrows them to float, so
// that they line up index by index with the model's flattened logits.
std::vector<float> flattenRows(const std::vector<std::vector<double>>& rows) {
  std::vector<float> out;
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Twelve tokens. The length matters beyond this line: the cache test below starts its compression
// at 12. The largest id is 301, so the fixture's vocabulary has to be larger than that.
const std::vector<std::int32_t> latentPrompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};

// Leaves the per-expert option at its default; the checkpoint tests further down vary that one.
LatentFolderOptions latentOptionsOf(const LatentCase& c) {
  return {.modelType = c.type, .format = c.format, .seed = c.seed, .configPatch = c.patch};
}

// Holds no state: each test writes its own scratch folder and loads it again, so the cases can run
// in any order or alone.
class LatentForwardPass : public testing::TestWithParam<LatentCase> {};

}  // namespace

// Model and reference both read the same folder from disk, so the 4-bit cases compare two
// computations over the same quantised weights and not a quantised model with a float one.
TEST_P(LatentForwardPass, LogitsEqualAnIndependentForwardPass) {
  const LatentCase& c = GetParam();
  ScratchFolder folder;
  writeLatentFolder(folder.path(), latentOptionsOf(c));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const LatentReferencePass expected = latentReferencePass(folder.path(), latentPrompt);
  const bool float32 = c.format == LatentFormat::float32;
  // Checks the fixture before the model. When two experts score almost alike, rounding alone can
  // make model and reference choose differently, and the logits then differ by far more than any
  // tolerance. A failure here asks for another seed, not for a looser bound.
  ASSERT_GT(expected.smallestRouterMargin, float32 ? 1e-4 : 1e-2);
  const std::vector<float> want = flattenRows(expected.logits);
  const std::vector<float> logits = logitValues(context.model->callAsFunction(tokenArray(latentPrompt), nullptr));
  ASSERT_EQ(logits.size(), want.size());
  const LatentDifference d = compareLatent(logits, want);
  // The bound is relative, with a floor for small logits. With a largest logit of 5 it is 0.001
  // for float and 0.4 for 4-bit folders; with a largest logit of 0.5 it stays at 0.0002 and 0.08.
  EXPECT_LE(d.worst, (float32 ? 2e-4 : 0.08) * std::max(1.0, d.largest)) << "largest logit " << d.largest;
  // Without this, a fixture whose logits are all close to zero would satisfy the bound above while
  // proving next to nothing.
  EXPECT_GT(d.largest, 0.1);
}

// Feeds the prompt in pieces through one set of caches and compares with the pass that uses none.
// This covers the rotary offset and the mask, both of which depend on how many positions a cache
// already holds.
TEST_P(LatentForwardPass, CachedDecodingEqualsOneFullPass) {
  const LatentCase& c = GetParam();
  ScratchFolder folder;
  writeLatentFolder(folder.path(), latentOptionsOf(c));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<float> full = logitValues(context.model->callAsFunction(tokenArray(latentPrompt), nullptr));
  auto caches = context.model->newCache(nullptr);
  std::vector<arrays::Array> steps;
  // The first call takes three tokens and the loop nine single ones, so both a multi-token prefill
  // and one-token steps are covered. Ten results of 3 + 9 rows, joined along axis 1, give the
  // twelve rows of the full pass.
  steps.push_back(
      context.model->callAsFunction(tokenArray({latentPrompt[0], latentPrompt[1], latentPrompt[2]}), &caches));
  for (std::size_t i = 3; i < latentPrompt.size(); ++i)
    steps.push_back(context.model->callAsFunction(tokenArray({latentPrompt[i]}), &caches));
  // Bit for bit: every product and the attention compute a row alike
  // whether it comes alone or with the whole prompt.
  const LatentDifference d = compareLatent(logitValues(arrays::concatenate(steps, 1)), full);
  EXPECT_EQ(d.worst, 0.0) << "largest logit " << d.largest;

  // What each layer's cache holds per position: GLM4 MoE Lite one head of
  // the rotary key (16) and one of the latent (32); the others every head's
  // decompressed key (32 + 16) and value (32).
  const bool absorbed = std::string(c.type) == "glm4_moe_lite";
  // Axis 1 of the cached arrays counts heads, axis 2 positions and axis 3 the width per head.
  // Heads times width, summed over both arrays, is what one position costs.
  for (const auto& cache : caches) {
    const auto state = cache->state();
    ASSERT_EQ(state.size(), 2u);
    // The state must show the twelve positions in use and no spare room a cache may have reserved
    // behind them.
    EXPECT_EQ(state[0].dim(2), static_cast<std::int64_t>(latentPrompt.size()));
    const std::int64_t perPosition = state[0].dim(1) * state[0].dim(3) + state[1].dim(1) * state[1].dim(3);
    // That is 48 numbers per position for the absorbed form against 2 * 80 = 160 for the
    // decompressed one. A GLM4 MoE Lite cache that grew to 160 would still decode correctly, so
    // the logits alone would not reveal it.
    EXPECT_EQ(perPosition, absorbed ? 32 + 16 : 2 * (48 + 32));
  }
}

INSTANTIATE_TEST_SUITE_P(Families, LatentForwardPass, testing::ValuesIn(latentCases),
                         [](const testing::TestParamInfo<LatentCase>& info) { return std::string(info.param.name); });

// The same seed writes the same experts once as stacked tensors and once as one tensor per expert,
// so the two folders differ in layout only.
TEST(LatentCheckpoints, PerExpertAndStackedCheckpointsGiveTheSameLogits) {
  for (const char* type : {"deepseek_v2", "deepseek_v3", "glm4_moe_lite"})
    for (LatentFormat format : {LatentFormat::float32, LatentFormat::affine4}) {
      SCOPED_TRACE(std::string(type) + (format == LatentFormat::affine4 ? " q4" : " f32"));
      std::vector<std::vector<float>> results;
      for (bool perExpert : {false, true}) {
        ScratchFolder folder;
        const LatentFolderOptions options{.modelType = type, .format = format, .perExpert = perExpert, .seed = 9};
        const auto weights = latentWeights(options);
        // Proves that the fixture really wrote the layout asked for. Otherwise both rounds could
        // load stacked weights and agree for no reason.
        ASSERT_EQ(weights.count("model.layers.1.mlp.experts.7.up_proj.weight"), perExpert ? 1u : 0u);
        writeLatentFolder(folder.path(), options, weights);
        TextModelFactory f;
        auto context = f.load(folder.path());
        results.push_back(logitValues(context.model->callAsFunction(tokenArray({3, 80, 160, 240}), nullptr)));
      }
      // Exact equality is right here: stacking moves numbers without computing on them, for the
      // 4-bit parts as well as for floats.
      EXPECT_EQ(results[0], results[1]);
    }
}

TEST(LatentCheckpoints, AQueryRouteThatDoesNotMatchTheConfigurationIsRefused) {
  // Low-rank query weights for a configuration with the full projection.
  const LatentFolderOptions lowRank{.modelType = "deepseek_v2", .configPatch = R"({"q_lora_rank": 32})"};
  ScratchFolder folder;
  // The options decide the configuration and the third argument the tensors, which is how the two
  // are made to disagree.
  writeLatentFolder(folder.path(), {.modelType = "deepseek_v2"}, latentWeights(lowRank));
  TextModelFactory f;
  const std::string error = errorText<std::exception>([&] { f.load(folder.path()); });
  // The message has to name the offending tensor, so that a user can tell which key of the
  // configuration to look at.
  EXPECT_NE(error.find("q_a_proj"), std::string::npos) << error;
}

// The expected values follow scale = (1 / sqrt(192)) * m * m with m = 0.1 * mscale_all_dim *
// ln(factor) + 1. For factor 40 and 0.707, m is 1.2608 and its square 1.5896, which gives
// 0.114721; for 40 and 1, m is 1.3689 and the result 0.135234.
TEST(LatentScale, TheSoftmaxScaleCorrection) {
  using Scaling = LMCommon::RoPEScalingConfig;
  using V = LMCommon::StringOrNumber;
  struct Case {
    std::optional<Scaling> scaling;
    float expected;
  };
  // This is 1 / sqrt(192), the uncorrected scale. It is also expected when the factor is 1, when
  // mscale_all_dim is 0 or absent, and when either number arrives as a string.
  const float plain = 0.0721688f;
  const Case cases[] = {
      {std::nullopt, plain},
      {Scaling{{"factor", V::integer(40)}, {"mscale_all_dim", V::floating(0.707f)}}, 0.114721f},
      {Scaling{{"type", V::string("yarn")}, {"factor", V::integer(40)}, {"mscale_all_dim", V::integer(1)}}, 0.135234f},
      {Scaling{{"factor", V::floating(1.0f)}, {"mscale_all_dim", V::integer(1)}}, plain},
      {Scaling{{"factor", V::integer(40)}, {"mscale_all_dim", V::integer(0)}}, plain},
      {Scaling{{"factor", V::integer(40)}}, plain},
      {Scaling{{"factor", V::string("40")}, {"mscale_all_dim", V::integer(1)}}, plain},
      {Scaling{{"factor", V::integer(40)}, {"mscale_all_dim", V::string("1")}}, plain},
      {Scaling{}, plain},
  };
  for (const Case& c : cases) EXPECT_NEAR(LMText::latentAttentionScale(192, c.scaling), c.expected, 1e-6);
}

// A kv_b_proj of the shapes of a published checkpoint (two heads of
// position-free and value width 128 over a latent of 512), float and 4-bit
// in groups of 64, split into the two per-head maps.
TEST(GLM4MoELiteSanitizing, SplitsAFloatAndAQuantisedKvBProj) {
  // These widths give the joint matrix 2 * (128 + 128) = 512 rows over 512 columns, so it is
  // square. Its shape alone could not expose a mistaken transpose, which is why single entries are
  // compared below.
  const std::string patch = R"({"kv_lora_rank": 512, "qk_nope_head_dim": 128, "v_head_dim": 128})";
  const auto model =
      createModel("glm4_moe_lite",
                  LMCommon::PlainValue::parse(latentConfigJSON({.modelType = "glm4_moe_lite", .configPatch = patch})));
  std::vector<float> values(512 * 512);
  // Varied values make a row or column that lands in the wrong place visible, and the sine keeps
  // them within [-1, 1], on which the error bound at the end relies.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37f * static_cast<float>(i));
  const arrays::Array w(values, {512, 512});
  const std::string p = "model.layers.0.self_attn.";
  // Head h's rows: its 128 position-free rows, then its 128 value rows.
  auto original = [&](std::int64_t head, std::int64_t row, std::int64_t column) {
    // A head owns 256 consecutive rows. Head 1, row 5, column 77 is therefore entry (256 + 5) *
    // 512 + 77 = 133709.
    return values[static_cast<std::size_t>((head * 256 + row) * 512 + column)];
  };

  const auto plain = model->sanitize(LMCommon::WeightMap{{p + "kv_b_proj.weight", w}});
  EXPECT_EQ(plain.count(p + "kv_b_proj.weight"), 0u);
  const arrays::Array key = plain.at(p + "embed_q.weight"), value = plain.at(p + "unembed_out.weight");
  // The key map is stored transposed, latent by key width, while the value map keeps the
  // orientation of the joint matrix. The absorbed form needs the first to carry queries into the
  // latent space and the second to carry latents out to values.
  EXPECT_EQ(key.shape(), (arrays::Shape{2, 512, 128}));
  EXPECT_EQ(value.shape(), (arrays::Shape{2, 128, 512}));
  const auto k = key.toVector<float>(), v = value.toVector<float>();
  for (std::int64_t h : {0, 1})
    for (auto [r, c] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {5, 77}, {127, 511}}) {
      // Row and column trade places for the key map: head 1, row 5, column 77 sits at (512 + 77) *
      // 128 + 5 = 75397. The value map on the next line keeps row before column and starts 128
      // rows into the head.
      EXPECT_EQ(k[static_cast<std::size_t>((h * 512 + c) * 128 + r)], original(h, r, c));
      EXPECT_EQ(v[static_cast<std::size_t>((h * 128 + r) * 512 + c)], original(h, 128 + r, c));
    }

  auto [packed, scales, biases] = arrays::quantize(w, 64, 4);
  // 512 columns of 4 bits fill 64 words of 32 bits, and groups of 64 columns make 8 scales per
  // row.
  ASSERT_EQ(packed.shape(), (arrays::Shape{512, 64}));
  ASSERT_EQ(scales.shape(), (arrays::Shape{512, 8}));
  const auto quantized = model->sanitize(LMCommon::WeightMap{
      {p + "kv_b_proj.weight", packed}, {p + "kv_b_proj.scales", scales}, {p + "kv_b_proj.biases", biases}});
  // Two maps of three parts each, with nothing left of the joint tensor's three.
  EXPECT_EQ(quantized.size(), 6u);
  // The last axis is now the key width of 128, hence 16 words and 2 groups. The value map keeps
  // its last axis of 512 and with it the 64 words and 8 groups of the joint matrix.
  EXPECT_EQ(quantized.at(p + "embed_q.weight").shape(), (arrays::Shape{2, 512, 16}));
  EXPECT_EQ(quantized.at(p + "embed_q.scales").shape(), (arrays::Shape{2, 512, 2}));
  EXPECT_EQ(quantized.at(p + "unembed_out.weight").shape(), (arrays::Shape{2, 128, 64}));
  EXPECT_EQ(quantized.at(p + "unembed_out.biases").shape(), (arrays::Shape{2, 128, 8}));
  // Dequantised, the maps hold the dequantised joint matrix's entries to
  // within one 4-bit step of their groups (values lie in [-1, 1]).
  const auto whole = arrays::dequantize(packed, scales, biases, 64, 4).toVector<float>();
  // Uses the group size and bits of the joint tensor, so it also requires that the split keeps
  // both.
  auto restored = [&](const char* map) {
    return arrays::dequantize(quantized.at(p + map + ".weight"), quantized.at(p + map + ".scales"),
                              quantized.at(p + map + ".biases"), 64, 4)
        .toVector<float>();
  };
  const auto rk = restored("embed_q"), rv = restored("unembed_out");
  double worst = 0;
  for (std::int64_t h = 0; h < 2; ++h)
    for (std::int64_t r = 0; r < 128; ++r)
      for (std::int64_t c = 0; c < 512; ++c) {
        // The first 128 rows of a head belong to the key map and the next 128, read on the
        // following line, to the value map.
        const float wk = whole[static_cast<std::size_t>((h * 256 + r) * 512 + c)];
        const float wv = whole[static_cast<std::size_t>((h * 256 + 128 + r) * 512 + c)];
        worst =
            std::max(worst, static_cast<double>(std::abs(rk[static_cast<std::size_t>((h * 512 + c) * 128 + r)] - wk)));
        worst =
            std::max(worst, static_cast<double>(std::abs(rv[static_cast<std::size_t>((h * 128 + r) * 512 + c)] - wv)));
      }
  // A group spans at most 2, from -1 to 1, and 4 bits divide that into 15 steps, so one step is at
  // most 2 / 15, about 0.133.
  EXPECT_LE(worst, 2.0 / 15.0);
  // The transposed key map has groups running across what used to be rows, so its entries cannot
  // all survive unchanged. A worst difference of exactly zero would mean that the comparison did
  // not look at requantised values.
  EXPECT_GT(worst, 0.0);

  // Position-free rows that do not fill a group of 64 cannot be quantised
  // again: refused naming the tensor.
  const auto narrow = createModel(
      "glm4_moe_lite",
      LMCommon::PlainValue::parse(latentConfigJSON(
          {.modelType = "glm4_moe_lite", .configPatch = R"({"kv_lora_rank": 512, "qk_nope_head_dim": 32})"})));
  // The joint matrix itself quantises well, since its groups run along the 512 columns. It is the
  // transposed key map, only 32 wide, that is half a group short.
  auto [p2, s2, b2] = arrays::quantize(arrays::zeros({2 * (32 + 32), 512}), 64, 4);
  const std::string error = errorText<LMCommon::ModelFactoryError>([&] {
    narrow->sanitize(
        LMCommon::WeightMap{{p + "kv_b_proj.weight", p2}, {p + "kv_b_proj.scales", s2}, {p + "kv_b_proj.biases", b2}});
  });
  EXPECT_NE(error.find(p + "kv_b_proj.weight cannot be split"), std::string::npos) << error;
  EXPECT_NE(error.find("group size 64"), std::string::npos) << error;
}

TEST(GLM4MoELiteCheckpoints, ATiedCheckpointWithoutAHeadLoadsWithTheEmbeddingAsItsHead) {
  for (LatentFormat format : {LatentFormat::float32, LatentFormat::affine4}) {
    SCOPED_TRACE(format == LatentFormat::affine4 ? "q4" : "f32");
    const LatentFolderOptions options{
        .modelType = "glm4_moe_lite", .format = format, .seed = 7, .configPatch = R"({"tie_word_embeddings": true})"};
    auto weights = latentWeights(options);
    // Float folders have no scales or biases to remove, and erasing an absent key does nothing, so
    // one loop serves both formats.
    for (const char* kind : {"weight", "scales", "biases"}) weights.erase(std::string("lm_head.") + kind);
    ScratchFolder folder;
    writeLatentFolder(folder.path(), options, weights);
    TextModelFactory f;
    auto context = f.load(folder.path());
    // The reference reads the same folder without a head, so it too has to take the logits from
    // the embedding.
    const std::vector<float> want = flattenRows(latentReferencePass(folder.path(), latentPrompt).logits);
    const LatentDifference d =
        compareLatent(logitValues(context.model->callAsFunction(tokenArray(latentPrompt), nullptr)), want);
    EXPECT_LE(d.worst, (format == LatentFormat::float32 ? 2e-4 : 0.08) * std::max(1.0, d.largest));
  }
}

// An 8-bit cache request through the token iterator: the latent caches are
// quantised once they pass the compression start and the run follows the
// full-precision one within the quantisation error; the coded schemes,
// whose caches the absorbed attention cannot read, are refused when the
// iterator makes its caches, before any token.
TEST(GLM4MoELiteCaches, EightBitCachesAreQuantisedAndCodedSchemesRefusedBeforeGeneration) {
  ScratchFolder folder;
  // Rotary keys as wide as the latent (32), so both fit groups of 32.
  writeLatentFolder(folder.path(),
                    {.modelType = "glm4_moe_lite", .seed = 5, .configPatch = R"({"qk_rope_head_dim": 32})"});
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int64_t> tokens(latentPrompt.begin(), latentPrompt.end());
  struct Run {
    std::vector<std::vector<float>> logits;
    bool quantised = false;
  };
  // The recorder belongs to the iterator's processors, so the rows live behind a shared pointer
  // that the factory lambda copies. They can then be read after the run is drained.
  auto generate = [&](const LMCommon::GenerateParameters& parameters) {
    auto rows = std::make_shared<std::vector<std::vector<float>>>();
    const auto components = LMCommon::GenerationComponents{}.appendingLogitProcessor(
        [rows] { return std::make_unique<LogitRecorder>(rows); });
    LMCommon::TokenIterator iterator(arrays::Array(tokens), context.model, std::nullopt, parameters, components);
    Run run;
    while (iterator.next()) {}
    for (const auto& cache : iterator.cache())
      run.quantised = dynamic_cast<const LMCommon::QuantizedKVCache*>(cache.get()) != nullptr;
    run.logits = *rows;
    return run;
  };
  LMCommon::GenerateParameters parameters;
  // Greedy decoding makes the two runs comparable: without sampling, the same logits lead to the
  // same next token.
  parameters.temperature = 0;
  parameters.maxTokens = 8;
  const Run full = generate(parameters);
  parameters.kvBits = 8;
  // Twelve is the prompt's length, so the prompt is processed in full precision and compression
  // begins during generation.
  parameters.quantizedKVStart = 12;
  const Run quantised = generate(parameters);
  EXPECT_FALSE(full.quantised);
  EXPECT_TRUE(quantised.quantised);
  ASSERT_EQ(quantised.logits.size(), full.logits.size());
  ASSERT_GE(full.logits.size(), 8u);
  // The prompt and the first step see full-precision caches only.
  EXPECT_EQ(quantised.logits[0], full.logits[0]);
  // Greedy tokens agree while the rows stay within the 8-bit error; compare
  // until the first row whose tokens could differ.
  for (std::size_t row = 1; row < full.logits.size(); ++row) {
    const LatentDifference d = compareLatent(quantised.logits[row], full.logits[row]);
    EXPECT_LE(d.worst, 0.02 * d.largest) << "row " << row;
    auto best = [](const std::vector<float>& v) { return std::max_element(v.begin(), v.end()) - v.begin(); };
    // From the first differing token on, the two runs read different inputs and their rows say
    // nothing about the quantisation error. The row that caused the split had the same input in
    // both and is still checked.
    if (best(quantised.logits[row]) != best(full.logits[row])) break;
  }
  for (const char* scheme : {"turbo4", "varn4"}) {
    LMCommon::GenerateParameters coded;
    coded.kvScheme = scheme;
    // Only the constructor runs inside the lambda and next() is never called, so the refusal has
    // to come before any token is generated.
    const std::string error = errorText<std::invalid_argument>(
        [&] { LMCommon::TokenIterator iterator(arrays::Array(tokens), context.model, std::nullopt, coded, {}); });
    EXPECT_EQ(error, LMText::glm4MoELiteCacheKinds) << scheme;
  }
  const auto& glm = dynamic_cast<const LMText::GLM4MoELiteModel&>(*context.model);
  EXPECT_EQ(glm.toolCallFormat(), LMCommon::ToolCallFormat::glm4);
}

TEST(GLM4MoELiteSanitizing, NextTokenLayersAreDropped) {
  const LatentFolderOptions options{.modelType = "glm4_moe_lite"};
  const auto model = createModel("glm4_moe_lite", LMCommon::PlainValue::parse(latentConfigJSON(options)));
  auto weights = latentWeights(options);
  // The size before any extra tensor is added. The last check needs it to show that nothing but
  // the extras was touched.
  const std::size_t count = model->sanitize(weights).size();
  weights["model.layers.3.eh_proj.weight"] = arrays::zeros({4, 4});
  weights["model.layers.30.mlp.gate.weight"] = arrays::zeros({4, 4});
  weights["model.layers.4.mlp.gate.weight"] = arrays::zeros({4, 4});  // beyond the one next-token layer
  const auto sanitized = model->sanitize(weights);
  EXPECT_EQ(sanitized.count("model.layers.3.eh_proj.weight"), 0u);
  // Index 30 shares the leading text "model.layers.3" with the next-token layer and is dropped
  // with it; index 4 does not share it and stays.
  EXPECT_EQ(sanitized.count("model.layers.30.mlp.gate.weight"), 0u);
  EXPECT_EQ(sanitized.count("model.layers.4.mlp.gate.weight"), 1u);
  EXPECT_EQ(sanitized.size(), count + 1);
}

TEST(DeepseekV3Sanitizing, BlockScalesOrphansLayersBeyondTheCountAndRotaryTables) {
  const LatentFolderOptions options{.modelType = "deepseek_v3"};
  const auto model = createModel("deepseek_v3", LMCommon::PlainValue::parse(latentConfigJSON(options)));
  auto weights = latentWeights(options);
  const std::string o = "model.layers.0.self_attn.o_proj.weight";
  // Taken before sanitising, to compare the rescaled projection with.
  const arrays::Array raw = weights.at(o);
  // A grid of one by one holds a single scale for the whole matrix, so each entry must come out
  // doubled.
  weights[o + "_scale_inv"] = arrays::full({1, 1}, arrays::Array(2.0f));
  // A scale without a weight to apply it to. It must vanish and not become a tensor that the
  // strict load cannot place.
  weights["model.layers.0.self_attn.gone.weight_scale_inv"] = arrays::full({1, 1}, arrays::Array(2.0f));
  weights["model.layers.3.self_attn.q_a_proj.weight"] = arrays::zeros({4, 4});  // layer L
  weights["model.layers.12.mlp.gate.weight"] = arrays::zeros({4, 4});
  // The layer index here is no number. Sanitising must pass such a key through and neither fail on
  // it nor count it as a layer beyond the last.
  weights["model.layers.x.marker"] = arrays::zeros({1});
  weights["model.rotary_emb.inv_freq"] = arrays::zeros({8});
  weights["model.layers.1.self_attn.rotary_emb.inv_freq"] = arrays::zeros({8});
  const auto sanitized = model->sanitize(weights);
  std::vector<std::string> unexpected;
  for (const auto& [key, value] : sanitized)
    if (key.find("scale_inv") != std::string::npos || key.find("inv_freq") != std::string::npos ||
        key.rfind("model.layers.3.", 0) == 0 || key.rfind("model.layers.12.", 0) == 0)
      unexpected.push_back(key);
  // The message is evaluated on failure only, when the list holds at least one key, so front() is
  // not called on an empty vector.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_EQ(sanitized.count("model.layers.x.marker"), 1u);
  const auto doubled = sanitized.at(o).toVector<float>(), before = raw.toVector<float>();
  ASSERT_EQ(doubled.size(), before.size());
  for (std::size_t i = 0; i < before.size(); i += 97) EXPECT_FLOAT_EQ(doubled[i], 2.0f * before[i]);
  // Everything else is the checkpoint's own, and a folder with the extras
  // loads (the strict check leaves nothing over).
  EXPECT_EQ(sanitized.size(), weights.size() - 6);
  // No parameter of the model answers to the marker, so the strict load would refuse it. The other
  // extras stay in, to show that loading drops them by itself.
  weights.erase("model.layers.x.marker");
  ScratchFolder folder;
  writeLatentFolder(folder.path(), options, weights);
  TextModelFactory f;
  EXPECT_NO_THROW(f.load(folder.path()));
}

// Every impossible patch is tried on all three families, and the expected text is a part of the
// message, so the wording around it may differ between them.
TEST(LatentConfigurations, ImpossibleConfigurationsAreRefusedNamingTheKey) {
  struct Case {
    const char* patch;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"moe_layer_freq": 0})", "moe_layer_freq must not be 0"},
      {R"({"n_group": 0})", "n_group must be at least 1, got 0"},
      {R"({"topk_group": 5})", "topk_group must lie between 1 and n_group (4), got 5"},
      {R"({"kv_lora_rank": 0})", "kv_lora_rank must be at least 1, got 0"},
      {R"({"qk_nope_head_dim": 0})", "qk_nope_head_dim must be at least 1, got 0"},
      {R"({"num_hidden_layers": -1})", "num_hidden_layers must not be negative"},
      {R"({"vocab_size": 0})", "vocab_size must be at least 1, got 0"},
      {R"({"num_experts_per_tok": 9})", "num_experts_per_tok must lie between 1 and n_routed_experts"},
  };
  for (const char* type : {"deepseek_v2", "deepseek_v3", "glm4_moe_lite"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + " " + c.patch);
      const std::string error = errorText<LMCommon::ModelFactoryError>([&] {
        createModel(type, LMCommon::PlainValue::parse(latentConfigJSON({.modelType = type, .configPatch = c.patch})));
      });
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
  // The greedy method is accepted for DeepseekV2, as the first case of the table at the top shows,
  // so this refusal belongs to GLM4 MoE Lite alone.
  const std::string glm = errorText<LMCommon::ModelFactoryError>([] {
    createModel("glm4_moe_lite", LMCommon::PlainValue::parse(latentConfigJSON(
                                     {.modelType = "glm4_moe_lite", .configPatch = R"({"topk_method": "greedy"})"})));
  });
  EXPECT_NE(glm.find("topk_method must be \"noaux_tc\", got \"greedy\""), std::string::npos) << glm;
  // A frequency of 0 that no layer reaches, and no routed experts at all,
  // build dense models.
  for (const char* type : {"deepseek_v2", "deepseek_v3", "glm4_moe_lite"}) {
    // The fixture has three layers, so with first_k_dense_replace at 3 all of them are dense and
    // the frequency is never used as a divisor.
    EXPECT_NO_THROW(createModel(
        type, LMCommon::PlainValue::parse(latentConfigJSON({.modelType = type, .configPatch = R"({"moe_layer_freq": 0,
                                           "first_k_dense_replace": 3})"}))))
        << type;
    EXPECT_NO_THROW(createModel(type, LMCommon::PlainValue::parse(latentConfigJSON(
                                          {.modelType = type, .configPatch = R"({"n_routed_experts": null})"}))))
        << type;
  }
  // DeepseekV2 reads every key with a default; DeepseekV3 requires its own.
  const auto defaults = createModel("deepseek_v2", LMCommon::PlainValue::parse(R"({"model_type": "deepseek_v2"})"));
  // The default configuration has 30 layers of 32 key-value heads. The parentheses matter: braces
  // would build a vector of the two numbers 30 and 32.
  EXPECT_EQ(dynamic_cast<const LMCommon::KVCacheDimensionProvider&>(*defaults).kvHeads(),
            std::vector<std::int64_t>(30, 32));
  EXPECT_THROW(
      createModel("deepseek_v3", LMCommon::PlainValue::parse(latentConfigJSON(
                                     {.modelType = "deepseek_v3", .configPatch = R"({"norm_topk_prob": null})"}))),
      std::exception);
}

// Gates scaled up until silu passes 100: DeepseekV3's routed experts clip
// it to [-100, 100], its dense feed-forward and shared experts do not, as
// the reference pass computes.
TEST(DeepseekV3Experts, OnlyTheRoutedExpertsClipTheirSiLU) {
  const LatentFolderOptions options{.modelType = "deepseek_v3", .seed = 5};
  auto weights = latentWeights(options);
  // One gate for each kind of feed-forward: the dense one of layer 0, and the routed and shared
  // experts of layer 1. Scaling all three catches a clip that is missing as well as one applied
  // too widely.
  for (const char* gate : {"model.layers.0.mlp.gate_proj.weight", "model.layers.1.mlp.switch_mlp.gate_proj.weight",
                           "model.layers.1.mlp.shared_experts.gate_proj.weight"})
    weights[gate] = arrays::multiply(weights.at(gate), arrays::Array(300.0f));
  ScratchFolder folder;
  writeLatentFolder(folder.path(), options, weights);
  TextModelFactory f;
  auto context = f.load(folder.path());
  const LatentReferencePass expected = latentReferencePass(folder.path(), latentPrompt);
  // The larger activations change what the later router sees, so the margin has to be checked
  // again for these weights.
  ASSERT_GT(expected.smallestRouterMargin, 1e-4);
  const LatentDifference d = compareLatent(
      logitValues(context.model->callAsFunction(tokenArray(latentPrompt), nullptr)), flattenRows(expected.logits));
  EXPECT_LE(d.worst, 2e-4 * std::max(1.0, d.largest)) << "largest logit " << d.largest;
}
