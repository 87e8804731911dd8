/*
 * Runs patch rows through a transformer tower and joins each m x m group of patches into one
 * output row. The call checks rows against grids, embeds the patches, adds learned positions
 * interpolated from a square table, and passes the result through the blocks with rotary angles
 * and frame bounds. Selected blocks also feed their output to a merger of their own, while the
 * main merger reads the last state. Patches have to stay in merge order throughout, because the
 * mergers simply join consecutive rows. Submodules are looked up by name and cast statically, so a
 * name and its type must agree between constructor and call.
 */
#include <LMVision/families/qwenvl/Qwen3VLVision.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/qwenvl/Qwen25VLVision.hpp>
#include <LMVision/families/qwenvl/Qwen2VLVision.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>

namespace LMVision::Qwen3VLVision {

using arrays::Array;
using LMCommon::THW;

GELUKind geluKind(const std::string& hiddenAct) {
  if (hiddenAct == "gelu_pytorch_tanh" || hiddenAct == "gelu_new") return GELUKind::tanh;
  if (hiddenAct == "gelu_fast") return GELUKind::fast;
  return GELUKind::exact;
}

LMCommon::WeightMap sanitizeWeights(LMCommon::WeightMap weights, const Configuration& configuration) {
  LMCommon::WeightMap out;
  for (auto& [key, value] : weights) {
    if (key.find("position_ids") != std::string::npos) continue;
    // Channels last is recognised by five axes with the last equal to the channel count; such a
    // weight passes through untouched, so sanitizing converted weights again does not transpose
    // them twice.
    if (key.find("patch_embed.proj.weight") != std::string::npos &&
        !(value.ndim() == 5 && value.shape().back() == configuration.inChannels())) {
      if (value.ndim() != 5)
        throw VLMError::processing("Patch embedding weight " + key + " of shape " +
                                   arrays::shapeToString(value.shape()) + " has not five axes");
      // Moves axis 1, the channels, to the end and keeps the other axes in order.
      value = arrays::transpose(value, {0, 2, 3, 4, 1});
    }
    out.emplace(key, std::move(value));
  }
  return out;
}

PositionCorners positionCorners(const std::vector<THW>& grids, std::int64_t G, std::int64_t m) {
  PositionCorners out;
  for (const THW& g : grids) {
    auto axis = [&](std::int64_t n, std::int64_t i) {
      // Maps patch i of n onto the table so that the first and last patches land on its first and
      // last cells. With G = 5 and n = 9 the step is 4 / 8 = 0.5, and patch 3 lands at 1.5: cells
      // 1 and 2, fraction 0.5. Taking at least 2 for n avoids dividing by zero on a one-patch
      // axis, where the place is 0.
      const float place =
          static_cast<float>(i) * (static_cast<float>(G - 1) / static_cast<float>(std::max<std::int64_t>(n, 2) - 1));
      const auto floor = static_cast<std::int64_t>(place);
      // The upper neighbour is clamped to the table: patch 8 of that example lands at 4, and both
      // neighbours are cell 4.
      return std::tuple{floor, std::min(floor + 1, G - 1), place - static_cast<float>(floor)};
    };
    std::vector<std::int32_t> indices;
    std::vector<float> weights;
    // Visits the patches of one m x m group before moving to the next. For m = 2 the order is
    // (0,0), (0,1), (1,0), (1,1), then (0,2). The mergers depend on it, since they join m * m
    // consecutive rows.
    for (std::int64_t br = 0; br < g.h / m; ++br)
      for (std::int64_t bc = 0; bc < g.w / m; ++bc)
        for (std::int64_t ir = 0; ir < m; ++ir)
          for (std::int64_t ic = 0; ic < m; ++ic) {
            const auto [hf, hc, dh] = axis(g.h, br * m + ir);
            const auto [wf, wc, dw] = axis(g.w, bc * m + ic);
            // The four weights add up to 1. With dh = 0.5 and dw = 0.25 they are 0.375, 0.125,
            // 0.375 and 0.125, in the same order as the indices.
            for (auto [index, weight] :
                 {std::pair{hf * G + wf, (1 - dh) * (1 - dw)}, std::pair{hf * G + wc, (1 - dh) * dw},
                  std::pair{hc * G + wf, dh * (1 - dw)}, std::pair{hc * G + wc, dh * dw}}) {
              indices.push_back(static_cast<std::int32_t>(index));
              weights.push_back(weight);
            }
          }
    // The table has no time axis, so every frame of a clip repeats the same corners and weights.
    for (std::int64_t t = 0; t < g.t; ++t) {
      out.indices.insert(out.indices.end(), indices.begin(), indices.end());
      out.weights.insert(out.weights.end(), weights.begin(), weights.end());
    }
  }
  return out;
}

namespace {

Array activate(GELUKind kind, const Array& x) {
  switch (kind) {
    case GELUKind::tanh: return arrays::geluApprox(x);
    case GELUKind::fast: return arrays::geluFastApprox(x);
    case GELUKind::exact: break;
  }
  return arrays::gelu(x);
}

// Returns its argument so that it can run inside the constructor's initializer list, ahead of the
// divisions by the head count there.
const Configuration& validated(const Configuration& c) {
  auto fail = [](const std::string& text) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Qwen3VLConfiguration.vision_config: " + text);
  };
  auto positive = [&](const char* key, std::int64_t value) {
    if (value <= 0) fail(std::string(key) + " must be positive, got " + std::to_string(value));
  };
  positive("hidden_size", c.hiddenSize);
  positive("num_heads", c.numHeads);
  positive("intermediate_size", c.intermediateSize);
  positive("out_hidden_size", c.outHiddenSize);
  positive("patch_size", c.patchSize);
  positive("spatial_merge_size", c.spatialMergeSize);
  positive("temporal_patch_size", c.temporalPatchSize);
  positive("num_position_embeddings", c.numPositionEmbeddings);
  positive("in_channels", c.inChannels());
  // A depth of 0 is accepted and gives a tower without blocks, whose embedded patches go straight
  // to the merger.
  if (c.depth < 0) fail("depth must not be negative, got " + std::to_string(c.depth));
  // Each head splits into row and column angles of d / 4 frequencies each.
  if (c.hiddenSize % c.numHeads != 0 || (c.hiddenSize / c.numHeads) % 4 != 0)
    fail("hidden_size " + std::to_string(c.hiddenSize) + " over num_heads " + std::to_string(c.numHeads) +
         " must give a head width that is a multiple of 4");
  return c;
}

// Largest side whose square fits in the table. The floating-point root is just a first guess, and
// the loops correct it by whole steps: 2,304 positions give 48, and so do 2,310, as 49 * 49 is
// 2,401.
std::int64_t sideOf(std::int64_t positions) {
  auto side = static_cast<std::int64_t>(std::sqrt(static_cast<double>(positions)));
  while (side * side > positions) --side;
  while ((side + 1) * (side + 1) <= positions) ++side;
  return side;
}

}  // namespace

