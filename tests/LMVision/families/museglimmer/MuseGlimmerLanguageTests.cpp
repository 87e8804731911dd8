// The MuseGlimmer text model: how config.json's text section is read (the
// defaults, the θ pattern, "rope_parameters"), the model's logits against an
// independent double-precision pass over random weights (sliding and full
// layers, a full layer with rotation, the soft cap on and off), cached
// decoding against the full pass, and the refusals.
#include <LMVision/VLMError.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerLanguage.hpp>

#include "LMText/ReferenceMath.hpp"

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

LMVision::MuseGlimmerTextConfiguration textOf(const char* json) {
  return LMVision::MuseGlimmerTextConfiguration::decode(PlainValue::parse(json));
}

TEST(MuseGlimmerTextConfiguration, DefaultsAndTheRotaryPattern) {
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
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(t.layerRopeTheta[i], i % 4 == 3 ? 0.0f : c.slidingTheta) << c.json;
  }
  // Given types, derived θ: the θ list follows the types.
  const auto given = textOf(R"({"num_hidden_layers": 3, "layer_types": ["full_attention", "sliding_attention", "x"]})");
  EXPECT_EQ(given.layerRopeTheta, (std::vector<float>{0.0f, 500000.0f, 500000.0f}));
  EXPECT_FALSE(given.isSliding(2));
  // The record reads back from what it writes.
  const auto again = LMVision::MuseGlimmerTextConfiguration::decode(given.encode());
  EXPECT_EQ(again.layerTypes, given.layerTypes);
  EXPECT_EQ(again.layerRopeTheta, given.layerRopeTheta);
}

TEST(MuseGlimmerTextConfiguration, ShortPerLayerListsAndWrongTypesAreRefused) {
  EXPECT_THROW(textOf(R"({"num_hidden_layers": 3, "layer_types": ["full_attention"]})").validate(),
               LMCommon::ModelFactoryError);
  EXPECT_THROW(textOf(R"({"num_hidden_layers": 3, "layer_rope_theta": [1, 2]})").validate(),
               LMCommon::ModelFactoryError);
  EXPECT_THROW(textOf(R"({"hidden_size": "wide"})"), std::exception);
  EXPECT_THROW(LMVision::MuseGlimmerTextConfiguration::decode(PlainValue::parse("[]")), std::exception);
}

// A four-layer model: sliding, full, sliding, and a full layer that rotates.
LMVision::MuseGlimmerTextConfiguration tinyText(float softcap) {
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
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.4f);
  std::map<std::string, Array> flat;
  std::map<std::string, Vector> values;
  for (const auto& [key, value] : model.flattenedParameters()) {
    std::vector<float> v(static_cast<std::size_t>(value.size()));
    for (float& x : v) x = normal(rng);
    flat.emplace(key, Array(v, value.shape()));
    values.emplace(key, Vector(v.begin(), v.end()));
  }
  model.update(flat);
  return values;
}

struct Reference {
  const LMVision::MuseGlimmerTextConfiguration& c;
  const std::map<std::string, Vector>& p;

  Matrix matrix(const std::string& key, std::int64_t rows) const {
    const Vector& flat = p.at(key);
    const auto cols = static_cast<std::int64_t>(flat.size()) / rows;
    Matrix m(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) m[r] = Vector(flat.begin() + r * cols, flat.begin() + (r + 1) * cols);
    return m;
  }
  Vector centred(const Vector& x, const std::string& key, double eps) const {
    Vector w = p.at(key);
    for (double& v : w) v += 1.0;
    return LMTextTesting::reference::rmsNorm(x, w, eps);
  }
  static Vector plain(const Vector& x, double eps) {
    return LMTextTesting::reference::rmsNorm(x, Vector(x.size(), 1.0), eps);
  }
  Vector rotate(Vector x, double theta, std::int64_t position) const {
    const std::size_t d = x.size(), half = d / 2;
    for (std::size_t i = 0; i < half; ++i) {
      const double angle = static_cast<double>(position) * std::pow(theta, -2.0 * static_cast<double>(i) / d);
      const double a = x[i], b = x[i + half];
      x[i] = a * std::cos(angle) - b * std::sin(angle);
      x[i + half] = a * std::sin(angle) + b * std::cos(angle);
    }
    return x;
  }

