#include <LMVision/families/pixtral/PixtralVision.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMVision {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

PixtralVisionConfiguration PixtralVisionConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {"vision_config"});
  PixtralVisionConfiguration c;
  c.modelType = requiredText(json, "model_type");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.patchSize = requiredInt(json, "patch_size");
  c.imageSize = requiredInt(json, "image_size");
  c.numChannelsValue = optional<std::int64_t>(json, "num_channels", decoding::readInt);
  c.rmsNormEpsValue = optional<float>(json, "rms_norm_eps", readFloat);
  c.headDimValue = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.ropeThetaValue = optional<float>(json, "rope_theta", readFloat);
  return c;
}

PlainValue PixtralVisionConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = numHiddenLayers;
  json["num_attention_heads"] = numAttentionHeads;
  json["intermediate_size"] = intermediateSize;
  json["patch_size"] = patchSize;
  json["image_size"] = imageSize;
  if (numChannelsValue) json["num_channels"] = *numChannelsValue;
  if (rmsNormEpsValue) json["rms_norm_eps"] = *rmsNormEpsValue;
  if (headDimValue) json["head_dim"] = *headDimValue;
  if (ropeThetaValue) json["rope_theta"] = *ropeThetaValue;
  return json;
}

std::int64_t PixtralVisionConfiguration::headDim() const {
  if (headDimValue) return *headDimValue;
  return numAttentionHeads > 0 ? hiddenSize / numAttentionHeads : 0;
}

void PixtralVisionConfiguration::validate() const {
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Pixtral vision tower: " + message);
  };
  if (numAttentionHeads < 1) refuse("num_attention_heads must be positive");
  if (hiddenSize < 1 || intermediateSize < 1 || numHiddenLayers < 1 || numChannels() < 1)
    refuse("hidden_size, intermediate_size, num_hidden_layers and num_channels must be positive");
  if (headDim() < 2 || headDim() % 2 != 0)
    refuse("head_dim must be even and positive, got " + std::to_string(headDim()));
  if (patchSize < 1 || patchSize > imageSize)
    refuse("patch_size must lie between 1 and image_size " + std::to_string(imageSize) + ", got " +
           std::to_string(patchSize));
}

namespace PixtralVision {

Array makePatchPositionIds(std::int64_t h, std::int64_t w, std::int64_t P) {
  std::vector<std::int32_t> ids;
  ids.reserve(static_cast<std::size_t>(h * w));
  for (std::int64_t i = 0; i < h; ++i)
    for (std::int64_t j = 0; j < w; ++j) ids.push_back(static_cast<std::int32_t>(i * P + j));
  return Array(ids, {h * w});
}

Array makeBlockAttentionMask(const std::vector<std::int64_t>& patchCounts, std::int64_t batch, arrays::Dtype dtype) {
  std::int64_t T = 0;
  for (std::int64_t n : patchCounts) T += n;
  std::vector<float> mask(static_cast<std::size_t>(T * T), -1e9f);
  std::int64_t start = 0;
  for (std::int64_t n : patchCounts) {
    for (std::int64_t r = start; r < start + n; ++r)
      for (std::int64_t c = start; c < start + n; ++c) mask[static_cast<std::size_t>(r * T + c)] = 0;
    start += n;
  }
  return arrays::astype(arrays::broadcastTo(Array(mask, {1, 1, T, T}), {batch, 1, T, T}), dtype);
}

RotaryEmbedding::RotaryEmbedding(const PixtralVisionConfiguration& c) {
  const std::int64_t dim = c.headDim(), P = c.maxPatchesPerSide(), half = dim / 2;
  const float theta = c.ropeTheta();
  std::vector<float> freqs(static_cast<std::size_t>(half));
  for (std::int64_t k = 0; k < half; ++k)
    freqs[static_cast<std::size_t>(k)] = 1.0f / std::pow(theta, static_cast<float>(2 * k) / static_cast<float>(dim));
  std::vector<float> rows, columns;
  for (std::int64_t k = 0; k < half; ++k) (k % 2 == 0 ? rows : columns).push_back(freqs[static_cast<std::size_t>(k)]);
  std::vector<float> table(static_cast<std::size_t>(P * P * dim));
  for (std::int64_t i = 0; i < P; ++i)
    for (std::int64_t j = 0; j < P; ++j) {
      float* row = table.data() + (i * P + j) * dim;
      std::size_t e = 0;
      for (float f : rows) row[e++] = static_cast<float>(i) * f;
      for (float f : columns) row[e++] = static_cast<float>(j) * f;
      for (std::int64_t k = 0; k < half; ++k) row[half + k] = row[k];
    }
  invFreq_ = Array(table, {P * P, dim});
}

std::pair<Array, Array> RotaryEmbedding::operator()(const Array& x, const Array& positionIds) const {
  const Array freqs = arrays::take(invFreq_, positionIds, 0);
  return {arrays::astype(arrays::cos(freqs), x.dtype()), arrays::astype(arrays::sin(freqs), x.dtype())};
}

Attention::Attention(const PixtralVisionConfiguration& c)
    : numHeads_(c.numAttentionHeads), headDim_(c.headDim()), scale_(std::pow(static_cast<float>(c.headDim()), -0.5f)) {
  const std::int64_t inner = numHeads_ * headDim_;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, inner, false));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, inner, false));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, inner, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(inner, c.hiddenSize, false));
}

