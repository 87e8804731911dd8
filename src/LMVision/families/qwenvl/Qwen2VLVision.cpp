/*
 * Turns flattened patch rows into picture features for the text decoder: the grids are checked
 * against the rows, the rows are embedded, passed through a stack of attention blocks and merged
 * in groups into fewer, wider rows. Patch order carries the design, because the rows come in
 * merge-window order, so the rotary angles must be listed in that order and the merger can join
 * neighbours with a plain reshape. The grid check, the angle computation and the weight cleaning
 * stand outside the inner namespace and take their sizes as arguments, which lets another tower
 * use them.
 */
#include <LMVision/families/qwenvl/Qwen2VLVision.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>

namespace LMVision {

using arrays::Array;
using LMCommon::THW;

// Gives each patch its row angles followed by its column angles. With merge size 2 and a 4 x 4
// frame the first window lists (0,0), (0,1), (1,0), (1,1) and the second starts at (0,2). Any
// other order would pair patches with the angles of their neighbours.
Array visionPositionAngles(const std::vector<THW>& grids, std::int64_t mergeSize,
                           const QwenVL::VisionRotaryEmbedding& rotary) {
  // Row and column ids in merge-window order: window row, window column, row
  // inside the window, column inside the window.
  std::vector<std::int32_t> ids;
  std::int64_t largest = 0;
  for (const THW& grid : grids) {
    largest = std::max({largest, grid.h, grid.w});
    std::vector<std::int32_t> spatial;
    spatial.reserve(static_cast<std::size_t>(grid.h * grid.w * 2));
    for (std::int64_t wr = 0; wr < grid.h / mergeSize; ++wr)
      for (std::int64_t wc = 0; wc < grid.w / mergeSize; ++wc)
        for (std::int64_t r = 0; r < mergeSize; ++r)
          for (std::int64_t c = 0; c < mergeSize; ++c) {
            spatial.push_back(static_cast<std::int32_t>(wr * mergeSize + r));
            spatial.push_back(static_cast<std::int32_t>(wc * mergeSize + c));
          }
    // Frames repeat the same spatial ids, so the angles carry no notion of time.
    for (std::int64_t t = 0; t < grid.t; ++t) ids.insert(ids.end(), spatial.begin(), spatial.end());
  }
  const auto rows = static_cast<std::int64_t>(ids.size() / 2);
  const Array table = rotary(largest);
  // The ids lie flat as row, column, row, column. The reshape puts the two table rows of a patch
  // side by side, which doubles the width. Every id is below the largest grid side the table was
  // requested for.
  const Array gathered = arrays::take(table, Array(ids, {rows * 2}), 0);
  return arrays::reshape(gathered, {rows, 2 * table.dim(1)});
}

void checkVisionGrid(const Array& pixels, std::int64_t rowWidth, const std::vector<THW>& grids, std::int64_t mergeSize,
                     std::int64_t groupSize) {
  auto fail = [](const std::string& text) { throw VLMError::processing(text); };
  if (grids.empty()) fail("No image or video grid for the patch rows");
  if (pixels.ndim() != 2 || pixels.dim(1) != rowWidth)
    fail("Patch rows of shape " + arrays::shapeToString(pixels.shape()) + " do not hold " + std::to_string(rowWidth) +
         " values per row");
  std::int64_t total = 0;
  for (const THW& g : grids) {
    // The limit on height and width keeps their product at or below 2^40, so it can be formed
    // directly; the frame count has no such limit, which is why the next multiplication and the
    // sum are checked for overflow.
    if (g.t <= 0 || g.h <= 0 || g.w <= 0 || g.h % mergeSize != 0 || g.w % mergeSize != 0 || g.h > (1 << 20) ||
        g.w > (1 << 20))
      fail("Grid (" + std::to_string(g.t) + ", " + std::to_string(g.h) + ", " + std::to_string(g.w) +
           ") does not split into merge groups of " + std::to_string(mergeSize) + " \xC3\x97 " +
           std::to_string(mergeSize) + " patches");
    std::int64_t count;
    if (__builtin_mul_overflow(g.t, g.h * g.w, &count) || __builtin_add_overflow(total, count, &total))
      fail("Grid sizes overflow");
  }
  // Both totals must agree, because angles are made from the grids and embeddings from the rows,
  // and the two are combined patch by patch.
  if (total != pixels.dim(0))
    fail("The grids hold " + std::to_string(total) + " patches but " + std::to_string(pixels.dim(0)) +
         " patch rows were given");
  if (total % groupSize != 0)
    fail(std::to_string(total) + " patches do not split into merge groups of " + std::to_string(groupSize));
}

LMCommon::WeightMap sanitizeVisionWeights(LMCommon::WeightMap weights) {
  LMCommon::WeightMap out;
  for (auto& [key, value] : weights) {
    // Stored position ids are dropped: the angles are computed from the grids on each call.
    if (key.find("position_id") != std::string::npos) continue;
    if (key.find("patch_embed.proj.weight") != std::string::npos) {
      const auto& s = value.shape();
      // Guesses the layout from the shape. [1280, 3, 2, 14, 14] neither ends in 3 nor has a second
      // axis as large as its fourth, so it counts as channels-first and becomes [1280, 2, 14, 14,
      // 3]. That result ends in 3 and is left alone if it is cleaned again. The size test comes
      // first and keeps the indexing in range.
      const bool channelsLast =
          (s.size() == 4 || s.size() == 5) && (s.back() == 3 || (s[1] >= s[2] && s[1] >= s[3] && s[2] == s[3]));
      if (!channelsLast) {
        if (s.size() != 5)
          throw VLMError::processing("Patch embedding weight " + key + " of shape " + arrays::shapeToString(s) +
                                     " has not five axes");
        value = arrays::transpose(value, {0, 2, 3, 4, 1});
      }
    }
    out.emplace(key, std::move(value));
  }
  return out;
}

namespace Qwen2VLVision {

namespace {

// The product is cut to a whole number, not rounded: a ratio of 4 at width 1280 gives 5120.
std::int64_t mlpWidth(const Configuration& c) {
  return static_cast<std::int64_t>(c.mlpRatio * static_cast<float>(c.embedDimensions));
}

template <typename Norm>
Array applyNorm(const arrays::nn::Module& parent, const char* name, const Array& x) {
  return static_cast<const Norm&>(*parent.child(name))(x);
}

// `rms` must be the flag the child was built with in makeNorm(), since the cast to the concrete
// norm type is not checked.
Array normed(const arrays::nn::Module& parent, const char* name, bool rms, const Array& x) {
  return rms ? applyNorm<VisionRMSNorm>(parent, name, x) : applyNorm<VisionLayerNorm>(parent, name, x);
}

std::shared_ptr<arrays::nn::Module> makeNorm(std::int64_t width, bool rms) {
  if (rms) return std::make_shared<VisionRMSNorm>(width, 1e-6f);
  return std::make_shared<VisionLayerNorm>(width, 1e-6f);
}

}  // namespace

// The scale is one over the square root of the head width; 1280 dimensions on 16 heads give width
// 80 and about 0.112. The width comes from an integer division, so `dimensions` has to be a
// multiple of `numHeads` for the reshapes to fit.
Attention::Attention(std::int64_t dimensions, std::int64_t numHeads)
    : numHeads_(numHeads), scale_(std::pow(static_cast<float>(dimensions / numHeads), -0.5f)) {
  setChild("qkv", std::make_shared<arrays::nn::Linear>(dimensions, 3 * dimensions, true));
  setChild("proj", std::make_shared<arrays::nn::Linear>(dimensions, dimensions, true));
}

// `bounds` are rising cut points from 0 to the number of patches, and a patch attends only within
// its own segment. Queries and keys are rotated by the angles before the split, so each patch
// keeps the angles of its place in the full sequence. Values are not rotated.
Array Attention::operator()(const Array& x, const std::vector<std::int64_t>& bounds, const Array& angles) const {
  const std::int64_t S = x.dim(0);
  const std::int64_t E = x.dim(1);
  const std::int64_t hd = E / numHeads_;
  const std::vector<Array> qkv = arrays::split(applyVisionLinear(*this, "qkv", x), 3, -1);
  const Array q = QwenVL::applyVisionRotaryPositionEmbedding(arrays::reshape(qkv[0], {S, numHeads_, hd}), angles);
  const Array k = QwenVL::applyVisionRotaryPositionEmbedding(arrays::reshape(qkv[1], {S, numHeads_, hd}), angles);
  std::vector<std::int64_t> lengths;
  for (std::size_t i = 1; i < bounds.size(); ++i)
    if (bounds[i] > bounds[i - 1]) lengths.push_back(bounds[i] - bounds[i - 1]);
  const bool equalRuns =
      !lengths.empty() && std::all_of(lengths.begin(), lengths.end(), [&](std::int64_t n) { return n == lengths[0]; });
  Array out;
  // Segments of one length can be stacked as a batch and done in a single call: bounds 0, 4, 8
  // become B = 2 and L = 4. B * L must equal S, so the bounds have to cover the whole sequence.
  if (equalRuns) {
    const auto B = static_cast<std::int64_t>(lengths.size()), L = lengths[0];
    auto heads = [&](const Array& a) {
      return arrays::transpose(arrays::reshape(a, {B, L, numHeads_, hd}), {0, 2, 1, 3});
    };
    out = arrays::fast::scaledDotProductAttention(heads(q), heads(k), heads(qkv[2]), scale_);
  } else {
    auto heads = [&](const Array& a) {
      return arrays::transpose(arrays::reshape(a, {1, S, numHeads_, hd}), {0, 2, 1, 3});
    };
    const Array qh = heads(q), kh = heads(k), vh = heads(qkv[2]);
    // A masked score of -10000 weighs exp(-10000) = 0 in float32, so
    // attending inside each segment is the block-diagonal masked attention.
    std::vector<Array> parts;
    parts.reserve(bounds.size());
    for (std::size_t i = 1; i < bounds.size(); ++i) {
      const std::int64_t a = bounds[i - 1], b = bounds[i];
      if (b <= a) continue;
      parts.push_back(arrays::fast::scaledDotProductAttention(
          arrays::sliceAxis(qh, 2, a, b), arrays::sliceAxis(kh, 2, a, b), arrays::sliceAxis(vh, 2, a, b), scale_));
    }
    // The segments were taken in order, so joining them on the token axis restores the patch
    // order.
    out = arrays::concatenate(parts, 2);
  }
  // Heads move back behind the tokens first; the reshape then folds batch and segment into S and
  // the heads into E, for both branches above.
  return applyVisionLinear(*this, "proj", arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {S, E}));
}

MLP::MLP(std::int64_t dimensions, std::int64_t hiddenDimensions) {
  setChild("fc1", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, true));
  setChild("fc2", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, true));
}

