/*
 * Builds the image encoder from a configuration and runs it. The FastViTHDModel constructor
 * validates the sizes, then registers a stem, a flat list of network entries, an expansion block
 * and a pooling head, and its call operator sends the pixels through them in that order. Layers
 * find their parts by the names given to setChild and setParameter, so a name must match between
 * constructor and call. Constructors fill parameters with zeros or ones, which settles their
 * shapes. Maps stay channels-last throughout, so per-channel vectors broadcast over the last axis.
 */
#include <LMVision/families/fastvlm/FastViTHD.hpp>

#include <LMVision/VisionLayers.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Conv.hpp>
#include <arrays/Fast.hpp>

#include <cmath>
#include <optional>

namespace LMVision::FastViTHD {

using arrays::Array;

namespace {

// Heads have a fixed width and their number follows from the stage: a width of 768 gives 24 heads.
// validate refuses attention widths that this does not divide.
constexpr std::int64_t attentionHeadWidth = 32;

// Shorthand for a square kernel with dilation 1.
std::shared_ptr<Convolution> convolution(std::int64_t in, std::int64_t out, std::int64_t kernel, int stride,
                                         int padding, int groups, bool bias = true) {
  return std::make_shared<Convolution>(ConvolutionShape{in, out, kernel, kernel, stride, padding, 1, groups, bias});
}

// The cast is unchecked, so the named child must be a UnaryLayer. Children that are plain modules,
// such as "bn" or the "token_mixer" of RepMixerBlock, are reached through child() instead.
const UnaryLayer& unary(const arrays::nn::Module& parent, const std::string& name) {
  return static_cast<const UnaryLayer&>(*parent.child(name));
}

// Batch normalisation over the channels with the running statistics.
Array batchNorm(const arrays::nn::Module& norm, const Array& x, float eps) {
  // The scale is weight / sqrt(running_var + eps); eps sits inside the root so that a channel with
  // zero variance still gives a finite factor. Since the statistics are stored, the result for one
  // picture does not depend on the others in the batch.
  const Array scale =
      arrays::multiply(norm.parameter("weight"), arrays::rsqrt(arrays::add(norm.parameter("running_var"), Array(eps))));
  return arrays::add(arrays::multiply(arrays::subtract(x, norm.parameter("running_mean")), scale),
                     norm.parameter("bias"));
}

// bn(conv(x)): a depthwise 7 × 7 convolution without bias, then the norm.
class ConvWithNorm : public UnaryLayer {
 public:
  ConvWithNorm(std::int64_t in, std::int64_t out) {
    // Padding 3 keeps the map's size, as H + 6 - 7 + 1 = H. The convolution goes without a bias
    // because the norm adds its own right after. Groups equal to in need an out that is a multiple
    // of in.
    setChild("conv", convolution(in, out, 7, 1, 3, static_cast<int>(in), false));
    // A plain module is enough here: it only holds the four vectors, and the free function
    // batchNorm does the arithmetic.
    auto bn = std::make_shared<arrays::nn::Module>();
    bn->setParameter("weight", arrays::ones({out}));
    bn->setParameter("bias", arrays::zeros({out}));
    bn->setParameter("running_mean", arrays::zeros({out}));
    bn->setParameter("running_var", arrays::ones({out}));
    setChild("bn", std::move(bn));
  }
  std::string typeName() const override { return "ConvWithNorm"; }
  Array operator()(const Array& x) const override { return batchNorm(*child("bn"), unary(*this, "conv")(x), 1e-5f); }
};

// The 7 x 7 step mixes neighbouring positions within each channel; the two pointwise steps then
// mix channels, going through the hidden width with a GELU between them. There is no residual
// inside, so the blocks that use this layer scale its output and add it themselves.
class ConvFFN : public UnaryLayer {
 public:
  ConvFFN(std::int64_t in, std::int64_t hidden, std::int64_t out) {
    setChild("conv", std::make_shared<ConvWithNorm>(in, in));
    setChild("fc1", convolution(in, hidden, 1, 1, 0, 1));
    setChild("fc2", convolution(hidden, out, 1, 1, 0, 1));
  }
  std::string typeName() const override { return "ConvFFN"; }
  Array operator()(const Array& x) const override {
    return unary(*this, "fc2")(arrays::gelu(unary(*this, "fc1")(unary(*this, "conv")(x))));
  }
};

// Squeeze-and-excitation: the channel means, reduced, ReLU, expanded and
// passed through a sigmoid, scale the input's channels.
class SEBlock : public UnaryLayer {
 public:
  explicit SEBlock(std::int64_t in) {
    // One sixteenth of the channels, rounded down by the cast: 3072 gives 192 and 100 gives 6.
    const auto reduced = static_cast<std::int64_t>(static_cast<float>(in) * 0.0625f);
    setChild("reduce", convolution(in, reduced, 1, 1, 0, 1));
    setChild("expand", convolution(reduced, in, 1, 1, 0, 1));
  }
  std::string typeName() const override { return "SEBlock"; }
  Array operator()(const Array& x) const override {
    // Averaging over height and width with the axes kept gives [B, 1, 1, C], which the final
    // multiply broadcasts over every position of the map.
    Array scale = arrays::mean(x, {1, 2}, true);
    scale = arrays::sigmoid(unary(*this, "expand")(arrays::relu(unary(*this, "reduce")(scale))));
    return arrays::multiply(x, scale);
  }
};

// GELU(se(reparam_conv(x))).
class MobileOneBlock : public UnaryLayer {
 public:
  MobileOneBlock(std::int64_t in, std::int64_t out, std::int64_t kernel, int stride, int padding, int groups,
                 bool squeezeExcite = false)
      : squeezeExcite_(squeezeExcite) {
    setChild("reparam_conv", convolution(in, out, kernel, stride, padding, groups));
    // Sized by out, since it runs on the convolution's result. The child exists only when the flag
    // is set, so the call operator tests the same flag before it looks the child up.
    if (squeezeExcite_) setChild("se", std::make_shared<SEBlock>(out));
  }
  std::string typeName() const override { return "MobileOneBlock"; }
  Array operator()(const Array& x) const override {
    Array y = unary(*this, "reparam_conv")(x);
    if (squeezeExcite_) y = unary(*this, "se")(y);
    return arrays::gelu(y);
  }

