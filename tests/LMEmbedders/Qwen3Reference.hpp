// A tiny Qwen3 checkpoint (saved from the bare inner model) and a plain-loop
// causal forward pass to its final norm, shared by the embedding and the
// reranking tests.
#pragma once

#include "EmbedderTestSupport.hpp"

namespace EmbedderTesting {

// The sizes differ on purpose wherever a mix-up could hide: four heads of 8 give 32 query values
// from a width of 16, and two key/value heads give only 16, so each key/value head serves two
// query heads.
constexpr std::int64_t qWidth = 16, qHeads = 4, qKV = 2, qHead = 8, qInner = 24, qLayers = 2, qVocab = 40;

inline Checkpoint qwen3Checkpoint() {
  Checkpoint c(23);
  // Saved from the bare inner model: no "model." prefix.
  c.add("embed_tokens.weight", {qVocab, qWidth});
  c.add("norm.weight", {qWidth}, 0.2f, 1.0f);
  c.add("lm_head.weight", {qVocab, qWidth});
  for (int i = 0; i < qLayers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    c.add(p + "self_attn.q_proj.weight", {qHeads * qHead, qWidth});
    c.add(p + "self_attn.k_proj.weight", {qKV * qHead, qWidth});
    c.add(p + "self_attn.v_proj.weight", {qKV * qHead, qWidth});
    c.add(p + "self_attn.o_proj.weight", {qWidth, qHeads * qHead});
    c.add(p + "self_attn.q_norm.weight", {qHead}, 0.2f, 1.0f);
    c.add(p + "self_attn.k_norm.weight", {qHead}, 0.2f, 1.0f);
    // The forward pass below reads neither this tensor nor lm_head.weight; the rotation there
    // comes from the base 10000 alone.
    c.add(p + "self_attn.rotary_emb.inv_freq", {qHead / 2});
    c.add(p + "mlp.gate_proj.weight", {qInner, qWidth});
    c.add(p + "mlp.up_proj.weight", {qInner, qWidth});
    c.add(p + "mlp.down_proj.weight", {qWidth, qInner});
    c.add(p + "input_layernorm.weight", {qWidth}, 0.2f, 1.0f);
    c.add(p + "post_attention_layernorm.weight", {qWidth}, 0.2f, 1.0f);
  }
  return c;
}

// Causal pass over a row's real tokens.
inline Rows qwen3Reference(const Checkpoint& c, const std::vector<int>& ids, std::size_t n) {
  const float eps = 1e-6f;
  Rows h;
  for (std::size_t l = 0; l < n; ++l) {
    std::vector<float> x(qWidth);
    // Only the first n ids are read, so ids must hold at least n entries and padding behind them
    // has no effect.
    for (std::int64_t d = 0; d < qWidth; ++d) x[d] = c["embed_tokens.weight"].at(ids[l], d);
    h.push_back(x);
  }
  for (int i = 0; i < qLayers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    Rows x;
    for (const auto& row : h) x.push_back(rmsNorm(row, c[p + "input_layernorm.weight"], eps));
    // Projects the normalised rows and splits them into count heads. With a norm name each head
    // row is normalised and rotated; with nullptr, as for the values, it stays as projected.
    auto heads = [&](const char* proj, std::int64_t count, const char* norm) {
      auto split = splitHeads(linear(x, c[p + "self_attn." + proj + ".weight"]), count);
      for (auto& head : split)
        for (std::size_t l = 0; l < head.size(); ++l) {
          // The norm covers the 8 numbers of one head, not the whole projection, and must come
          // before the rotation. The position l counts from 0 at the first real token.
          if (norm)
            head[l] = rope(rmsNorm(head[l], c[p + "self_attn." + norm + ".weight"], eps), qHead, false, 10000.0f,
                           static_cast<float>(l));
        }
      return split;
    };
    // Token q sees tokens 0 to q: with n = 3, token 1 attends to 0 and 1 but not 2. Scores are
    // scaled by 1/sqrt(8), the head size rather than the width.
    const Rows a =
        linear(attend(heads("q_proj", qHeads, "q_norm"), heads("k_proj", qKV, "k_norm"), heads("v_proj", qKV, nullptr),
                      1.0f / std::sqrt(float(qHead)), [](std::size_t q, std::size_t k) { return k <= q; }),
               c[p + "self_attn.o_proj.weight"]);
    for (std::size_t l = 0; l < n; ++l) {
      // h can be overwritten row by row because a was computed from all rows beforehand. The
      // second norm must read the sum, not the old row.
      h[l] = add(h[l], a[l]);
      const auto y = rmsNorm(h[l], c[p + "post_attention_layernorm.weight"], eps);
      auto gate = linear(y, c[p + "mlp.gate_proj.weight"]);
      const auto up = linear(y, c[p + "mlp.up_proj.weight"]);
      for (std::size_t j = 0; j < gate.size(); ++j) gate[j] = silu(gate[j]) * up[j];
      h[l] = add(h[l], linear(gate, c[p + "mlp.down_proj.weight"]));
    }
  }
  // The result is the hidden state of each token after the final norm; no vocabulary projection
  // follows.
  for (auto& row : h) row = rmsNorm(row, c["norm.weight"], eps);
  return h;
}

}  // namespace EmbedderTesting
