/*
 * Computes the logits of five kinds of language model with plain loops in double arithmetic, one
 * vector per input token. The entry point at the end reads the folder's config, opens the weights
 * and picks a pass by model type. A pass embeds the tokens, sends the whole list of hidden vectors
 * through its layers, then applies the final norm and the output head to each position. Mixers
 * take the full normed sequence and start from a zero state, so nothing carries over between
 * calls. Passes that route to experts also record how narrow their closest routing decision was.
 */
#include "SSMReference.hpp"

#include "ReferenceMath.hpp"
#include "ReferenceWeights.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

namespace LMTextTesting {

namespace {

using namespace reference;

// Past 30 the exact result exceeds v by less than 1e-13, so v itself is returned; this also keeps
// std::exp from overflowing to infinity for large v.
double ssmSoftplus(double v) { return v > 30 ? v : std::log1p(std::exp(v)); }
// Returns a + scale * b. The first argument is taken by value, so the caller's vector stays as it
// was; b must be at least as long as a. The scale carries residual multipliers and expert weights.
Vector ssmAdd(Vector a, const Vector& b, double scale = 1.0) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += scale * b[i];
  return a;
}

// Sizes and options of one ssmMixer call. Passes fill the first five fields by position, so their
// order must not change. heads has to be a multiple of groups, because each group serves an equal
// run of heads.
struct SSMMixerShape {
  std::int64_t heads, headDim, groups, state, kernel;
  // Clamp range for the step size of each head. The defaults change nothing, since softplus is not
  // negative.
  double low = 0, high = std::numeric_limits<double>::infinity();
  // Order of the output norm and the SiLU gate; with none the gate is applied and no norm weight
  // is read.
  enum class Gate { gateThenNorm, normThenGate, none } gate = Gate::gateThenNorm;
  double eps = 1e-5;
  // The gated norm over this many runs of consecutive channels apart.
  std::int64_t normGroups = 1;
};

// The mixer over a whole sequence from a zero state.
std::vector<Vector> ssmMixer(const ReferenceWeights& w, const std::string& m, const SSMMixerShape& s,
                             const std::vector<Vector>& u) {
  const std::int64_t I = s.heads * s.headDim, GN = s.groups * s.state, W = I + 2 * GN, K = s.kernel;
  const Matrix inProj = w.matrix(m + "in_proj"), outProj = w.matrix(m + "out_proj");
  const Vector& taps = w.flat(m + "conv1d.weight");  // [W, 1, K] and [W, K, 1] flatten alike
  const Vector bias = w.has(m + "conv1d.bias") ? w.flat(m + "conv1d.bias") : Vector(W, 0.0);
  const Vector &dtBias = w.flat(m + "dt_bias"), &aLog = w.flat(m + "A_log"), &D = w.flat(m + "D");
  const std::size_t T = u.size();
  std::vector<Vector> projected(T);
  for (std::size_t t = 0; t < T; ++t) projected[t] = linear(u[t], inProj);
  // One row of state cells per inner channel, kept across the time loop; each token updates it in
  // place, so tokens must be visited in order.
  std::vector<double> state(static_cast<std::size_t>(s.heads * s.headDim * s.state), 0.0);
  std::vector<Vector> out(T);
  // Heads that share one group. With 8 heads in 2 groups this is 4, so heads 0 to 3 read group 0;
  // a remainder would push the last heads past the final group.
  const std::int64_t perGroup = s.heads / s.groups;
  for (std::size_t t = 0; t < T; ++t) {
    Vector conv(static_cast<std::size_t>(W));
    for (std::int64_t c = 0; c < W; ++c) {
      double sum = bias[c];
      for (std::int64_t j = 0; j < K; ++j) {
        // Causal convolution: the last tap falls on token t and earlier taps on earlier tokens.
        // With K = 4 and t = 1 the positions are -2, -1, 0 and 1; the negative ones are skipped,
        // which equals zero padding on the left.
        const std::int64_t at = static_cast<std::int64_t>(t) - (K - 1) + j;
        if (at >= 0) sum += taps[c * K + j] * projected[at][I + c];
      }
      conv[c] = silu(sum);
    }
    Vector y(static_cast<std::size_t>(I));
    for (std::int64_t head = 0; head < s.heads; ++head) {
      // The step size comes from the tail of the projection, which skips the convolution, and is
      // one value per head and token.
      const double dt = std::clamp(ssmSoftplus(projected[t][I + W + head] + dtBias[head]), s.low, s.high);
      // The exponent is zero or negative whatever aLog holds, so the decay cannot exceed 1 and the
      // state does not grow by itself.
      const double decay = std::exp(-std::exp(aLog[head]) * dt);
      const std::int64_t g = head / perGroup;
      for (std::int64_t p = 0; p < s.headDim; ++p) {
        const double x = conv[head * s.headDim + p];
        double acc = 0;
        for (std::int64_t n = 0; n < s.state; ++n) {
          double& cell = state[(head * s.headDim + p) * s.state + n];
          cell = decay * cell + dt * x * conv[I + g * s.state + n];
          acc += cell * conv[I + GN + g * s.state + n];
        }
        // The D term adds a direct path from the convolved input to the output, past the state.
        y[head * s.headDim + p] = acc + D[head] * x;
      }
    }
    Vector gated(static_cast<std::size_t>(I));
    // Fetched just for the modes that normalize, so a model without this norm need not have the
    // tensor.
    const Vector norm = s.gate == SSMMixerShape::Gate::none ? Vector() : w.flat(m + "norm.weight");
    if (s.gate == SSMMixerShape::Gate::normThenGate) {
      const Vector normed = rmsNorm(y, norm, s.eps);
      for (std::int64_t i = 0; i < I; ++i) gated[i] = normed[i] * silu(projected[t][i]);
    } else {
      for (std::int64_t i = 0; i < I; ++i) gated[i] = y[i] * silu(projected[t][i]);
      if (s.gate == SSMMixerShape::Gate::gateThenNorm) {
        // Each run is normalized by its own mean square with its own slice of the weight. With I =
        // 32 and normGroups = 2, channels 0 to 15 and 16 to 31 are handled apart; with 1 the run
        // is the full width.
        const std::size_t width = static_cast<std::size_t>(I / s.normGroups);
        for (std::size_t g = 0; g < static_cast<std::size_t>(s.normGroups); ++g) {
          const Vector part(gated.begin() + g * width, gated.begin() + (g + 1) * width);
          const Vector weight(norm.begin() + g * width, norm.begin() + (g + 1) * width);
          const Vector normed = rmsNorm(part, weight, s.eps);
          std::copy(normed.begin(), normed.end(), gated.begin() + g * width);
        }
      }
    }
    out[t] = linear(gated, outProj);
  }
  return out;
}

// Sizes and options of one ssmAttention call, also filled by position up to scale. heads must be a
// multiple of kvHeads. scale multiplies the raw dot product, so callers pass the finished factor,
// not the head size.
struct SSMAttentionShape {
  std::int64_t heads, kvHeads, headDim;
  double scale, keyMultiplier = 1.0, theta = 10000.0;
  bool rope = true;
};

// Rotary position embedding for one head whose d values start at offset. Value i pairs with value
// i + d / 2, not with its neighbour. With d = 8 and theta = 10000, pair 1 turns by 0.1 radians per
// position, and position 0 leaves the vector unchanged.
void ssmRotate(Vector& v, std::int64_t offset, std::int64_t d, std::size_t position, double theta) {
  const std::int64_t half = d / 2;
  for (std::int64_t i = 0; i < half; ++i) {
    const double angle = static_cast<double>(position) * std::pow(theta, -2.0 * static_cast<double>(i) / d);
    // Both halves are read before either is written, as each new value needs both old ones.
    const double a = v[offset + i], b = v[offset + i + half];
    v[offset + i] = a * std::cos(angle) - b * std::sin(angle);
    v[offset + i + half] = a * std::sin(angle) + b * std::cos(angle);
  }
}

std::vector<Vector> ssmAttention(const ReferenceWeights& w, const std::string& a, const SSMAttentionShape& s,
                                 const std::vector<Vector>& u) {
  const Matrix q = w.matrix(a + "q_proj"), k = w.matrix(a + "k_proj"), v = w.matrix(a + "v_proj"),
               o = w.matrix(a + "o_proj");
  const std::size_t T = u.size();
  // Query heads per key/value head: with 8 heads and 2 key/value heads this is 4, so query heads 0
  // to 3 share key/value head 0.
  const std::int64_t d = s.headDim, group = s.heads / s.kvHeads;
  std::vector<Vector> qs(T), ks(T), vs(T), out(T);
  for (std::size_t t = 0; t < T; ++t) {
    qs[t] = linear(u[t], q);
    ks[t] = linear(u[t], k);
    // Scaling the keys scales the scores alike; the values are left alone.
    for (double& x : ks[t]) x *= s.keyMultiplier;
    vs[t] = linear(u[t], v);
    // Skips just the rotation, so it has to come after all three projections.
    if (!s.rope) continue;
    for (std::int64_t h = 0; h < s.heads; ++h) ssmRotate(qs[t], h * d, d, t, s.theta);
    for (std::int64_t h = 0; h < s.kvHeads; ++h) ssmRotate(ks[t], h * d, d, t, s.theta);
  }
  for (std::size_t t = 0; t < T; ++t) {
    Vector joined(static_cast<std::size_t>(s.heads * d), 0.0);
    for (std::int64_t h = 0; h < s.heads; ++h) {
      const std::int64_t kh = h / group;
      // Token t scores itself and the tokens before it, which makes the attention causal without a
      // mask.
      std::vector<double> scores(t + 1);
      for (std::size_t j = 0; j <= t; ++j) {
        double dot = 0;
        for (std::int64_t i = 0; i < d; ++i) dot += qs[t][h * d + i] * ks[j][kh * d + i];
        scores[j] = dot * s.scale;
      }
      // Subtracting the largest score keeps every exponential at or below 1 and leaves the softmax
      // unchanged. The top entry gives exactly 1, so total cannot be zero.
      const double top = *std::max_element(scores.begin(), scores.end());
      double total = 0;
      // The assignment inside the sum replaces each score by its exponential; the division by
      // total follows when the values are mixed.
      for (double& x : scores) total += (x = std::exp(x - top));
      for (std::size_t j = 0; j <= t; ++j)
        for (std::int64_t i = 0; i < d; ++i) joined[h * d + i] += scores[j] / total * vs[j][kh * d + i];
    }
    out[t] = linear(joined, o);
  }
  return out;
}

// Multiplies the SiLU of one projection by the other, element by element, so gate and up must give
// equally wide results.
Vector ssmGatedMLP(const Matrix& gate, const Matrix& up, const Matrix& down, const Vector& x) {
  const Vector g = linear(x, gate), u = linear(x, up);
  Vector hidden(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) hidden[i] = silu(g[i]) * u[i];
  return linear(hidden, down);
}

// A tied model reuses the embedding matrix as output projection, giving one logit per embedding
// row.
Vector ssmHead(const ReferenceWeights& w, const std::string& embedding, bool tied, const Vector& h) {
  return linear(h, w.matrix(tied ? embedding : std::string("lm_head")));
}

std::vector<Vector> ssmEmbed(const ReferenceWeights& w, const std::string& name,
                             const std::vector<std::int32_t>& tokens) {
  std::vector<Vector> out;
  // Asks for a one-row slice that starts at the token's row, so tokens must be valid row numbers.
  for (std::int32_t token : tokens) out.push_back(w.matrix(name, -1, token, 1)[0]);
  return out;
}

// A key that is missing, null or not a number gives the fallback, whereas json's value() would
// throw on a null.
double ssmNumber(const nlohmann::json& c, const char* key, double fallback) {
  return c.contains(key) && c[key].is_number() ? c[key].get<double>() : fallback;
}

SSMReferencePass ssmMamba2(const ReferenceWeights& w, const nlohmann::json& c,
                           const std::vector<std::int32_t>& tokens) {
  // state_size is read even when ssm_state_size is present, since the fallback argument is
  // evaluated first; the config therefore has to contain it.
  SSMMixerShape s{c["num_heads"], c["head_dim"], c.value("n_groups", 1),
                  c.value("ssm_state_size", c["state_size"].get<std::int64_t>()), c["conv_kernel"]};
  const auto limit = c.value("time_step_limit", std::vector<double>{});
  // The first entry is the lower bound and the second the upper; a missing entry leaves the
  // default, unclamped end.
  if (!limit.empty()) s.low = limit[0];
  if (limit.size() >= 2) s.high = limit[1];
  s.eps = ssmNumber(c, "layer_norm_epsilon", 1e-5);
  std::vector<Vector> h = ssmEmbed(w, "backbone.embeddings", tokens);
  for (std::int64_t i = 0; i < c["num_hidden_layers"].get<std::int64_t>(); ++i) {
    const std::string p = "backbone.layers." + std::to_string(i) + ".";
    std::vector<Vector> normed;
    // This norm uses a fixed epsilon; the one from the config goes to the mixer's inner norm and
    // to the final norm.
    for (const auto& x : h) normed.push_back(rmsNorm(x, w.flat(p + "norm.weight"), 1e-5));
    const auto mixed = ssmMixer(w, p + "mixer.", s, normed);
    for (std::size_t t = 0; t < h.size(); ++t) h[t] = ssmAdd(h[t], mixed[t]);
  }
  SSMReferencePass pass;
  // Infinity says that no routing took place: this pass has no experts, so the value stays as set
  // here.
  pass.smallestRouterMargin = std::numeric_limits<double>::infinity();
  const bool tied = c.value("tie_word_embeddings", false);
  for (const auto& x : h)
    pass.logits.push_back(ssmHead(w, "backbone.embeddings", tied, rmsNorm(x, w.flat("backbone.norm_f.weight"), s.eps)));
  return pass;
}

// The weights are not const because this pass may rescale them in place before running. Each layer
// runs the state-space mixer and attention side by side, then a gated feed-forward step.
SSMReferencePass ssmFalconH1(ReferenceWeights& w, const nlohmann::json& c, const std::vector<std::int32_t>& tokens) {
  const std::int64_t layers = c["num_hidden_layers"], H = c["hidden_size"];
  const std::int64_t heads = c["mamba_n_heads"], headDim = c["mamba_d_head"], groups = c["mamba_n_groups"],
                     state = c["mamba_d_state"];
  const double eps = ssmNumber(c, "rms_norm_eps", 1e-5), em = ssmNumber(c, "embedding_multiplier", 1),
               lm = ssmNumber(c, "lm_head_multiplier", 1);
  const bool tied = c.value("tie_word_embeddings", false);
  // A published checkpoint still holds the raw weights: fold the multipliers.
  const ReferenceTensor& probe = w.tensor("model.layers.0.mamba.conv1d.weight");
  // The axis order of the convolution weight tells the two forms apart: [W, 1, K] means raw, [W,
  // K, 1] means the multipliers are already in the weights and must not be applied twice. The test
  // relies on K being above 1.
  if (probe.shape[1] < probe.shape[2]) {
    const auto mlp = c["mlp_multipliers"].get<std::vector<double>>();
    const auto ssm = c["ssm_multipliers"].get<std::vector<double>>();
    Vector rows;
    // Row counts of the five parts of the input projection, in the order ssmMixer slices them:
    // gate, mixer input, input matrix, output matrix, step sizes. With 2 heads of 4, 1 group and
    // state 16 they are 8, 8, 16, 16 and 2, so rows holds 50 factors, one per output row.
    const std::int64_t widths[] = {heads * headDim, heads * headDim, groups * state, groups * state, heads};
    for (int s = 0; s < 5; ++s) rows.insert(rows.end(), static_cast<std::size_t>(widths[s]), ssm[s]);
    for (const std::string& name : w.names()) {
      // Multiplying a projection's input or output by a constant equals scaling its weight, so the
      // config's multipliers can all go into the matrices. The suffixes exclude each other, so a
      // tensor gets at most one branch; names that match none, such as up_proj, stay as they are.
      auto ends = [&](const char* suffix) { return name.ends_with(suffix); };
      if (ends("embed_tokens.weight"))
        w.scale(name, em);
      else if (ends("lm_head.weight"))
        w.scale(name, lm);
      else if (ends("q_proj.weight") || ends("k_proj.weight") || ends("v_proj.weight"))
        w.scale(name, ssmNumber(c, "attention_in_multiplier", 1));
      else if (ends("o_proj.weight"))
        w.scale(name, ssmNumber(c, "attention_out_multiplier", 1));
      else if (ends("out_proj.weight"))
        w.scale(name, ssmNumber(c, "ssm_out_multiplier", 1));
      else if (ends("gate_proj.weight"))
        w.scale(name, mlp[0]);
      else if (ends("down_proj.weight"))
        w.scale(name, mlp[1]);
      else if (ends("in_proj.weight"))
        w.scale(name, ssmNumber(c, "ssm_in_multiplier", 1), &rows);
    }
  }
  SSMMixerShape s{heads, headDim, groups, state, c["mamba_d_conv"]};
  // mamba_norm_before_gate matters just when mamba_rms_norm is on. The step size range keeps its
  // defaults here, so it is not clamped.
  s.gate = !c.value("mamba_rms_norm", false)         ? SSMMixerShape::Gate::none
           : c.value("mamba_norm_before_gate", true) ? SSMMixerShape::Gate::normThenGate
                                                     : SSMMixerShape::Gate::gateThenNorm;
  s.eps = eps;
  SSMAttentionShape a{c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"], 0.0};
  // The usual 1 / sqrt(head size): a head of 64 gives 0.125.
  a.scale = 1.0 / std::sqrt(static_cast<double>(a.headDim));
  a.keyMultiplier = ssmNumber(c, "key_multiplier", 1);
  a.theta = ssmNumber(c, "rope_theta", 100000.0);
  std::vector<Vector> h = ssmEmbed(w, "model.embed_tokens", tokens);
  for (std::int64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    std::vector<Vector> u;
    for (const auto& x : h) u.push_back(rmsNorm(x, w.flat(p + "input_layernorm.weight"), eps));
    // Both branches read the same normed input, and neither sees the other's output; their results
    // are added to the residual together.
    const auto m = ssmMixer(w, p + "mamba.", s, u);
    const auto att = ssmAttention(w, p + "self_attn.", a, u);
    const Matrix gate = w.matrix(p + "feed_forward.gate_proj"), up = w.matrix(p + "feed_forward.up_proj"),
                 down = w.matrix(p + "feed_forward.down_proj");
    for (std::size_t t = 0; t < h.size(); ++t) {
      // The feed-forward step norms the sum of the residual and both branches, so r has to be
      // complete first.
      const Vector r = ssmAdd(ssmAdd(h[t], m[t]), att[t]);
      h[t] = ssmAdd(r, ssmGatedMLP(gate, up, down, rmsNorm(r, w.flat(p + "pre_ff_layernorm.weight"), eps)));
    }
  }
  SSMReferencePass pass;
  pass.smallestRouterMargin = std::numeric_limits<double>::infinity();
  for (const auto& x : h) {
    Vector logits = ssmHead(w, "model.embed_tokens", tied, rmsNorm(x, w.flat("model.final_layernorm.weight"), eps));
    // A tied head reuses the embedding matrix, which already carries em. Multiplying by lm / em
    // removes that factor and adds the head's own: em = 4 and lm = 0.5 give 0.125. An untied head
    // has lm in its weight.
    if (tied)
      for (double& v : logits) v *= lm / em;
    pass.logits.push_back(std::move(logits));
  }
  (void)H;
  return pass;
}

// Layers take either the state-space mixer or attention, then a dense or expert feed-forward step.
// Multipliers act on the hidden vectors here, so the weights stay const.
SSMReferencePass ssmGranite(const ReferenceWeights& w, const nlohmann::json& c,
                            const std::vector<std::int32_t>& tokens) {
  const auto types = c["layer_types"].get<std::vector<std::string>>();
  const double eps = c["rms_norm_eps"], residual = c["residual_multiplier"];
  const std::int64_t H = c["hidden_size"];
  SSMMixerShape s{c["mamba_n_heads"], c["mamba_d_head"], c["mamba_n_groups"], c["mamba_d_state"], c["mamba_d_conv"]};
  s.low = 0.001;
  s.high = 100.0;
  // front and back make a one-entry list set both bounds; a missing or empty list keeps 0.001 and
  // 100.
  if (c.contains("time_step_limit") && !c["time_step_limit"].empty()) {
    s.low = c["time_step_limit"].front();
    s.high = c["time_step_limit"].back();
  }
  s.eps = eps;
  // The head size is derived from the hidden size, and the score factor comes straight from the
  // config instead of 1 / sqrt(head size).
  SSMAttentionShape a{c["num_attention_heads"], c["num_key_value_heads"],
                      H / c["num_attention_heads"].get<std::int64_t>(), c["attention_multiplier"]};
  a.theta = c["rope_theta"];
  // Any value but "nope" turns the rotation on, and so does a missing key.
  a.rope = c.value("position_embedding_type", std::string("rope")) != "nope";
  const std::int64_t E = c.value("num_local_experts", 0), k = c.value("num_experts_per_tok", 0);
  SSMReferencePass pass;
  pass.smallestRouterMargin = std::numeric_limits<double>::infinity();
  std::vector<Vector> h = ssmEmbed(w, "model.embed_tokens", tokens);
  for (auto& x : h)
    for (double& v : x) v *= c["embedding_multiplier"].get<double>();
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    std::vector<Vector> u;
    for (const auto& x : h) u.push_back(rmsNorm(x, w.flat(p + "input_layernorm.weight"), eps));
    // Every layer type other than "mamba" is run as attention.
    const auto mixed = types[i] == "mamba" ? ssmMixer(w, p + "mamba.", s, u) : ssmAttention(w, p + "self_attn.", a, u);
    for (std::size_t t = 0; t < h.size(); ++t) h[t] = ssmAdd(h[t], mixed[t], residual);
    for (std::size_t t = 0; t < h.size(); ++t) {
      const Vector n = rmsNorm(h[t], w.flat(p + "post_attention_layernorm.weight"), eps);
      Vector m(static_cast<std::size_t>(H), 0.0);
      if (E <= 0) {
        // Separate projections win if present, whether stored as a plain weight or with scales.
        // Otherwise gate and up share input_linear: rows 0 to F - 1 are the gate, rows F to 2F - 1
        // the up projection.
        if (w.has(p + "mlp.gate_proj.weight") || w.has(p + "mlp.gate_proj.scales")) {
          m = ssmGatedMLP(w.matrix(p + "mlp.gate_proj"), w.matrix(p + "mlp.up_proj"), w.matrix(p + "mlp.down_proj"), n);
        } else {
          const std::int64_t F = c["intermediate_size"];
          m = ssmGatedMLP(w.matrix(p + "shared_mlp.input_linear", -1, 0, F),
                          w.matrix(p + "shared_mlp.input_linear", -1, F, F), w.matrix(p + "shared_mlp.output_linear"),
                          n);
        }
      } else {
        const std::string moe = p + "block_sparse_moe.";
        const Vector logits = linear(n, w.matrix(moe + "router.layer"));
        std::vector<int> order(static_cast<std::size_t>(E));
        std::iota(order.begin(), order.end(), 0);
        // Ranks all experts, not just the first k, because the margin below needs the first one
        // left out. Equal logits may come out in either order.
        std::sort(order.begin(), order.end(), [&](int x, int y) { return logits[x] > logits[y]; });
        // Gap between the last expert taken and the first left out, kept as a minimum over tokens
        // and layers. Logits 2.0, 1.5 and 1.4 with k = 2 give 0.1; a tiny gap means rounding alone
        // could change the choice. With k = E nothing is left out and order[k] would be out of
        // range.
        if (k < E)
          pass.smallestRouterMargin = std::min(pass.smallestRouterMargin, logits[order[k - 1]] - logits[order[k]]);
        double total = 0;
        std::vector<double> weights(static_cast<std::size_t>(k));
        // Softmax over the chosen experts alone, shifted by the top logit so the exponentials stay
        // at or below 1. Logits 3 and 2 give 1 and 0.368, thus weights of about 0.731 and 0.269.
        for (std::int64_t j = 0; j < k; ++j) total += (weights[j] = std::exp(logits[order[j]] - logits[order[0]]));
        const std::int64_t F = c["intermediate_size"];
        // The fused form holds gate and up rows of each expert in one tensor; the other form has a
        // separate tensor for each projection. Both are indexed by expert number.
        const bool fused = w.has(moe + "input_linear.weight");
        for (std::int64_t j = 0; j < k; ++j) {
          const int e = order[j];
          const Vector y =
              fused ? ssmGatedMLP(w.matrix(moe + "input_linear", e, 0, F), w.matrix(moe + "input_linear", e, F, F),
                                  w.matrix(moe + "output_linear", e), n)
                    : ssmGatedMLP(w.matrix(moe + "switch_mlp.gate_proj", e), w.matrix(moe + "switch_mlp.up_proj", e),
                                  w.matrix(moe + "switch_mlp.down_proj", e), n);
          m = ssmAdd(m, y, weights[j] / total);
        }
        // The shared feed-forward path runs for every token and joins the expert mix at full
        // weight, before the residual multiplier is applied to the sum.
        const std::int64_t S = c["shared_intermediate_size"];
        m = ssmAdd(m, ssmGatedMLP(w.matrix(p + "shared_mlp.input_linear", -1, 0, S),
                                  w.matrix(p + "shared_mlp.input_linear", -1, S, S),
                                  w.matrix(p + "shared_mlp.output_linear"), n));
      }
      h[t] = ssmAdd(h[t], m, residual);
    }
  }
  // Tying is assumed when the key is missing, unlike in ssmMamba2.
  const bool tied = c.value("tie_word_embeddings", true);
  for (const auto& x : h) {
    Vector logits = ssmHead(w, "model.embed_tokens", tied, rmsNorm(x, w.flat("model.norm.weight"), eps));
    for (double& v : logits) v /= c["logits_scaling"].get<double>();
    pass.logits.push_back(std::move(logits));
  }
  return pass;
}

// Negative values become 0 and positive ones are squared: -2 gives 0, 3 gives 9.
Vector ssmSquaredReluMLP(const Matrix& up, const Matrix& down, const Vector& x) {
  Vector hidden = linear(x, up);
  for (double& v : hidden) v = v > 0 ? v * v : 0.0;
  return linear(hidden, down);
}

// The expert matrix of expert e: one tensor per expert, or entry e of the
// stacked one.
Matrix ssmExpert(const ReferenceWeights& w, const std::string& prefix, std::int64_t e, const std::string& name,
                 const std::string& stacked) {
  // The stacked tensor can use another projection name than the single ones, as with up_proj and
  // fc1, hence the two name parameters.
  const std::string single = prefix + "experts." + std::to_string(e) + "." + name;
  if (w.has(single + ".weight")) return w.matrix(single);
  return w.matrix(prefix + "switch_mlp." + stacked, e);
}

// The k largest of `values` by index, largest first.
std::vector<int> ssmLargestIndices(const Vector& values) {
  // The full ranking is returned, so callers can compare entry k - 1 with entry k. The stable sort
  // keeps equal values in index order: {1, 3, 3} gives 1, 2, 0.
  std::vector<int> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return values[x] > values[y]; });
  return order;
}

