// The MuseGlimmer text model: how config.json's text section is read (the
// defaults, the θ pattern, "rope_parameters"), the model's logits against an
// independent double-precision pass over random weights (sliding and full
// layers, a full layer with rotation, the soft cap on and off), cached
// decoding against the full pass, and the refusals.
#include <LMVision/VLMError.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerLanguage.hpp>

#include "MuseGlimmerReference.hpp"

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/decoders/DenseDecoder.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using arrays::Array;
using LMCommon::PlainValue;
using LMTextTesting::reference::Matrix;
using LMTextTesting::reference::Vector;

namespace MuseGlimmerTextTesting {

// Decodes only and doesn't validate, so a test can tell a record that fails to read from one that
// reads but breaks a rule.
LMVision::MuseGlimmerTextConfiguration textOf(const char* json) {
  return LMVision::MuseGlimmerTextConfiguration::decode(PlainValue::parse(json));
}

TEST(MuseGlimmerTextConfiguration, DefaultsAndTheRotaryPattern) {
  // An empty object exercises the defaults alone. Of the 52 layers, indices 3, 7 and so on up to
  // 51 are full attention, which makes 13. Their θ of 0 means the layer does not rotate, while the
  // sliding layers between them carry 500000.
  const auto empty = textOf("{}");
  EXPECT_EQ(empty.hiddenLayers, 52);
  ASSERT_EQ(empty.layerTypes.size(), 52u);
  ASSERT_EQ(empty.layerRopeTheta.size(), 52u);
  for (std::size_t i = 0; i < 52; ++i) {
    const bool full = i % 4 == 3;
    EXPECT_EQ(empty.layerTypes[i], full ? "full_attention" : "sliding_attention") << i;
    EXPECT_EQ(empty.layerRopeTheta[i], full ? 0.0f : 500000.0f) << i;
  }
  EXPECT_FLOAT_EQ(empty.outputMultiplier, 0.19611613f);
  EXPECT_FLOAT_EQ(empty.finalLogitSoftcapping, 20.0f);

  // Only a numeric "rope_theta" replaces the sliding θ. The same number written as a string, or a
  // section without the key, falls back to 500000 instead of being an error.
  struct Case {
    const char* json;
    float slidingTheta;
  } cases[] = {
      {R"({"num_hidden_layers": 8, "rope_parameters": {"rope_theta": 1000000}})", 1000000.0f},
      {R"({"num_hidden_layers": 8, "rope_parameters": {"rope_theta": "1000000"}})", 500000.0f},
      {R"({"num_hidden_layers": 8, "rope_parameters": {"rope_type": "default"}})", 500000.0f},
  };
  for (const Case& c : cases) {
    const auto t = textOf(c.json);
    // The override must not reach the full layers: indices 3 and 7 stay at 0 in each case.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(t.layerRopeTheta[i], i % 4 == 3 ? 0.0f : c.slidingTheta) << c.json;
  }
  // Given types, derived θ: the θ list follows the types.
  const auto given = textOf(R"({"num_hidden_layers": 3, "layer_types": ["full_attention", "sliding_attention", "x"]})");
  // The unknown type "x" gets the sliding θ, because only "full_attention" derives 0.
  EXPECT_EQ(given.layerRopeTheta, (std::vector<float>{0.0f, 500000.0f, 500000.0f}));
  // Yet "x" does not count as sliding, so a θ above 0 must not be taken as a sign that a layer has
  // a window.
  EXPECT_FALSE(given.isSliding(2));
  // The record reads back from what it writes.
  const auto again = LMVision::MuseGlimmerTextConfiguration::decode(given.encode());
  EXPECT_EQ(again.layerTypes, given.layerTypes);
  EXPECT_EQ(again.layerRopeTheta, given.layerRopeTheta);
}

TEST(MuseGlimmerTextConfiguration, ShortPerLayerListsAndWrongTypesAreRefused) {
  // Each statement covers both decoding and validation, so it doesn't matter which of the two
  // steps refuses, as long as the error is a ModelFactoryError.
  EXPECT_THROW(textOf(R"({"num_hidden_layers": 3, "layer_types": ["full_attention"]})").validate(),
               LMCommon::ModelFactoryError);
  EXPECT_THROW(textOf(R"({"num_hidden_layers": 3, "layer_rope_theta": [1, 2]})").validate(),
               LMCommon::ModelFactoryError);
  // Per-layer lists of this length must not be built before the count is checked, since a failed
  // allocation is another exception type and would not satisfy the expectation.
  EXPECT_THROW(textOf(R"({"num_hidden_layers": 1000000000000})").validate(), LMCommon::ModelFactoryError);
  // These two have no validate() call, so decoding itself has to throw. Any standard exception
  // will do here.
  EXPECT_THROW(textOf(R"({"hidden_size": "wide"})"), std::exception);
  EXPECT_THROW(LMVision::MuseGlimmerTextConfiguration::decode(PlainValue::parse("[]")), std::exception);
}

// A four-layer model: sliding, full, sliding, and a full layer that rotates.
LMVision::MuseGlimmerTextConfiguration tinyText(float softcap) {
  // Four heads of width 8 give 32 query values from a hidden size of 16, so code that confuses the
  // two widths fails. Two key-value heads serve four query heads, and a window of 3 is shorter
  // than the seven-token test prompt.
  auto c = textOf(R"({"vocab_size": 40, "hidden_size": 16, "intermediate_size": 24, "num_hidden_layers": 4,
      "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8, "sliding_window": 3,
      "rms_norm_eps": 1e-5, "post_norm_eps": 1e-6, "qk_scale_factor": 1.7, "output_multiplier": 0.5,
      "layer_types": ["sliding_attention", "full_attention", "sliding_attention", "full_attention"],
      "layer_rope_theta": [10000, 0, 10000, 5000]})");
  c.finalLogitSoftcapping = softcap;
  return c;
}

