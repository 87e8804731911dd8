/*
 * Encodes picture patches with a transformer whose blocks attend either within small windows or
 * across a whole frame. The forward pass embeds the patches, sorts them so that each window is
 * contiguous, runs the blocks with window or frame bounds, merges each group of patches into one
 * row and restores the original order. Sorting moves whole merge groups, so the merger still finds
 * each group's patches side by side.
 */
#include <LMVision/families/qwenvl/Qwen25VLVision.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>

namespace LMVision::Qwen25VLVision {

using arrays::Array;
using LMCommon::THW;

// Running patch counts with one bound per frame: a grid of t = 2, h = 4, w = 6 gives 0, 24, 48. No
// grids leave just the 0.
std::vector<std::int64_t> frameSequenceBounds(const std::vector<THW>& grids) {
  std::vector<std::int64_t> bounds{0};
  for (const THW& g : grids)
    for (std::int64_t t = 0; t < g.t; ++t) bounds.push_back(bounds.back() + g.h * g.w);
  return bounds;
}

namespace {

const Configuration& validated(const Configuration& c) {
  c.validate();
  return c;
}

}  // namespace

// Validation runs inside the initialiser of spatialMergeSize_, so that member must be declared
// ahead of rotary_, whose initialiser divides by numHeads.
VisionModel::VisionModel(const Configuration& configuration)
    : spatialMergeSize_(validated(configuration).spatialMergeSize),
      windowSize_(configuration.windowSize),
      patchSize_(configuration.patchSize),
      spatialMergeUnit_(configuration.spatialMergeSize * configuration.spatialMergeSize),
      fullattBlockIndexes_(configuration.fullattBlockIndexes),
      rotary_(configuration.hiddenSize / configuration.numHeads / 2, 10000.0f) {
  const Configuration& c = configuration;
  setChild("patch_embed",
           std::make_shared<QwenVL::PatchEmbed>(c.patchSize, c.temporalPatchSize, c.inChans, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  const Qwen2VLVision::BlockLayout layout{.dimensions = c.hiddenSize,
                                          .numHeads = c.numHeads,
                                          .mlpWidth = c.intermediateSize,
                                          .rmsNorms = true,
                                          .gatedMLP = true};
  for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<Qwen2VLVision::VisionBlock>(layout));
  setChildren("blocks", std::move(blocks));
  setChild("merger",
           std::make_shared<Qwen2VLVision::PatchMerger>(c.outHiddenSize, c.hiddenSize, c.spatialMergeSize, true));
}

Array VisionModel::positionAngles(const std::vector<THW>& grids) const {
  return visionPositionAngles(grids, spatialMergeSize_, rotary_);
}

bool VisionModel::isFullAttentionBlock(std::int64_t index) const {
  return std::find(fullattBlockIndexes_.begin(), fullattBlockIndexes_.end(), index) != fullattBlockIndexes_.end();
}

// Order counts merge groups, bounds count patches. With merge size 2, window size 112 and patch
// size 14, v is 4 groups. A frame of 20 by 12 patches is 10 by 6 groups, cut into 3 by 2 windows
// of 16, 8, 16, 8, 8 and 4 groups, so the bounds are 0, 64, 96, 160, 192, 224, 240.
WindowIndex VisionModel::windowIndex(const std::vector<THW>& grids) const {
  const std::int64_t m = spatialMergeSize_;
  const std::int64_t v = windowSize_ / m / patchSize_;
  WindowIndex out;
  out.bounds.push_back(0);
  std::int64_t offset = 0;
  for (const THW& g : grids) {
    const std::int64_t gh = g.h / m, gw = g.w / m;
    // A side that is a multiple of v still gets a whole v of padding: a row
    // (or column) of empty windows, which adds no bound.
    const std::int64_t nH = (gh + v - gh % v) / v, nW = (gw + v - gw % v) / v;
    for (std::int64_t t = 0; t < g.t; ++t)
      for (std::int64_t wr = 0; wr < nH; ++wr)
        for (std::int64_t wc = 0; wc < nW; ++wc) {
          std::int64_t size = 0;
          for (std::int64_t r = wr * v; r < std::min(gh, (wr + 1) * v); ++r)
            for (std::int64_t c = wc * v; c < std::min(gw, (wc + 1) * v); ++c) {
              // The group's place before sorting: in a first grid of 10 by 6 groups, t = 1, r = 2,
              // c = 3 gives (10 + 2) * 6 + 3 = 75.
              out.order.push_back(static_cast<std::int32_t>(offset + (t * gh + r) * gw + c));
              ++size;
            }
          if (size > 0) out.bounds.push_back(out.bounds.back() + size * spatialMergeUnit_);
        }
    // Later grids are numbered after all groups of the earlier ones, matching the order of the
    // rows in the pixels.
    offset += g.t * gh * gw;
  }
  return out;
}

Array VisionModel::operator()(const Array& pixels, const std::vector<THW>& grids) const {
  const auto& embed = static_cast<const QwenVL::PatchEmbed&>(*child("patch_embed"));
  const std::int64_t rowWidth = embed.inChannels() * embed.temporalPatchSize() * embed.patchSize() * embed.patchSize();
  checkVisionGrid(pixels, rowWidth, grids, spatialMergeSize_, spatialMergeUnit_);
  const std::int64_t S = pixels.dim(0);
  const std::int64_t U = spatialMergeUnit_;
  const std::int64_t groups = S / U;

  Array x = embed(pixels);
  Array angles = positionAngles(grids);
  const WindowIndex windows = windowIndex(grids);
  const std::vector<std::int64_t> frames = frameSequenceBounds(grids);

  // Windows never cross a frame and frames keep their place, so the frame
  // bounds hold in window order as well.
  const Array order(windows.order, {groups});
  // Permutes blocks of U rows. Patches and angles must go through the same permutation, or patches
  // would be rotated by the angles of others.
  auto reorder = [&](const Array& a) {
    const std::int64_t width = a.dim(1);
    return arrays::reshape(arrays::take(arrays::reshape(a, {groups, U, width}), order, 0), {S, width});
  };
  x = reorder(x);
  angles = reorder(angles);

  const auto& blocks = children("blocks");
  for (std::size_t i = 0; i < blocks.size(); ++i)
    x = static_cast<const Qwen2VLVision::VisionBlock&>(*blocks[i])(
        x, isFullAttentionBlock(static_cast<std::int64_t>(i)) ? frames : windows.bounds, angles);
  const Array y = static_cast<const Qwen2VLVision::PatchMerger&>(*child("merger"))(x);

  // Sorted row i holds group order[i], so the inverse stores i at that index: order 0, 2, 3, 1
  // gives 0, 3, 1, 2. It indexes groups rather than patches because the merger has already reduced
  // each group to one row.
  std::vector<std::int32_t> inverse(windows.order.size());
  for (std::size_t i = 0; i < windows.order.size(); ++i)
    inverse[static_cast<std::size_t>(windows.order[i])] = static_cast<std::int32_t>(i);
  return arrays::take(y, Array(inverse, {groups}), 0);
}

}  // namespace LMVision::Qwen25VLVision
