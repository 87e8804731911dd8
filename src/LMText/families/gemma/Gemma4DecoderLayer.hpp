// One decoder layer of the Gemma 4 text model: attention and a gated
// feed-forward (tanh GELU), each normed before it runs and after it, joined
// to the residual stream; optionally a mixture of experts beside the
// feed-forward and a per-layer input mixed in at the end; the whole output,
// residual included, multiplied by a learned scalar. Norms are plain RMS
// norms with eps 1e-6.
#pragma once

#include <LMText/families/gemma/Gemma4Attention.hpp>
#include <LMText/families/gemma/GemmaLayers.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace LMText {

// down_proj(gelu_tanh(gate_proj(x)) × up_proj(x)).
using Gemma4MLP = GemmaGatedMLP;

// Children "proj" (hidden → experts) and parameters "scale" [hidden] and
// "per_expert_scale" [experts].
class Gemma4TextRouter : public arrays::nn::Module {
 public:
  explicit Gemma4TextRouter(const Gemma4TextConfiguration& configuration);
  std::string typeName() const override { return "Gemma4TextRouter"; }
  // x [B, L, hidden] → (expert ids [B, L, k], weights [B, L, k]): the
  // softmax over the k largest logits, times each chosen expert's scale.
  std::pair<arrays::Array, arrays::Array> operator()(const arrays::Array& x) const;

 private:
  int topK_;
  float eps_;
  float rootSize_;
};

// Child "switch_glu": the experts' gated feed-forward (tanh GELU).
class Gemma4TextExperts : public arrays::nn::Module {
 public:
  explicit Gemma4TextExperts(const Gemma4TextConfiguration& configuration);
  std::string typeName() const override { return "Gemma4TextExperts"; }
  // x [B, L, hidden], ids and weights [B, L, k] → the weighted sum of the
  // chosen experts' outputs [B, L, hidden].
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& indices, const arrays::Array& weights) const;
};

class Gemma4DecoderLayer : public arrays::nn::Module {
 public:
  // `forceKvShared` as for Gemma4Attention.
  Gemma4DecoderLayer(const Gemma4TextConfiguration& configuration, const std::vector<std::string>& types,
                     std::int64_t layerIdx, bool forceKvShared = false);
  std::string typeName() const override { return "Gemma4DecoderLayer"; }

  // x [B, L, hidden] → the layer's output and what its attention returned
  // beside its own output (see Gemma4Attention).
  Gemma4AttentionResult operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                                   LMCommon::KVCache* cache, const std::optional<arrays::Array>& perLayerInput,
                                   const LMCommon::Gemma4SharedKVState* sharedKV,
                                   const std::optional<LMCommon::RoPEOffset>& positionOffset) const;

  const Gemma4Attention& attention() const;

 private:
  bool experts_;
  bool perLayerInput_;
};

}  // namespace LMText
