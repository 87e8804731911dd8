/*
 * Adds learned pairwise rotations to a quantised linear layer and to a switch layer of experts.
 * The linear layer holds the rotation parameters itself and rotates its input before the quantised
 * product, while the switch layer keeps two PairwiseRotation children, one per width. Geometry is
 * checked while the base class arguments are evaluated, ahead of any tensor. After the weights
 * load, the derived states must be prepared before the first real forward pass, since the initial
 * ones rotate nothing.
 */
#include <LMCommon/layers/RotatedQuantizedLayers.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/InitialValues.hpp>
#include <arrays/Quantized.hpp>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;

namespace {

// The base layer's settings once the rotation geometry and the packing are
// known to be usable (checked before any tensor is made).
arrays::nn::QuantizationSettings rotatedLinearSettings(std::int64_t inputDims, int groupSize, int bits,
                                                       std::int64_t krot) {
  if (auto message = validateRotationGeometry(inputDims, groupSize, krot)) throw RotationGeometryError(*message);
  // Each row must fill whole 32-bit words: 64 inputs at 3 bits make 192 bits, or 6 words, while 6
  // inputs at 4 bits make 24 and are refused.
  if (bits < 1 || bits > 8 || (inputDims * bits) % 32 != 0)
    throw arrays::ArrayError("RotateQuantizedLinear: " + std::to_string(inputDims) + " inputs cannot be packed at " +
                             std::to_string(bits) + " bits");
  return {groupSize, bits, arrays::QuantizationMode::affine};
}

void requireSwitchRotations(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t groupSize,
                            std::int64_t krot) {
  for (std::int64_t dims : {inputDims, hiddenDims})
    if (auto message = validateRotationGeometry(dims, groupSize, krot)) throw RotationGeometryError(*message);
}

// The child is looked up by key on each call, so a replaced child takes effect at once. One of
// another type casts to null and throws here instead of being dereferenced.
std::shared_ptr<PairwiseRotation> rotationChild(const arrays::nn::Module& m, const char* key) {
  auto r = std::dynamic_pointer_cast<PairwiseRotation>(m.child(key));
  if (!r) throw arrays::ArrayError(std::string("the expert rotation \"") + key + "\" is not a pairwise rotation");
  return r;
}

}  // namespace

RotateQuantizedLinear::RotateQuantizedLinear(std::int64_t inputDims, std::int64_t outputDims, bool hasBias,
                                             int groupSize, int bits, std::int64_t krot)
    : QuantizedLinear(inputDims, outputDims, hasBias, rotatedLinearSettings(inputDims, groupSize, bits, krot)),
      rotation_(identityRotationState(inputDims, krot)) {
  using arrays::nn::initialOnes;
  using arrays::nn::initialZeros;
  setParameter("theta", initialZeros({krot, inputDims / 2}, Dtype::Float32));
  setParameter("pairs", initialZeros({krot, inputDims}, Dtype::Int16));
  setParameter("channel_scales", initialOnes({1, inputDims}, Dtype::Float32));
  // With 128 inputs, group size 64 and 4 bits, a row has 16 packed words here, and 2 scales and 2
  // biases below.
  setParameter("weight", initialZeros({outputDims, inputDims * bits / 32}, Dtype::UInt32));
  setParameter("scales", initialZeros({outputDims, inputDims / groupSize}, Dtype::Float32));
  setParameter("biases", initialZeros({outputDims, inputDims / groupSize}, Dtype::Float32));
  if (hasBias) setParameter("bias", initialZeros({outputDims}, Dtype::Float32));
}

std::vector<Array> RotateQuantizedLinear::prepareDerivedRotationState() {
  // The state does not follow later parameter changes, so this must run again after them. If the
  // derivation throws, the previous state stays in place.
  rotation_ = deriveRotationState(theta(), pairs(), channelScales(), settings().groupSize);
  return {rotation_.cosTheta, rotation_.sinTheta, rotation_.packedPairs, rotation_.scalesFlat};
}

Array RotateQuantizedLinear::operator()(const Array& x) const {
  // The one groupSize setting serves both the rotation groups and the quantisation groups, so the
  // two cannot differ.
  const Array rotated = rotateWithState(x, rotation_, settings().groupSize);
  Array y = arrays::quantizedMatmul(rotated, parameter("weight"), parameter("scales"), parameter("biases"), true,
                                    settings().groupSize, settings().bits, arrays::QuantizationMode::affine);
  // The optional "bias" is added to the output and is separate from "biases", which belongs to the
  // quantised weight.
  if (hasParameter("bias")) y = arrays::add(y, parameter("bias"));
  return y;
}

RotateSwitchGLU::RotateSwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts,
                                 std::int64_t groupSize, std::int64_t krot, bool bias)
    : SwitchGLU((requireSwitchRotations(inputDims, hiddenDims, groupSize, krot), inputDims), hiddenDims, numExperts,
                bias) {
  // Each child keeps its own derived state and has to be prepared itself. The first works on
  // inputDims channels, the second on hiddenDims.
  setChild("gate_up_rot", std::make_shared<PairwiseRotation>(inputDims, groupSize, krot));
  setChild("down_rot", std::make_shared<PairwiseRotation>(hiddenDims, groupSize, krot));
}

std::shared_ptr<PairwiseRotation> RotateSwitchGLU::gateUpRot() const { return rotationChild(*this, "gate_up_rot"); }
std::shared_ptr<PairwiseRotation> RotateSwitchGLU::downRot() const { return rotationChild(*this, "down_rot"); }

Array RotateSwitchGLU::transformInput(const Array& x) const { return gateUpRot()->rotate(x); }
Array RotateSwitchGLU::transformHidden(const Array& h) const { return downRot()->rotate(h); }

}  // namespace LMCommon