  // Logits of every position of the prompt.
  Matrix logits(const std::vector<int>& ids) const {
    const std::int64_t D = c.hiddenSize, H = c.attentionHeads, K = c.kvHeads, d = c.headDimensions;
    const std::size_t L = ids.size();
    const Matrix embed = matrix("model.embed_tokens.weight", c.vocabularySize);
    Matrix h(L);
    for (std::size_t t = 0; t < L; ++t) h[t] = plain(embed[ids[t]], c.rmsNormEps);
    for (std::int64_t layer = 0; layer < c.hiddenLayers; ++layer) {
      const std::string pre = "model.layers." + std::to_string(layer) + ".";
      const double theta = c.layerRopeTheta[layer];
      const bool sliding = c.isSliding(layer);
      std::vector<Matrix> q(L), k(L), v(L);
      Matrix gates(L), normed(L);
      for (std::size_t t = 0; t < L; ++t) {
        normed[t] = centred(h[t], pre + "input_layernorm.weight", c.rmsNormEps);
        const Vector qa = LMTextTesting::reference::linear(normed[t], matrix(pre + "self_attn.q_proj.weight", H * d));
        const Vector ka = LMTextTesting::reference::linear(normed[t], matrix(pre + "self_attn.k_proj.weight", K * d));
        const Vector va = LMTextTesting::reference::linear(normed[t], matrix(pre + "self_attn.v_proj.weight", K * d));
        gates[t] = LMTextTesting::reference::linear(normed[t], matrix(pre + "self_attn.gate_proj.weight", H * d));
        for (std::int64_t head = 0; head < H; ++head) {
          Vector one(qa.begin() + head * d, qa.begin() + (head + 1) * d);
          one = plain(one, c.rmsNormEps);
          for (double& x : one) x *= c.qkScaleFactor;
          q[t].push_back(theta != 0 ? rotate(one, theta, static_cast<std::int64_t>(t)) : one);
        }
        for (std::int64_t head = 0; head < K; ++head) {
          Vector one = plain(Vector(ka.begin() + head * d, ka.begin() + (head + 1) * d), c.rmsNormEps);
          k[t].push_back(theta != 0 ? rotate(one, theta, static_cast<std::int64_t>(t)) : one);
          v[t].push_back(Vector(va.begin() + head * d, va.begin() + (head + 1) * d));
        }
      }
      for (std::size_t t = 0; t < L; ++t) {
        Vector o;
        for (std::int64_t head = 0; head < H; ++head) {
          const std::int64_t kv = head / (H / K);
          std::vector<double> scores;
          std::vector<std::size_t> seen;
          for (std::size_t j = 0; j <= t; ++j) {
            if (sliding && t - j >= static_cast<std::size_t>(c.slidingWindow)) continue;
            double s = 0;
            for (std::int64_t i = 0; i < d; ++i) s += q[t][head][i] * k[j][kv][i];
            scores.push_back(s / std::sqrt(static_cast<double>(d)));
            seen.push_back(j);
          }
          double top = scores[0], sum = 0;
          for (double s : scores) top = std::max(top, s);
          for (double& s : scores) sum += (s = std::exp(s - top));
          Vector mixed(d, 0.0);
          for (std::size_t n = 0; n < seen.size(); ++n)
            for (std::int64_t i = 0; i < d; ++i) mixed[i] += scores[n] / sum * v[seen[n]][kv][i];
          o.insert(o.end(), mixed.begin(), mixed.end());
        }
        for (std::size_t i = 0; i < o.size(); ++i) o[i] *= LMTextTesting::reference::sigmoid(gates[t][i]);
        Vector a = LMTextTesting::reference::linear(o, matrix(pre + "self_attn.o_proj.weight", D));
        a = centred(a, pre + "post_attention_layernorm.weight", c.postNormEps);
        for (std::int64_t i = 0; i < D; ++i) h[t][i] += a[i];
        const Vector n = centred(h[t], pre + "pre_feedforward_layernorm.weight", c.rmsNormEps);
        const Vector g = LMTextTesting::reference::linear(n, matrix(pre + "mlp.gate_proj.weight", c.intermediateSize));
        const Vector u = LMTextTesting::reference::linear(n, matrix(pre + "mlp.up_proj.weight", c.intermediateSize));
        Vector gu(g.size());
        for (std::size_t i = 0; i < g.size(); ++i) gu[i] = LMTextTesting::reference::silu(g[i]) * u[i];
        Vector m = LMTextTesting::reference::linear(gu, matrix(pre + "mlp.down_proj.weight", D));
        m = centred(m, pre + "post_feedforward_layernorm.weight", c.postNormEps);
        for (std::int64_t i = 0; i < D; ++i) h[t][i] += m[i];
      }
    }
    Matrix out(L);
    for (std::size_t t = 0; t < L; ++t) {
      const Vector n = LMTextTesting::reference::rmsNorm(h[t], p.at("model.norm.weight"), c.rmsNormEps);
      out[t] = LMTextTesting::reference::linear(n, matrix("lm_head.weight", c.vocabularySize));
      for (double& x : out[t]) {
        x *= c.outputMultiplier;
        if (c.finalLogitSoftcapping > 0) x = std::tanh(x / c.finalLogitSoftcapping) * c.finalLogitSoftcapping;
      }
    }
    return out;
  }
};

