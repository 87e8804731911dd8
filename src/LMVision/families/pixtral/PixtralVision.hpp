// The Pixtral vision tower ("vision_tower"): a patch convolution, an RMS
// norm, and pre-norm transformer layers whose queries and keys are rotated
// by a two-axis rotary table (the patch row drives half of the frequencies,
// the column the other half), so pictures of any shape up to image_size per
// side need no resized position table. It returns every hidden state on
// request; the models pick one as the picture's features. Both the Pixtral
// and the Mistral3 model mount it, with one picture per call.
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// "vision_config". Optional values stay as read; the accessors apply the
// defaults.
struct PixtralVisionConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t numHiddenLayers = 0;
  std::int64_t numAttentionHeads = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t patchSize = 0;
  std::int64_t imageSize = 0;
  std::optional<std::int64_t> numChannelsValue;
  std::optional<float> rmsNormEpsValue;
  std::optional<std::int64_t> headDimValue;
  std::optional<float> ropeThetaValue;

  static PixtralVisionConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration for sizes no tower can be built
  // from (a patch of 0, no heads, an odd head, a patch wider than the
  // picture side).
  void validate() const;

  std::int64_t numChannels() const { return numChannelsValue.value_or(3); }
  float rmsNormEps() const { return rmsNormEpsValue.value_or(1e-5f); }
  std::int64_t headDim() const;
  float ropeTheta() const { return ropeThetaValue.value_or(10000.0f); }
  // P: patches per side the rotary table covers.
  std::int64_t maxPatchesPerSide() const { return patchSize > 0 ? imageSize / patchSize : 0; }
};

namespace PixtralVision {

// Row-major ids i * P + j of an h × w patch grid, int32 [h * w].
arrays::Array makePatchPositionIds(std::int64_t h, std::int64_t w, std::int64_t P);
// [B, 1, T, T] of 0 inside each picture's diagonal block, -1e9 elsewhere.
arrays::Array makeBlockAttentionMask(const std::vector<std::int64_t>& patchCounts, std::int64_t batch,
                                     arrays::Dtype dtype);

// The table [P * P, headDim] built once: position i * P + j carries
// i * (even frequencies) then j * (odd frequencies), twice over.
class RotaryEmbedding {
 public:
  explicit RotaryEmbedding(const PixtralVisionConfiguration& configuration);
  // (cos, sin) [L, headDim] of the ids' rows, in x's element type.
  std::pair<arrays::Array, arrays::Array> operator()(const arrays::Array& x, const arrays::Array& positionIds) const;
  const arrays::Array& invFreq() const { return invFreq_; }

 private:
  arrays::Array invFreq_;
};

class Attention : public arrays::nn::Module {
 public:
  explicit Attention(const PixtralVisionConfiguration& configuration);
  std::string typeName() const override { return "Attention"; }
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& cos, const arrays::Array& sin,
                           const std::optional<arrays::Array>& mask) const;

 private:
  std::int64_t numHeads_, headDim_;
  float scale_;
};

class MLP : public arrays::nn::Module {
 public:
  explicit MLP(const PixtralVisionConfiguration& configuration);
  std::string typeName() const override { return "MLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class EncoderLayer : public arrays::nn::Module {
 public:
  explicit EncoderLayer(const PixtralVisionConfiguration& configuration);
  std::string typeName() const override { return "EncoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& cos, const arrays::Array& sin,
                           const std::optional<arrays::Array>& mask) const;
};

struct Output {
  arrays::Array hidden;
  // Index 0 the embeddings after "ln_pre", index k the output of layer k.
  std::optional<std::vector<arrays::Array>> hiddenStates;
};

// "patch_conv", "ln_pre", "transformer.layers.N".
class PixtralVisionModelInner : public arrays::nn::Module {
 public:
  explicit PixtralVisionModelInner(const PixtralVisionConfiguration& configuration);
  std::string typeName() const override { return "PixtralVisionModel"; }
  // Pixels [B, H, W, C]; a remainder below one patch at the right and bottom
  // is not covered. A grid wider or taller than P patches is refused with
  // VLMError::processing (its ids would fall outside the rotary table).
  Output operator()(const arrays::Array& pixels, bool outputHiddenStates) const;
  const RotaryEmbedding& patchPositionalEmbedding() const { return rotary_; }

 private:
  PixtralVisionConfiguration configuration_;
  RotaryEmbedding rotary_;
};

// "vision_model".
class VisionModel : public arrays::nn::Module {
 public:
  explicit VisionModel(const PixtralVisionConfiguration& configuration);
  std::string typeName() const override { return "VisionModel"; }
  struct Result {
    arrays::Array hidden;
    // The first hidden state, or `hidden` without a list.
    arrays::Array embeddings;
    std::optional<std::vector<arrays::Array>> hiddenStates;
  };
  Result operator()(const arrays::Array& pixels, bool outputHiddenStates) const;
  const PixtralVisionModelInner& visionModel() const;
};

// The entry of a hidden-state list of `count` entries that `layer` names
// (negative counts from the end); ModelFactoryError::invalidConfiguration
// when it lies outside.
std::size_t hiddenStateIndex(std::int64_t layer, std::int64_t count);

}  // namespace PixtralVision

}  // namespace LMVision
