/*
 * Builds and runs the Llama network from a decoded configuration. Decoding checks keys and types,
 * while validate separately checks that the sizes fit together; the constructors do not call it
 * themselves. Token ids are embedded, pass through the decoder blocks with one shared mask and a
 * cache for each block, are normalised and then projected to vocabulary logits. Submodules are
 * stored under string names and fetched by those names on each call, so names set in a constructor
 * must match those used in the call operators.
 */
#include <LMText/Llama.hpp>

#include <LMCommon/AttentionWithCacheUpdate.hpp>
#include <LMCommon/ConfigurationDecoding.hpp>
#include <LMCommon/DecodingError.hpp>
#include <LMCommon/ModelFactoryError.hpp>
#include <LMCommon/RoPEUtils.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <cmath>
#include <limits>

namespace LMText {

using arrays::Array;
using LMCommon::DecodingError;
using LMCommon::PlainValue;
namespace decoding = LMCommon::ConfigurationDecoding;

namespace {

float readFloat(const PlainValue& value, const decoding::Path& path) {
  if (!value.is_number()) throw DecodingError::typeMismatch(path, "Float");
  return static_cast<float>(value.get<double>());
}

bool readBool(const PlainValue& value, const decoding::Path& path) {
  if (!value.is_boolean()) throw DecodingError::typeMismatch(path, "Bool");
  return value.get<bool>();
}

std::int64_t requiredInt(const PlainValue& json, const std::string& key) {
  return decoding::readInt(decoding::requireMember(json, key, {}), {key});
}

// An absent member gives nullopt, which lets callers add their default with value_or. A member
// that is present but has the wrong type still throws from the reader.
template <class T, class Read>
std::optional<T> optional(const PlainValue& json, const std::string& key, Read read) {
  const PlainValue* value = decoding::optionalMember(json, key);
  if (!value) return std::nullopt;
  return read(*value, decoding::Path{key});
}

void validateRopeScaling(const LMCommon::RoPEScalingConfig& scaling) {
  const decoding::Path path{"rope_scaling"};
  if (!scaling.count("factor")) throw DecodingError::dataCorrupted(path, "rope_scaling must contain 'factor'");
  // "type" wins when both keys are present, and "rope_type" is then not checked. For example, a
  // factor of 8 with "rope_type" set to "llama3" is accepted.
  auto kind = scaling.find("type");
  if (kind == scaling.end()) kind = scaling.find("rope_type");
  if (kind == scaling.end())
    throw DecodingError::dataCorrupted(path, "rope_scaling must contain either 'type' or 'rope_type'");
  // Only a kind given as a string is compared with the supported names.
  if (const std::string* name = kind->second.stringValue()) {
    if (*name != "linear" && *name != "dynamic" && *name != "llama3")
      throw DecodingError::dataCorrupted(path,
                                         "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
  }
}

// The loader swaps linear layers for quantised ones in place, so layers are
// looked up and dispatched on their current kind at each call.
Array applyLinear(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  const auto layer = parent.child(name);
  if (const auto* linear = dynamic_cast<const arrays::nn::Linear*>(layer.get())) return (*linear)(x);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedLinear*>(layer.get())) return (*quantized)(x);
  throw arrays::ArrayError("layer '" + name + "' is not a linear layer");
}

// The cast is unchecked, so the named child must be an RMSNorm, as the constructors here set it.
Array applyNorm(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  return static_cast<const RMSNorm&>(*parent.child(name))(x);
}

// The builtin returns true when the exact product does not fit in 64 bits; the product itself is
// not needed.
bool multiplyOverflows(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product);
}

}  // namespace