void expectRowNear(const std::vector<float>& got, std::size_t offset, const Vector& want, const std::string& what) {
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[offset + i], want[i], 2e-3) << what << " at " << i;
}

TEST(MuseGlimmerLanguageModel, LogitsAndCachedDecodingEqualTheReference) {
  const std::vector<int> ids{3, 17, 5, 39, 0, 22, 8};
  for (const float softcap : {2.0f, 0.0f}) {
    const auto config = tinyText(softcap);
    LMVision::MuseGlimmerLanguageModel model(config);
    const auto values = fillRandomly(model, 7);
    const Matrix want = Reference{config, values}.logits(ids);
    const auto L = static_cast<std::int64_t>(ids.size());
    const std::vector<float> full =
        arrays::astype(model(Array(ids, {1, L}), nullptr), arrays::Dtype::Float32).toVector<float>();
    for (std::size_t t = 0; t < ids.size(); ++t)
      expectRowNear(full, t * 40, want[t], "full pass, position " + std::to_string(t));

    // A two-token prefill, then one token at a time past the window.
    auto caches = model.newCache(nullptr);
    const std::vector<float> first =
        arrays::astype(model(Array(std::vector<int>{ids[0], ids[1]}, {1, 2}), &caches), arrays::Dtype::Float32)
            .toVector<float>();
    expectRowNear(first, 40, want[1], "prefill");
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
  const Array raw = LMText::applyEmbedding(*model.child("model"), "embed_tokens", ids);
  const auto viaIds = model(ids, nullptr).toVector<float>();
  const auto viaNormed = model(std::nullopt, nullptr, normed).toVector<float>();
  const auto viaRaw = model(std::nullopt, nullptr, raw).toVector<float>();
  for (std::size_t i = 0; i < viaIds.size(); ++i) ASSERT_NEAR(viaIds[i], viaNormed[i], 1e-5);
  double apart = 0;
  for (std::size_t i = 0; i < viaIds.size(); ++i) apart = std::max(apart, std::fabs(double(viaIds[i]) - viaRaw[i]));
  EXPECT_GT(apart, 1e-3);
}

TEST(MuseGlimmerLanguageModel, ShortCacheListsAndWideBatchesAreRefused) {
  const auto config = tinyText(0.0f);
  LMVision::MuseGlimmerLanguageModel model(config);
  fillRandomly(model, 5);
  auto caches = model.newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  caches.pop_back();
  EXPECT_THROW(model(Array(std::vector<int>{1}, {1, 1}), &caches), LMVision::VLMError);
  EXPECT_THROW(model(Array(std::vector<int>{1, 2}, {2, 1}), nullptr), LMVision::VLMError);
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>(4, 2)));
}

}  // namespace MuseGlimmerTextTesting
