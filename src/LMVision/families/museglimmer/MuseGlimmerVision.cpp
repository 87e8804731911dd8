/*
 * Turns the patch rows of one or more pictures into merged image tokens. VisionModel::operator()
 * derives split points and a row order from the grids, embeds the pixels, adds the resampled
 * position table, reorders rows so that the patches of a window sit side by side, runs the blocks,
 * then restores grid order and merges. Attention uses no mask: windows and frames are kept apart
 * by cutting q, k and v at the split points, so rows, rotary angles and split points must share
 * one order. VisionAdapter is a separate module that VisionModel does not call.
 */
#include <LMVision/families/museglimmer/MuseGlimmerVision.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <cmath>

namespace LMVision::MuseGlimmerVision {

using arrays::Array;
using LMCommon::THW;

namespace {

// Lets the VisionModel constructor validate inside its initialiser list, so a refused
// configuration throws before it is copied or a layer is built.
const MuseGlimmerVisionConfiguration& validatedMuseVision(const MuseGlimmerVisionConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

// Fused attention with the head width zero-padded up to 64, 80 or 128 when
// it falls short of one of them.
Array paddedVisionAttention(const Array& q, const Array& k, const Array& v, float scale) {
  // Zero columns add nothing to a q·k product, and zero columns in v come out as zeros, so padding
  // leaves the result unchanged once the extra columns are cut off. A head width of 72 is padded
  // by 8 to 80 and the output sliced back to 72. The scale must come from the unpadded width.
  const std::int64_t d = q.dim(-1);
  const std::int64_t target = d <= 64 ? 64 : d <= 80 ? 80 : 128;
  // Widths above 128 have no larger target to pad to, and an exact match needs no padding.
  if (d > 128 || d == target) return arrays::fast::scaledDotProductAttention(q, k, v, scale);
  const std::vector<std::pair<std::int64_t, std::int64_t>> widths{{0, 0}, {0, 0}, {0, 0}, {0, target - d}};
  const Array o = arrays::fast::scaledDotProductAttention(arrays::pad(q, widths), arrays::pad(k, widths),
                                                          arrays::pad(v, widths), scale);
  return arrays::sliceAxis(o, 3, 0, d);
}

// Applies the rotary embedding as x·cos + rotateHalf(x)·sin. The arithmetic runs in float32, and
// the cast back leaves q and k in the type their projections had, as v is, which is not rotated.
Array rotated(const Array& x, const Array& cos, const Array& sin) {
  const Array f = arrays::astype(x, arrays::Dtype::Float32);
  const Array r = arrays::add(arrays::multiply(f, cos), arrays::multiply(QwenVL::rotateHalf(f), sin));
  return arrays::astype(r, x.dtype());
}

class MuseVisionAttention : public arrays::nn::Module {
 public:
  explicit MuseVisionAttention(const MuseGlimmerVisionConfiguration& c)
      : heads_(c.attentionHeads), width_(c.headWidth()) {
    for (const char* name : {"q_proj", "k_proj", "v_proj", "proj"})
      setChild(name, std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.hiddenSize, true));
  }
  std::string typeName() const override { return "MuseGlimmerVisionAttention"; }

  // Rows of x are patches, with no batch axis; a batch of 1 is added for the attention call. The
  // splits are inner cut points in ascending order, and each chunk attends only to itself, so
  // patches meant to see each other must already be contiguous.
  Array operator()(const Array& x, const std::vector<std::int64_t>& splits, const Array& cos, const Array& sin) const {
    const std::int64_t l = x.dim(0);
    auto project = [&](const char* name) {
      return arrays::reshape(applyVisionLinear(*this, name, x), {1, l, heads_, width_});
    };
    // The axis of size 1 lets one set of angles per row broadcast over the heads.
    const Array c = arrays::reshape(cos, {1, l, 1, width_}), s = arrays::reshape(sin, {1, l, 1, width_});
    const Array q = arrays::transpose(rotated(project("q_proj"), c, s), {0, 2, 1, 3});
    const Array k = arrays::transpose(rotated(project("k_proj"), c, s), {0, 2, 1, 3});
    const Array v = arrays::transpose(project("v_proj"), {0, 2, 1, 3});
    const float scale = 1.0f / std::sqrt(static_cast<float>(width_));
    Array o;
    if (splits.empty()) {
      o = paddedVisionAttention(q, k, v, scale);
    } else {
      std::vector<Array> chunks;
      std::int64_t from = 0;
      // One pass more than there are splits: the last chunk runs to the final row. With l = 10 and
      // splits {4}, the chunks are rows 0 to 3 and 4 to 9.
      for (std::size_t i = 0; i <= splits.size(); ++i) {
        const std::int64_t to = i < splits.size() ? splits[i] : l;
        chunks.push_back(paddedVisionAttention(arrays::sliceAxis(q, 2, from, to), arrays::sliceAxis(k, 2, from, to),
                                               arrays::sliceAxis(v, 2, from, to), scale));
        from = to;
      }
      o = arrays::concatenate(chunks, 2);
    }
    // Rows must come before heads again, otherwise the reshape would mix values of different
    // patches.
    o = arrays::reshape(arrays::transpose(o, {0, 2, 1, 3}), {l, heads_ * width_});
    return applyVisionLinear(*this, "proj", o);
  }

 private:
  std::int64_t heads_, width_;
};

// Normalises before each of its two steps and adds each result to the unnormalised input of that
// step. The splits and angles pass through to attention untouched, so one block type serves both
// windowed and whole-frame layers.
class MuseVisionBlock : public arrays::nn::Module {
 public:
  explicit MuseVisionBlock(const MuseGlimmerVisionConfiguration& c) {
    setChild("norm1", std::make_shared<VisionLayerNorm>(c.hiddenSize, c.layerNormEps));
    setChild("norm2", std::make_shared<VisionLayerNorm>(c.hiddenSize, c.layerNormEps));
    setChild("attn", std::make_shared<MuseVisionAttention>(c));
    auto mlp = std::make_shared<arrays::nn::Module>();
    mlp->setChild("fc1", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.intermediateSize, true));
    mlp->setChild("fc2", std::make_shared<arrays::nn::Linear>(c.intermediateSize, c.hiddenSize, true));
    setChild("mlp", mlp);
  }
  std::string typeName() const override { return "MuseGlimmerVisionBlock"; }