// Random values for every parameter, norm weights included.
std::map<std::string, Vector> fillRandomly(arrays::nn::Module& model, unsigned seed) {
  // A fixed seed gives the same weights on every run, as long as the parameters are walked in the
  // same order.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.4f);
  std::map<std::string, Array> flat;
  std::map<std::string, Vector> values;
  for (const auto& [key, value] : model.flattenedParameters()) {
    // The one draw is stored twice, as an array for the module and as doubles under the same key
    // for the reference, so both passes compute from identical weights.
    std::vector<float> v(static_cast<std::size_t>(value.size()));
    for (float& x : v) x = normal(rng);
    flat.emplace(key, Array(v, value.shape()));
    values.emplace(key, Vector(v.begin(), v.end()));
  }
  model.update(flat);
  return values;
}

// Compares one row of logits that starts at offset in a flat buffer. The tolerance absorbs the gap
// between single and double precision.
void expectRowNear(const std::vector<float>& got, std::size_t offset, const Vector& want, const std::string& what) {
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[offset + i], want[i], 2e-3) << what << " at " << i;
}

TEST(MuseGlimmerLanguageModel, LogitsAndCachedDecodingEqualTheReference) {
  // The ids include both ends of the 40-entry vocabulary, 0 and 39.
  const std::vector<int> ids{3, 17, 5, 39, 0, 22, 8};
  // A cap of 0 turns the soft cap off, so both branches are checked against the reference.
  for (const float softcap : {2.0f, 0.0f}) {
    const auto config = tinyText(softcap);
    LMVision::MuseGlimmerLanguageModel model(config);
    const auto values = fillRandomly(model, 7);
    // Gives one row of 40 logits per position, and serves both the full pass and the cached steps
    // below.
    const Matrix want = MuseGlimmerReference::TextReference{config, values}.logits(ids);
    const auto L = static_cast<std::int64_t>(ids.size());
    const std::vector<float> full =
        arrays::astype(model(Array(ids, {1, L}), nullptr), arrays::Dtype::Float32).toVector<float>();
    // The logits lie position after position, 40 each, so position 2 starts at 80.
    for (std::size_t t = 0; t < ids.size(); ++t)
      expectRowNear(full, t * 40, want[t], "full pass, position " + std::to_string(t));

    // A two-token prefill, then one token at a time past the window.
    auto caches = model.newCache(nullptr);
    const std::vector<float> first =
        arrays::astype(model(Array(std::vector<int>{ids[0], ids[1]}, {1, 2}), &caches), arrays::Dtype::Float32)
            .toVector<float>();
    // The prefill returns logits for both of its tokens; offset 40 picks the second, whose history
    // is the whole prefill.
    expectRowNear(first, 40, want[1], "prefill");
    // Each call passes a single token, so its position and all it can attend to must come from the
    // caches. By the last step seven tokens have gone in, more than twice the window.
    for (std::size_t t = 2; t < ids.size(); ++t) {
      const std::vector<float> step =
          arrays::astype(model(Array(std::vector<int>{ids[t]}, {1, 1}), &caches), arrays::Dtype::Float32)
              .toVector<float>();
      expectRowNear(step, 0, want[t], "cached step " + std::to_string(t));
    }
  }
}

TEST(MuseGlimmerLanguageModel, GivenEmbeddingsSkipTheEmbeddingNorm) {
  const auto config = tinyText(0.0f);
  LMVision::MuseGlimmerLanguageModel model(config);
  fillRandomly(model, 3);
  const Array ids(std::vector<int>{4, 9, 1}, {1, 3});
  const Array normed = model.embed(ids);
  // Reads the embedding table directly and so leaves out the norm that embed() applies.
  const Array raw = LMText::applyEmbedding(*model.child("model"), "embed_tokens", ids);
  const auto viaIds = model(ids, nullptr).toVector<float>();
  const auto viaNormed = model(std::nullopt, nullptr, normed).toVector<float>();
  const auto viaRaw = model(std::nullopt, nullptr, raw).toVector<float>();
  // Equality here means the model adds no second norm to embeddings it is given.
  for (std::size_t i = 0; i < viaIds.size(); ++i) ASSERT_NEAR(viaIds[i], viaNormed[i], 1e-5);
  // Without this check the test would also pass if the norm changed nothing. The largest gap over
  // all logits has to be visible.
  double apart = 0;
  for (std::size_t i = 0; i < viaIds.size(); ++i) apart = std::max(apart, std::fabs(double(viaIds[i]) - viaRaw[i]));
  EXPECT_GT(apart, 1e-3);
}

TEST(MuseGlimmerLanguageModel, ShortCacheListsAndWideBatchesAreRefused) {
  const auto config = tinyText(0.0f);
  LMVision::MuseGlimmerLanguageModel model(config);
  fillRandomly(model, 5);
  auto caches = model.newCache(nullptr);
  // There is one cache per layer, so removing the last leaves three for four layers, which must be
  // refused.
  ASSERT_EQ(caches.size(), 4u);
  caches.pop_back();
  EXPECT_THROW(model(Array(std::vector<int>{1}, {1, 1}), &caches), LMVision::VLMError);
  // Two sequences of one token each: a batch wider than one is refused even without caches.
  EXPECT_THROW(model(Array(std::vector<int>{1, 2}, {2, 1}), nullptr), LMVision::VLMError);
  // One entry per layer, each holding the two key-value heads.
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>(4, 2)));
}

}  // namespace MuseGlimmerTextTesting
