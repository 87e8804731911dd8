// The attention layer of the Gemma 4 text model. Queries and keys pass
// through plain RMS norms, values through a weightless one, and scores are
// not scaled. A layer either computes its keys and values (storing them in
// its cache) and hands them on, or, when it is KV-shared, attends with those
// another layer handed it and leaves its own cache alone.
#pragma once

#include <LMText/families/gemma/Gemma4TextConfiguration.hpp>

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/layers/Gemma.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace LMText {

// x / sqrt(mean(x², last axis) + eps): an RMS norm without a weight.
class RMSNormNoScale : public arrays::nn::Module {
 public:
  explicit RMSNormNoScale(float eps) : eps_(eps) {}
  std::string typeName() const override { return "RMSNormNoScale"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  float eps_;
};

// What an attention layer returns: its output, the keys and values it
// attended to (for the layers that share them) and the rotary offset it
// used (none when it was given none and has no cache).
struct Gemma4AttentionResult {
  arrays::Array output;
  LMCommon::Gemma4SharedKVState kv;
  std::optional<LMCommon::RoPEOffset> offset;
};

class Gemma4Attention : public arrays::nn::Module {
 public:
  // `types` are the resolved layer types of a validated configuration.
  // With `forceKvShared` the layer has no key or value projections whatever
  // its index (a draft model's layers read another model's keys and values).
  Gemma4Attention(const Gemma4TextConfiguration& configuration, const std::vector<std::string>& types,
                  std::int64_t layerIdx, bool forceKvShared = false);
  std::string typeName() const override { return "Gemma4Attention"; }

  // x [B, L, hidden] → output [B, L, hidden]. With `sharedKV` its keys and
  // values are used as they are and the cache is not updated (only its
  // offset may be read); without, the layer computes its own and stores
  // them in the cache. A layer without a key projection given no shared
  // state throws std::runtime_error.
  Gemma4AttentionResult operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                                   LMCommon::KVCache* cache, const LMCommon::Gemma4SharedKVState* sharedKV,
                                   const std::optional<LMCommon::RoPEOffset>& positionOffset) const;

  std::int64_t layerIdx() const { return layerIdx_; }
  bool isSliding() const { return settings_.isSliding; }
  bool isKvShared() const { return settings_.isKvShared; }
  std::int64_t kvHeads() const { return settings_.kvHeads; }
  std::int64_t headDim() const { return settings_.headDim; }
  const LMCommon::RoPELayer& rope() const { return *rope_; }

 private:
  std::int64_t layerIdx_;
  Gemma4LayerSettings settings_;
  std::int64_t heads_;
  float eps_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

}  // namespace LMText