  Array operator()(const Array& x, const std::vector<std::int64_t>& splits, const Array& cos, const Array& sin) const {
    const auto& norm1 = static_cast<const VisionLayerNorm&>(*child("norm1"));
    const auto& norm2 = static_cast<const VisionLayerNorm&>(*child("norm2"));
    const Array h = arrays::add(x, static_cast<const MuseVisionAttention&>(*child("attn"))(norm1(x), splits, cos, sin));
    const auto& mlp = *child("mlp");
    return arrays::add(h, applyVisionLinear(mlp, "fc2", arrays::gelu(applyVisionLinear(mlp, "fc1", norm2(h)))));
  }
};

// Drops the leading 0 and the final row count, which the attention loop supplies itself. {0, 16,
// 24} becomes {16}; {0, 24} becomes empty, which selects the single uncut attention call.
std::vector<std::int64_t> innerPoints(const std::vector<std::int64_t>& boundaries) {
  if (boundaries.size() <= 2) return {};
  return std::vector<std::int64_t>(boundaries.begin() + 1, boundaries.end() - 1);
}

}  // namespace

// Each frame adds h·w rows to the running end. Grids (1, 4, 6) and (2, 2, 2) give {0, 24, 28, 32}.
std::vector<std::int64_t> frameBoundaries(const std::vector<THW>& grids) {
  std::vector<std::int64_t> out{0};
  for (const THW& g : grids)
    for (std::int64_t f = 0; f < g.t; ++f) out.push_back(out.back() + g.h * g.w);
  return out;
}