MLP::MLP(std::int64_t dimensions, std::int64_t hiddenDimensions, GELUKind kind) : kind_(kind) {
  setChild("linear_fc1", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, true));
  setChild("linear_fc2", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, true));
}

Array MLP::operator()(const Array& x) const {
  return applyVisionLinear(*this, "linear_fc2", activate(kind_, applyVisionLinear(*this, "linear_fc1", x)));
}

VisionBlock::VisionBlock(const Configuration& c) {
  setChild("norm1", std::make_shared<VisionLayerNorm>(c.hiddenSize, 1e-6f));
  setChild("norm2", std::make_shared<VisionLayerNorm>(c.hiddenSize, 1e-6f));
  setChild("attn", std::make_shared<Qwen2VLVision::Attention>(c.hiddenSize, c.numHeads));
  setChild("mlp", std::make_shared<MLP>(c.hiddenSize, c.intermediateSize, geluKind(c.hiddenAct())));
}

// Each half normalizes its input and adds its result to the unnormalized one, so the row count and
// width stay the same from block to block. The bounds limit which patches attend to each other.
Array VisionBlock::operator()(const Array& x, const std::vector<std::int64_t>& bounds, const Array& angles) const {
  const auto& norm1 = static_cast<const VisionLayerNorm&>(*child("norm1"));
  const auto& norm2 = static_cast<const VisionLayerNorm&>(*child("norm2"));
  const auto& attention = static_cast<const Qwen2VLVision::Attention&>(*child("attn"));
  const Array h = arrays::add(x, attention(norm1(x), bounds, angles));
  return arrays::add(h, static_cast<const MLP&>(*child("mlp"))(norm2(h)));
}

PatchMerger::PatchMerger(std::int64_t outputDimensions, std::int64_t contextDimensions, std::int64_t mergeSize,
                         bool usePostShuffleNorm)
    : hiddenSize_(contextDimensions * mergeSize * mergeSize), usePostShuffleNorm_(usePostShuffleNorm) {
  // The norm's width depends on where it runs: m * m joined rows after the reshape, a single patch
  // row before it.
  setChild("norm", std::make_shared<VisionLayerNorm>(usePostShuffleNorm ? hiddenSize_ : contextDimensions, 1e-6f));
  setChild("linear_fc1", std::make_shared<arrays::nn::Linear>(hiddenSize_, hiddenSize_, true));
  setChild("linear_fc2", std::make_shared<arrays::nn::Linear>(hiddenSize_, outputDimensions, true));
}

