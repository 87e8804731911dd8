/*
 * Builds and runs the Phi decoder as its own module tree instead of describing it to the shared
 * family decoder. Token ids are embedded, pass through the decoder layers with their caches, are
 * normalised once more and are projected to logits. Each module registers its children by key in
 * the constructor and fetches them by the same key when called, casting them to the type it
 * registered, so a key or type must be changed in both places. The configuration is validated
 * before any module is created, since the constructors take their sizes from it unchecked.
 */
#include <LMText/families/dense/Phi.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/LayerNorm.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

// The unread keys would have no effect on this model: the modules below fix the biases on, the
// rotary layer to its non-traditional form with scale 1, and the output head to weights of its
// own.
PhiConfiguration PhiConfiguration::decode(const PlainValue& json) {
  PhiConfiguration c;
  c.readDecoderFields(json,
                      {.required = DecoderKey::maxPositionEmbeddings,
                       .unread = DecoderKey::rmsNormEps | DecoderKey::headDimensions | DecoderKey::ropeTraditional |
                                 DecoderKey::ropeScaling | DecoderKey::tieWordEmbeddings | DecoderKey::biases});
  c.partialRotaryFactor = requiredFloat(json, "partial_rotary_factor");
  c.layerNormEps = requiredFloat(json, "layer_norm_eps");
  return c;
}

// For example, a factor of 0.4 and heads of 80 give 32 rotated dimensions.
std::int64_t PhiConfiguration::rotaryDimensions() const {
  const float rotary = partialRotaryFactor * static_cast<float>(resolvedHeadDimensions());
  // A factor that is not a number or leaves the head gives no count.
  if (!(rotary >= 0.0f && rotary <= static_cast<float>(resolvedHeadDimensions()))) return -1;
  return static_cast<std::int64_t>(rotary);
}

namespace {

void validate(const PhiConfiguration& c) {
  // The test on the head count avoids a remainder by zero; a count of 0 goes on to the size checks
  // below. This check stands first so that an uneven split is reported with its own message.
  if (c.attentionHeads > 0 && c.hiddenSize % c.attentionHeads != 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration("hidden_size must be divisible by num_heads");
  DecoderSizes sizes;
  sizes.hiddenSize = c.hiddenSize;
  sizes.hiddenLayers = c.hiddenLayers;
  sizes.intermediateSize = c.intermediateSize;
  sizes.attentionHeads = c.attentionHeads;
  sizes.kvHeads = c.kvHeads;
  sizes.headDimensions = c.resolvedHeadDimensions();
  sizes.vocabularySize = c.vocabularySize;
  sizes.validate("PhiConfiguration");
  validateRotaryDimensions("PhiConfiguration", c.rotaryDimensions(), c.resolvedHeadDimensions());
}

}  // namespace

PhiAttention::PhiAttention(const PhiConfiguration& c)
    : heads_(c.attentionHeads), kvHeads_(c.kvHeads), headDim_(c.resolvedHeadDimensions()) {
  const std::int64_t H = c.hiddenSize;
  // Queries get heads_ heads while keys and values get kvHeads_, which may be fewer; the head size
  // is the same for all three.
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(H, heads_ * headDim_, true));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(H, kvHeads_ * headDim_, true));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(H, kvHeads_ * headDim_, true));
  setChild("dense", std::make_shared<arrays::nn::Linear>(heads_ * headDim_, H, true));
  // The layer is given the rotary dimensions and not the head size, which is what limits the
  // rotation to part of each head.
  rope_ = std::make_shared<LMCommon::RoPE>(static_cast<int>(c.rotaryDimensions()), false, c.ropeTheta, 1.0f);
}