// Lists grid-order row numbers window by window and records where each window ends. For one 4 × 6
// frame and s = 4, the first window takes rows 0–3, 6–9, 12–15 and 18–21, the second the remaining
// two columns, and the boundaries are {0, 16, 24}.
WindowPlan windowIndex(const std::vector<THW>& grids, std::int64_t s) {
  WindowPlan plan;
  plan.boundaries.push_back(0);
  std::int64_t base = 0;
  for (const THW& g : grids) {
    // Rounds up to whole windows: h = 6 with s = 4 gives (6 + 2) / 4 = 2. The outer remainder
    // makes the addition 0 when h is already a multiple of s.
    const std::int64_t nH = (g.h + (s - g.h % s) % s) / s, nW = (g.w + (s - g.w % s) % s) / s;
    for (std::int64_t f = 0; f < g.t; ++f)
      for (std::int64_t a = 0; a < nH; ++a)
        for (std::int64_t b = 0; b < nW; ++b) {
          std::int64_t count = 0;
          // The limits trim windows at the bottom and right edges, so no padding rows enter the
          // permutation.
          for (std::int64_t row = a * s; row < std::min(a * s + s, g.h); ++row)
            for (std::int64_t col = b * s; col < std::min(b * s + s, g.w); ++col, ++count)
              plan.permutation.push_back(static_cast<std::int32_t>(base + f * g.h * g.w + row * g.w + col));
          if (count > 0) plan.boundaries.push_back(plan.boundaries.back() + count);
        }
    // Later pictures number their rows after all frames of the earlier ones.
    base += g.t * g.h * g.w;
  }
  // An order that changes nothing, as when each picture is at most s patches wide, is reported as
  // empty so that the caller skips reordering and its undoing. The boundaries still apply.
  bool identity = true;
  for (std::size_t i = 0; i < plan.permutation.size() && identity; ++i)
    identity = plan.permutation[i] == static_cast<std::int32_t>(i);
  if (identity) plan.permutation.clear();
  return plan;
}

// The frame number is not encoded: the same patch in two frames gets the same pair. This walk must
// match the row order of the pixels.
Array positionIds(const std::vector<THW>& grids) {
  std::vector<std::int32_t> pairs;
  for (const THW& g : grids)
    for (std::int64_t f = 0; f < g.t; ++f)
      for (std::int64_t row = 0; row < g.h; ++row)
        for (std::int64_t col = 0; col < g.w; ++col) {
          pairs.push_back(static_cast<std::int32_t>(col + 1));
          pairs.push_back(static_cast<std::int32_t>(row + 1));
        }
  return Array(pairs, {static_cast<std::int64_t>(pairs.size() / 2), 2});
}

// Maps output centres onto table centres. For n = 2 and side = 4 the step is 2 and the centres
// fall at 0.5 and 2.5, halfway between entries 0 and 1, then 2 and 3.
std::vector<AxisSample> bilinearAxisSamples(std::int64_t n, std::int64_t side) {
  std::vector<AxisSample> out;
  const float step = static_cast<float>(side) / static_cast<float>(n);
  for (std::int64_t i = 0; i < n; ++i) {
    const float c = step * (static_cast<float>(i) + 0.5f) - 0.5f;
    // Flooring keeps the fraction in range for negative centres. With n = 8 and side = 4 the first
    // centre is -0.25, so i0 is -1, the fraction is 0.75 and the first entry is flagged as
    // outside.
    const auto i0 = static_cast<std::int64_t>(std::floor(c));
    const std::int64_t i1 = i0 + 1;
    auto clamp = [&](std::int64_t v) { return std::min(std::max<std::int64_t>(v, 0), side - 1); };
    out.push_back({clamp(i0), clamp(i1), c - static_cast<float>(i0), i0 >= 0 && i0 < side, i1 >= 0 && i1 < side});
  }
  return out;
}

// Expects rows in grid order and h and w divisible by m, which VisionModel checks beforehand. A
// (1, 4, 6) grid with m = 2 turns 24 rows of D values into 6 rows of 4·D.
Array mergePatches(const Array& h, const std::vector<THW>& grids, std::int64_t m) {
  const std::int64_t hidden = h.dim(-1);
  std::vector<Array> blocks;
  std::int64_t from = 0;
  for (const THW& g : grids) {
    const std::int64_t rows = g.t * g.h * g.w;
    Array b = arrays::reshape(arrays::sliceAxis(h, 0, from, from + rows), {g.t, g.h / m, m, g.w / m, m, hidden});
    // Brings the two block axes behind the channel axis, so the m² values of one channel end up
    // adjacent.
    b = arrays::transpose(b, {0, 1, 3, 5, 2, 4});
    blocks.push_back(arrays::reshape(b, {g.t * (g.h / m) * (g.w / m), m * m * hidden}));
    from += rows;
  }
  return blocks.size() == 1 ? blocks.front() : arrays::concatenate(blocks, 0);
}

