// Layer normalisation over the last axis with a learned per-feature weight
// and bias: (x - mean) / sqrt(variance + eps) * weight + bias.
#pragma once

#include <arrays/Module.hpp>

#include <cstdint>
#include <string>

namespace LMText {

class LayerNorm : public arrays::nn::Module {
 public:
  LayerNorm(std::int64_t dimensions, float eps);
  std::string typeName() const override { return "LayerNorm"; }
  arrays::Array operator()(const arrays::Array& x) const;
  float eps() const { return eps_; }

 private:
  float eps_;
};

}  // namespace LMText