Array MLP::operator()(const Array& x) const {
  return applyVisionLinear(*this, "fc2", arrays::geluFastApprox(applyVisionLinear(*this, "fc1", x)));
}

GatedMLP::GatedMLP(std::int64_t dimensions, std::int64_t hiddenDimensions) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, true));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, true));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, true));
}

// The activated gate scales the second projection element by element, so both must have the same
// hidden width.
Array GatedMLP::operator()(const Array& x) const {
  const Array gated =
      arrays::multiply(arrays::silu(applyVisionLinear(*this, "gate_proj", x)), applyVisionLinear(*this, "up_proj", x));
  return applyVisionLinear(*this, "down_proj", gated);
}

// The two layout flags are kept because operator() casts the children by them; they must keep
// describing what was built here.
VisionBlock::VisionBlock(const BlockLayout& layout) : rmsNorms_(layout.rmsNorms), gatedMLP_(layout.gatedMLP) {
  setChild("norm1", makeNorm(layout.dimensions, rmsNorms_));
  setChild("norm2", makeNorm(layout.dimensions, rmsNorms_));
  setChild("attn", std::make_shared<Attention>(layout.dimensions, layout.numHeads));
  if (gatedMLP_)
    setChild("mlp", std::make_shared<GatedMLP>(layout.dimensions, layout.mlpWidth));
  else
    setChild("mlp", std::make_shared<MLP>(layout.dimensions, layout.mlpWidth));
}