// The table's height is kept as the side for both axes, so lookups treat the table as a square.
PatchEmbedder::PatchEmbedder(const MuseGlimmerVisionConfiguration& c) : side_(c.positionEmbeddingHeight) {
  setChild("patch_embedding",
           std::make_shared<arrays::nn::Linear>(c.patchTemporal * 3 * c.patchSize * c.patchSize, c.hiddenSize, false));
  setChild("position_embedding_table",
           std::make_shared<arrays::nn::Embedding>(c.positionEmbeddingHeight * c.positionEmbeddingWidth, c.hiddenSize));
}

// Gathers the four surrounding table entries per patch as a [4, N] lookup, weights them and sums
// over the corner axis.
Array PatchEmbedder::interpolatedPositions(const std::vector<THW>& grids) const {
  std::vector<std::int32_t> indices[4];
  std::vector<float> weights[4];
  for (const THW& g : grids) {
    const auto ys = bilinearAxisSamples(g.h, side_), xs = bilinearAxisSamples(g.w, side_);
    for (std::int64_t f = 0; f < g.t; ++f)
      for (const AxisSample& y : ys)
        for (const AxisSample& x : xs) {
          const float dy = y.fraction, dx = x.fraction;
          const std::int64_t corner[4] = {y.first * side_ + x.first, y.first * side_ + x.second,
                                          y.second * side_ + x.first, y.second * side_ + x.second};
          const float weight[4] = {(1 - dy) * (1 - dx), (1 - dy) * dx, dy * (1 - dx), dy * dx};
          const bool inside[4] = {y.firstInside && x.firstInside, y.firstInside && x.secondInside,
                                  y.secondInside && x.firstInside, y.secondInside && x.secondInside};
          for (int k = 0; k < 4; ++k) {
            indices[k].push_back(static_cast<std::int32_t>(corner[k]));
            // Clamped indices only keep the lookup in range; a corner outside the table counts as
            // zero and the rest are not rescaled. With both fractions 0.75 and only the last
            // corner inside, the total weight is 0.5625.
            weights[k].push_back(inside[k] ? weight[k] : 0.0f);
          }
        }
  }
  const auto n = static_cast<std::int64_t>(indices[0].size());
  std::vector<std::int32_t> allIndices;
  std::vector<float> allWeights;
  for (int k = 0; k < 4; ++k) {
    allIndices.insert(allIndices.end(), indices[k].begin(), indices[k].end());
    allWeights.insert(allWeights.end(), weights[k].begin(), weights[k].end());
  }
  const auto& table = static_cast<const arrays::nn::Embedding&>(*child("position_embedding_table"));
  const Array rows = table(Array(allIndices, {4, n}));
  const Array w = arrays::astype(Array(allWeights, {4, n, 1}), rows.dtype());
  return arrays::sum(arrays::multiply(rows, w), 0);
}

VisionModel::VisionModel(const MuseGlimmerVisionConfiguration& configuration)
    : configuration_(validatedMuseVision(configuration)) {
  const auto& c = configuration_;
  setChild("patch_embedder", std::make_shared<PatchEmbedder>(c));
  setChild("ln_pre", std::make_shared<VisionLayerNorm>(c.hiddenSize, c.layerNormEps));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<MuseVisionBlock>(c));
  setChildren("layers", std::move(layers));
  setChild("ln_post", std::make_shared<VisionLayerNorm>(c.hiddenSize, c.layerNormEps));
}