// The pattern string drives this pass: one character per layer, each layer being a single norm,
// one mixer and a residual add.
SSMReferencePass ssmNemotronH(const ReferenceWeights& w, const nlohmann::json& c,
                              const std::vector<std::int32_t>& tokens) {
  const std::string pattern = c["hybrid_override_pattern"];
  const double eps = ssmNumber(c, "layer_norm_epsilon", 1e-5);
  const std::int64_t H = c["hidden_size"];
  SSMMixerShape s{c["mamba_num_heads"], c["mamba_head_dim"], c["n_groups"], c["ssm_state_size"], c["conv_kernel"]};
  s.low = ssmNumber(c, "time_step_limit_min", 0.0);
  s.high = ssmNumber(c, "time_step_limit_max", std::numeric_limits<double>::infinity());
  s.eps = eps;
  // The gated output is normalized per group, so each group's channels are scaled by their own
  // mean square.
  s.normGroups = s.groups;
  const std::int64_t n = c["num_attention_heads"];
  SSMAttentionShape a{n, c["num_key_value_heads"], c.value("head_dim", H / n), 0.0};
  a.scale = 1.0 / std::sqrt(static_cast<double>(a.headDim));
  // No position rotation, so theta plays no part.
  a.rope = false;
  const std::int64_t E = c["n_routed_experts"], k = c["num_experts_per_tok"], groups = c.value("n_group", 1),
                     kept = c.value("topk_group", 1);
  const double scaling = ssmNumber(c, "routed_scaling_factor", 1.0);
  const bool normalize = c.value("norm_topk_prob", true), shared = c.value("n_shared_experts", 0) > 0;
  SSMReferencePass pass;
  pass.smallestRouterMargin = std::numeric_limits<double>::infinity();
  std::vector<Vector> h = ssmEmbed(w, "backbone.embeddings", tokens);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string p = "backbone.layers." + std::to_string(i) + ".", m = p + "mixer.";
    std::vector<Vector> u;
    for (const auto& x : h) u.push_back(rmsNorm(x, w.flat(p + "norm.weight"), eps));
    // The branches below must leave one vector per token here, as the residual add reads all of
    // them; the pattern may therefore hold only M, *, - and E.
    std::vector<Vector> mixed;
    if (pattern[i] == 'M') mixed = ssmMixer(w, m, s, u);
    if (pattern[i] == '*') mixed = ssmAttention(w, m, a, u);
    if (pattern[i] == '-')
      for (const auto& x : u) mixed.push_back(ssmSquaredReluMLP(w.matrix(m + "up_proj"), w.matrix(m + "down_proj"), x));
    if (pattern[i] == 'E') {
      const Matrix gate = w.matrix(m + "gate");
      const Vector& bias = w.flat(m + "gate.e_score_correction_bias");
      for (const auto& x : u) {
        const Vector logits = linear(x, gate);
        // Two values per expert: choice, with the bias, decides who is picked, while scores,
        // without it, gives the weight of the output. The bias thus shifts the selection and not
        // the mix.
        Vector scores(logits.size()), choice(logits.size());
        for (std::size_t e = 0; e < logits.size(); ++e) {
          scores[e] = sigmoid(logits[e]);
          choice[e] = scores[e] + bias[e];
        }
        // Groups scored by their two largest choice values; the lowest
        // groups' experts drop to a choice of 0.
        if (groups > 1 && kept < groups) {
          // With 8 experts in 4 groups, per is 2 and group 1 holds experts 2 and 3. Groups need at
          // least two members, since two are added up below.
          const std::int64_t per = E / groups;
          Vector groupScores(static_cast<std::size_t>(groups));
          for (std::int64_t g = 0; g < groups; ++g) {
            // A copy is sorted, as choice must keep its order by expert number. Sorting through
            // reverse iterators puts the largest first.
            Vector members(choice.begin() + g * per, choice.begin() + (g + 1) * per);
            std::sort(members.rbegin(), members.rend());
            groupScores[g] = members[0] + members[1];
          }
          const std::vector<int> ranked = ssmLargestIndices(groupScores);
          // Dropping a group is a routing decision too, so its gap counts towards the same
          // minimum.
          pass.smallestRouterMargin =
              std::min(pass.smallestRouterMargin, groupScores[ranked[kept - 1]] - groupScores[ranked[kept]]);
          for (std::size_t r = static_cast<std::size_t>(kept); r < ranked.size(); ++r)
            for (std::int64_t j = 0; j < per; ++j) choice[ranked[r] * per + j] = 0.0;
        }
        const std::vector<int> order = ssmLargestIndices(choice);
        if (k < E)
          pass.smallestRouterMargin = std::min(pass.smallestRouterMargin, choice[order[k - 1]] - choice[order[k]]);
        // Sums the unbiased scores of the chosen experts and must be finished before any weight is
        // divided by it.
        double total = 0;
        for (std::int64_t j = 0; j < k; ++j) total += scores[order[j]];
        Vector y(static_cast<std::size_t>(H), 0.0);
        for (std::int64_t j = 0; j < k; ++j) {
          const int e = order[j];
          double weight = scores[e];
          // Scores 0.9 and 0.6 become 0.6 and 0.4. A single expert keeps its raw sigmoid score,
          // and the tiny addend avoids a division by zero.
          if (k > 1 && normalize) weight /= total + 1e-20;
          y = ssmAdd(y,
                     ssmSquaredReluMLP(ssmExpert(w, m, e, "up_proj", "fc1"), ssmExpert(w, m, e, "down_proj", "fc2"), x),
                     weight * scaling);
        }
        // The shared experts see the same normed input and are added without the routed scaling
        // factor.
        if (shared)
          y = ssmAdd(y, ssmSquaredReluMLP(w.matrix(m + "shared_experts.up_proj"),
                                          w.matrix(m + "shared_experts.down_proj"), x));
        mixed.push_back(std::move(y));
      }
    }
    for (std::size_t t = 0; t < h.size(); ++t) h[t] = ssmAdd(h[t], mixed[t]);
  }
  const bool tied = c.value("tie_word_embeddings", false);
  for (const auto& x : h)
    pass.logits.push_back(ssmHead(w, "backbone.embeddings", tied, rmsNorm(x, w.flat("backbone.norm_f.weight"), eps)));
  return pass;
}

