// A tiny BERT checkpoint under the published names and a plain-loop forward
// pass of its encoder, shared by the embedding and the reranking tests.
#pragma once

#include "EmbedderTestSupport.hpp"

namespace EmbedderTesting {

// The heads must divide the width, since each gets 16 / 2 = 8 values. Token ids index the word
// table and must lie in 0-39.
constexpr std::int64_t bertWidth = 16, bertHeads = 2, bertInner = 32, bertLayers = 2, bertVocab = 40;

inline Checkpoint bertCheckpoint() {
  Checkpoint c(11);
  const std::string e = "bert.embeddings.";
  c.add(e + "word_embeddings.weight", {bertVocab, bertWidth});
  // Sixteen rows, one for each position, so bertReference accepts at most 16 tokens.
  c.add(e + "position_embeddings.weight", {16, bertWidth});
  c.add(e + "token_type_embeddings.weight", {2, bertWidth});
  c.add(e + "LayerNorm.weight", {bertWidth}, 0.2f, 1.0f);
  c.add(e + "LayerNorm.bias", {bertWidth}, 0.1f);
  c.add(e + "position_ids", {1, 16});
  for (int i = 0; i < bertLayers; ++i) {
    const std::string p = "bert.encoder.layer." + std::to_string(i) + ".";
    for (const char* name :
         {"attention.self.query.", "attention.self.key.", "attention.self.value.", "attention.output.dense."}) {
      c.add(p + name + "weight", {bertWidth, bertWidth});
      c.add(p + name + "bias", {bertWidth}, 0.1f);
    }
    for (const char* name : {"attention.output.LayerNorm.", "output.LayerNorm."}) {
      c.add(p + name + "weight", {bertWidth}, 0.2f, 1.0f);
      c.add(p + name + "bias", {bertWidth}, 0.1f);
    }
    // Weights are stored as output by input: this one widens 16 values to 32, and output.dense
    // brings them back to 16.
    c.add(p + "intermediate.dense.weight", {bertInner, bertWidth});
    c.add(p + "intermediate.dense.bias", {bertInner}, 0.1f);
    c.add(p + "output.dense.weight", {bertWidth, bertInner});
    c.add(p + "output.dense.bias", {bertWidth}, 0.1f);
  }
  // bertReference reads neither the pooler nor position_ids; its result is the encoder's states
  // before any pooling.
  c.add("bert.pooler.dense.weight", {bertWidth, bertWidth});
  c.add("bert.pooler.dense.bias", {bertWidth}, 0.1f);
  return c;
}

// The encoder's states of the first `n` tokens (padding is hidden from them).
inline Rows bertReference(const Checkpoint& c, const std::vector<int>& ids, const std::vector<int>& types,
                          std::size_t n) {
  const std::string e = "bert.embeddings.";
  Rows h;
  // Only the first n entries of ids and types are read, so both need at least n, and padding after
  // them never enters the attention.
  for (std::size_t l = 0; l < n; ++l) {
    std::vector<float> x(bertWidth);
    for (std::int64_t d = 0; d < bertWidth; ++d)
      x[d] = c[e + "word_embeddings.weight"].at(ids[l], d) +
             c[e + "position_embeddings.weight"].at(static_cast<std::int64_t>(l), d) +
             c[e + "token_type_embeddings.weight"].at(types[l], d);
    h.push_back(layerNorm(x, c[e + "LayerNorm.weight"], c[e + "LayerNorm.bias"], 1e-12f));
  }
  for (int i = 0; i < bertLayers; ++i) {
    const std::string p = "bert.encoder.layer." + std::to_string(i) + ".";
    // Captures h by reference, so all three projections must be taken before the token loop below
    // overwrites it.
    auto proj = [&](const std::string& name) { return linear(h, c[p + name + "weight"], &c[p + name + "bias"]); };
    // Attention is finished for all tokens before any state changes. The scores are scaled by 1 /
    // sqrt(16 / 2), about 0.354, and the mask admits every pair because the encoder looks in both
    // directions.
    const Rows a = linear(
        attend(splitHeads(proj("attention.self.query."), bertHeads), splitHeads(proj("attention.self.key."), bertHeads),
               splitHeads(proj("attention.self.value."), bertHeads), 1.0f / std::sqrt(float(bertWidth / bertHeads)),
               [](auto, auto) { return true; }),
        c[p + "attention.output.dense.weight"], &c[p + "attention.output.dense.bias"]);
    for (std::size_t l = 0; l < n; ++l) {
      // Normalises after adding the residual, not before; swapping the two would compute a
      // different network.
      const auto mid = layerNorm(add(h[l], a[l]), c[p + "attention.output.LayerNorm.weight"],
                                 c[p + "attention.output.LayerNorm.bias"], 1e-12f);
      auto up = linear(mid, c[p + "intermediate.dense.weight"], &c[p + "intermediate.dense.bias"]);
      for (auto& v : up) v = geluExact(v);
      const auto down = linear(up, c[p + "output.dense.weight"], &c[p + "output.dense.bias"]);
      // Writing in place is fine here: the rest of the layer works on one token at a time, and a
      // already holds what was needed from the others.
      h[l] = layerNorm(add(mid, down), c[p + "output.LayerNorm.weight"], c[p + "output.LayerNorm.bias"], 1e-12f);
    }
  }
  return h;
}

}  // namespace EmbedderTesting
