/*
 * Decodes, validates and runs a text decoder whose layers use either full or sliding-window
 * attention. The list of layer types drives the design: it sets the number of blocks, the mask
 * each block receives and the kind of cache each one gets. A forward pass embeds the tokens,
 * prepares both masks and a per-position query scale once, runs the blocks in order, normalizes,
 * and projects to the vocabulary through the tied embedding or a separate head. Caches must line
 * up with the layers by index, as newCache creates them.
 */
#include <LMText/families/dense/Mistral3.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/RopeParameters.hpp>
#include <LMText/decoders/ScaledQueryDecoderLayer.hpp>

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/loading/ScaledWeights.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

// The one spelling that marks a layer as sliding; a layer of any other type is run with the full
// mask.
const std::string slidingAttention = "sliding_attention";

}  // namespace

// Accepts both a multimodal configuration, whose text settings sit under "text_config", and a flat
// one. When the nested object exists, the fields are read from it, and only the tie flag may fall
// back to the outer level.
Mistral3TextConfiguration Mistral3TextConfiguration::decode(const PlainValue& top) {
  decoding::requireObject(top, {});
  const PlainValue* nested = decoding::optionalMember(top, "text_config");
  if (nested) decoding::requireObject(*nested, {"text_config"});
  const PlainValue& json = nested ? *nested : top;
  Mistral3TextConfiguration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("ministral3");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.headDimensions = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  // Depends on attentionHeads having been read above; without the key, every query head has its
  // own key/value head.
  c.kvHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.attentionHeads);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  if (const PlainValue* parameters = decoding::optionalMember(json, "rope_parameters"))
    c.ropeParameters = LMCommon::decodeStringOrNumberMap(*parameters, {"rope_parameters"});
  std::optional<bool> tie = optional<bool>(json, "tie_word_embeddings", readBool);
  // The inner flag wins even when it is false; the outer one is consulted only if the inner one is
  // absent.
  if (!tie && nested) tie = optional<bool>(top, "tie_word_embeddings", readBool);
  c.tieWordEmbeddings = tie.value_or(false);
  // Without the key, all layers use full attention. The clamp to 0 matters because a negative
  // count converted to size_t would ask for an enormous vector; the bad count itself is left for
  // validate.
  c.layerTypes = optional<std::vector<std::string>>(json, "layer_types", readStringList)
                     .value_or(std::vector<std::string>(
                         static_cast<std::size_t>(std::max<std::int64_t>(0, c.hiddenLayers)), "full_attention"));
  c.slidingWindow = optional<std::int64_t>(json, "sliding_window", decoding::readInt);
  return c;
}

// Builds a configuration without JSON, applying the same defaults as decode for key/value heads
// and layer types. Fields that have no parameter keep their initial values, and nothing is
// validated here.
Mistral3TextConfiguration Mistral3TextConfiguration::make(std::int64_t hiddenSize, std::int64_t hiddenLayers,
                                                          std::int64_t intermediateSize, std::int64_t attentionHeads,
                                                          float rmsNormEps, std::int64_t vocabularySize,
                                                          std::optional<std::int64_t> kvHeads,
                                                          std::optional<std::vector<std::string>> layerTypes) {
  Mistral3TextConfiguration c;
  c.hiddenSize = hiddenSize;
  c.hiddenLayers = hiddenLayers;
  c.intermediateSize = intermediateSize;
  c.attentionHeads = attentionHeads;
  c.rmsNormEps = rmsNormEps;
  c.vocabularySize = vocabularySize;
  c.kvHeads = kvHeads.value_or(attentionHeads);
  c.layerTypes = layerTypes.value_or(
      std::vector<std::string>(static_cast<std::size_t>(std::max<std::int64_t>(0, hiddenLayers)), "full_attention"));
  return c;
}

// Writes a flat object, so decode reads it back through its path without "text_config". Optional
// fields appear only when set, which keeps absent distinct from any stored number.
PlainValue Mistral3TextConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  if (headDimensions) json["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) json["max_position_embeddings"] = *maxPositionEmbeddings;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  if (ropeParameters) json["rope_parameters"] = LMCommon::encodeStringOrNumberMap(*ropeParameters);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  PlainValue types = PlainValue::array();
  for (const std::string& type : layerTypes) types.push_back(type);
  json["layer_types"] = types;
  if (slidingWindow) json["sliding_window"] = *slidingWindow;
  return json;
}

