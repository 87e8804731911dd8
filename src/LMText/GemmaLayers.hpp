// Pieces the Gemma text families share: running one of their offset RMS
// norms by key, the embedding scale formed in the embedding's element type,
// the soft cap of scores and logits, the GELU a configuration names, and the
// gated feed-forward with a GELU (exact or tanh-approximated).
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/Gemma.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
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

// The feed-forward activation of a configuration: "hidden_activation", else
// "hidden_act", as the checkpoints name it.
struct GemmaActivation {
  std::optional<std::string> hiddenActivation;
  std::optional<std::string> hiddenAct;

  // Reads the two optional keys; throws LMCommon::DecodingError for a
  // value that is not a string.
  static GemmaActivation decode(const LMCommon::PlainValue& json);
  void encodeInto(LMCommon::PlainValue& json) const;
  // True for the tanh form ("gelu_pytorch_tanh", "gelu_new"), false for the
  // exact GELU ("gelu", or no key at all). Any other name is refused with
  // ModelFactoryError::invalidConfiguration led by `family`, naming the key
  // and its value.
  bool tanhApproximation(const std::string& family) const;
};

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