// The first-generation selective scan over the whole sequence from zero.
std::vector<Vector> ssmJambaMixer(const ReferenceWeights& w, const std::string& m, const nlohmann::json& c,
                                  const std::vector<Vector>& x) {
  // Differs from ssmMixer in that step size, input and output weights are projected from the
  // convolved input at each token, and decay is set per channel and state cell instead of per
  // head.
  const std::int64_t H = c["hidden_size"], I = H * c["mamba_expand"].get<std::int64_t>(), K = c["mamba_d_conv"],
                     N = c["mamba_d_state"];
  // The default rank is H / 16 rounded up: H = 100 gives 115 / 16 = 7.
  const std::int64_t R = c.contains("mamba_dt_rank") ? c["mamba_dt_rank"].get<std::int64_t>() : (H + 15) / 16;
  const double eps = c["rms_norm_eps"];
  const Matrix inProj = w.matrix(m + "in_proj"), xProj = w.matrix(m + "x_proj"), dtProj = w.matrix(m + "dt_proj"),
               outProj = w.matrix(m + "out_proj");
  const Vector& taps = w.flat(m + "conv1d.weight");
  const Vector bias = w.has(m + "conv1d.bias") ? w.flat(m + "conv1d.bias") : Vector(I, 0.0);
  const Vector &dtBias = w.flat(m + "dt_proj.bias"), &aLog = w.flat(m + "A_log"), &D = w.flat(m + "D");
  const std::size_t T = x.size();
  std::vector<Vector> projected(T), out(T);
  for (std::size_t t = 0; t < T; ++t) projected[t] = linear(x[t], inProj);
  std::vector<double> state(static_cast<std::size_t>(I * N), 0.0);
  for (std::size_t t = 0; t < T; ++t) {
    Vector u(static_cast<std::size_t>(I));
    for (std::int64_t ch = 0; ch < I; ++ch) {
      double sum = bias[ch];
      for (std::int64_t j = 0; j < K; ++j) {
        const std::int64_t at = static_cast<std::int64_t>(t) - (K - 1) + j;
        if (at >= 0) sum += taps[ch * K + j] * projected[at][ch];
      }
      u[ch] = silu(sum);
    }
    // Holds R step size values, then N input weights, then N output weights. Each slice gets its
    // own norm, and B and C are shared by all channels of the token.
    const Vector pieces = linear(u, xProj);
    const Vector dt = rmsNorm(Vector(pieces.begin(), pieces.begin() + R), w.flat(m + "dt_layernorm.weight"), eps);
    const Vector B = rmsNorm(Vector(pieces.begin() + R, pieces.begin() + R + N), w.flat(m + "b_layernorm.weight"), eps);
    const Vector C =
        rmsNorm(Vector(pieces.begin() + R + N, pieces.begin() + R + 2 * N), w.flat(m + "c_layernorm.weight"), eps);
    // Expands the R values to one step size per channel; the bias is added afterwards, inside the
    // softplus.
    const Vector rawDelta = linear(dt, dtProj);
    Vector y(static_cast<std::size_t>(I));
    for (std::int64_t ch = 0; ch < I; ++ch) {
      const double delta = ssmSoftplus(rawDelta[ch] + dtBias[ch]);
      double acc = 0;
      for (std::int64_t n = 0; n < N; ++n) {
        double& cell = state[ch * N + n];
        // The exponent is zero or negative, so old state can fade but not grow. As in ssmMixer,
        // the new input enters before the cell is read.
        cell = std::exp(-delta * std::exp(aLog[ch * N + n])) * cell + delta * u[ch] * B[n];
        acc += cell * C[n];
      }
      // The direct D path is added before gating, so the gate scales both parts; no norm follows.
      y[ch] = (acc + D[ch] * u[ch]) * silu(projected[t][I + ch]);
    }
    out[t] = linear(y, outProj);
  }
  return out;
}

