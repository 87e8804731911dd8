// The layers of rotation-quantised checkpoints: a quantised linear layer
// whose input first goes through its own pairwise rotation (rotation groups
// are the quantisation groups), and an expert feed-forward block that
// rotates the expert input before the gate and up projections and the
// activated product before the down projection.
#pragma once

#include <LMCommon/layers/PairwiseRotation.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace LMCommon {

// Parameters "weight", "scales", "biases", optional "bias" (affine mode),
// and "theta", "pairs", "channel_scales" of the rotation; none is frozen.
class RotateQuantizedLinear : public arrays::nn::QuantizedLinear, public RotationStatePreparing {
 public:
  // Throws RotationGeometryError when (inputDims, groupSize, krot) is not a
  // usable rotation geometry. The tensors start as zeros (scales ones for
  // the rotation) until a checkpoint replaces them.
  RotateQuantizedLinear(std::int64_t inputDims, std::int64_t outputDims, bool hasBias, int groupSize, int bits,
                        std::int64_t krot);
  std::string typeName() const override { return "RotateQuantizedLinear"; }

  const arrays::Array& theta() const { return parameter("theta"); }
  const arrays::Array& pairs() const { return parameter("pairs"); }
  const arrays::Array& channelScales() const { return parameter("channel_scales"); }
  const RotationDerivedState& rotationState() const { return rotation_; }

  std::vector<arrays::Array> prepareDerivedRotationState() override;

  // x [..., inputDims] rotated, then times the dequantised weight
  // transposed, plus the bias when there is one: [..., outputDims].
  arrays::Array operator()(const arrays::Array& x) const override;

 private:
  RotationDerivedState rotation_;
};

// A SwitchGLU with "gate_up_rot" (over inputDims, shared by the gate and up
// projections) and "down_rot" (over hiddenDims), both with one group size and
// krot. Every path of SwitchGLU runs through its two hooks, which rotate.
class RotateSwitchGLU : public SwitchGLU {
 public:
  // Throws RotationGeometryError when either geometry is not usable.
  RotateSwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts, std::int64_t groupSize,
                  std::int64_t krot, bool bias = false);
  std::string typeName() const override { return "RotateSwitchGLU"; }

  std::shared_ptr<PairwiseRotation> gateUpRot() const;
  std::shared_ptr<PairwiseRotation> downRot() const;

  arrays::Array transformInput(const arrays::Array& x) const override;
  arrays::Array transformHidden(const arrays::Array& h) const override;
};

}  // namespace LMCommon