Array VisionBlock::operator()(const Array& x, const std::vector<std::int64_t>& bounds, const Array& angles) const {
  const auto& attention = static_cast<const Attention&>(*child("attn"));
  // Norms apply to the input of each branch only, while the sum carries the unnormalised value on.
  // The second branch reads the result of the first.
  const Array h = arrays::add(x, attention(normed(*this, "norm1", rmsNorms_, x), bounds, angles));
  const Array n = normed(*this, "norm2", rmsNorms_, h);
  const auto& mlp = *child("mlp");
  return arrays::add(h, gatedMLP_ ? static_cast<const GatedMLP&>(mlp)(n) : static_cast<const MLP&>(mlp)(n));
}

PatchMerger::PatchMerger(std::int64_t outputDimensions, std::int64_t contextDimensions, std::int64_t mergeSize,
                         bool rmsNorm)
    : hiddenSize_(contextDimensions * mergeSize * mergeSize), rmsNorm_(rmsNorm) {
  setChild("ln_q", makeNorm(contextDimensions, rmsNorm_));
  // The middle entry holds no weights. It keeps the second linear layer at index 2, the place
  // operator() and the parameter names use; the activation itself is applied in operator().
  setChildren("mlp", {std::make_shared<arrays::nn::Linear>(hiddenSize_, hiddenSize_, true),
                      std::make_shared<WeightlessLayer>("GELU"),
                      std::make_shared<arrays::nn::Linear>(hiddenSize_, outputDimensions, true)});
}

