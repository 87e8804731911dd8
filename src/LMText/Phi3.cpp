/*
 * Implements a decoder that uses combined projections: one linear layer yields queries, keys and
 * values, and another yields both halves of the gated MLP. Phi3Model checks its configuration
 * before building layers, then sends tokens through the embedding, the blocks, a final norm and
 * the output head. The head is either a separate layer or the embedding table itself, depending on
 * tieWordEmbeddings. Each attention layer owns a rotary layer from makeRope, and the caller's
 * caches are passed down to the blocks. The names given to setChild are looked up again in the
 * call operators, so both must change together.
 */
#include <LMText/Phi3.hpp>

#include <LMText/ConfigurationFields.hpp>
#include <LMText/DecoderSizeCheck.hpp>
#include <LMText/DenseDecoder.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/layers/SuScaledRoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {}  // namespace

RopeScalingWithFactorArrays RopeScalingWithFactorArrays::decode(const PlainValue& json,
                                                                const std::vector<std::string>& path) {
  decoding::requireObject(json, path);
  RopeScalingWithFactorArrays r;
  // Each member may be absent and then stays unset, which lets encode() leave it out. The second
  // helper extends the caller's path by the key, so a reader receives the full position of a
  // nested value.
  auto member = [&](const char* key) { return decoding::optionalMember(json, key); };
  auto at = [&](const char* key) { return decoding::appending(path, key); };
  if (const PlainValue* v = member("type")) r.type = decoding::readString(*v, at("type"));
  if (const PlainValue* v = member("factor")) r.factor = readFloat(*v, at("factor"));
  if (const PlainValue* v = member("long_factor")) r.longFactor = readFloatList(*v, at("long_factor"));
  if (const PlainValue* v = member("short_factor")) r.shortFactor = readFloatList(*v, at("short_factor"));
  if (const PlainValue* v = member("long_mscale")) r.longMScale = readFloat(*v, at("long_mscale"));
  if (const PlainValue* v = member("short_mscale")) r.shortMScale = readFloat(*v, at("short_mscale"));
  return r;
}

PlainValue RopeScalingWithFactorArrays::encode() const {
  PlainValue json = PlainValue::object();
  if (type) json["type"] = *type;
  if (factor) json["factor"] = *factor;
  if (longFactor) json["long_factor"] = *longFactor;
  if (shortFactor) json["short_factor"] = *shortFactor;
  if (longMScale) json["long_mscale"] = *longMScale;
  if (shortMScale) json["short_mscale"] = *shortMScale;
  return json;
}

Phi3Configuration Phi3Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Phi3Configuration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = RopeScalingWithFactorArrays::decode(*scaling);
  c.partialRotaryFactor = optional<float>(json, "partial_rotary_factor", readFloat).value_or(1.0f);
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.originalMaxPositionEmbeddings = requiredInt(json, "original_max_position_embeddings");
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  return c;
}

PlainValue Phi3Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  json["rope_traditional"] = ropeTraditional;
  if (ropeScaling) json["rope_scaling"] = ropeScaling->encode();
  json["partial_rotary_factor"] = partialRotaryFactor;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  return json;
}

// Integer division drops any remainder, and zero heads give 0 instead of dividing by zero.
std::int64_t Phi3Configuration::headDimensions() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

// The number of dimensions in each head that are rotated, rounded down: a factor of 0.75 with
// 128-wide heads gives 96. A product below zero or above the head width gives -1, which
// validated() passes on to validateRotaryDimensions.
std::int64_t Phi3Configuration::rotaryDimensions() const {
  const float rotary = partialRotaryFactor * static_cast<float>(headDimensions());
  // Written as a negated range test so that NaN, which fails both comparisons, also ends up as -1
  // and never reaches the integer cast.
  if (!(rotary >= 0.0f && rotary <= static_cast<float>(headDimensions()))) return -1;
  return static_cast<std::int64_t>(rotary);
}

