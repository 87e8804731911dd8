/*
 * Computes picture features from patch rows. The rotary angles and frame bounds are derived from
 * the grids once per call and shared by the blocks, whose attention slices the rows by those
 * bounds. Layers are registered by name in the constructors and fetched by the same name at call
 * time with an unchecked cast, so a name and its type must change together. Row order is kept from
 * input to downsampling, because that step forms its merge windows by reshaping consecutive rows.
 */
#include <LMVision/families/glmocr/GlmOcrVision.hpp>

#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/qwenvl/Qwen2VLVision.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMVision::GlmOcrVision {

using arrays::Array;
using LMCommon::THW;

namespace {

// The merge convolution: kernel and stride both m × m, channels last, so
// each window is one output cell and the convolution is one matrix product.
class WindowConvolution : public arrays::nn::Module {
 public:
  // Weights are laid out [out, m, m, in], matching windows of shape [m, m, in]; both parameters
  // are placeholders here.
  WindowConvolution(std::int64_t in, std::int64_t out, std::int64_t m) {
    setParameter("weight", Array::placeholder({out, m, m, in}, arrays::Dtype::Float32));
    setParameter("bias", Array::placeholder({out}, arrays::Dtype::Float32));
  }
  std::string typeName() const override { return "Conv2d"; }
  Array operator()(const Array& windows) const {
    const Array& weight = parameter("weight");
    const std::int64_t out = weight.dim(0);
    // Flattens each kernel in the same row, column, channel order as the windows, so the products
    // line up. With m = 2 and in = 1024, both sides have 4096 columns and the result is [windows,
    // out].
    const Array flat = arrays::reshape(weight, {out, -1});
    return arrays::add(arrays::matmul(arrays::reshape(windows, {-1, flat.dim(1)}), arrays::transpose(flat)),
                       parameter("bias"));
  }
};

// The cast is not checked: `name` must be a child that the constructor registered as a
// VisionRMSNorm.
const VisionRMSNorm& rmsNorm(const arrays::nn::Module& parent, const char* name) {
  return static_cast<const VisionRMSNorm&>(*parent.child(name));
}

// down(silu(gate(x)) × up(x)).
Array gated(const arrays::nn::Module& parent, const Array& x) {
  // `parent` may be a block's MLP or the PatchMerger itself, since both register these three child
  // names.
  return applyVisionLinear(parent, "down_proj",
                           arrays::multiply(arrays::silu(applyVisionLinear(parent, "gate_proj", x)),
                                            applyVisionLinear(parent, "up_proj", x)));
}

std::shared_ptr<arrays::nn::Module> gatedMLP(std::int64_t width, std::int64_t inner, bool bias) {
  auto mlp = std::make_shared<arrays::nn::Module>();
  mlp->setChild("gate_proj", std::make_shared<arrays::nn::Linear>(width, inner, bias));
  mlp->setChild("up_proj", std::make_shared<arrays::nn::Linear>(width, inner, bias));
  mlp->setChild("down_proj", std::make_shared<arrays::nn::Linear>(inner, width, bias));
  return mlp;
}

}  // namespace

// Grids (1, 4, 6) and (2, 2, 2) as (t, h, w) give 0, 24, 28, 32: one frame of 24 patches, then two
// of 4. Without grids the result is just {0}.
std::vector<std::int64_t> cumulativeSequenceLengths(const std::vector<THW>& grids) {
  std::vector<std::int64_t> bounds{0};
  for (const THW& g : grids)
    for (std::int64_t t = 0; t < g.t; ++t) bounds.push_back(bounds.back() + g.h * g.w);
  return bounds;
}

// The scale is one over the square root of the head width, so a width of 64 gives 0.125. The query
// and key norms have that width too, as they act on single heads.
Attention::Attention(std::int64_t hidden, std::int64_t heads, float eps)
    : heads_(heads), scale_(std::pow(static_cast<float>(hidden / heads), -0.5f)) {
  setChild("qkv", std::make_shared<arrays::nn::Linear>(hidden, 3 * hidden, true));
  setChild("proj", std::make_shared<arrays::nn::Linear>(hidden, hidden, true));
  setChild("q_norm", std::make_shared<VisionRMSNorm>(hidden / heads, eps));
  setChild("k_norm", std::make_shared<VisionRMSNorm>(hidden / heads, eps));
}

Array Attention::operator()(const Array& x, const std::vector<std::int64_t>& bounds, const Array& angles) const {
  const std::int64_t N = x.dim(0), hidden = x.dim(1), hd = hidden / heads_;
  // One projection yields all three inputs; after the reshape, index 0, 1 or 2 on axis 1 picks
  // queries, keys or values.
  const Array qkv = arrays::reshape(applyVisionLinear(*this, "qkv", x), {N, 3, heads_, hd});
  auto part = [&](std::int64_t i) { return arrays::squeeze(arrays::sliceAxis(qkv, 1, i, i + 1), 1); };
  // [1, N, heads, hd] -> [1, heads, N, hd].
  auto toHeads = [](const Array& a) { return arrays::transpose(a, {0, 2, 1, 3}); };
  // Queries and keys are normalised before the rotation. The rotated arrays carry a leading axis
  // of 1, which the values, which are not rotated, get from expandDims below.
  const Array q = toHeads(QwenVL::applyVisionRotaryPositionEmbedding(rmsNorm(*this, "q_norm")(part(0)), angles));
  const Array k = toHeads(QwenVL::applyVisionRotaryPositionEmbedding(rmsNorm(*this, "k_norm")(part(1)), angles));
  const Array v = toHeads(arrays::expandDims(part(2), 0));
  std::vector<Array> frames;
  // Each pair of neighbouring bounds is attended to separately, which confines attention to one
  // frame without building a mask.
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    const std::int64_t s = bounds[i - 1], e = bounds[i];
    // An empty frame has no rows to contribute, so skipping it leaves the joined length at N.
    if (e <= s) continue;
    frames.push_back(arrays::fast::scaledDotProductAttention(
        arrays::sliceAxis(q, 2, s, e), arrays::sliceAxis(k, 2, s, e), arrays::sliceAxis(v, 2, s, e), scale_));
  }
  // Joining on the patch axis puts the frames back in row order. The reshape to [N, hidden] holds
  // because the bounds run from 0 to the patch total, which VisionModel checks against the rows.
  const Array out = arrays::reshape(arrays::transpose(arrays::concatenate(frames, 2), {0, 2, 1, 3}), {N, hidden});
  return applyVisionLinear(*this, "proj", out);
}

