// The operations every Qwen-style vision-language family shares: the rotary
// angle table of image patches and its application to queries and keys, the
// half rotation, the patch embedding, the resize rule for pictures, the
// cutting of frames into patch rows, the expansion of one vision placeholder
// into one token per merged patch, and the splitting of a prepared input
// after a cached prompt prefix.
#pragma once

#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMVision::QwenVL {

// The angle of every patch position for every rotary frequency. Holds no
// weights.
class VisionRotaryEmbedding {
 public:
  // `dimensions` is the rotary width served (callers pass half the head
  // width), `theta` the frequency base.
  VisionRotaryEmbedding(std::int64_t dimensions, float theta);

  // [sequenceLength, ceil(dimensions / 2)] float32: entry (p, i) is
  // p * inverseFreq[i]. sequenceLength must not be negative.
  arrays::Array operator()(std::int64_t sequenceLength) const;

  std::int64_t dimensions() const { return dimensions_; }
  float theta() const { return theta_; }
  // 1 / theta^(2i / dimensions) for i = 0 .. ceil(dimensions / 2) - 1.
  const arrays::Array& inverseFreq() const { return inverseFreq_; }

 private:
  std::int64_t dimensions_;
  float theta_;
  arrays::Array inverseFreq_;
};

// (-x2, x1) where x1 is the first n / 2 entries of the last axis and x2 the
// rest (so an odd length puts the extra entry in x2).
arrays::Array rotateHalf(const arrays::Array& x);

// x [S, H, D] rotated by the angles freqs [S, D / 2] (the half-width table is
// used for both halves of the head): [1, S, H, D] in x's element type. The
// products are formed in the promoted type.
arrays::Array applyVisionRotaryPositionEmbedding(const arrays::Array& x, const arrays::Array& freqs);

// The 3-D patch convolution whose stride equals its kernel: one matrix
// product of the flattened patches with the weight. Its only parameter is
// "proj.weight" [outputDimensions, temporalPatchSize, patchSize, patchSize,
// inChannels] (channels last), and "proj.bias" [outputDimensions] when
// `bias` is set.
class PatchEmbed : public arrays::nn::Module {
 public:
  PatchEmbed(std::int64_t patchSize, std::int64_t temporalPatchSize, std::int64_t inChannels,
             std::int64_t outputDimensions, bool bias = false);
  std::string typeName() const override { return "PatchEmbed"; }

  // x: patch rows [N, inChannels * temporalPatchSize * patchSize^2] in
  // channel, frame, pixel-row, pixel-column order -> [N, outputDimensions].
  // Throws VLMError::processing when the element count is not a whole number
  // of patches.
  arrays::Array operator()(const arrays::Array& x) const;

  std::int64_t patchSize() const { return patchSize_; }
  std::int64_t temporalPatchSize() const { return temporalPatchSize_; }
  std::int64_t inChannels() const { return inChannels_; }
  std::int64_t outputDimensions() const { return outputDimensions_; }

 private:
  std::int64_t patchSize_, temporalPatchSize_, inChannels_, outputDimensions_;
};

// The (height, width) a picture of height x width pixels is resized to:
// sides multiples of `factor`, area within [minPixels, maxPixels]. Throws
// VLMError::imageProcessingFailure for a side below the factor, an aspect
// ratio over 200, a non-positive factor, or a budget that leaves a side 0.
std::pair<std::int64_t, std::int64_t> targetSize(std::int64_t height, std::int64_t width, std::int64_t factor,
                                                 std::int64_t minPixels, std::int64_t maxPixels);

// Equally sized frames [n, C, H, W] (one call's images or one video's
// frames, in order) cut into patch rows [t*h*w, C*T*p*p] with the grid
// (t, h, w). The last frame is repeated up to a multiple of T. Throws
// VLMError::imageProcessingFailure for an empty list, non-positive sizes, or
// frames whose sides are not multiples of p * m or whose shapes differ.
std::pair<arrays::Array, LMCommon::THW> patchify(const std::vector<arrays::Array>& images, std::int64_t mergeSize,
                                                 std::int64_t patchSize, std::int64_t temporalPatchSize);

// Replaces the i-th occurrence of the encoded "<|vision_start|>"
// placeholder "<|vision_end|>" by the encoding of the block with one
// placeholder per merged patch of grids[i]. Throws VLMError::processing when
// the occurrences and grids differ in number.
std::vector<LMCommon::TokenID> expandVisionPlaceholders(const std::vector<LMCommon::TokenID>& ids,
                                                        const std::vector<LMCommon::THW>& grids,
                                                        const std::string& placeholder, std::int64_t mergeSize,
                                                        const LMCommon::Tokenizer& tokenizer);

// The part of a prepared single-row input after the first `prefixLength`
// tokens, with only the images that lie wholly after the prefix; nothing
// when the input cannot be split so (video or audio, a partial mask, a
// prefix outside 1 ..< L, an image cut by the prefix, a video token).
std::optional<LMCommon::LMInput> inputAfterPrefix(const LMCommon::LMInput& input, std::int64_t prefixLength,
                                                  std::int64_t imageTokenId, std::int64_t videoTokenId,
                                                  std::int64_t spatialMergeSize);

// The patch rows and grids of the images whose placeholder tokens all lie at
// or after `prefixLength`, when at least one does and none is cut.
std::optional<std::pair<arrays::Array, std::vector<LMCommon::THW>>> imagesAfterPrefix(
    const arrays::Array& pixels, const std::optional<arrays::Array>& positionIds,
    const std::optional<std::vector<LMCommon::THW>>& grids, const std::vector<std::int64_t>& ids,
    std::int64_t prefixLength, std::int64_t imageTokenId, std::int64_t mergeSize);

}  // namespace LMVision::QwenVL