 private:
  bool squeezeExcite_;
};

// A depthwise convolution followed by GELU, with groups equal to in, so out has to be a multiple
// of in. Padding of half the kernel lets the stride alone set the reduction for an odd kernel:
// with kernel 7 and stride 2, a side of 64 becomes (64 + 6 - 7) / 2 + 1 = 32, rounding the
// division down.
class ReparamLargeKernelConv : public UnaryLayer {
 public:
  ReparamLargeKernelConv(std::int64_t in, std::int64_t out, std::int64_t kernel, int stride) {
    setChild("lkb_reparam", convolution(in, out, kernel, stride, static_cast<int>(kernel / 2), static_cast<int>(in)));
  }
  std::string typeName() const override { return "ReparamLargeKernelConv"; }
  Array operator()(const Array& x) const override { return arrays::gelu(unary(*this, "lkb_reparam")(x)); }
};

// Shrinks the map and changes its width between two stages. The first layer does both but works on
// each input channel apart; the 1 x 1 block after it lets the channels mix. The call operator
// relies on this order of the two "proj" entries.
class PatchEmbed : public UnaryLayer {
 public:
  PatchEmbed(std::int64_t patch, int stride, std::int64_t in, std::int64_t out) {
    setChildren("proj", {std::make_shared<ReparamLargeKernelConv>(in, out, patch, stride),
                         std::make_shared<MobileOneBlock>(out, out, 1, 1, 0, 1)});
  }
  std::string typeName() const override { return "PatchEmbed"; }
  Array operator()(const Array& x) const override {
    const auto& proj = children("proj");
    return static_cast<const UnaryLayer&>(*proj[1])(static_cast<const UnaryLayer&>(*proj[0])(x));
  }
};

// A depthwise h × w convolution (padding h / 2 on both axes) that holds the
// folded-in residual.
class RepCPE : public UnaryLayer {
 public:
  RepCPE(std::int64_t dim, std::int64_t h, std::int64_t w) {
    // A 7 x 7 shape pads by 3 and so leaves height and width as they were. Nothing is added in the
    // call operator, because the kernel already contains the residual.
    setChild("reparam_conv", std::make_shared<Convolution>(ConvolutionShape{dim, dim, h, w, 1, static_cast<int>(h / 2),
                                                                            1, static_cast<int>(dim), true}));
  }
  std::string typeName() const override { return "RepCPE"; }
  Array operator()(const Array& x) const override { return unary(*this, "reparam_conv")(x); }
};

// One factor for each channel; the shape [1, 1, dim] broadcasts over batch, height and width.
Array layerScaleParameter(std::int64_t dim) { return arrays::ones({1, 1, dim}); }

// Mixes positions with a depthwise convolution, then adds a scaled feed-forward branch. The
// mixer's output replaces the input and is not added to it, and both the branch and the sum start
// from that output. An odd kernel keeps the map's size, which the sum needs.
class RepMixerBlock : public UnaryLayer {
 public:
  RepMixerBlock(std::int64_t dim, std::int64_t kernel, std::int64_t ratio) {
    auto mixer = std::make_shared<arrays::nn::Module>();
    mixer->setChild("reparam_conv",
                    convolution(dim, dim, kernel, 1, static_cast<int>(kernel / 2), static_cast<int>(dim)));
    setChild("token_mixer", std::move(mixer));
    setChild("convffn", std::make_shared<ConvFFN>(dim, ratio * dim, dim));
    setParameter("layer_scale", layerScaleParameter(dim));
  }
  std::string typeName() const override { return "RepMixerBlock"; }
  Array operator()(const Array& input) const override {
    const Array x = unary(*child("token_mixer"), "reparam_conv")(input);
    return arrays::add(x, arrays::multiply(parameter("layer_scale"), unary(*this, "convffn")(x)));
  }
};

// Channel layer norm over the last axis.
class LayerNormChannel : public UnaryLayer {
 public:
  explicit LayerNormChannel(std::int64_t n) {
    setParameter("weight", arrays::ones({n}));
    setParameter("bias", arrays::zeros({n}));
  }
  std::string typeName() const override { return "LayerNormChannel"; }
  // The mean and variance are taken over the channels of each position on its own, so neither the
  // batch nor the map's size affects them. The small constant keeps the root finite where all
  // channels are equal.
  Array operator()(const Array& x) const override {
    const Array centred = arrays::subtract(x, arrays::mean(x, -1, true));
    const Array variance = arrays::mean(arrays::square(centred), -1, true);
    const Array y = arrays::multiply(centred, arrays::rsqrt(arrays::add(variance, Array(1e-5f))));
    return arrays::add(arrays::multiply(parameter("weight"), y), parameter("bias"));
  }
};

// Self-attention over the flattened map, heads of 32.
class MHSA : public UnaryLayer {
 public:
  // The division drops a remainder, and the reshapes in the call operator work only if heads times
  // 32 gives dim back; validate makes sure of that for attention stages.
  explicit MHSA(std::int64_t dim) : heads_(dim / attentionHeadWidth) {
    setChild("qkv", std::make_shared<arrays::nn::Linear>(dim, 3 * dim, false));
    setChild("proj", std::make_shared<arrays::nn::Linear>(dim, dim, true));
  }
  std::string typeName() const override { return "MHSA"; }
  Array operator()(const Array& x) const override {
    const std::int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3), N = H * W;
    Array qkv = applyVisionLinear(*this, "qkv", arrays::reshape(x, {B, N, C}));
    // Brings the query, key and value axis to the front and the heads before the positions. For
    // width 768 on a 16 x 16 map, [B, 256, 2304] becomes [B, 256, 3, 24, 32] and then [3, B, 24,
    // 256, 32], from which part(0), part(1) and part(2) take query, key and value.
    qkv = arrays::transpose(arrays::reshape(qkv, {B, N, 3, heads_, attentionHeadWidth}), {2, 0, 3, 1, 4});
    auto part = [&](std::int64_t i) { return arrays::squeeze(arrays::sliceAxis(qkv, 0, i, i + 1), 0); };
    // The usual 1 / sqrt(head width), about 0.177 for 32.
    const float scale = std::pow(static_cast<float>(attentionHeadWidth), -0.5f);
    Array out = arrays::fast::scaledDotProductAttention(part(0), part(1), part(2), scale);
    // The heads must move back next to their 32 values before the reshape; otherwise it would join
    // values of different positions into one vector.
    out = arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, N, C});
    return arrays::reshape(applyVisionLinear(*this, "proj", out), {B, H, W, C});
  }

 private:
  std::int64_t heads_;
};

