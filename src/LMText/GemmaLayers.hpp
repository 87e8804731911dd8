// Pieces the Gemma text families share: running one of their offset RMS
// norms by key, the embedding scale formed in the embedding's element type,
// the soft cap of scores and logits, and the gated feed-forward with a GELU (exact or tanh-approximated).
#pragma once

#include <LMCommon/layers/Gemma.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <string>

namespace LMText {

// Runs the Gemma RMS norm stored under `name`.
arrays::Array gemmaNorm(const arrays::nn::Module& parent, const std::string& name, const arrays::Array& x);

// h times `factor` after the factor is converted to h's element type, so the
// product is formed there (√3072 becomes 55.5 in bfloat16).
arrays::Array scaleInElementType(const arrays::Array& h, const arrays::Array& factor);

// tanh(x / cap) · cap, the cap taken in x's element type: every value lies
// within ±cap.
arrays::Array gemmaSoftCap(const arrays::Array& x, float cap);

// down_proj(gelu(gate_proj(x)) * up_proj(x)), without biases; the GELU is
// exact or its tanh approximation.
class GemmaGatedMLP : public arrays::nn::Module {
 public:
  GemmaGatedMLP(std::int64_t hiddenSize, std::int64_t intermediateSize, bool tanhApproximation);
  std::string typeName() const override { return "GemmaGatedMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  bool tanhApproximation_;
};

}  // namespace LMText