Array Attention::operator()(const Array& x, const Array& cos, const Array& sin,
                            const std::optional<Array>& mask) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  auto heads = [&](const char* name) {
    return arrays::transpose(arrays::reshape(applyVisionLinear(*this, name, x), {B, L, numHeads_, headDim_}),
                             {0, 2, 1, 3});
  };
  const Array c = arrays::expandDims(cos, 0), s = arrays::expandDims(sin, 0);
  auto rotate = [&](const Array& v) {
    return arrays::add(arrays::multiply(v, c), arrays::multiply(QwenVL::rotateHalf(v), s));
  };
  const Array q = rotate(heads("q_proj")), k = rotate(heads("k_proj")), v = heads("v_proj");
  Array scores = arrays::multiply(arrays::matmul(q, arrays::transpose(k, {0, 1, 3, 2})),
                                  Array::scalar(scale_, arrays::Dtype::Float32));
  scores = arrays::astype(scores, q.dtype());
  if (mask) scores = arrays::add(scores, *mask);
  const Array out = arrays::matmul(arrays::softmax(scores, -1), v);
  return applyVisionLinear(*this, "o_proj", arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

MLP::MLP(const PixtralVisionConfiguration& c) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.intermediateSize, false));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.intermediateSize, false));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(c.intermediateSize, c.hiddenSize, false));
}

Array MLP::operator()(const Array& x) const {
  return applyVisionLinear(
      *this, "down_proj",
      arrays::multiply(arrays::silu(applyVisionLinear(*this, "gate_proj", x)), applyVisionLinear(*this, "up_proj", x)));
}

EncoderLayer::EncoderLayer(const PixtralVisionConfiguration& c) {
  setChild("attention", std::make_shared<Attention>(c));
  setChild("attention_norm", std::make_shared<VisionRMSNorm>(c.hiddenSize, c.rmsNormEps()));
  setChild("feed_forward", std::make_shared<MLP>(c));
  setChild("ffn_norm", std::make_shared<VisionRMSNorm>(c.hiddenSize, c.rmsNormEps()));
}

Array EncoderLayer::operator()(const Array& x, const Array& cos, const Array& sin,
                               const std::optional<Array>& mask) const {
  auto norm = [&](const char* name, const Array& v) { return static_cast<const VisionRMSNorm&>(*child(name))(v); };
  const Array h =
      arrays::add(x, static_cast<const Attention&>(*child("attention"))(norm("attention_norm", x), cos, sin, mask));
  return arrays::add(h, static_cast<const MLP&>(*child("feed_forward"))(norm("ffn_norm", h)));
}