// Two residual steps, each branch with its own channel factors. The input is normalised for the
// attention branch only and is added back unnormalised; the feed-forward branch starts from that
// sum and has the batch norm inside ConvFFN.
class AttentionBlock : public UnaryLayer {
 public:
  AttentionBlock(std::int64_t dim, std::int64_t ratio) {
    setChild("norm", std::make_shared<LayerNormChannel>(dim));
    setChild("token_mixer", std::make_shared<MHSA>(dim));
    setChild("convffn", std::make_shared<ConvFFN>(dim, ratio * dim, dim));
    setParameter("layerScale1", layerScaleParameter(dim));
    setParameter("layerScale2", layerScaleParameter(dim));
  }
  std::string typeName() const override { return "AttentionBlock"; }
  Array operator()(const Array& input) const override {
    const Array mixed = unary(*this, "token_mixer")(unary(*this, "norm")(input));
    const Array x = arrays::add(input, arrays::multiply(parameter("layerScale1"), mixed));
    return arrays::add(x, arrays::multiply(parameter("layerScale2"), unary(*this, "convffn")(x)));
  }
};

// The blocks of one stage under "layers"; an empty stage passes its input on.
class Stage : public UnaryLayer {
 public:
  explicit Stage(std::vector<std::shared_ptr<arrays::nn::Module>> blocks) { setChildren("layers", std::move(blocks)); }
  std::string typeName() const override { return "Stage"; }
  Array operator()(const Array& input) const override {
    Array x = input;
    for (const auto& block : children("layers")) x = static_cast<const UnaryLayer&>(*block)(x);
    return x;
  }
};