Array PhiAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                               LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // Splits the last axis into heads and moves them ahead of the positions: [1, 5, 2560] with 32
  // heads of 80 becomes [1, 32, 5, 80].
  auto heads = [&](const Array& projected, std::int64_t count) {
    return arrays::transpose(arrays::reshape(projected, {B, L, count, headDim_}), {0, 2, 1, 3});
  };
  Array queries = heads(applyLinear(*this, "q_proj", x), heads_);
  Array keys = heads(applyLinear(*this, "k_proj", x), kvHeads_);
  const Array values = heads(applyLinear(*this, "v_proj", x), kvHeads_);

  // Queries and keys are rotated while the cache still stands before the new tokens, so both start
  // from the same position. The attention call below updates that cache and therefore has to
  // follow.
  queries = LMCommon::applyRotaryPosition(*rope_, queries, cache);
  keys = LMCommon::applyRotaryPosition(*rope_, keys, cache);

  // Scores in 32-bit float whatever the weights' type; the result returns
  // to the values' type.
  queries = arrays::astype(queries, arrays::Dtype::Float32);
  // The last axis of the queries is the head size, so heads of 64 give a scale of 0.125.
  const float scale = std::sqrt(1.0f / static_cast<float>(queries.dim(3)));
  Array output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  output = arrays::astype(output, values.dtype());
  // The heads must move back behind the positions before the reshape joins them; reshaping
  // directly would mix values of different tokens.
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, heads_ * headDim_});
  return applyLinear(*this, "dense", output);
}

PhiMLP::PhiMLP(std::int64_t dimensions, std::int64_t hiddenDimensions) {
  setChild("fc1", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, true));
  setChild("fc2", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, true));
}

Array PhiMLP::operator()(const Array& x) const {
  return applyLinear(*this, "fc2", arrays::geluApprox(applyLinear(*this, "fc1", x)));
}

PhiDecoderLayer::PhiDecoderLayer(const PhiConfiguration& c) {
  setChild("self_attn", std::make_shared<PhiAttention>(c));
  setChild("input_layernorm", std::make_shared<LayerNorm>(c.hiddenSize, c.layerNormEps));
  setChild("mlp", std::make_shared<PhiMLP>(c.hiddenSize, c.intermediateSize));
}

// The feed-forward reads the normed input and not the attention's result, so the two sublayers do
// not depend on each other. The residual x is added without normalisation.
Array PhiDecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                  LMCommon::KVCache* cache) const {
  const Array normed = static_cast<const LayerNorm&>(*child("input_layernorm"))(x);
  const Array attended = static_cast<const PhiAttention&>(*child("self_attn"))(normed, mask, cache);
  const Array fed = static_cast<const PhiMLP&>(*child("mlp"))(normed);
  return arrays::add(arrays::add(attended, fed), x);
}

PhiModelInner::PhiModelInner(const PhiConfiguration& c) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<PhiDecoderLayer>(c));
  setChildren("layers", std::move(layers));
  setChild("final_layernorm", std::make_shared<LayerNorm>(c.hiddenSize, c.layerNormEps));
}

// The ids must already have a batch axis, which PhiModel adds when needed. No mask is passed on,
// so runDecoderBlocks has to supply the one each layer takes.
Array PhiModelInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  Array h = applyEmbedding(*this, "embed_tokens", inputs);
  h = runDecoderBlocks<PhiDecoderLayer>(children("layers"), std::move(h), cache);
  return static_cast<const LayerNorm&>(*child("final_layernorm"))(h);
}

// The comma expression validates before anything is copied. configuration_ is declared first and
// so initialised first, which puts the check ahead of the cast of the layer count to an unsigned
// size for kvHeads_.
PhiModel::PhiModel(const PhiConfiguration& configuration)
    : configuration_((validate(configuration), configuration)),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  setChild("model", std::make_shared<PhiModelInner>(configuration));
  setChild("lm_head",
           std::make_shared<arrays::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, true));
}

Array PhiModel::callAsFunction(const Array& inputs, Caches* cache) {
  // A plain list of ids becomes a batch of one, and the logits keep that axis: [L] gives [1, L,
  // vocab].
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const Array h = static_cast<const PhiModelInner&>(*child("model"))(tokens, cache);
  return applyLinear(*this, "lm_head", h);
}

// These are the decoder layers the model itself runs, shared and not copied, so changes made to
// them act on this model.
std::vector<std::shared_ptr<arrays::nn::Module>> PhiModel::loraLayers() const {
  return child("model")->children("layers");
}

}  // namespace LMText