// Chooses the rotary layer from the scaling type. Attention layers call this while being built,
// and validated() calls it once beforehand as a trial.
std::shared_ptr<LMCommon::RoPELayer> Phi3Configuration::makeRope() const {
  const int rotary = static_cast<int>(rotaryDimensions());
  if (!ropeScaling || !ropeScaling->type)
    return std::make_shared<LMCommon::RoPE>(rotary, ropeTraditional, ropeTheta, 1.0f);
  const RopeScalingWithFactorArrays& scaling = *ropeScaling;
  // A linear factor of 4 becomes a scale of 0.25. Other types, and linear without a factor, keep a
  // scale of 1.
  const float scale = *scaling.type == "linear" && scaling.factor ? 1.0f / *scaling.factor : 1.0f;
  // Both names select the same layer, which needs the short and the long list together. The short
  // list is passed first.
  if ((*scaling.type == "su" || *scaling.type == "longrope") && scaling.longFactor && scaling.shortFactor)
    // The configuration's mscales are not handed on: the scale always
    // follows from the two position maxima.
    return std::make_shared<LMCommon::SuScaledRoPE>(rotary, ropeTheta, maxPositionEmbeddings,
                                                    originalMaxPositionEmbeddings, *scaling.shortFactor,
                                                    *scaling.longFactor);
  return std::make_shared<LMCommon::RoPE>(rotary, ropeTraditional, ropeTheta, scale);
}

namespace {

// Returns its own argument, so it can wrap the configuration in the initializer list of Phi3Model;
// the checks then run before the constructor body creates a layer.
const Phi3Configuration& validated(const Phi3Configuration& c) {
  DecoderSizes sizes;
  sizes.hiddenSize = c.hiddenSize;
  sizes.hiddenLayers = c.hiddenLayers;
  sizes.intermediateSize = c.intermediateSize;
  sizes.attentionHeads = c.attentionHeads;
  sizes.kvHeads = c.kvHeads;
  sizes.headDimensions = c.headDimensions();
  sizes.vocabularySize = c.vocabularySize;
  sizes.validate("Phi3Configuration");
  // Comes after the size check because both widths passed here are derived from hiddenSize and
  // attentionHeads.
  validateRotaryDimensions("Phi3Configuration", c.rotaryDimensions(), c.headDimensions());
  // The rotary layer knows the linear and the long-context kinds; any other
  // kind would be built as plain rotation without a word.
  if (c.ropeScaling && c.ropeScaling->type) {
    // "default" is accepted too, and makeRope turns it into plain rotation at scale 1.
    const std::string& kind = *c.ropeScaling->type;
    if (kind != "default" && kind != "linear" && kind != "su" && kind != "longrope")
      throw LMCommon::ModelFactoryError::invalidConfiguration("Phi3Configuration: rope_scaling type '" + kind +
                                                              "' is not one of 'linear', 'su' and 'longrope'");
  }
  // Builds one rotary layer now so that settings it refuses (such as a
  // long-factor list of the wrong length) stop the creation.
  c.makeRope();
  return c;
}

}  // namespace

// The scale is one over the square root of the head width, so 64-wide heads give 0.125. It keeps
// the dot products from growing with the width.
Phi3Attention::Phi3Attention(const Phi3Configuration& c)
    : scale_(std::pow(static_cast<float>(c.headDimensions()), -0.5f)),
      heads_(c.attentionHeads),
      kvHeads_(c.kvHeads),
      headDim_(c.headDimensions()) {
  // Queries take heads_ slices, keys and values kvHeads_ slices each. With 32 heads, 8 key/value
  // heads and a head width of 96, that is (32 + 16) * 96 = 4608.
  const std::int64_t width = (heads_ + 2 * kvHeads_) * headDim_;
  setChild("qkv_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, width, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(heads_ * headDim_, c.hiddenSize, false));
  rope_ = c.makeRope();
}

// Input and output are both [B, L, hiddenSize]. The cache is handed to the rotations and then to
// the attention call.
Array Phi3Attention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  const Array qkv = applyLinear(*this, "qkv_proj", x);
  const std::int64_t queryWidth = heads_ * headDim_, kvWidth = kvHeads_ * headDim_;
  // Cuts [start, start + width) out of the last axis, splits it into heads and moves the head axis
  // ahead of the sequence: [B, count, L, headDim_].
  auto heads = [&](std::int64_t start, std::int64_t width, std::int64_t count) {
    const Array part = arrays::sliceAxis(qkv, 2, start, start + width);
    return arrays::transpose(arrays::reshape(part, {B, L, count, headDim_}), {0, 2, 1, 3});
  };
  // The order of the three parts is fixed by the weights: queries, keys, values. With 32 heads, 8
  // key/value heads and a head width of 96 they cover 0-3071, 3072-3839 and 3840-4607.
  Array queries = heads(0, queryWidth, heads_);
  Array keys = heads(queryWidth, kvWidth, kvHeads_);
  const Array values = heads(queryWidth + kvWidth, kvWidth, kvHeads_);

  // Both rotations are given the cache before attentionWithCacheUpdate changes it, so the queries
  // and keys of a token see the same cache state. Values are not rotated.
  queries = LMCommon::applyRotaryPosition(*rope_, queries, cache);
  keys = LMCommon::applyRotaryPosition(*rope_, keys, cache);

  Array output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  // Undoes the head split: the head axis moves back next to the head width, and the two merge into
  // queryWidth, the input width of o_proj.
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, queryWidth});
  return applyLinear(*this, "o_proj", output);
}

