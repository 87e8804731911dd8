/*
 * Turns a batch of pictures into one normalised feature row per patch, with the module tree built
 * from a single settings struct. The settings are checked once, in the outermost constructor; the
 * inner modules divide by the head count and the patch size and rely on that check. A call sums
 * patches and positions, runs the encoder layers in order and applies the closing norm, the shape
 * staying the same from the first sum on. Modules find their children by string, so a name has to
 * match between constructor and call.
 */
#include <LMVision/families/gemma3/SigLIPVision.hpp>

#include <LMVision/VisionLayers.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/decoders/DenseDecoder.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMVision {

using arrays::Array;

void SigLIPVisionSettings::validate() const {
  auto refuse = [](const std::string& message) { throw LMCommon::ModelFactoryError::invalidConfiguration(message); };
  // The heads test short-circuits, so a count of 0 does not reach the modulo. A hiddenSize of 0
  // passes here, as 0 % heads is 0, and is caught by the next test.
  if (attentionHeads <= 0 || hiddenSize % attentionHeads != 0)
    refuse("The input feature dimensions should be divisible by the number of heads");
  if (hiddenSize <= 0 || intermediateSize <= 0 || layers < 1 || channels < 1)
    refuse("SigLIP vision tower: hidden_size, intermediate_size and num_hidden_layers must be positive");
  // A patch no larger than the picture keeps patchesPerSide() at 1 or more. The division need not
  // be exact: imageSize 30 with patchSize 14 gives 2 a side, so 4 patches.
  if (patchSize <= 0 || patchSize > imageSize)
    refuse("SigLIP vision tower: patch_size must lie between 1 and image_size " + std::to_string(imageSize) + ", got " +
           std::to_string(patchSize));
}

// The scale is one over the root of the width per head: hiddenSize 64 with 4 heads gives 16, and
// so 0.25. The integer division is exact because validate() demands a divisible width.
SigLIPAttention::SigLIPAttention(const SigLIPVisionSettings& s)
    : heads_(s.attentionHeads), scale_(std::pow(static_cast<float>(s.hiddenSize / s.attentionHeads), -0.5f)) {
  for (const char* name : {"q_proj", "k_proj", "v_proj", "out_proj"})
    setChild(name, std::make_shared<arrays::nn::Linear>(s.hiddenSize, s.hiddenSize, true));
}

Array SigLIPAttention::operator()(const Array& x) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // Splits the projected width among the heads, [B, L, D] to [B, heads, L, D / heads], so that
  // attention runs over the patches within each head.
  auto heads = [&](const char* name) {
    const Array projected = applyVisionLinear(*this, name, x);
    return arrays::transpose(arrays::reshape(projected, {B, projected.dim(1), heads_, -1}), {0, 2, 1, 3});
  };
  const Array output =
      arrays::fast::scaledDotProductAttention(heads("q_proj"), heads("k_proj"), heads("v_proj"), scale_);
  // The heads must move back behind the patch axis before the reshape; otherwise -1 would merge
  // values of different patches into one row.
  return applyVisionLinear(*this, "out_proj", arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1}));
}

SigLIPMLP::SigLIPMLP(const SigLIPVisionSettings& s) {
  setChild("fc1", std::make_shared<arrays::nn::Linear>(s.hiddenSize, s.intermediateSize, true));
  setChild("fc2", std::make_shared<arrays::nn::Linear>(s.intermediateSize, s.hiddenSize, true));
}

Array SigLIPMLP::operator()(const Array& x) const {
  return applyVisionLinear(*this, "fc2", arrays::geluApprox(applyVisionLinear(*this, "fc1", x)));
}

SigLIPEncoderLayer::SigLIPEncoderLayer(const SigLIPVisionSettings& s) {
  setChild("self_attn", std::make_shared<SigLIPAttention>(s));
  setChild("layer_norm1", std::make_shared<VisionLayerNorm>(s.hiddenSize, s.layerNormEps));
  setChild("mlp", std::make_shared<SigLIPMLP>(s));
  setChild("layer_norm2", std::make_shared<VisionLayerNorm>(s.hiddenSize, s.layerNormEps));
}

// Each sublayer reads a normalised copy while the sum takes the plain input, so a layer's output
// is itself not normalised.
Array SigLIPEncoderLayer::operator()(const Array& x) const {
  auto norm = [&](const char* name, const Array& v) { return static_cast<const VisionLayerNorm&>(*child(name))(v); };
  const Array h = arrays::add(x, static_cast<const SigLIPAttention&>(*child("self_attn"))(norm("layer_norm1", x)));
  return arrays::add(h, static_cast<const SigLIPMLP&>(*child("mlp"))(norm("layer_norm2", h)));
}