Array PatchMerger::operator()(const Array& x) const {
  const auto& mlp = children("mlp");
  // Each mergeSize * mergeSize consecutive rows become one. With context width 1280 and merge size
  // 2, 24 patches turn into 6 rows of 5120 values. This joins true neighbours only because the
  // patches arrive window by window.
  Array y = arrays::reshape(normed(*this, "ln_q", rmsNorm_, x), {-1, hiddenSize_});
  y = arrays::gelu(applyVisionLinear(*mlp[0], y));
  return applyVisionLinear(*mlp[2], y);
}

namespace {

// Returns its argument so that the check can run inside a member initialiser, ahead of the
// constructor body that builds the layers.
const Configuration& validated(const Configuration& c) {
  c.validate();
  return c;
}

}  // namespace

// The rotary table gets half the head width, as row and column angles share a head: 1280 / 16 / 2
// = 40.
VisionModel::VisionModel(const Configuration& configuration)
    : spatialMergeSize_(validated(configuration).spatialMergeSize),
      rotary_(configuration.embedDimensions / configuration.numHeads / 2, 10000.0f) {
  const Configuration& c = configuration;
  setChild("patch_embed",
           std::make_shared<QwenVL::PatchEmbed>(c.patchSize, c.temporalPatchSize, c.inChannels, c.embedDimensions));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  const BlockLayout layout{.dimensions = c.embedDimensions, .numHeads = c.numHeads, .mlpWidth = mlpWidth(c)};
  for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<VisionBlock>(layout));
  setChildren("blocks", std::move(blocks));
  setChild("merger", std::make_shared<PatchMerger>(c.hiddenSize, c.embedDimensions));
}

Array VisionModel::positionAngles(const std::vector<THW>& grids) const {
  return visionPositionAngles(grids, spatialMergeSize_, rotary_);
}

Array VisionModel::operator()(const Array& pixels, const std::vector<THW>& grids) const {
  const auto& embed = static_cast<const QwenVL::PatchEmbed&>(*child("patch_embed"));
  const std::int64_t rowWidth = embed.inChannels() * embed.temporalPatchSize() * embed.patchSize() * embed.patchSize();
  // Runs before the embedding, so a mismatch between rows and grids is reported as a processing
  // error and not as a shape failure deeper in.
  checkVisionGrid(pixels, rowWidth, grids, spatialMergeSize_, 4);
  if (pixels.dim(0) % grids.front().t != 0)
    throw VLMError::processing(std::to_string(pixels.dim(0)) + " patches do not split into " +
                               std::to_string(grids.front().t) + " equal runs of the first grid's frames");
  Array x = embed(pixels);
  const Array angles = positionAngles(grids);
  // The first entry's temporal length cuts the sequence into equal runs,
  // each attending to itself only.
  const std::int64_t runs = grids.front().t, run = pixels.dim(0) / runs;
  // One grid of 2 x 4 x 6 has 48 rows and gives bounds 0, 24, 48, one segment per frame. The
  // divisibility check above makes the last bound equal the number of rows.
  std::vector<std::int64_t> bounds{0};
  for (std::int64_t i = 0; i < runs; ++i) bounds.push_back(bounds.back() + run);
  for (const auto& block : children("blocks")) x = static_cast<const VisionBlock&>(*block)(x, bounds, angles);
  return static_cast<const PatchMerger&>(*child("merger"))(x);
}

}  // namespace Qwen2VLVision

}  // namespace LMVision