// Each layer runs attention or the selective scan, then a dense or expert feed-forward step, each
// with its own norm and residual add.
SSMReferencePass ssmJamba(const ReferenceWeights& w, const nlohmann::json& c, const std::vector<std::int32_t>& tokens) {
  const std::int64_t H = c["hidden_size"], layers = c["num_hidden_layers"], n = c["num_attention_heads"];
  const double eps = c["rms_norm_eps"];
  std::vector<std::string> types;
  if (c.contains("layers_block_type")) {
    types = c["layers_block_type"].get<std::vector<std::string>>();
  } else {
    // Without an explicit list, attention falls where the index modulo the period equals the
    // offset: period 8 and offset 4 pick layers 4, 12 and 20.
    for (std::int64_t i = 0; i < layers; ++i)
      types.push_back(i % c["attn_layer_period"].get<std::int64_t>() == c["attn_layer_offset"].get<std::int64_t>()
                          ? "attention"
                          : "mamba");
  }
  SSMAttentionShape a{n, c["num_key_value_heads"], H / n, 0.0};
  a.scale = 1.0 / std::sqrt(static_cast<double>(a.headDim));
  a.rope = false;
  const std::int64_t E = c["num_experts"], k = c["num_experts_per_tok"];
  SSMReferencePass pass;
  pass.smallestRouterMargin = std::numeric_limits<double>::infinity();
  std::vector<Vector> h = ssmEmbed(w, "model.embed_tokens", tokens);
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    std::vector<Vector> r;
    for (const auto& x : h) r.push_back(rmsNorm(x, w.flat(p + "input_layernorm.weight"), eps));
    // Every type other than "attention" goes to the scan, the opposite default from ssmGranite.
    const auto mixed =
        types[i] == "attention" ? ssmAttention(w, p + "self_attn.", a, r) : ssmJambaMixer(w, p + "mamba.", c, r);
    const std::string ff = p + "feed_forward.";
    for (std::size_t t = 0; t < h.size(); ++t) {
      // The mixer output must be in the residual before the next norm reads it.
      h[t] = ssmAdd(h[t], mixed[t]);
      const Vector x = rmsNorm(h[t], w.flat(p + "pre_ff_layernorm.weight"), eps);
      Vector f(static_cast<std::size_t>(H), 0.0);
      // Fewer than two experts leave nothing to route, so the plain projection names are used and
      // the margin is untouched.
      if (E < 2) {
        f = ssmGatedMLP(w.matrix(ff + "gate_proj"), w.matrix(ff + "up_proj"), w.matrix(ff + "down_proj"), x);
      } else {
        const Vector logits = linear(x, w.matrix(ff + "router"));
        const std::vector<int> order = ssmLargestIndices(logits);
        if (k < E)
          pass.smallestRouterMargin = std::min(pass.smallestRouterMargin, logits[order[k - 1]] - logits[order[k]]);
        double total = 0;
        // The softmax covers the k chosen experts alone, so their weights sum to 1. The total is
        // needed first; the second loop repeats the exponentials to form each weight.
        for (std::int64_t j = 0; j < k; ++j) total += std::exp(logits[order[j]] - logits[order[0]]);
        for (std::int64_t j = 0; j < k; ++j) {
          const int e = order[j];
          f = ssmAdd(
              f,
              ssmGatedMLP(ssmExpert(w, ff, e, "gate_proj", "gate_proj"), ssmExpert(w, ff, e, "up_proj", "up_proj"),
                          ssmExpert(w, ff, e, "down_proj", "down_proj"), x),
              std::exp(logits[e] - logits[order[0]]) / total);
        }
      }
      h[t] = ssmAdd(h[t], f);
    }
  }
  const bool tied = c.value("tie_word_embeddings", true);
  for (const auto& x : h)
    pass.logits.push_back(
        ssmHead(w, "model.embed_tokens", tied, rmsNorm(x, w.flat("model.final_layernorm.weight"), eps)));
  return pass;
}

}  // namespace

// Entry point for one folder and token sequence. A missing or malformed config makes the parser
// throw, and at() throws when model_type is absent. The weights are a local, non-const object, so
// rescaling in ssmFalconH1 ends with this call.
SSMReferencePass ssmReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens) {
  std::ifstream configFile(folder / "config.json");
  const nlohmann::json config = nlohmann::json::parse(configFile);
  ReferenceWeights weights(folder, config);
  const std::string type = config.at("model_type");
  if (type == "mamba2") return ssmMamba2(weights, config, tokens);
  if (type == "falcon_h1") return ssmFalconH1(weights, config, tokens);
  if (type == "granitemoehybrid") return ssmGranite(weights, config, tokens);
  if (type == "nemotron_h") return ssmNemotronH(weights, config, tokens);
  if (type == "jamba") return ssmJamba(weights, config, tokens);
  // An unknown type fails loudly instead of falling back to a similar pass.
  throw std::runtime_error("no reference for " + type);
}

}  // namespace LMTextTesting