// Reads values without judging their size: a negative or zero width passes here and is refused
// only by validate.
LlamaConfiguration LlamaConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  LlamaConfiguration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.headDimensions = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.rmsNormEps = readFloat(decoding::requireMember(json, "rms_norm_eps", {}), {"rms_norm_eps"});
  c.vocabularySize = requiredInt(json, "vocab_size");
  // Falls back to the number of attention heads, so that must be read first. Each query head then
  // has its own key and value head.
  c.kvHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.attentionHeads);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling")) {
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
    validateRopeScaling(*c.ropeScaling);
  }
  // A missing key means a tied head, in which case LlamaModel creates no "lm_head" layer.
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(true);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.mlpBias = optional<bool>(json, "mlp_bias", readBool).value_or(false);
  c.modelType = optional<std::string>(json, "model_type", decoding::readString);
  return c;
}

// Defaults filled in by decode are written out as explicit values. The head dimension is written
// only if it was given, so a derived one is derived again on the next decode.
PlainValue LlamaConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  if (headDimensions) json["head_dim"] = *headDimensions;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) json["max_position_embeddings"] = *maxPositionEmbeddings;
  json["rope_theta"] = ropeTheta;
  json["rope_traditional"] = ropeTraditional;
  if (ropeScaling) {
    PlainValue scaling = PlainValue::object();
    for (const auto& [key, value] : *ropeScaling) scaling[key] = value.encode();
    json["rope_scaling"] = scaling;
  }
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["attention_bias"] = attentionBias;
  json["mlp_bias"] = mlpBias;
  if (modelType) json["model_type"] = *modelType;
  return json;
}

// For example, a hidden size of 4096 with 32 heads gives 128. Without a positive head count the
// result is 0, which avoids a division by zero and is refused by validate.
std::int64_t LlamaConfiguration::resolvedHeadDimensions() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

// Each refusal throws, so later checks can rely on earlier ones: the key/value head count is known
// to be positive before it is used as a divisor.
void LlamaConfiguration::validate() const {
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("LlamaConfiguration: " + what);
  };
  if (hiddenSize <= 0) refuse("hidden_size must be positive");
  if (hiddenLayers < 0) refuse("num_hidden_layers must not be negative");
  if (intermediateSize <= 0) refuse("intermediate_size must be positive");
  if (attentionHeads <= 0) refuse("num_attention_heads must be positive");
  if (kvHeads <= 0) refuse("num_key_value_heads must be positive");
  // With 32 attention heads and 8 key/value heads, four query heads share each key/value head; 32
  // and 6 would leave a remainder and are refused.
  if (attentionHeads % kvHeads != 0) refuse("num_attention_heads must be a multiple of num_key_value_heads");
  if (vocabularySize <= 0) refuse("vocab_size must be positive");
  const std::int64_t head = resolvedHeadDimensions();
  if (head <= 0) refuse("the head dimension must be positive");
  if (head % 2 != 0) refuse("the head dimension must be even for rotary embeddings");
  // The order matters: attentionHeads * head is multiplied directly in the last test, which is
  // reached only after the first has shown that this product fits.
  if (multiplyOverflows(attentionHeads, head) || multiplyOverflows(vocabularySize, hiddenSize) ||
      multiplyOverflows(intermediateSize, hiddenSize) || multiplyOverflows(attentionHeads * head, hiddenSize))
    refuse("layer sizes overflow");
  // LlamaAttention casts the head dimension to int for the rotary layer, so a larger value would
  // not survive the cast.
  if (head > std::numeric_limits<int>::max()) refuse("the head dimension is too large");
}

// The weight starts as ones, which leaves the normalised values unscaled until real weights are
// set.
RMSNorm::RMSNorm(std::int64_t dimensions, float eps) : eps_(eps) {
  setParameter("weight", arrays::ones({dimensions}, arrays::Dtype::Float32));
}

Array RMSNorm::operator()(const Array& x) const { return arrays::fast::rmsNorm(x, parameter("weight"), eps_); }