Array VisionModel::operator()(const Array& pixels, const std::vector<THW>& grids) const {
  const auto& c = configuration_;
  const std::int64_t m = c.mergeSize;
  if (grids.empty()) throw VLMError::processing("MuseGlimmer: the vision tower was given no picture grid");
  std::int64_t rows = 0;
  for (const THW& g : grids) {
    // Checked before any array work, since mergePatches divides h and w by m and would otherwise
    // fail in its reshape.
    if (g.t < 1 || g.h < 1 || g.w < 1 || g.h % m != 0 || g.w % m != 0)
      throw VLMError::processing("MuseGlimmer: a picture grid of " + std::to_string(g.h) + " x " + std::to_string(g.w) +
                                 " patches is not a multiple of the merge size " + std::to_string(m));
    rows += g.t * g.h * g.w;
  }
  if (pixels.ndim() != 2 || pixels.dim(0) != rows)
    throw VLMError::processing("MuseGlimmer: the picture grids cover " + std::to_string(rows) +
                               " patches but the pixels hold " + std::to_string(pixels.ndim() ? pixels.dim(0) : 0));

  const std::vector<std::int64_t> frameSplits = innerPoints(frameBoundaries(grids));
  const WindowPlan windows = windowIndex(grids, c.positionEmbeddingHeight);
  const std::vector<std::int64_t> windowSplits = innerPoints(windows.boundaries);

  const auto& embedder = static_cast<const PatchEmbedder&>(*child("patch_embedder"));
  const Array weight = embedder.child("patch_embedding")->hasParameter("weight")
                           ? embedder.child("patch_embedding")->parameter("weight")
                           : Array();
  // Pixels follow the weight's type only if that is floating; casting them to an integer storage
  // type would destroy their values.
  const Array input =
      weight.valid() && arrays::isFloating(weight.dtype()) ? arrays::astype(pixels, weight.dtype()) : pixels;
  Array h = applyVisionLinear(embedder, "patch_embedding", input);
  // Positions are in grid order, so they must be added before the window reordering below.
  h = arrays::add(h, arrays::astype(embedder.interpolatedPositions(grids), h.dtype()));
  h = static_cast<const VisionLayerNorm&>(*child("ln_pre"))(h);

  Array positions = positionIds(grids);
  std::optional<Array> order;
  // Positions move with the rows so that each row keeps its own angles. Frame splits stay valid
  // because windowIndex finishes one frame before starting the next.
  if (!windows.permutation.empty()) {
    order = Array(windows.permutation, {rows});
    h = arrays::take(h, *order, 0);
    positions = arrays::take(positions, *order, 0);
  }
  // Rotary angles: columns, then rows, each over d/2 frequencies, twice.
  const std::int64_t d = c.headWidth() / 2;
  std::vector<float> inverse;
  // A head width of 64 gives d = 32 and 16 frequencies, and the four parts joined below fill 64
  // columns again. This needs a head width that is a multiple of 4.
  for (std::int64_t i = 0; i < d; i += 2)
    inverse.push_back(1.0f / std::pow(c.ropeTheta(), static_cast<float>(i) / static_cast<float>(d)));
  const Array frequencies(inverse, {1, static_cast<std::int64_t>(inverse.size())});
  const Array p = arrays::astype(positions, arrays::Dtype::Float32);
  const Array fx = arrays::multiply(arrays::sliceAxis(p, 1, 0, 1), frequencies);
  const Array fy = arrays::multiply(arrays::sliceAxis(p, 1, 1, 2), frequencies);
  const Array angles = arrays::concatenate({fx, fy, fx, fy}, 1);
  const Array cos = arrays::cos(angles), sin = arrays::sin(angles);

  const auto& blocks = children("layers");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Any other layer type gets window attention. The list must hold an entry for each block.
    const bool full = c.layerTypes[i] == "full_attention";
    h = static_cast<const MuseVisionBlock&>(*blocks[i])(h, full ? frameSplits : windowSplits, cos, sin);
  }
  // Sorting a permutation's indices yields its inverse: order {2, 0, 1} gives {1, 2, 0}. Grid
  // order must be back before mergePatches, which finds neighbours by row number.
  if (order) h = arrays::take(h, arrays::argsort(*order, 0), 0);
  h = static_cast<const VisionLayerNorm&>(*child("ln_post"))(h);
  return mergePatches(h, grids, m);
}

// To take the tower's output, outHiddenSize must equal the merged width m²·D, not the hidden size
// D.
VisionAdapter::VisionAdapter(std::int64_t outHiddenSize, std::int64_t projectorHiddenSize) {
  setChild("fc1", std::make_shared<arrays::nn::Linear>(outHiddenSize, projectorHiddenSize, false));
  setChild("fc2", std::make_shared<arrays::nn::Linear>(projectorHiddenSize, projectorHiddenSize, false));
}

Array VisionAdapter::operator()(const Array& x) const {
  return arrays::gelu(applyVisionLinear(*this, "fc2", arrays::gelu(applyVisionLinear(*this, "fc1", x))));
}

}  // namespace LMVision::MuseGlimmerVision
