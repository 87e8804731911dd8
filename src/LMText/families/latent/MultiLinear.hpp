// Per-head linear maps: head h multiplies its rows by its own matrix,
// x [..., heads, n, in] -> [..., heads, n, out] with y = x · weight[h]ᵀ.
// The latent attention folds its per-head key and value up-projections into
// two of these. QuantizedMultiLinear is the affine-quantised form the
// loader's quantise walk swaps in where the checkpoint stores scales.
#pragma once

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace LMText {

class MultiLinear : public arrays::nn::Module {
 public:
  // "weight" [heads, out, in], a placeholder until the checkpoint sets it.
  MultiLinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t heads);
  std::string typeName() const override { return "MultiLinear"; }
  arrays::Array operator()(const arrays::Array& x) const;
  // Null when the input width does not divide into the groups.
  std::shared_ptr<arrays::nn::Module> toQuantized(const arrays::nn::QuantizationSettings& settings) const override;

  std::int64_t inputDims() const { return inputDims_; }
  std::int64_t outputDims() const { return outputDims_; }
  std::int64_t heads() const { return heads_; }

 private:
  std::int64_t inputDims_, outputDims_, heads_;
};

// "weight" (packed words [heads, out, in × bits / 32]), "scales" and, in
// affine mode, "biases" [heads, out, in / group size].
class QuantizedMultiLinear : public arrays::nn::Module {
 public:
  QuantizedMultiLinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t heads,
                       const arrays::nn::QuantizationSettings& settings);
  std::string typeName() const override { return "QuantizedMultiLinear"; }
  arrays::Array operator()(const arrays::Array& x) const;
  const arrays::nn::QuantizationSettings& settings() const { return settings_; }

 private:
  arrays::nn::QuantizationSettings settings_;
};

// A per-head map applied by its kind; anything else throws
// std::runtime_error("Module must be MultiLinear or QuantizedMultiLinear").
arrays::Array applyMultiLinear(const arrays::nn::Module& map, const arrays::Array& x);

}  // namespace LMText