// The scale is one over the square root of the head dimension, for example 0.125 for 64. It is
// computed from args because scale_ is declared, and so initialised, before headDimensions_.
LlamaAttention::LlamaAttention(const LlamaConfiguration& args)
    : args_(args),
      scale_(std::pow(static_cast<float>(args.resolvedHeadDimensions()), -0.5f)),
      headDimensions_(args.resolvedHeadDimensions()) {
  // With 32 heads, 8 key/value heads and a head dimension of 128, queries are 4096 wide and keys
  // and values 1024. An explicit head dimension can make the query width differ from the hidden
  // size; "o_proj" maps it back.
  const std::int64_t queryWidth = args.attentionHeads * headDimensions_;
  const std::int64_t kvWidth = args.kvHeads * headDimensions_;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(args.hiddenSize, queryWidth, args.attentionBias));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(args.hiddenSize, kvWidth, args.attentionBias));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(args.hiddenSize, kvWidth, args.attentionBias));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(queryWidth, args.hiddenSize, args.attentionBias));
  rope_ = LMCommon::initializeRope(static_cast<int>(headDimensions_), args.ropeTheta, args.ropeTraditional,
                                   args.ropeScaling, args.maxPositionEmbeddings);
}

Array LlamaAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                 LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // Splits the last axis into heads and moves them ahead of the positions: [1, 5, 4096] with 32
  // heads becomes [1, 32, 5, 128]. The -1 lets the head dimension follow from the projected width.
  auto heads = [&](const Array& projected, std::int64_t count) {
    return arrays::transpose(arrays::reshape(projected, {B, L, count, -1}), {0, 2, 1, 3});
  };
  Array queries = heads(applyLinear(*this, "q_proj", x), args_.attentionHeads);
  Array keys = heads(applyLinear(*this, "k_proj", x), args_.kvHeads);
  Array values = heads(applyLinear(*this, "v_proj", x), args_.kvHeads);

  // Queries and keys are rotated before the attention call, which is given the same cache to
  // update, so both are placed by the cache as it stood before this input. Values carry no
  // position and are not rotated.
  queries = LMCommon::applyRotaryPosition(*rope_, queries, cache);
  keys = LMCommon::applyRotaryPosition(*rope_, keys, cache);

  Array output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  // Undoes the head split: heads go back behind the positions and are merged into one axis as wide
  // as "o_proj" expects.
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  return applyLinear(*this, "o_proj", output);
}

// Gate and up projections must have equal output widths, since their results are multiplied
// element by element; the down projection returns to the model width so that the block can add the
// result to its input.
LlamaMLP::LlamaMLP(std::int64_t dimensions, std::int64_t hiddenDimensions, bool bias) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, bias));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, bias));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, bias));
}

// The SiLU of one projection scales the other, element by element, before the result is projected
// down.
Array LlamaMLP::operator()(const Array& x) const {
  Array gated = arrays::multiply(arrays::silu(applyLinear(*this, "gate_proj", x)), applyLinear(*this, "up_proj", x));
  return applyLinear(*this, "down_proj", gated);
}

LlamaTransformerBlock::LlamaTransformerBlock(const LlamaConfiguration& args) {
  setChild("self_attn", std::make_shared<LlamaAttention>(args));
  setChild("mlp", std::make_shared<LlamaMLP>(args.hiddenSize, args.intermediateSize, args.mlpBias));
  setChild("input_layernorm", std::make_shared<RMSNorm>(args.hiddenSize, args.rmsNormEps));
  setChild("post_attention_layernorm", std::make_shared<RMSNorm>(args.hiddenSize, args.rmsNormEps));
}

// Only the input of each branch is normalised; the sums use the unnormalised x and h. The
// feed-forward part works on h, which already contains the attention result, so the two steps
// cannot be swapped.
Array LlamaTransformerBlock::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                        LMCommon::KVCache* cache) const {
  const auto& attention = static_cast<const LlamaAttention&>(*child("self_attn"));
  const auto& mlp = static_cast<const LlamaMLP&>(*child("mlp"));
  Array h = arrays::add(x, attention(applyNorm(*this, "input_layernorm", x), mask, cache));
  return arrays::add(h, mlp(applyNorm(*this, "post_attention_layernorm", h)));
}