// Averages the map and projects the result with a bare matrix. It does not derive from UnaryLayer,
// so the model casts the "head" child to this type and cannot use unary().
class GlobalPool2D : public arrays::nn::Module {
 public:
  GlobalPool2D(std::int64_t channels, std::int64_t projection) {
    setParameter("proj", arrays::zeros({channels, projection}));
  }
  std::string typeName() const override { return "GlobalPool2D"; }
  Array operator()(const Array& x) const {
    // Axes 1 and 2 are height and width only in a 4-D map; with another rank the mean would run
    // over the wrong axes.
    if (x.ndim() != 4)
      throw LMCommon::ModelFactoryError::invalidConfiguration("The global pooling needs a 4-D input, got " +
                                                              std::to_string(x.ndim()) + " axes");
    // [B, C] times [C, projection] gives [B, projection].
    return arrays::matmul(arrays::mean(x, {1, 2}), parameter("proj"));
  }
};

[[noreturn]] void refuse(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("FastViTHD vision_config: " + message);
}

}  // namespace

// The last weight axis is in / groups: a full convolution sees all input channels, while a
// depthwise one, with groups equal to in, has 1 there. The groups must divide in.
Convolution::Convolution(const ConvolutionShape& shape) : shape_(shape) {
  setParameter("weight", arrays::zeros({shape.out, shape.kernelHeight, shape.kernelWidth, shape.in / shape.groups}));
  if (shape.bias) setParameter("bias", arrays::zeros({shape.out}));
}