Array PatchMerger::operator()(const Array& x) const {
  const auto& norm = static_cast<const VisionLayerNorm&>(*child("norm"));
  // Both branches end with rows of hiddenSize_ values; for a context width of 8 and m = 2 that is
  // 32. The reshape needs a row count divisible by m * m.
  const Array y =
      usePostShuffleNorm_ ? norm(arrays::reshape(x, {-1, hiddenSize_})) : arrays::reshape(norm(x), {-1, hiddenSize_});
  return applyVisionLinear(*this, "linear_fc2", arrays::gelu(applyVisionLinear(*this, "linear_fc1", y)));
}

// The configuration is the first member initialized, so validation has thrown on bad sizes before
// the other members are computed. The rotary width is half a head's width: 64 over 4 heads gives
// 16, and 8 here.
VisionModel::VisionModel(const Configuration& configuration)
    : configuration_(validated(configuration)),
      gridPerSide_(sideOf(configuration.numPositionEmbeddings)),
      deepstackIndexes_(configuration.deepstackVisualIndexes()),
      rotary_(configuration.hiddenSize / configuration.numHeads / 2, 10000.0f) {
  const Configuration& c = configuration_;
  setChild("patch_embed",
           std::make_shared<QwenVL::PatchEmbed>(c.patchSize, c.temporalPatchSize, c.inChannels(), c.hiddenSize, true));
  setChild("pos_embed", std::make_shared<arrays::nn::Embedding>(c.numPositionEmbeddings, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<VisionBlock>(c));
  setChildren("blocks", std::move(blocks));
  setChild("merger", std::make_shared<PatchMerger>(c.outHiddenSize, c.hiddenSize, c.spatialMergeSize, false));
  std::vector<std::shared_ptr<arrays::nn::Module>> deepstack;
  // One merger per listed index, in list order; the call picks them by place in the list, so the
  // two must stay aligned.
  for (std::size_t i = 0; i < deepstackIndexes_.size(); ++i)
    deepstack.push_back(std::make_shared<PatchMerger>(c.outHiddenSize, c.hiddenSize, c.spatialMergeSize, true));
  setChildren("deepstack_merger_list", std::move(deepstack));
}

Array VisionModel::rotaryPositionEmbedding(const std::vector<THW>& grids) const {
  return visionPositionAngles(grids, configuration_.spatialMergeSize, rotary_);
}

Array VisionModel::interpolatedPositionEmbedding(const std::vector<THW>& grids) const {
  const PositionCorners corners = positionCorners(grids, gridPerSide_, configuration_.spatialMergeSize);
  // Each patch owns four consecutive entries, which is why the weighted rows can be reshaped to
  // [n, 4, D] and summed over the middle axis.
  const auto n = static_cast<std::int64_t>(corners.indices.size() / 4);
  const Array rows = applyVisionEmbedding(*child("pos_embed"), Array(corners.indices, {4 * n}));
  const Array weights = arrays::astype(Array(corners.weights, {4 * n, 1}), rows.dtype());
  return arrays::sum(arrays::reshape(arrays::multiply(rows, weights), {n, 4, rows.dim(-1)}), std::vector<int>{1});
}

VisionOutput VisionModel::operator()(const Array& pixels, const std::vector<THW>& grids) const {
  const Configuration& c = configuration_;
  const std::int64_t m = c.spatialMergeSize;
  const auto& embed = static_cast<const QwenVL::PatchEmbed&>(*child("patch_embed"));
  // Checked first, because the position and angle arrays built below get their length from the
  // grids and must match the pixel rows one to one.
  checkVisionGrid(pixels, c.inChannels() * c.temporalPatchSize * c.patchSize * c.patchSize, grids, m, m * m);
  Array x = embed(pixels);
  x = arrays::add(x, arrays::astype(interpolatedPositionEmbedding(grids), x.dtype()));
  const Array angles = rotaryPositionEmbedding(grids);
  // Attention segments follow single frames, so the patches of a clip attend within their own
  // frame.
  const std::vector<std::int64_t> frames = Qwen25VLVision::frameSequenceBounds(grids);

  VisionOutput out;
  const auto& blocks = children("blocks");
  const auto& mergers = children("deepstack_merger_list");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    x = static_cast<const VisionBlock&>(*blocks[i])(x, frames, angles);
    // The place in the index list selects the merger, not the block number: with indexes 2, 5 and
    // 7, block 5 uses merger 1. An index at or beyond the depth is not reached and adds no feature
    // array.
    const auto hit = std::find(deepstackIndexes_.begin(), deepstackIndexes_.end(), static_cast<std::int64_t>(i));
    if (hit != deepstackIndexes_.end())
      out.deepstackFeatures.push_back(
          static_cast<const PatchMerger&>(*mergers[static_cast<std::size_t>(hit - deepstackIndexes_.begin())])(x));
  }
  // The deepstack mergers read x without changing it, so the main merger sees the plain output of
  // the last block.
  out.hiddenStates = static_cast<const PatchMerger&>(*child("merger"))(x);
  return out;
}

}  // namespace LMVision::Qwen3VLVision