LlamaModelInner::LlamaModelInner(const LlamaConfiguration& args) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(args.vocabularySize, args.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  // Every block is a separate object with its own weights, built from the same configuration.
  for (std::int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<LlamaTransformerBlock>(args));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<RMSNorm>(args.hiddenSize, args.rmsNormEps));
}

Array LlamaModelInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  const auto embedding = child("embed_tokens");
  Array h;
  // Like linear layers, the embedding may be plain or quantised at the time of the call. Anything
  // that is not plain is taken to be quantised without a further check.
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(embedding.get())) h = (*plain)(inputs);
  else h = static_cast<const arrays::nn::QuantizedEmbedding&>(*embedding)(inputs);

  const auto& layers = children("layers");
  // One mask, built from the first cache, serves all blocks. The caches therefore have to advance
  // together; a block whose cache held a different number of positions would get a mask that does
  // not fit.
  LMCommon::KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, first, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Blocks beyond the end of the cache list, or all of them when no list is given, run without a
    // cache.
    LMCommon::KVCache* layerCache = cache && i < cache->size() ? (*cache)[i].get() : nullptr;
    h = static_cast<const LlamaTransformerBlock&>(*layers[i])(h, mask, layerCache);
  }
  return applyNorm(*this, "norm", h);
}

// Makes the same plain or quantised choice as the forward pass, so a tied head uses whichever
// embedding is in place at that moment.
Array LlamaModelInner::embeddingAsLinear(const Array& h) const {
  const auto embedding = child("embed_tokens");
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(embedding.get())) return plain->asLinear(h);
  return static_cast<const arrays::nn::QuantizedEmbedding&>(*embedding).asLinear(h);
}

// kvHeads_ gets one entry per block: 32 blocks with 8 key/value heads give 32 entries of 8. The
// clamp to zero keeps a negative block count from turning into a huge unsigned size.
LlamaModel::LlamaModel(const LlamaConfiguration& configuration)
    : vocabularySize_(configuration.vocabularySize),
      kvHeads_(static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.hiddenLayers)), configuration.kvHeads),
      configuration_(configuration) {
  setChild("model", std::make_shared<LlamaModelInner>(configuration));
  // The layer exists only for an untied head. callAsFunction tests the same flag before looking it
  // up, so the two conditions must stay in step.
  if (!configuration.tieWordEmbeddings)
    setChild("lm_head",
             std::make_shared<arrays::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false));
}

Array LlamaModel::callAsFunction(const Array& inputs, Caches* cache) {
  // A single sequence may come as [L]; the network works on [B, L].
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const LlamaModelInner&>(*child("model"));
  Array h = inner(tokens, cache);
  // The head is applied to every position, not only the last, so the logits keep the full length
  // axis.
  if (!configuration_.tieWordEmbeddings) return applyLinear(*this, "lm_head", h);
  return inner.embeddingAsLinear(h);
}

LMCommon::WeightMap LlamaModel::sanitize(LMCommon::WeightMap weights) const {
  // Matches the text anywhere in the key, so the entries of every block are found whatever prefix
  // they carry. erase returns the next valid iterator; advancing an erased one would be undefined.
  // The rotary layer is built from the configuration and has no use for these entries.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

// The returned pointers share ownership of the live blocks, so a change made through them affects
// this model's next call.
std::vector<std::shared_ptr<arrays::nn::Module>> LlamaModel::loraLayers() const {
  return child("model")->children("layers");
}

// Overrides the default of LLMModel, which ignores the tokenizer. The template is rendered anew on
// each call, since the outcome is not stored.
std::shared_ptr<const LMCommon::MessageGenerator> LlamaModel::messageGenerator(
    const LMCommon::Tokenizer& tokenizer) const {
  return systemRoleProbeGenerator(tokenizer);
}

std::optional<LMCommon::ToolCallFormat> LlamaModel::toolCallFormat() const {
  return llamaToolCallFormat(configuration_.modelType, configuration_.vocabularySize, configuration_.ropeScaling);
}

}  // namespace LMText
