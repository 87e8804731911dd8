/*
 * Turns a JSON configuration into a decoder-only language model and runs token ids through it to
 * logits. GemmaModel validates the configuration, then builds GemmaModelInner, which owns the
 * embedding, the stack of transformer blocks and the last norm. A call scales the embedded tokens,
 * sends them through the blocks along with the caller's caches, and projects the normed result
 * back onto the vocabulary with the same embedding. Submodules are stored and fetched by string
 * key, so the names used in constructors and call operators must agree.
 */
#include <LMText/Gemma.hpp>

#include <LMText/ConfigurationFields.hpp>
#include <LMText/DenseDecoder.hpp>
#include <LMText/FamilyDecoder.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

// The two rotary keys stay empty when absent, and their defaults (10000 and false) apply only
// through the resolved accessors. This lets encode() tell an absent key from one that was given
// with the default value.
GemmaConfiguration GemmaConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GemmaConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.headDimensions = requiredInt(json, "head_dim");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool);
  c.activation = GemmaActivation::decode(json);
  return c;
}

// Mirrors decode() key for key, so a field added to one must be added to the other or it is lost
// in a round trip.
PlainValue GemmaConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["head_dim"] = headDimensions;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  if (ropeTheta) json["rope_theta"] = *ropeTheta;
  if (ropeTraditional) json["rope_traditional"] = *ropeTraditional;
  activation.encodeInto(json);
  return json;
}

// The activation's result is discarded; the call is made for its exception, so an unknown name is
// refused before any layer is built.
void GemmaConfiguration::validate() const {
  validateDecoderSizes("GemmaConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDimensions, vocabularySize);
  (void)activation.tanhApproximation("GemmaConfiguration");
}

// The score scale is headDimensions^-0.5, so a head size of 256 gives 0.0625.
GemmaAttention::GemmaAttention(const GemmaConfiguration& c)
    : heads_(c.attentionHeads),
      kvHeads_(c.kvHeads),
      scale_(std::pow(static_cast<float>(c.headDimensions), -0.5f)),
      rope_(std::make_shared<LMCommon::RoPE>(static_cast<int>(c.headDimensions), c.resolvedRopeTraditional(),
                                             c.resolvedRopeTheta(), 1.0f)) {
  // The projection widths follow from heads times head size and need not equal hiddenSize. With 8
  // query heads, 1 key/value head and a head size of 256, queries are 2048 wide and keys and
  // values 256.
  const std::int64_t queryWidth = c.attentionHeads * c.headDimensions, kvWidth = c.kvHeads * c.headDimensions;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, queryWidth, false));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(queryWidth, c.hiddenSize, false));
}

Array GemmaAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                 LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // Splits a projection into heads: [B, L, count * headDim] becomes [B, L, count, headDim], then
  // [B, count, L, headDim]. The -1 recovers the head size from the projection's width.
  auto heads = [&](const char* name, std::int64_t count) {
    return arrays::transpose(arrays::reshape(applyLinear(*this, name, x), {B, L, count, -1}), {0, 2, 1, 3});
  };
  // Queries and keys are both rotated before the cache is handed to attentionWithCacheUpdate, so
  // both see it in the same state. Values carry no position and are not rotated.
  Array queries = LMCommon::applyRotaryPosition(*rope_, heads("q_proj", heads_), cache);
  Array keys = LMCommon::applyRotaryPosition(*rope_, heads("k_proj", kvHeads_), cache);
  const Array values = heads("v_proj", kvHeads_);
  Array output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  // Undoes the head split: back to [B, L, heads, headDim], then the last two axes merge into the
  // width o_proj expects.
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  return applyLinear(*this, "o_proj", output);
}

GemmaTransformerBlock::GemmaTransformerBlock(const GemmaConfiguration& c) {
  setChild("self_attn", std::make_shared<GemmaAttention>(c));
  setChild("mlp", std::make_shared<GemmaMLP>(c.hiddenSize, c.intermediateSize,
                                             c.activation.tanhApproximation("GemmaConfiguration")));
  setChild("input_layernorm", std::make_shared<LMCommon::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("post_attention_layernorm", std::make_shared<LMCommon::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// Each sublayer reads a normed copy of its input and its output is added to the unnormed one. The
// second sum starts from h, so the feed-forward sees the attention's result.
Array GemmaTransformerBlock::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                        LMCommon::KVCache* cache) const {
  // These casts are unchecked: whatever is stored under the two keys must be of exactly the types
  // the constructor puts there.
  const auto& attention = static_cast<const GemmaAttention&>(*child("self_attn"));
  const auto& mlp = static_cast<const GemmaMLP&>(*child("mlp"));
  const Array h = arrays::add(x, attention(gemmaNorm(*this, "input_layernorm", x), mask, cache));
  return arrays::add(h, mlp(gemmaNorm(*this, "post_attention_layernorm", h)));
}

GemmaModelInner::GemmaModelInner(const GemmaConfiguration& c)
    : hiddenScale_(std::sqrt(static_cast<float>(c.hiddenSize))) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<GemmaTransformerBlock>(c));
  setChildren("layers", std::move(blocks));
  setChild("norm", std::make_shared<LMCommon::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array GemmaModelInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  // The scale is applied once, on entry. The output head in GemmaModel uses the embedding without
  // it.
  Array h = scaleInElementType(applyEmbedding(*this, "embed_tokens", inputs), Array(hiddenScale_));
  h = runDecoderBlocks<GemmaTransformerBlock>(children("layers"), std::move(h), cache);
  return gemmaNorm(*this, "norm", h);
}

namespace {

// Returns its argument so that validation can run inside a member initializer list, ahead of the
// members that rely on valid sizes.
const GemmaConfiguration& checked(const GemmaConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

}  // namespace

// vocabularySize_ is declared first and so is initialized first, which makes checked() run before
// the layer count is cast to an unsigned size; a negative count would become a huge one there.
// kvHeads_ repeats the same head count once per layer.
GemmaModel::GemmaModel(const GemmaConfiguration& configuration)
    : vocabularySize_(checked(configuration).vocabularySize),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads),
      modelType_(configuration.modelType) {
  setChild("model", std::make_shared<GemmaModelInner>(configuration));
}

Array GemmaModel::callAsFunction(const Array& inputs, Caches* cache) {
  // A bare list of L tokens becomes a batch of one, [1, L], since the attention reads both a batch
  // and a length axis.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const GemmaModelInner&>(*child("model"));
  return applyEmbeddingAsLinear(inner, "embed_tokens", inner(tokens, cache));
}

// The returned pointers share ownership of the live blocks, so changes made through them affect
// this model.
std::vector<std::shared_ptr<arrays::nn::Module>> GemmaModel::loraLayers() const {
  return child("model")->children("layers");
}

std::shared_ptr<const LMCommon::MessageGenerator> GemmaModel::messageGenerator(const LMCommon::Tokenizer&) const {
  return std::make_shared<LMCommon::NoSystemMessageGenerator>();
}

std::optional<LMCommon::ToolCallFormat> GemmaModel::toolCallFormat() const { return LMCommon::ToolCallFormat::gemma; }

}  // namespace LMText