Array Convolution::operator()(const Array& x) const {
  // Dilation is left out of the test because it spreads the taps of a kernel, and a 1 x 1 kernel
  // has just one.
  const bool pointwise = shape_.kernelHeight == 1 && shape_.kernelWidth == 1 && shape_.stride == 1 &&
                         shape_.padding == 0 && shape_.groups == 1;
  if (pointwise) {
    // A 1 x 1 convolution is one matrix product over the flattened map.
    const arrays::Shape in = x.shape();
    // Each position becomes a row, [B * H * W, in]. The weight [out, 1, 1, in] loses its unit axes
    // and is transposed to [in, out], so the product has one row of out values for each position.
    const Array rows = arrays::reshape(x, {-1, shape_.in});
    const Array kernel = arrays::reshape(parameter("weight"), {shape_.out, shape_.in});
    Array y = arrays::matmul(rows, arrays::swapaxes(kernel, 0, 1));
    if (shape_.bias) y = arrays::add(y, parameter("bias"));
    return arrays::reshape(y, {in[0], in[1], in[2], shape_.out});
  }
  const Array y = arrays::conv2d(x, parameter("weight"), {shape_.stride, shape_.stride},
                                 {shape_.padding, shape_.padding}, {shape_.dilation, shape_.dilation}, shape_.groups);
  return shape_.bias ? arrays::add(y, parameter("bias")) : y;
}

// Runs before the constructor builds any layer. The list lengths are checked first, which keeps
// the indexing in the loop below, and later in the constructor, within bounds.
void validate(const FastVLMConfiguration::VisionConfiguration& c) {
  const std::size_t stages = c.layers.size();
  // Needs its own test: with no stages the length comparison below passes on an empty list, yet
  // the constructor reads the first and the last entry.
  if (c.embedDimensions.empty()) refuse("embed_dims is empty");
  if (c.embedDimensions.size() < stages || c.mlpRatios.size() < stages || c.tokenMixers.size() < stages ||
      c.posEmbedShapes.size() < stages)
    refuse("embed_dims, mlp_ratios, token_mixers and pos_embs_shapes need an entry for each of the " +
           std::to_string(stages) + " stages");
  // The test for stages > 0 comes first because the count is unsigned, and 0 - 1 would wrap to a
  // huge number.
  if (stages > 0 && c.downSamples.size() < stages - 1)
    refuse("downsamples needs an entry for each of the " + std::to_string(stages - 1) + " stage boundaries");
  // Goes over the whole list and not just one entry per stage, since the constructor takes the
  // expansion block's input width from the last entry.
  for (const std::int64_t width : c.embedDimensions)
    if (width <= 0) refuse("embed_dims entry " + std::to_string(width) + " is not positive");
  for (std::size_t i = 0; i < stages; ++i) {
    const std::string stage = "stage " + std::to_string(i);
    if (c.layers[i] < 0) refuse(stage + " has " + std::to_string(c.layers[i]) + " layers");
    const std::string& mixer = c.tokenMixers[i];
    if (mixer != "repmixer" && mixer != "attention")
      throw LMCommon::ModelFactoryError::invalidConfiguration("Token mixer type: " + mixer + " not supported");
    if (c.mlpRatios[i] <= 0) refuse(stage + " has mlp ratio " + std::to_string(c.mlpRatios[i]));
    // For example 768 passes with 24 heads, while 100 leaves a remainder of 4 and is refused.
    if (mixer == "attention" && c.embedDimensions[i] % attentionHeadWidth != 0)
      refuse(stage + " attends at width " + std::to_string(c.embedDimensions[i]) + ", not a multiple of 32");
    // A stage without a shape is valid and simply gets no positional encoding. The size is tested
    // before the two elements are read.
    if (c.posEmbedShapes[i] &&
        (c.posEmbedShapes[i]->size() < 2 || (*c.posEmbedShapes[i])[0] <= 0 || (*c.posEmbedShapes[i])[1] <= 0))
      refuse(stage + " has a positional encoding shape without two positive sizes");
  }
  // Patch embeddings stand only between stages, so a single stage needs neither value.
  if (stages > 1 && (c.downPatchSize <= 0 || c.downStride <= 0))
    refuse("down_patch_size and down_stride must be positive");
  if (c.repMixerKernelSize <= 0) refuse("repmixer_kernel_size must be positive");
  if (c.featureWidth() <= 0 || c.projectionDim <= 0) refuse("cls_ratio and projection_dim give no output width");
}