// An explicit head size wins and need not equal the width divided by the head count. Otherwise
// 4096 over 32 heads gives 128, and a head count of 0 or below gives 0 rather than a division by
// zero.
std::int64_t Mistral3TextConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

void Mistral3TextConfiguration::validate() const {
  validateDecoderSizes("Mistral3TextConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDim(), vocabularySize);
  // The last argument tells the check whether at least one layer actually slides.
  validateSlidingWindow("Mistral3TextConfiguration", slidingWindow,
                        std::find(layerTypes.begin(), layerTypes.end(), slidingAttention) != layerTypes.end());
}

float Mistral3TextConfiguration::ropeBase() const { return ropeParametersBase(ropeParameters, ropeTheta); }

// Returns the slope and the original length for the query scale, or nothing when queries are not
// scaled. Without scalingPeriodFallback the shared reader decides. With it, only the slope is
// mandatory: a beta of 0.1, no original length and a fallback of 8192 give (0.1, 8192).
std::optional<std::pair<float, std::int64_t>> Mistral3TextConfiguration::queryScaling() const {
  if (!scalingPeriodFallback) return llama4ScalingSettings(ropeParameters);
  if (!ropeParameters) return std::nullopt;
  const auto beta = ropeParameters->find("llama_4_scaling_beta");
  const std::optional<float> b = beta == ropeParameters->end() ? std::nullopt : beta->second.asFloat();
  // A missing beta and one that cannot be read as a number are treated alike: scaling is off.
  if (!b) return std::nullopt;
  const auto original = ropeParameters->find("original_max_position_embeddings");
  const std::optional<std::int64_t> m = original == ropeParameters->end() ? std::nullopt : original->second.asInt();
  return std::make_pair(*b, m.value_or(*scalingPeriodFallback));
}

namespace {

// Owns the embedding, the blocks and the final norm, but has no forward pass of its own;
// Mistral3TextModel::hidden fetches these children by name. Renaming a child therefore requires
// changing those lookups too.
class Mistral3TextModelInner : public arrays::nn::Module {
 public:
  explicit Mistral3TextModelInner(const Mistral3TextConfiguration& c) {
    setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
    std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
    for (std::size_t i = 0; i < c.layerTypes.size(); ++i)
      blocks.push_back(std::make_shared<ScaledQueryDecoderLayer>(scaledQueryLayout(c, false, false)));
    setChildren("layers", std::move(blocks));
    setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  }
  std::string typeName() const override { return "Mistral3TextModelInner"; }
};

}  // namespace

// Validation runs before the configuration is copied, so a rejected one throws before any layer is
// built.
Mistral3TextModel::Mistral3TextModel(const Mistral3TextConfiguration& configuration)
    : configuration_((configuration.validate(), configuration)),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  // Records each layer's kind and the first index of each kind, whose cache later stands for the
  // whole group. For full, sliding, sliding, full this gives swaIdx_ 1 and faIdx_ 0. swaIdx_ stays
  // empty when no layer slides.
  for (std::size_t i = 0; i < configuration.layerTypes.size(); ++i) {
    const bool sliding = configuration.layerTypes[i] == slidingAttention;
    sliding_.push_back(sliding);
    if (sliding && !swaIdx_) swaIdx_ = i;
  }
  for (std::size_t i = 0; i < configuration.layerTypes.size(); ++i)
    if (configuration.layerTypes[i] == "full_attention") {
      faIdx_ = i;
      break;
    }
  setChild("model", std::make_shared<Mistral3TextModelInner>(configuration));
  // The separate head exists only when untied. The head method and sanitize test the same flag, so
  // all three must change together.
  if (!configuration.tieWordEmbeddings)
    setChild("lm_head",
             std::make_shared<arrays::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false));
}