namespace {

// The patch convolution's weight and bias; no layer of its own to call.
class PatchConvolution : public arrays::nn::Module {
 public:
  explicit PatchConvolution(const SigLIPVisionSettings& s) {
    setParameter("weight", arrays::zeros({s.hiddenSize, s.patchSize, s.patchSize, s.channels}));
    setParameter("bias", arrays::zeros({s.hiddenSize}));
  }
  std::string typeName() const override { return "Conv2d"; }
};

}  // namespace

SigLIPEmbeddings::SigLIPEmbeddings(const SigLIPVisionSettings& s) : settings_(s) {
  setChild("patch_embedding", std::make_shared<PatchConvolution>(s));
  setChild("position_embedding", std::make_shared<arrays::nn::Embedding>(s.patchCount(), s.hiddenSize));
}

Array SigLIPEmbeddings::operator()(const Array& pixels) const {
  const auto& convolution = *child("patch_embedding");
  const int p = static_cast<int>(settings_.patchSize);
  // The stride equals the kernel size, so patches do not overlap: a 28 × 28 picture with p = 14
  // gives a 2 × 2 grid.
  Array patches = arrays::conv2d(pixels, convolution.parameter("weight"), {p, p});
  patches = arrays::add(patches, convolution.parameter("bias"));
  const std::int64_t B = patches.dim(0), D = patches.dim(3);
  // Flattens the grid row by row, so the patch at row r and column c gets index r · columns + c,
  // which is also its row in the position table.
  patches = arrays::reshape(patches, {B, -1, D});
  const std::int64_t m = patches.dim(1), n = settings_.patchCount();
  // Keeps the ids inside the table: with n = 4, a picture of 6 patches uses ids 0 to 3 and one of
  // 3 patches uses 0 to 2.
  const std::int64_t k = std::min(n, m);
  std::vector<std::int32_t> ids(static_cast<std::size_t>(k));
  for (std::int64_t i = 0; i < k; ++i) ids[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
  const Array positions = LMText::applyEmbedding(*this, "position_embedding", Array(ids, {1, k}));
  // The cast keeps the patches' dtype whatever the table is stored in; the leading 1 of the ids
  // lets one set of positions serve the whole batch.
  if (k == m) return arrays::add(patches, arrays::astype(positions, patches.dtype()));
  const Array placed = arrays::add(arrays::sliceAxis(patches, 1, 0, k), arrays::astype(positions, patches.dtype()));
  return arrays::concatenate({placed, arrays::sliceAxis(patches, 1, k, m)}, 1);
}

SigLIPTransformer::SigLIPTransformer(const SigLIPVisionSettings& s) : settings_(s) {
  setChild("embeddings", std::make_shared<SigLIPEmbeddings>(s));
  auto encoder = std::make_shared<arrays::nn::Module>();
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < s.layers; ++i) layers.push_back(std::make_shared<SigLIPEncoderLayer>(s));
  encoder->setChildren("layers", std::move(layers));
  setChild("encoder", std::move(encoder));
  setChild("post_layernorm", std::make_shared<VisionLayerNorm>(s.hiddenSize, s.postLayerNormEps));
}

SigLIPOutput SigLIPTransformer::operator()(const Array& pixels, bool collectHiddenStates) const {
  const Array embedded = static_cast<const SigLIPEmbeddings&>(*child("embeddings"))(pixels);
  std::optional<std::vector<Array>> states;
  if (collectHiddenStates) states = std::vector<Array>{embedded};
  Array x = embedded;
  // With collection on, 2 layers give 3 states. The last of them is taken before post_layernorm,
  // so it is not the same as the returned features.
  for (const auto& layer : child("encoder")->children("layers")) {
    x = static_cast<const SigLIPEncoderLayer&>(*layer)(x);
    if (states) states->push_back(x);
  }
  return {static_cast<const VisionLayerNorm&>(*child("post_layernorm"))(x), embedded, std::move(states)};
}

namespace {

// Returns its argument so that the check can sit inside the constructor call below and run before
// SigLIPTransformer is built, whose parts would divide by a head count or patch size of 0.
const SigLIPVisionSettings& validated(const SigLIPVisionSettings& settings) {
  settings.validate();
  return settings;
}

}  // namespace

SigLIPVisionModel::SigLIPVisionModel(const SigLIPVisionSettings& settings, std::string modelType)
    : modelType_(std::move(modelType)) {
  setChild("vision_model", std::make_shared<SigLIPTransformer>(validated(settings)));
}

// The unchecked cast holds as long as "vision_model" is the child the constructor set.
const SigLIPTransformer& SigLIPVisionModel::visionModel() const {
  return static_cast<const SigLIPTransformer&>(*child("vision_model"));
}

}  // namespace LMVision
