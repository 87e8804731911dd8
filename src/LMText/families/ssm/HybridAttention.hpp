// The grouped-query attention of the hybrid state-space families (FalconH1,
// GraniteMoeHybrid): "q_proj", "k_proj", "v_proj", "o_proj" (biased
// together), rotary positions unless the family has none, a scale of the
// family's choosing and a key multiplier applied at run time.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace LMText {

struct HybridAttentionLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t heads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t headDim = 0;
  bool bias = false;
  float scale = 1.0f;
  float keyMultiplier = 1.0f;
  // Null: no rotary positions.
  std::shared_ptr<LMCommon::RoPELayer> rope;
};

class HybridAttention : public arrays::nn::Module {
 public:
  explicit HybridAttention(const HybridAttentionLayout& layout);
  std::string typeName() const override { return "HybridAttention"; }
  // x [B, L, H] → [B, L, H]; the keys and values join the cache first.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;

 private:
  HybridAttentionLayout layout_;
};

}  // namespace LMText
