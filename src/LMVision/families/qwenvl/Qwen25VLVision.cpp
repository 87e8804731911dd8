#include <LMVision/families/qwenvl/Qwen25VLVision.hpp>

#include <LMVision/families/qwenvl/Qwen2VLVision.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>

namespace LMVision::Qwen25VLVision {

using arrays::Array;
using LMCommon::THW;

std::vector<std::int64_t> frameSequenceBounds(const std::vector<THW>& grids) {
  std::vector<std::int64_t> bounds{0};
  for (const THW& g : grids)
    for (std::int64_t t = 0; t < g.t; ++t) bounds.push_back(bounds.back() + g.h * g.w);
  return bounds;
}

Attention::Attention(std::int64_t dimensions, std::int64_t numHeads)
    : numHeads_(numHeads), scale_(std::pow(static_cast<float>(dimensions / numHeads), -0.5f)) {
  setChild("qkv", std::make_shared<arrays::nn::Linear>(dimensions, 3 * dimensions, true));
  setChild("proj", std::make_shared<arrays::nn::Linear>(dimensions, dimensions, true));
}

Array Attention::operator()(const Array& x, const std::vector<std::int64_t>& bounds, const Array& angles) const {
  const std::int64_t S = x.dim(0);
  const std::int64_t W = x.dim(1);
  const std::int64_t hd = W / numHeads_;
  const std::vector<Array> qkv = arrays::split(applyVisionLinear(*this, "qkv", x), 3, -1);
  auto heads = [&](const Array& a) {
    return arrays::transpose(arrays::reshape(a, {1, S, numHeads_, hd}), {0, 2, 1, 3});
  };
  const Array q =
      heads(QwenVL::applyVisionRotaryPositionEmbedding(arrays::reshape(qkv[0], {S, numHeads_, hd}), angles));
  const Array k =
      heads(QwenVL::applyVisionRotaryPositionEmbedding(arrays::reshape(qkv[1], {S, numHeads_, hd}), angles));
  const Array v = heads(qkv[2]);
  // A masked score of -10000 weighs exp(-10000) = 0 in float32, so attending
  // inside each segment is the block-diagonal masked attention.
  std::vector<Array> parts;
  parts.reserve(bounds.size());
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    const std::int64_t a = bounds[i - 1], b = bounds[i];
    if (b <= a) continue;
    parts.push_back(arrays::fast::scaledDotProductAttention(
        arrays::sliceAxis(q, 2, a, b), arrays::sliceAxis(k, 2, a, b), arrays::sliceAxis(v, 2, a, b), scale_));
  }
  const Array out = parts.size() == 1 ? parts.front() : arrays::concatenate(parts, 2);
  return applyVisionLinear(*this, "proj", arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {S, W}));
}

MLP::MLP(std::int64_t dimensions, std::int64_t hiddenDimensions) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, true));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, true));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, true));
}

Array MLP::operator()(const Array& x) const {
  const Array gated =
      arrays::multiply(arrays::silu(applyVisionLinear(*this, "gate_proj", x)), applyVisionLinear(*this, "up_proj", x));
  return applyVisionLinear(*this, "down_proj", gated);
}

Qwen25VLVisionBlock::Qwen25VLVisionBlock(const Configuration& c) {
  setChild("norm1", std::make_shared<VisionRMSNorm>(c.hiddenSize, 1e-6f));
  setChild("norm2", std::make_shared<VisionRMSNorm>(c.hiddenSize, 1e-6f));
  setChild("attn", std::make_shared<Attention>(c.hiddenSize, c.numHeads));
  setChild("mlp", std::make_shared<MLP>(c.hiddenSize, c.intermediateSize));
}

Array Qwen25VLVisionBlock::operator()(const Array& x, const std::vector<std::int64_t>& bounds,
                                      const Array& angles) const {
  const auto& norm1 = static_cast<const VisionRMSNorm&>(*child("norm1"));
  const auto& norm2 = static_cast<const VisionRMSNorm&>(*child("norm2"));
  const auto& attention = static_cast<const Attention&>(*child("attn"));
  const auto& mlp = static_cast<const MLP&>(*child("mlp"));
  const Array h = arrays::add(x, attention(norm1(x), bounds, angles));
  return arrays::add(h, mlp(norm2(h)));
}

PatchMerger::PatchMerger(std::int64_t outputDimensions, std::int64_t contextDimensions, std::int64_t spatialMergeSize)
    : hiddenSize_(contextDimensions * spatialMergeSize * spatialMergeSize) {
  setChild("ln_q", std::make_shared<VisionRMSNorm>(contextDimensions, 1e-6f));
  setChildren("mlp", {std::make_shared<arrays::nn::Linear>(hiddenSize_, hiddenSize_, true),
                      std::make_shared<WeightlessLayer>("GELU"),
                      std::make_shared<arrays::nn::Linear>(hiddenSize_, outputDimensions, true)});
}

Array PatchMerger::operator()(const Array& x) const {
  const auto& mlp = children("mlp");
  Array y = arrays::reshape(static_cast<const VisionRMSNorm&>(*child("ln_q"))(x), {-1, hiddenSize_});
  y = arrays::gelu(applyVisionLinear(*mlp[0], y));
  return applyVisionLinear(*mlp[2], y);
}

namespace {

const Configuration& validated(const Configuration& c) {
  c.validate();
  return c;
}

}  // namespace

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
  for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<Qwen25VLVisionBlock>(c));
  setChildren("blocks", std::move(blocks));
  setChild("merger", std::make_shared<PatchMerger>(c.outHiddenSize, c.hiddenSize, c.spatialMergeSize));
}

Array VisionModel::positionAngles(const std::vector<THW>& grids) const {
  return visionPositionAngles(grids, spatialMergeSize_, rotary_);
}

bool VisionModel::isFullAttentionBlock(std::int64_t index) const {
  return std::find(fullattBlockIndexes_.begin(), fullattBlockIndexes_.end(), index) != fullattBlockIndexes_.end();
}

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
              out.order.push_back(static_cast<std::int32_t>(offset + (t * gh + r) * gw + c));
              ++size;
            }
          if (size > 0) out.bounds.push_back(out.bounds.back() + size * spatialMergeUnit_);
        }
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
  auto reorder = [&](const Array& a) {
    const std::int64_t width = a.dim(1);
    return arrays::reshape(arrays::take(arrays::reshape(a, {groups, U, width}), order, 0), {S, width});
  };
  x = reorder(x);
  angles = reorder(angles);

  const auto& blocks = children("blocks");
  for (std::size_t i = 0; i < blocks.size(); ++i)
    x = static_cast<const Qwen25VLVisionBlock&>(*blocks[i])(
        x, isFullAttentionBlock(static_cast<std::int64_t>(i)) ? frames : windows.bounds, angles);
  const Array y = static_cast<const PatchMerger&>(*child("merger"))(x);

  std::vector<std::int32_t> inverse(windows.order.size());
  for (std::size_t i = 0; i < windows.order.size(); ++i)
    inverse[static_cast<std::size_t>(windows.order[i])] = static_cast<std::int32_t>(i);
  return arrays::take(y, Array(inverse, {groups}), 0);
}

}  // namespace LMVision::Qwen25VLVision