FastViTHDModel::FastViTHDModel(const FastVLMConfiguration::VisionConfiguration& c) {
  validate(c);
  const std::int64_t e0 = c.embedDimensions[0];
  auto stem = std::make_shared<arrays::nn::Module>();
  // The first two blocks halve each side and the third keeps it: a side of 1024 goes to 512 and
  // then 256. The middle one is depthwise, and the 1 x 1 block after it mixes the channels.
  stem->setChildren("blocks", {std::make_shared<MobileOneBlock>(3, e0, 3, 2, 1, 1),
                               std::make_shared<MobileOneBlock>(e0, e0, 3, 2, 1, static_cast<int>(e0)),
                               std::make_shared<MobileOneBlock>(e0, e0, 1, 1, 0, 1)});
  setChild("patch_embed", std::move(stem));

  // Order matters, as the forward pass walks this list from front to back. Two stages of widths 96
  // and 192 with a positional shape on the second alone give Stage, PatchEmbed, RepCPE, Stage.
  std::vector<std::shared_ptr<arrays::nn::Module>> network;
  for (std::size_t i = 0; i < c.layers.size(); ++i) {
    const std::int64_t dim = c.embedDimensions[i];
    if (const auto& shape = c.posEmbedShapes[i])
      network.push_back(std::make_shared<RepCPE>(dim, (*shape)[0], (*shape)[1]));
    std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
    for (std::int64_t b = 0; b < c.layers[i]; ++b) {
      if (c.tokenMixers[i] == "repmixer")
        blocks.push_back(std::make_shared<RepMixerBlock>(dim, c.repMixerKernelSize, c.mlpRatios[i]));
      else
        blocks.push_back(std::make_shared<AttentionBlock>(dim, c.mlpRatios[i]));
    }
    // Pushed even when the stage has no blocks, so a layer count of zero does not shift the
    // entries that follow.
    network.push_back(std::make_shared<Stage>(std::move(blocks)));
    // Leaves before the lines below read entry i + 1, as no patch embedding follows the last
    // stage.
    if (i + 1 == c.layers.size()) break;
    // A change of width calls for a patch embedding even where downsamples says no, because the
    // next stage's layers are built for the new width.
    if (c.downSamples[i] || dim != c.embedDimensions[i + 1])
      network.push_back(
          std::make_shared<PatchEmbed>(c.downPatchSize, static_cast<int>(c.downStride), dim, c.embedDimensions[i + 1]));
  }
  setChildren("network", std::move(network));
  const std::int64_t last = c.embedDimensions.back(), width = c.featureWidth();
  // Depthwise again, with one group for each incoming channel, so the feature width must be a
  // multiple of the last width. This is the one block with squeeze-and-excitation switched on.
  setChild("conv_exp", std::make_shared<MobileOneBlock>(last, width, 3, 1, 1, static_cast<int>(last), true));
  setChild("head", std::make_shared<GlobalPool2D>(width, c.projectionDim));
}

FastViTHDModel::Output FastViTHDModel::operator()(const Array& pixels, bool hiddenStates) const {
  Output out;
  Array x = pixels;
  for (const auto& block : child("patch_embed")->children("blocks")) x = static_cast<const UnaryLayer&>(*block)(x);
  // When asked for, the states hold the stem's output and then one map for each network entry, so
  // n entries give n + 1 states. The output of "conv_exp" is not among them; it is returned as
  // features.
  if (hiddenStates) out.hiddenStates.push_back(x);
  for (const auto& layer : children("network")) {
    x = static_cast<const UnaryLayer&>(*layer)(x);
    if (hiddenStates) out.hiddenStates.push_back(x);
  }
  out.features = unary(*this, "conv_exp")(x);
  out.pooled = static_cast<const GlobalPool2D&>(*child("head"))(out.features);
  return out;
}

std::vector<std::string> FastViTHDModel::networkLayout() const {
  std::vector<std::string> layout;
  for (const auto& layer : children("network")) layout.push_back(layer->typeName());
  return layout;
}

// Adds one level, "vision_model", above the encoder's own parameter names.
VisionModel::VisionModel(const FastVLMConfiguration::VisionConfiguration& configuration) {
  setChild("vision_model", std::make_shared<FastViTHDModel>(configuration));
}

const FastViTHDModel& VisionModel::encoder() const {
  return static_cast<const FastViTHDModel&>(*child("vision_model"));
}

}  // namespace LMVision::FastViTHD