Block::Block(const GlmOcrConfiguration::VisionConfiguration& c) {
  setChild("norm1", std::make_shared<VisionRMSNorm>(c.hiddenSize, c.rmsNormEps()));
  setChild("norm2", std::make_shared<VisionRMSNorm>(c.hiddenSize, c.rmsNormEps()));
  setChild("attn", std::make_shared<Attention>(c.hiddenSize, c.numHeads, c.rmsNormEps()));
  setChild("mlp", gatedMLP(c.hiddenSize, c.intermediateSize, true));
}

// Each half normalises its input and adds its result to the unnormalised value; the second half
// starts from h, so it sees the attention's output.
Array Block::operator()(const Array& x, const std::vector<std::int64_t>& bounds, const Array& angles) const {
  const Array h =
      arrays::add(x, static_cast<const Attention&>(*child("attn"))(rmsNorm(*this, "norm1")(x), bounds, angles));
  return arrays::add(h, gated(*child("mlp"), rmsNorm(*this, "norm2")(h)));
}

// These linear layers have no bias, unlike those of the blocks.
PatchMerger::PatchMerger(std::int64_t width, std::int64_t innerWidth) {
  setChild("proj", std::make_shared<arrays::nn::Linear>(width, width, false));
  setChild("post_projection_norm", std::make_shared<VisionLayerNorm>(width, 1e-5f));
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(width, innerWidth, false));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(width, innerWidth, false));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(innerWidth, width, false));
}

Array PatchMerger::operator()(const Array& x) const {
  const Array projected = applyVisionLinear(*this, "proj", x);
  const Array normed = arrays::gelu(static_cast<const VisionLayerNorm&>(*child("post_projection_norm"))(projected));
  return gated(*this, normed);
}

// The rotary table is built for half the head width, because the angles have hd / 2 columns: a
// head width of 64 gives 32. A row holds one patch over its channels and frames, for example 3 · 2
// · 14 · 14 = 1176 values.
VisionModel::VisionModel(const GlmOcrConfiguration::VisionConfiguration& c)
    : mergeSize_(c.spatialMergeSize),
      hidden_(c.hiddenSize),
      rowWidth_(c.inChannels() * c.temporalPatchSize * c.patchSize * c.patchSize),
      rotary_(c.hiddenSize / c.numHeads / 2, 10000.0f) {
  setChild("patch_embed",
           std::make_shared<QwenVL::PatchEmbed>(c.patchSize, c.temporalPatchSize, c.inChannels(), c.hiddenSize, true));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<Block>(c));
  setChildren("blocks", std::move(blocks));
  setChild("post_layernorm", std::make_shared<VisionRMSNorm>(c.hiddenSize, c.rmsNormEps()));
  setChild("downsample", std::make_shared<WindowConvolution>(c.hiddenSize, c.outHiddenSize, c.spatialMergeSize));
  // The inner width is the output width times the channel count, so three channels make it three
  // times as wide.
  setChild("merger", std::make_shared<PatchMerger>(c.outHiddenSize, c.outHiddenSize * c.inChannels()));
}

arrays::Dtype VisionModel::patchWeightType() const {
  return child("patch_embed")->child("proj")->parameter("weight").dtype();
}

Array VisionModel::rotaryPositionEmbedding(const std::vector<THW>& grids) const {
  return visionPositionAngles(grids, mergeSize_, rotary_);
}

Array VisionModel::operator()(const Array& patches, const std::vector<THW>& grids) const {
  // Runs before any layer, since the frame slices and the window reshape below both rely on rows
  // and grids agreeing.
  checkVisionGrid(patches, rowWidth_, grids, mergeSize_, mergeSize_ * mergeSize_);
  Array x = static_cast<const QwenVL::PatchEmbed&>(*child("patch_embed"))(patches);
  const Array angles = rotaryPositionEmbedding(grids);
  const std::vector<std::int64_t> bounds = cumulativeSequenceLengths(grids);
  for (const auto& block : children("blocks")) x = static_cast<const Block&>(*block)(x, bounds, angles);
  x = rmsNorm(*this, "post_layernorm")(x);
  // Every m² consecutive rows form one window, so with m = 2, 24 patch rows become 6 features.
  // This works because the rows arrive in merge-window order.
  x = static_cast<const WindowConvolution&>(*child("downsample"))(
      arrays::reshape(x, {-1, mergeSize_, mergeSize_, hidden_}));
  return static_cast<const PatchMerger&>(*child("merger"))(x);
}

}  // namespace LMVision::GlmOcrVision
