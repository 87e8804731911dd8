/*
 * Supplies the helpers and the gated feed-forward that the Gemma decoders are assembled from. The
 * array helpers convert scalar constants to the input's element type before computing.
 * GemmaActivation carries the configured activation name from JSON to the flag with which
 * GemmaGatedMLP picks its GELU.
 */
#include <LMText/GemmaLayers.hpp>

#include <LMText/ConfigurationFields.hpp>
#include <LMText/DenseDecoder.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;

// The cast is unchecked, so the child under `name` must be a Gemma RMSNorm.
Array gemmaNorm(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  return static_cast<const LMCommon::Gemma::RMSNorm&>(*parent.child(name))(x);
}

// Rounding the factor first changes the result slightly: √2048, about 45.255, becomes 45.25 in
// bfloat16.
Array scaleInElementType(const Array& h, const Array& factor) {
  return arrays::multiply(h, arrays::astype(factor, h.dtype()));
}

// Small values pass almost unchanged while large ones level off: with a cap of 30, an input of 3
// gives about 2.99 and 60 gives about 28.9.
Array gemmaSoftCap(const Array& x, float cap) {
  const Array c = arrays::astype(Array(cap), x.dtype());
  return arrays::multiply(arrays::tanh(arrays::divide(x, c)), c);
}

GemmaActivation GemmaActivation::decode(const LMCommon::PlainValue& json) {
  using namespace ConfigurationFields;
  GemmaActivation activation;
  activation.hiddenActivation = optional<std::string>(json, "hidden_activation", decoding::readString);
  activation.hiddenAct = optional<std::string>(json, "hidden_act", decoding::readString);
  return activation;
}

// Writes both keys if both were given, although only one of them decides the activation.
void GemmaActivation::encodeInto(LMCommon::PlainValue& json) const {
  if (hiddenActivation) json["hidden_activation"] = *hiddenActivation;
  if (hiddenAct) json["hidden_act"] = *hiddenAct;
}

bool GemmaActivation::tanhApproximation(const std::string& family) const {
  // The key is chosen by the same test as the value, so the error names the entry that was used.
  // "hidden_act" is ignored, not checked, when "hidden_activation" is present.
  const char* key = hiddenActivation ? "hidden_activation" : "hidden_act";
  const std::optional<std::string>& name = hiddenActivation ? hiddenActivation : hiddenAct;
  if (!name || *name == "gelu") return false;
  if (*name == "gelu_pytorch_tanh" || *name == "gelu_new") return true;
  throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": " + key + " '" + *name +
                                                          "' is not a GELU this family has ('gelu', "
                                                          "'gelu_pytorch_tanh' or 'gelu_new')");
}

GemmaGatedMLP::GemmaGatedMLP(std::int64_t hiddenSize, std::int64_t intermediateSize, bool tanhApproximation)
    : tanhApproximation_(tanhApproximation) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(hiddenSize, intermediateSize, false));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(intermediateSize, hiddenSize, false));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(hiddenSize, intermediateSize, false));
}

// Only the gate goes through the GELU; up_proj stays linear. Both have intermediateSize outputs,
// which the elementwise product needs.
Array GemmaGatedMLP::operator()(const Array& x) const {
  const Array gate = applyLinear(*this, "gate_proj", x);
  const Array activated = tanhApproximation_ ? arrays::geluApprox(gate) : arrays::gelu(gate);
  return applyLinear(*this, "down_proj", arrays::multiply(activated, applyLinear(*this, "up_proj", x)));
}

}  // namespace LMText
