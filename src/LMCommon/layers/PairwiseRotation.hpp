// The learned input transform of rotation-quantised checkpoints: every input
// channel multiplied by its scale, then `krot` rounds of plane (Givens)
// rotations between pairs of channels inside groups of `groupSize`
// consecutive channels, each pair with its own angle. The angles' cosines and
// sines and the packed pairs are derived once after the weights load; until
// then a layer holds the identity state and passes its input through.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// Rotation geometry or pairs that cannot be used; the message names what is
// wrong (for pairs: the round, the group and the pair).
class RotationGeometryError : public arrays::ArrayError {
 public:
  using arrays::ArrayError::ArrayError;
};

// Derived from a layer's parameters, never loaded or saved: cos and sin of
// theta [krot, dims / 2] (theta's element type), the pairs packed as
// i | j << 16 [krot, dims / 2] int32, the channel scales flat [dims].
struct RotationDerivedState {
  arrays::Array cosTheta;
  arrays::Array sinTheta;
  arrays::Array packedPairs;
  arrays::Array scalesFlat;
};

// cos 1, sin 0, pairs 0, scales 1 (float32 and int32): rotates nothing.
RotationDerivedState identityRotationState(std::int64_t dims, std::int64_t krot);

// Layers with a derived rotation state. prepareDerivedRotationState computes
// and stores it and returns its four arrays (cos, sin, packed pairs, scales).
class RotationStatePreparing {
 public:
  virtual ~RotationStatePreparing() = default;
  virtual std::vector<arrays::Array> prepareDerivedRotationState() = 0;
};

// The message of the first failing check, none when the geometry is usable:
// krot >= 1, groupSize even and in [2, 2048], dims a positive multiple of
// groupSize.
std::optional<std::string> validateRotationGeometry(std::int64_t dims, std::int64_t groupSize, std::int64_t krot);

// pairs [krot, dims] (entries 2p and 2p + 1 of a group are pair p's
// group-local channels) -> [krot, dims / 2] int32, i | j << 16. Every pair of
// every round and group is checked first (both channels below groupSize,
// distinct, and no channel twice in one round and group); a failure throws
// RotationGeometryError naming the round, the group and the pair.
arrays::Array packRotationPairs(const arrays::Array& pairs, std::int64_t groupSize);

// The derived state of (theta, pairs, channel scales) with rotation groups
// of `groupSize`; shapes and pairs are checked first (RotationGeometryError).
RotationDerivedState deriveRotationState(const arrays::Array& theta, const arrays::Array& pairs,
                                         const arrays::Array& channelScales, std::int64_t groupSize);

// Rotates x [rows, hidden] (hidden = scalesFlat's length) with a derived
// state; float16, float32 or bfloat16, returned in x's type and shape. Zero
// rows come back as x. Throws for an unusable geometry, mismatched shapes or
// another element type (named). Pair channels outside the group are never
// touched (packRotationPairs refuses them).
arrays::Array applyPairwiseRotation(const arrays::Array& x, const arrays::Array& cosTheta,
                                    const arrays::Array& sinTheta, const arrays::Array& packedPairs,
                                    const arrays::Array& scalesFlat, std::int64_t groupSize, std::int64_t krot);

// The key of the process-wide cache of rotation kernels: rows per tile (1 or
// 4), group size, rounds and the input's element type.
struct RotationKernelKey {
  std::int64_t tile = 0;
  std::int64_t groupSize = 0;
  std::int64_t krot = 0;
  arrays::Dtype dtype = arrays::Dtype::Float32;
  bool operator==(const RotationKernelKey&) const = default;
};

// "paro_rotate_r4_k8_half" for group size 128, else
// "paro_rotate_generic_r1_g64_k8_float" and the like.
std::string rotationKernelName(const RotationKernelKey& key);
// The names of the kernels made so far, one per key (sorted).
std::vector<std::string> cachedRotationKernelNames();

// A stand-alone rotation over `dims` channels. Its parameters ("theta",
// "pairs", "channel_scales") are frozen: they are never trained.
class PairwiseRotation : public arrays::nn::Module, public RotationStatePreparing {
 public:
  // Throws RotationGeometryError when validateRotationGeometry has a message.
  PairwiseRotation(std::int64_t dims, std::int64_t groupSize, std::int64_t krot);
  std::string typeName() const override { return "PairwiseRotation"; }

  const arrays::Array& theta() const { return parameter("theta"); }
  const arrays::Array& pairs() const { return parameter("pairs"); }
  const arrays::Array& channelScales() const { return parameter("channel_scales"); }
  std::int64_t groupSize() const { return groupSize_; }
  const RotationDerivedState& rotationState() const { return rotation_; }

  std::vector<arrays::Array> prepareDerivedRotationState() override;

  // x [..., dims] -> rotated, same shape and element type.
  arrays::Array rotate(const arrays::Array& x) const;

 private:
  std::int64_t groupSize_;
  RotationDerivedState rotation_;
};

// Shared by the rotated layers: rotates x [..., hidden] with a state by
// flattening the leading axes and restoring them.
arrays::Array rotateWithState(const arrays::Array& x, const RotationDerivedState& state, std::int64_t groupSize);

}  // namespace LMCommon
