// Multi-head latent attention: keys and values pass through one low-rank
// latent per token ("kv_a_proj_with_mqa", normed by "kv_a_layernorm") beside
// one rotary key shared by every head; queries take their own low-rank route
// ("q_a_proj", "q_a_layernorm", "q_b_proj") or one full "q_proj". Every
// query and key head is a position-free part followed by a rotary part.
//
// Two forms:
//  - decompressed: "kv_b_proj" expands the latent into the heads' keys and
//    values, which the cache holds (heads × (head width + value width) per
//    position);
//  - absorbed: the key up-projection is folded into the queries ("embed_q")
//    and the value up-projection into the output ("unembed_out"), so the
//    cache holds only the rotary key (as its keys) and the latent (as its
//    values): latent + rotary width per position, never expanded. The
//    attention runs fused over the latent joined with the rotary key; a
//    cache quantised in affine groups keeps both quantised, and the
//    attention reads them through quantised products.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace LMText {

struct LatentAttentionLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t heads = 0;
  // The query latent's width; absent: one full "q_proj".
  std::optional<std::int64_t> queryRank;
  std::int64_t latentRank = 0;    // kv_lora_rank
  std::int64_t ropeDims = 0;      // qk_rope_head_dim
  std::int64_t positionFree = 0;  // qk_nope_head_dim
  std::int64_t valueDims = 0;     // v_head_dim
  // Of "q_a_layernorm" and "kv_a_layernorm".
  float latentNormEps = 1e-6f;
  // Biases on "q_a_proj", "kv_a_proj_with_mqa" and "o_proj".
  bool bias = false;
  bool absorbed = false;
  float scale = 1.0f;
  std::shared_ptr<LMCommon::RoPELayer> rope;
};

// (position-free + rotary width)^-0.5 in float32, times mscale² with
// mscale = 0.1 × m × ln f + 1 when the rotary settings hold a numeric
// "mscale_all_dim" m ≠ 0 and a numeric "factor" f > 1 (strings and absent
// keys count as neither). Separate from the yarn rotation's own magnitude.
float latentAttentionScale(std::int64_t headDim, const std::optional<LMCommon::RoPEScalingConfig>& scaling);

class LatentAttention : public arrays::nn::Module {
 public:
  explicit LatentAttention(const LatentAttentionLayout& layout);
  std::string typeName() const override { return "LatentAttention"; }
  // x [B, T, hidden] -> [B, T, hidden]; the cache is updated in place.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  const LatentAttentionLayout& layout() const { return layout_; }

 private:
  // Queries [B, heads, T, position-free + rotary], not yet rotated.
  arrays::Array queries(const arrays::Array& x) const;
  arrays::Array decompressed(const arrays::Array& qNope, const arrays::Array& qPe, const arrays::Array& latent,
                             const arrays::Array& kPe, const LMCommon::AttentionMaskMode& mask,
                             LMCommon::KVCache* cache) const;
  arrays::Array absorbed(const arrays::Array& qNope, const arrays::Array& qPe, const arrays::Array& latent,
                         const arrays::Array& kPe, const LMCommon::AttentionMaskMode& mask,
                         LMCommon::KVCache* cache) const;
  LatentAttentionLayout layout_;
};

}  // namespace LMText
