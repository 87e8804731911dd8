// Two small layers of the Qwen3-Next family that Qwen3.5 reuses as they are:
// the gated RMS norm at the output of every gated delta-net layer (the gate
// multiplies after the normalisation, in float32) and the SiLU-gated
// feed-forward used as dense MLP and as shared expert.
#pragma once

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

// "weight" [d] (ones until loaded).
class Qwen3NextRMSNormGated : public arrays::nn::Module {
 public:
  Qwen3NextRMSNormGated(std::int64_t dimensions, float eps);
  std::string typeName() const override { return "Qwen3NextRMSNormGated"; }
  // rms_norm(x) · weight, then, with a gate, silu(gate) · that product in
  // float32, returned in x's element type.
  arrays::Array operator()(const arrays::Array& x, const std::optional<arrays::Array>& gate = std::nullopt) const;
  float eps() const { return eps_; }

 private:
  float eps_;
};

// "gate_proj", "down_proj", "up_proj" without biases:
// down_proj(silu(gate_proj(x)) · up_proj(x)).
class Qwen3NextMLP : public arrays::nn::Module {
 public:
  Qwen3NextMLP(std::int64_t hiddenSize, std::int64_t intermediateSize);
  std::string typeName() const override { return "Qwen3NextMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

}  // namespace LMText