// The first projection is twice as wide because it carries the gate and the up half side by side.
Phi3MLP::Phi3MLP(std::int64_t dimensions, std::int64_t hiddenDimensions) {
  setChild("gate_up_proj", std::make_shared<arrays::nn::Linear>(dimensions, 2 * hiddenDimensions, false));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, false));
}

Array Phi3MLP::operator()(const Array& x) const {
  const Array y = applyLinear(*this, "gate_up_proj", x);
  // Works on the last axis rather than a fixed one, so the number of leading axes does not matter.
  const int last = static_cast<int>(y.ndim()) - 1;
  const std::int64_t half = y.dim(last) / 2;
  // The gate is the first half and the only one that goes through silu; swapping the halves would
  // give wrong results with existing weights. An output 16384 wide splits into 0-8191 and
  // 8192-16383.
  const Array gate = arrays::sliceAxis(y, last, 0, half);
  const Array up = arrays::sliceAxis(y, last, half, 2 * half);
  return applyLinear(*this, "down_proj", arrays::multiply(arrays::silu(gate), up));
}

Phi3TransformerBlock::Phi3TransformerBlock(const Phi3Configuration& c) {
  setChild("self_attn", std::make_shared<Phi3Attention>(c));
  setChild("mlp", std::make_shared<Phi3MLP>(c.hiddenSize, c.intermediateSize));
  setChild("input_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("post_attention_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// Each half normalizes its input but adds its result to the unnormalized value, so the residual
// path runs through the block without a norm.
Array Phi3TransformerBlock::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                       LMCommon::KVCache* cache) const {
  // These casts are unchecked and rely on the types set in the constructor. The linear layers
  // inside go through applyLinear, which looks at the actual type, so those may be swapped for
  // quantized ones.
  const auto& attention = static_cast<const Phi3Attention&>(*child("self_attn"));
  const auto& mlp = static_cast<const Phi3MLP&>(*child("mlp"));
  const auto& inputNorm = static_cast<const RMSNorm&>(*child("input_layernorm"));
  const auto& postNorm = static_cast<const RMSNorm&>(*child("post_attention_layernorm"));
  const Array h = arrays::add(x, attention(inputNorm(x), mask, cache));
  return arrays::add(h, mlp(postNorm(h)));
}

Phi3ModelInner::Phi3ModelInner(const Phi3Configuration& c) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  // Each layer is a separate module with its own weights and its own rotary layer, though all come
  // from the same configuration.
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Phi3TransformerBlock>(c));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// Maps token ids [B, L] to normalized hidden states; the output head is left to Phi3Model.
Array Phi3ModelInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  Array h = applyEmbedding(*this, "embed_tokens", inputs);
  h = runDecoderBlocks<Phi3TransformerBlock>(children("layers"), std::move(h), cache);
  return static_cast<const RMSNorm&>(*child("norm"))(h);
}

// kvHeads_ holds one entry per layer, all equal to the configured count.
Phi3Model::Phi3Model(const Phi3Configuration& configuration)
    : configuration_(validated(configuration)),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  setChild("model", std::make_shared<Phi3ModelInner>(configuration));
  // With tied embeddings no lm_head child exists, so callAsFunction has to branch on the same
  // flag.
  if (!configuration.tieWordEmbeddings)
    setChild("lm_head",
             std::make_shared<arrays::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false));
}

Array Phi3Model::callAsFunction(const Array& inputs, Caches* cache) {
  // A single sequence [L] becomes [1, L], since attention reads the batch and sequence lengths
  // from axes 0 and 1. The result keeps the added batch axis.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const Phi3ModelInner&>(*child("model"));
  const Array h = inner(tokens, cache);
  if (configuration_.tieWordEmbeddings) return applyEmbeddingAsLinear(inner, "embed_tokens", h);
  return applyLinear(*this, "lm_head", h);
}

// The flag passed here is the one that decided whether the constructor made an lm_head.
LMCommon::WeightMap Phi3Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

// The pointers refer to the model's own blocks, so replacing a child inside one of them changes
// the model.
std::vector<std::shared_ptr<arrays::nn::Module>> Phi3Model::loraLayers() const {
  return child("model")->children("layers");
}

}  // namespace LMText