// Runs everything up to the final norm and returns hidden states, not logits. Given embeddings
// replace the token lookup, and the tokens are then not used.
Array Mistral3TextModel::hidden(const Array& tokens, Caches* cache, const std::optional<Array>& embeddings) const {
  const auto& inner = *child("model");
  // Too few caches would leave later layers without one, so a short list is refused up front. A
  // longer list is accepted, and its extra entries are ignored.
  if (cache && cache->size() < sliding_.size())
    throw LMCommon::KVCacheError("Mistral3TextModel: the cache list holds " + std::to_string(cache->size()) +
                                 " caches for " + std::to_string(sliding_.size()) + " layers");
  Array h = embeddings ? *embeddings : applyEmbedding(inner, "embed_tokens", tokens);
  // Yields null when no cache list was passed, so the code below needs no separate uncached path.
  auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* {
    return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
  };
  // Masks are built before the loop hands the caches to the blocks, so they reflect the state at
  // the start of the pass. One cache per kind is enough as long as caches of the same kind advance
  // together.
  const LMCommon::AttentionMaskMode fullMask = LMCommon::createAttentionMask(h, cacheOf(faIdx_), std::nullopt, false);
  const LMCommon::AttentionMaskMode slidingMask =
      swaIdx_ ? LMCommon::createAttentionMask(h, cacheOf(*swaIdx_), configuration_.slidingWindow, false) : fullMask;

  // The query scale of each position, once per pass.
  const LMCommon::KVCache* first = cacheOf(0);
  const Array factor =
      llama4AttentionScale(first ? first->offset() : 0, h.dim(1), configuration_.queryScaling(), h.dtype());

  const auto& blocks = inner.children("layers");
  // The cast is unchecked and relies on the inner constructor creating only
  // ScaledQueryDecoderLayer blocks. sliding_ and the blocks both follow the layer type list, so
  // index i means the same layer in both.
  for (std::size_t i = 0; i < blocks.size(); ++i)
    h = static_cast<const ScaledQueryDecoderLayer&>(*blocks[i])(h, factor, sliding_[i] ? slidingMask : fullMask,
                                                                cacheOf(i));
  return normChild(inner, "norm", h);
}

Array Mistral3TextModel::head(const Array& h) const {
  if (configuration_.tieWordEmbeddings) return applyEmbeddingAsLinear(*child("model"), "embed_tokens", h);
  return applyLinear(*this, "lm_head", h);
}

Array Mistral3TextModel::callAsFunction(const Array& inputs, Caches* cache) {
  return callAsFunction(inputs, cache, std::nullopt);
}

Array Mistral3TextModel::callAsFunction(const Array& inputs, Caches* cache,
                                        const std::optional<Array>& inputEmbeddings) {
  // A one-dimensional prompt gets a batch axis, so shape [5] becomes [1, 5]; other shapes pass
  // unchanged.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return head(hidden(tokens, cache, inputEmbeddings));
}

// Cuts the hidden states to the last position before applying the head, so a prompt of 1000 tokens
// needs one vocabulary projection per row instead of 1000. The incoming state is ignored.
LMCommon::LMOutput Mistral3TextModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                          const std::optional<LMCommon::LMOutput::State>&) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  return LMCommon::LMOutput(head(LMCommon::lastPosition(hidden(tokens, cache, std::nullopt))));
}

// Creates one cache per layer in layer order, which satisfies the size check and the indexing in
// hidden.
LMCommon::LanguageModel::Caches Mistral3TextModel::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  for (bool sliding : sliding_)
    caches.push_back(LMCommon::makeLayerKVCache(parameters, configuration_.slidingWindow, sliding));
  return caches;
}

LMCommon::WeightMap Mistral3TextModel::sanitize(LMCommon::WeightMap weights) const {
  // The calls run from the inside out: language model weights are selected first, then rotary
  // frequencies are dropped, then the head is filtered according to the tie flag.
  weights = LMCommon::filterLMHeadWeights(dropRotaryFrequencies(languageModelWeights(std::move(weights))),
                                          configuration_.tieWordEmbeddings);
  LMCommon::WeightMap resolved = LMCommon::resolveScaledWeights(weights);
  // An empty result from the scaled-weight step means the filtered weights are returned as they
  // are.
  return resolved.empty() ? weights : resolved;
}

// Hands out the same block objects that hidden runs, not copies, so changes made to them affect
// later passes.
std::vector<std::shared_ptr<arrays::nn::Module>> Mistral3TextModel::loraLayers() const {
  return child("model")->children("layers");
}

}  // namespace LMText