namespace {

class PixtralPatchConvolution : public arrays::nn::Module {
 public:
  explicit PixtralPatchConvolution(const PixtralVisionConfiguration& c) {
    setParameter("weight", arrays::zeros({c.hiddenSize, c.patchSize, c.patchSize, c.numChannels()}));
  }
  std::string typeName() const override { return "Conv2d"; }
};

const PixtralVisionConfiguration& validatedTower(const PixtralVisionConfiguration& c) {
  c.validate();
  return c;
}

}  // namespace

PixtralVisionModelInner::PixtralVisionModelInner(const PixtralVisionConfiguration& c)
    : configuration_(validatedTower(c)), rotary_(c) {
  setChild("patch_conv", std::make_shared<PixtralPatchConvolution>(c));
  setChild("ln_pre", std::make_shared<VisionRMSNorm>(c.hiddenSize, 1e-5f));
  auto transformer = std::make_shared<arrays::nn::Module>();
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<EncoderLayer>(c));
  transformer->setChildren("layers", std::move(layers));
  setChild("transformer", std::move(transformer));
}

Output PixtralVisionModelInner::operator()(const Array& pixels, bool outputHiddenStates) const {
  const Array& weight = child("patch_conv")->parameter("weight");
  const Array x = pixels.dtype() == weight.dtype() ? pixels : arrays::astype(pixels, weight.dtype());
  const int p = static_cast<int>(configuration_.patchSize);
  const Array patches = arrays::conv2d(x, weight, {p, p});
  const std::int64_t B = patches.dim(0), h = patches.dim(1), w = patches.dim(2), D = patches.dim(3);
  const std::int64_t P = configuration_.maxPatchesPerSide();
  if (h > P || w > P)
    throw VLMError::processing("The picture's patch grid " + std::to_string(h) + " × " + std::to_string(w) +
                               " exceeds the " + std::to_string(P) + " patches per side the vision tower covers");
  Array hidden = static_cast<const VisionRMSNorm&>(*child("ln_pre"))(arrays::reshape(patches, {B, h * w, D}));
  const auto [cos, sin] = rotary_(hidden, makePatchPositionIds(h, w, P));
  const Array mask =
      makeBlockAttentionMask(std::vector<std::int64_t>(static_cast<std::size_t>(B), h * w), B, hidden.dtype());
  std::optional<std::vector<Array>> states;
  if (outputHiddenStates) states = std::vector<Array>{hidden};
  for (const auto& layer : child("transformer")->children("layers")) {
    hidden = static_cast<const EncoderLayer&>(*layer)(hidden, cos, sin, mask);
    if (states) states->push_back(hidden);
  }
  return {hidden, std::move(states)};
}

VisionModel::VisionModel(const PixtralVisionConfiguration& c) {
  setChild("vision_model", std::make_shared<PixtralVisionModelInner>(c));
}

const PixtralVisionModelInner& VisionModel::visionModel() const {
  return static_cast<const PixtralVisionModelInner&>(*child("vision_model"));
}

VisionModel::Result VisionModel::operator()(const Array& pixels, bool outputHiddenStates) const {
  Output out = visionModel()(pixels, outputHiddenStates);
  Array first = out.hiddenStates && !out.hiddenStates->empty() ? out.hiddenStates->front() : out.hidden;
  return {out.hidden, first, std::move(out.hiddenStates)};
}

std::size_t hiddenStateIndex(std::int64_t layer, std::int64_t count) {
  const std::int64_t index = layer < 0 ? count + layer : layer;
  if (index < 0 || index >= count)
    throw LMCommon::ModelFactoryError::invalidConfiguration("vision_feature_layer " + std::to_string(layer) +
                                                            " lies outside the vision tower's " +
                                                            std::to_string(count) + " hidden states");
  return static_cast<std::size_t>(index);
}

}  // namespace PixtralVision

}  // namespace LMVision
