/*
 * Runs one uncached, double-precision forward pass over a prompt and returns the logits together
 * with the routing decisions that led to them. Values that depend on the model family are settled
 * first: key names, rotary periods, sliding layers and which layers are sparse. Each layer then
 * adds attention and a feed-forward to the hidden states h, which stay unnormalised between
 * layers. The feed-forward takes one of three paths: dense, GPT-OSS experts, or the SiLU-gated
 * experts of the other families. Results are appended layer by layer, so index i of a per-layer
 * vector is layer i.
 */
#include "MoEReference.hpp"
#include "ReferenceMath.hpp"
#include "ReferenceWeights.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

namespace LMTextTesting {

namespace {

using namespace reference;

// The rows of one expert of an MXFP4 bank: codes [E, rows, G, 16] bytes (low
// nibble first) with exponents [E, rows, G].
Matrix mxfp4Rows(const ReferenceTensor& blocks, const ReferenceTensor& scales, std::int64_t expert) {
  // Indexed by the 4-bit code: bit 3 is the sign, so codes 8 to 15 mirror 0 to 7.
  static const double values[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6};
  const std::int64_t rows = blocks.shape[1], groups = blocks.shape[2], bytes = blocks.shape[3];
  Matrix out(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t g = 0; g < groups; ++g) {
      // The leading axes are flattened with the expert outermost: with 4 rows of 2 groups, expert
      // 1, row 2, group 1 is block (1 * 4 + 2) * 2 + 1 = 13.
      const std::size_t block = static_cast<std::size_t>((expert * rows + r) * groups + g);
      // The exponent byte is biased by 127, so 127 gives a factor of 1 and 130 gives 8; the whole
      // block shares it.
      const double factor = std::ldexp(1.0, static_cast<int>(scales.bytes[block]) - 127);
      for (std::int64_t b = 0; b < bytes; ++b) {
        const std::uint8_t byte = blocks.bytes[block * static_cast<std::size_t>(bytes) + static_cast<std::size_t>(b)];
        // The order of the two pushes is the column order: byte 0x52 yields code 2 (1.0) first,
        // then code 5 (3.0).
        out[r].push_back(values[byte & 0x0F] * factor);
        out[r].push_back(values[byte >> 4] * factor);
      }
    }
  return out;
}

}  // namespace

// Token ids index the embedding rows directly, so each must lie inside the vocabulary. An
// unsupported model_type throws before any layer runs.
MoEReferencePass moeReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens) {
  std::ifstream configFile(folder / "config.json");
  const auto c = nlohmann::json::parse(configFile);
  const ReferenceWeights w(folder, c);
  const std::string family = c.at("model_type");
  const bool qwen = family == "qwen3_moe", mixtral = family == "mixtral", olmoe = family == "olmoe",
             phimoe = family == "phimoe", gptoss = family == "gpt_oss";
  if (!qwen && !mixtral && !olmoe && !phimoe && !gptoss) throw std::runtime_error("no reference for " + family);

  const std::int64_t hidden = c.at("hidden_size"), heads = c.at("num_attention_heads");
  const std::int64_t kvHeads = c.value("num_key_value_heads", heads), layers = c.at("num_hidden_layers");
  // An explicit head_dim wins, since a head need not be hidden / heads wide; all later offsets
  // into query, key and value rows are multiples of D.
  const auto D = static_cast<std::size_t>(c.contains("head_dim") ? c["head_dim"].get<std::int64_t>() : hidden / heads);
  const double eps = c.value("rms_norm_eps", 1e-5);
  const std::int64_t experts = c.value(mixtral || phimoe || gptoss ? "num_local_experts" : "num_experts", 8);
  const auto k = static_cast<std::size_t>(c.value("num_experts_per_tok", 2));
  // Read only by the routing branch that takes its softmax over all experts; the other branches
  // normalise over the chosen ones regardless.
  const bool normalizeTopK = c.value("norm_topk_prob", false);
  const std::string blockName = mixtral || phimoe ? "block_sparse_moe" : "mlp";
  const double base = c.value("rope_theta", qwen || mixtral ? 1e6 : gptoss ? 150000.0 : 1e4);
  const bool traditional = c.value("rope_traditional", false);
  // Linear scaling divides the position: with a factor of 4, position 8 is rotated as position 2.
  double positionScale = 1;
  if (qwen && c.contains("rope_scaling") && c["rope_scaling"].value("type", "") == "linear")
    positionScale = 1.0 / c["rope_scaling"]["factor"].get<double>();
  // PhiMoE: every pair's period is stretched by its long factor and the
  // rotated features scaled by the context-extension magnitude.
  Vector longFactor(D / 2, 1.0);
  double magnitude = 1;
  if (phimoe) {
    if (c.contains("rope_scaling") && c["rope_scaling"].contains("long_factor")) {
      const auto factors = c["rope_scaling"]["long_factor"].get<std::vector<double>>();
      // A list with a single entry applies to every pair; otherwise there must be at least D / 2
      // entries.
      for (std::size_t i = 0; i < longFactor.size(); ++i) longFactor[i] = factors.size() == 1 ? factors[0] : factors[i];
    }
    const double extension =
        c.at("max_position_embeddings").get<double>() / c.at("original_max_position_embeddings").get<double>();
    // Extending 4096 positions to 131072 gives an extension of 32 and a magnitude of sqrt(1 + ln
    // 32 / ln 4096), about 1.19. Without an extension it stays 1.
    if (extension > 1)
      magnitude = std::sqrt(1 + std::log(extension) / std::log(c.at("original_max_position_embeddings").get<double>()));
  }
  // GPT-OSS: YaRN blends each pair's period between the original and the
  // stretched one across a band of pairs, and scales rotated features by
  // 1 + 0.1 ln factor; sliding layers see the last sliding_window positions.
  Vector periodOverride;
  std::vector<bool> slidingLayer(static_cast<std::size_t>(layers), false);
  std::size_t window = std::numeric_limits<std::size_t>::max();
  if (gptoss) {
    const auto& scaling = c.at("rope_scaling");
    const double factor = scaling.value("factor", 32.0), betaFast = scaling.value("beta_fast", 32.0),
                 betaSlow = scaling.value("beta_slow", 1.0);
    const double original = scaling.value("original_max_position_embeddings", 4096);
    const double d = static_cast<double>(D);
    // Solves for the pair index whose rotation makes beta full turns over the original context.
    // With d = 64, original = 4096, base = 150000 and betas 32 and 1, the raw indices are about
    // 8.09 and 17.4, so the band runs from 8 to 18.
    double low = std::max(0.0, std::floor(d * std::log(original / (2 * betaFast * M_PI)) / (2 * std::log(base))));
    double high = std::min(d - 1, std::ceil(d * std::log(original / (2 * betaSlow * M_PI)) / (2 * std::log(base))));
    // An empty band would make the division by high - low below a division by zero.
    if (low == high) high += 0.001;
    for (std::size_t j = 0; j < D / 2; ++j) {
      const double extrapolated = std::pow(base, 2.0 * static_cast<double>(j) / d);
      // The share of the original period: 1 up to low, 0 from high on. In a band from 8 to 18,
      // pair 13 keeps 0.5.
      const double keep = 1 - std::clamp((static_cast<double>(j) - low) / (high - low), 0.0, 1.0);
      const double interpolated = factor * extrapolated;
      // This interpolates the inverse periods, not the periods. Keep 1 leaves the original period
      // and keep 0 gives factor times it; with factor 32 and keep 0.5 the result is 32 / 16.5,
      // about 1.94 times the original.
      periodOverride.push_back(interpolated * extrapolated / (interpolated * keep + extrapolated * (1 - keep)));
    }
    if (factor > 1) magnitude = 1 + 0.1 * std::log(factor);
    window = c.at("sliding_window").get<std::size_t>();
    const auto types = c.at("layer_types").get<std::vector<std::string>>();
    // Any type other than "full_attention" counts as sliding. The list may not be longer than the
    // number of layers, which sizes slidingLayer.
    for (std::size_t i = 0; i < types.size(); ++i) slidingLayer[i] = types[i] != "full_attention";
  }
  std::vector<std::int64_t> denseLayers;
  if (qwen) denseLayers = c.at("mlp_only_layers").get<std::vector<std::int64_t>>();
  // A step of 1 with no dense layers makes every layer sparse, which is what the families other
  // than Qwen3MoE get.
  const std::int64_t sparseStep = qwen ? c.at("decoder_sparse_step").get<std::int64_t>() : 1;

  // Null where the checkpoint has no such bias, so layers with and without biases share one call.
  // The pointer refers to storage held by w and must not outlive it.
  auto biasOf = [&](const std::string& name) -> const Vector* {
    return w.has(name + ".bias") ? &w.flat(name + ".bias") : nullptr;
  };
  auto norm = [&](const Vector& x, const std::string& name) {
    return phimoe ? layerNorm(x, w.flat(name + ".weight"), w.flat(name + ".bias"), eps)
                  : rmsNorm(x, w.flat(name + ".weight"), eps);
  };
  // Rotates the D features of one head in place, starting at begin. A non-empty periodOverride
  // replaces both the base formula and the long factors.
  auto rotate = [&](Vector& v, std::size_t begin, double position) {
    const std::size_t half = D / 2;
    for (std::size_t i = 0; i < half; ++i) {
      const double period = periodOverride.empty()
                                ? std::pow(base, 2.0 * static_cast<double>(i) / static_cast<double>(D)) * longFactor[i]
                                : periodOverride[i];
      const double angle = position * positionScale / period;
      // Traditional layout pairs neighbours, the other pairs the two halves of the head: for D =
      // 8, pair 1 is features 2 and 3, or 1 and 5.
      const std::size_t a = begin + (traditional ? 2 * i : i), b = begin + (traditional ? 2 * i + 1 : i + half);
      // Queries and keys both pass through here, so the attention scores grow by the square of the
      // magnitude.
      const double x1 = v[a] * magnitude, x2 = v[b] * magnitude;
      v[a] = x1 * std::cos(angle) - x2 * std::sin(angle);
      v[b] = x1 * std::sin(angle) + x2 * std::cos(angle);
    }
  };

  const std::size_t T = tokens.size(), H = static_cast<std::size_t>(hidden);
  const Matrix embedding = w.matrix("model.embed_tokens");
  Matrix h(T);
  for (std::size_t t = 0; t < T; ++t) h[t] = embedding[static_cast<std::size_t>(tokens[t])];

  MoEReferencePass pass;
  // Infinity is the neutral start for the minimum and remains if no router ever has an expert left
  // over to compare with.
  pass.smallestRouterMargin = std::numeric_limits<double>::infinity();
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    const std::string a = p + "self_attn.";
    // Attention over the whole prompt.
    const Matrix wq = w.matrix(a + "q_proj"), wk = w.matrix(a + "k_proj"), wv = w.matrix(a + "v_proj");
    Matrix q(T), key(T), value(T);
    for (std::size_t t = 0; t < T; ++t) {
      const Vector x = norm(h[t], p + "input_layernorm");
      q[t] = linear(x, wq, biasOf(a + "q_proj"));
      key[t] = linear(x, wk, biasOf(a + "k_proj"));
      value[t] = linear(x, wv, biasOf(a + "v_proj"));
      // OLMoE normalises the whole row across all heads, unlike the per-head norm below; either
      // must come before the rotation.
      if (olmoe) {
        q[t] = rmsNorm(q[t], w.flat(a + "q_norm.weight"), eps);
        key[t] = rmsNorm(key[t], w.flat(a + "k_norm.weight"), eps);
      }
      // Normalises each head's D features separately, with one weight vector of length D shared by
      // all heads.
      auto headNorm = [&](Vector& row, std::int64_t count, const std::string& name) {
        for (std::size_t n = 0; n < static_cast<std::size_t>(count); ++n) {
          const Vector part(row.begin() + n * D, row.begin() + (n + 1) * D);
          const Vector normed = rmsNorm(part, w.flat(name + ".weight"), eps);
          std::copy(normed.begin(), normed.end(), row.begin() + n * D);
        }
      };
      if (qwen) {
        headNorm(q[t], heads, a + "q_norm");
        headNorm(key[t], kvHeads, a + "k_norm");
      }
      // With no cache, the index in the prompt is the absolute position. Values are not rotated.
      for (std::size_t n = 0; n < static_cast<std::size_t>(heads); ++n) rotate(q[t], n * D, static_cast<double>(t));
      for (std::size_t n = 0; n < static_cast<std::size_t>(kvHeads); ++n) rotate(key[t], n * D, static_cast<double>(t));
    }
    Matrix attended(T, Vector(static_cast<std::size_t>(heads) * D, 0.0));
    const double scale = 1.0 / std::sqrt(static_cast<double>(D));
    const bool sliding = slidingLayer[static_cast<std::size_t>(layer)];
    for (std::size_t n = 0; n < static_cast<std::size_t>(heads); ++n) {
      // Consecutive query heads share a key/value head: with 8 heads and 2 key/value heads, query
      // head 5 reads 5 / 4 = 1. The head count must be a multiple of kvHeads.
      const std::size_t g = n / static_cast<std::size_t>(heads / kvHeads);
      // The sink is a per-head score that competes in the softmax without a value of its own.
      // Minus infinity leaves the maximum below unaffected where there is none.
      const double sink = gptoss ? w.flat(a + "sinks")[n] : -std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < T; ++i) {
        // The window includes the position itself: with window 4, position 6 sees 3 to 6.
        const std::size_t first = sliding && i >= window ? i + 1 - window : 0;
        Vector scores(i + 1, 0.0);
        double top = sink, total = 0;
        for (std::size_t j = first; j <= i; ++j) {
          double dot = 0;
          for (std::size_t d = 0; d < D; ++d) dot += q[i][n * D + d] * key[j][g * D + d];
          // The largest score is subtracted before exponentiating, so no exponential exceeds 1 and
          // none can overflow.
          top = std::max(top, scores[j] = dot * scale);
        }
        // The sink enters the total only, so the weights over real positions sum to less than 1
        // and the head can attend to almost nothing.
        if (gptoss) total += std::exp(sink - top);
        for (std::size_t j = first; j <= i; ++j) total += (scores[j] = std::exp(scores[j] - top));
        for (std::size_t j = first; j <= i; ++j)
          for (std::size_t d = 0; d < D; ++d) attended[i][n * D + d] += scores[j] / total * value[j][g * D + d];
      }
    }
    const Matrix wo = w.matrix(a + "o_proj");
    for (std::size_t t = 0; t < T; ++t) {
      const Vector o = linear(attended[t], wo, biasOf(a + "o_proj"));
      for (std::size_t i = 0; i < H; ++i) h[t][i] += o[i];
    }

    // Feed-forward: dense, or routed to k experts.
    Matrix inputs(T);
    for (std::size_t t = 0; t < T; ++t) inputs[t] = norm(h[t], p + "post_attention_layernorm");
    // Recorded before the dense test, as is the empty chosenExperts entry, so both vectors keep
    // one entry per layer.
    pass.feedForwardInputs.push_back(inputs);
    // The step counts layers from 1: a step of 2 makes layers 1, 3, 5 sparse, unless listed as
    // dense.
    const bool sparse =
        std::find(denseLayers.begin(), denseLayers.end(), layer) == denseLayers.end() && (layer + 1) % sparseStep == 0;
    pass.chosenExperts.emplace_back();
    if (!sparse) {
      const std::string m = p + "mlp.";
      const Matrix gate = w.matrix(m + "gate_proj"), up = w.matrix(m + "up_proj"), down = w.matrix(m + "down_proj");
      for (std::size_t t = 0; t < T; ++t) {
        Vector g = linear(inputs[t], gate, nullptr);
        const Vector u = linear(inputs[t], up, nullptr);
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = silu(g[i]) * u[i];
        const Vector out = linear(g, down, nullptr);
        for (std::size_t i = 0; i < H; ++i) h[t][i] += out[i];
      }
      continue;
    }
    const std::string b = p + blockName + ".";
    if (gptoss) {
      // Experts from MXFP4 blocks (gate rows even, up rows odd) or split
      // switch tensors, all with biases; a biased router.
      const std::string x = b + "experts.";
      const bool blocks = w.has(x + "gate_up_proj_blocks");
      std::vector<std::array<Matrix, 3>> bank(static_cast<std::size_t>(experts));
      std::vector<std::array<Vector, 3>> bankBias(static_cast<std::size_t>(experts));
      for (std::int64_t e = 0; e < experts; ++e) {
        auto& m = bank[static_cast<std::size_t>(e)];
        auto& bias = bankBias[static_cast<std::size_t>(e)];
        if (blocks) {
          const Matrix fused = mxfp4Rows(w.tensor(x + "gate_up_proj_blocks"), w.tensor(x + "gate_up_proj_scales"), e);
          // The biases of all experts lie end to end, hence the offset of e * width. The width
          // counts gate and up rows together.
          const Vector& fusedBias = w.flat(x + "gate_up_proj_bias");
          const std::size_t width = fused.size();
          for (std::size_t r = 0; r < width; ++r) {
            // Row 0 goes to the gate, row 1 to up, row 2 to the gate again; the bias entries must
            // be split the same way to stay with their rows.
            m[r % 2].push_back(fused[r]);
            bias[r % 2].push_back(fusedBias[static_cast<std::size_t>(e) * width + r]);
          }
          m[2] = mxfp4Rows(w.tensor(x + "down_proj_blocks"), w.tensor(x + "down_proj_scales"), e);
          const Vector& downBias = w.flat(x + "down_proj_bias");
          bias[2].assign(downBias.begin() + e * hidden, downBias.begin() + (e + 1) * hidden);
        } else {
          const char* split[3] = {"gate_proj", "up_proj", "down_proj"};
          for (int j = 0; j < 3; ++j) {
            m[j] = w.matrix(x + split[j], e);
            const Vector& all = w.flat(x + split[j] + ".bias");
            const std::size_t rows = m[j].size();
            bias[j].assign(all.begin() + static_cast<std::ptrdiff_t>(e * rows),
                           all.begin() + static_cast<std::ptrdiff_t>((e + 1) * rows));
          }
        }
      }
      const Matrix router = w.matrix(b + "router");
      for (std::size_t t = 0; t < T; ++t) {
        const Vector logits = linear(inputs[t], router, &w.flat(b + "router.bias"));
        std::vector<int> order(logits.size());
        std::iota(order.begin(), order.end(), 0);
        // Stability makes the lower expert index win a tie, which also shows up as a margin of 0.
        std::stable_sort(order.begin(), order.end(), [&](int l, int r) { return logits[l] > logits[r]; });
        // When every expert is chosen there is no runner-up, and order[k] would be past the end.
        if (k < order.size())
          pass.smallestRouterMargin = std::min(pass.smallestRouterMargin, logits[order[k - 1]] - logits[order[k]]);
        double total = 0;
        Vector weights(k);
        // A softmax over the chosen experts only: logits 2 and 1 give 1 and 0.368, and after
        // division by the total 0.731 and 0.269.
        for (std::size_t j = 0; j < k; ++j) total += (weights[j] = std::exp(logits[order[j]] - logits[order[0]]));
        for (std::size_t j = 0; j < k; ++j) {
          const auto e = static_cast<std::size_t>(order[j]);
          Vector gate = linear(inputs[t], bank[e][0], &bankBias[e][0]);
          const Vector up = linear(inputs[t], bank[e][1], &bankBias[e][1]);
          for (std::size_t i = 0; i < gate.size(); ++i) {
            // The gate is capped only from above, the up value on both sides: gate 10 and up -9
            // become 7 and -7, giving roughly 7 * (-7 + 1) = -42. The local named linear hides the
            // function only within this loop.
            const double glu = std::min(gate[i], 7.0), linear = std::clamp(up[i], -7.0, 7.0);
            gate[i] = glu / (1 + std::exp(-1.702 * glu)) * (linear + 1);
          }
          const Vector out = linear(gate, bank[e][2], &bankBias[e][2]);
          // Adding to h here is harmless to the remaining experts, which read inputs[t], computed
          // before the loop.
          for (std::size_t i = 0; i < H; ++i) h[t][i] += weights[j] / total * out[i];
        }
        std::vector<int> sorted(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
        // Index order replaces rank order, so two passes that choose the same experts compare
        // equal.
        std::sort(sorted.begin(), sorted.end());
        pass.chosenExperts.back().push_back(sorted);
      }
      continue;
    }
    const bool stacked = w.has(b + "switch_mlp.gate_proj.weight");
    const char* names[3] = {"gate_proj", "up_proj", "down_proj"};
    // Both name lists follow the order gate, up, down that the expert loop relies on; w2 is the
    // down projection, so it comes last.
    const char* checkpointNames[3] = {mixtral || phimoe ? "w1" : "gate_proj", mixtral || phimoe ? "w3" : "up_proj",
                                      mixtral || phimoe ? "w2" : "down_proj"};
    std::vector<std::array<Matrix, 3>> expertWeights(static_cast<std::size_t>(experts));
    for (std::int64_t e = 0; e < experts; ++e)
      for (int j = 0; j < 3; ++j)
        expertWeights[static_cast<std::size_t>(e)][j] =
            stacked ? w.matrix(b + "switch_mlp." + names[j], e)
                    : w.matrix(b + "experts." + std::to_string(e) + "." + checkpointNames[j]);
    const Matrix router = w.matrix(b + "gate");
    for (std::size_t t = 0; t < T; ++t) {
      const Vector logits = linear(inputs[t], router, nullptr);
      std::vector<int> order(logits.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return logits[x] > logits[y]; });
      if (k < order.size())
        pass.smallestRouterMargin = std::min(pass.smallestRouterMargin, logits[order[k - 1]] - logits[order[k]]);
      const std::vector<int> chosen(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
      // Weights: a softmax over the chosen logits (Mixtral, PhiMoE), or the
      // softmax over all experts, renormalised over the chosen on request.
      Vector weights(k);
      const double top = logits[order[0]];
      if (mixtral || phimoe) {
        double total = 0;
        for (std::size_t j = 0; j < k; ++j) total += (weights[j] = std::exp(logits[chosen[j]] - top));
        for (double& v : weights) v /= total;
      } else {
        double total = 0;
        // The denominator covers all experts, so the chosen weights sum to less than 1. Logits 2,
        // 1, 0 with k = 2 give 0.665 and 0.245; dividing by their sum of 0.910 on request gives
        // 0.731 and 0.269.
        for (double l : logits) total += std::exp(l - top);
        double chosenTotal = 0;
        for (std::size_t j = 0; j < k; ++j) chosenTotal += (weights[j] = std::exp(logits[chosen[j]] - top) / total);
        if (normalizeTopK)
          for (double& v : weights) v /= chosenTotal;
      }
      for (std::size_t j = 0; j < k; ++j) {
        const auto& ew = expertWeights[static_cast<std::size_t>(chosen[j])];
        Vector g = linear(inputs[t], ew[0], nullptr);
        const Vector u = linear(inputs[t], ew[1], nullptr);
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = silu(g[i]) * u[i];
        const Vector out = linear(g, ew[2], nullptr);
        for (std::size_t i = 0; i < H; ++i) h[t][i] += weights[j] * out[i];
      }
      std::vector<int> sorted = chosen;
      std::sort(sorted.begin(), sorted.end());
      pass.chosenExperts.back().push_back(sorted);
    }
  }
  for (Vector& row : h) row = norm(row, "model.norm");
  const bool ownHead = w.has("lm_head.weight");
  // Without a head of its own the model reuses the embedding matrix, and then no head bias is
  // looked up.
  const Matrix head = ownHead ? w.matrix("lm_head") : embedding;
  for (const Vector& row : h) pass.logits.push_back(linear(row, head, ownHead ? biasOf("lm_head") : nullptr));
  return pass;
}

}  // namespace LMTextTesting
