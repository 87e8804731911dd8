/*
 * Implements a decoder that can score tokens causally or with every position seeing all others.
 * Both modes run the same encoder() walk over the layers and the same output head; only the
 * attention mask differs. The configuration reads and writes its JSON form and is validated before
 * modules are built. Beyond inference, the model cleans weight maps, switches LoRA layers on and
 * off through a remembered list, and creates one cache per layer for generation. That list is
 * filled on first use and has to be reset when the module tree changes.
 */
#include <LMText/families/diffusion/NemotronLabsDiffusion.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/RopeParameters.hpp>
#include <LMText/decoders/ScaledQueryDecoderLayer.hpp>

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>
#include <limits>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

NemotronLabsDiffusionConfiguration NemotronLabsDiffusionConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  NemotronLabsDiffusionConfiguration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("nemotron_labs_diffusion");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  // Falls back to the head count read just above, so the order of these two reads matters.
  c.kvHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.attentionHeads);
  c.headDimensions = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  // Has to be read before rope_theta, whose fallback is taken from this map.
  if (const PlainValue* parameters = decoding::optionalMember(json, "rope_parameters"))
    c.ropeParameters = LMCommon::decodeStringOrNumberMap(*parameters, {"rope_parameters"});
  // An explicit "rope_theta" wins here, then the base from rope_parameters, then 1e6.
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(ropeParametersBase(c.ropeParameters, 1e6f));
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.mlpBias = optional<bool>(json, "mlp_bias", readBool).value_or(false);
  c.maskTokenId = optional<std::int64_t>(json, "mask_token_id", decoding::readInt).value_or(100);
  c.blockSize = optional<std::int64_t>(json, "block_size", decoding::readInt).value_or(32);
  c.dlmParadigm = optional<std::string>(json, "dlm_paradigm", decoding::readString).value_or("bidirectional");
  c.slidingWindow = optional<std::int64_t>(json, "sliding_window", decoding::readInt);
  c.attentionDropout = optional<float>(json, "attention_dropout", readFloat).value_or(0.0f);
  return c;
}

// Optional fields are written only when set, so a derived head size is not frozen into the output
// and absent keys stay absent when it is decoded again.
PlainValue NemotronLabsDiffusionConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["num_key_value_heads"] = kvHeads;
  if (headDimensions) json["head_dim"] = *headDimensions;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  if (maxPositionEmbeddings) json["max_position_embeddings"] = *maxPositionEmbeddings;
  json["rope_theta"] = ropeTheta;
  if (ropeParameters) json["rope_parameters"] = LMCommon::encodeStringOrNumberMap(*ropeParameters);
  json["attention_bias"] = attentionBias;
  json["mlp_bias"] = mlpBias;
  json["mask_token_id"] = maskTokenId;
  json["block_size"] = blockSize;
  json["dlm_paradigm"] = dlmParadigm;
  if (slidingWindow) json["sliding_window"] = *slidingWindow;
  json["attention_dropout"] = attentionDropout;
  return json;
}

std::int64_t NemotronLabsDiffusionConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  // Integer division: 4096 over 32 heads gives 128. Zero heads gives 0 instead of a division by
  // zero, leaving validate() to judge the sizes.
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

// Consults rope_parameters first and uses ropeTheta only as the fallback, the reverse of the order
// in decode().
float NemotronLabsDiffusionConfiguration::ropeBase() const { return ropeParametersBase(ropeParameters, ropeTheta); }

std::optional<std::pair<float, std::int64_t>> NemotronLabsDiffusionConfiguration::attentionTemperature() const {
  return llama4ScalingSettings(ropeParameters);
}

void NemotronLabsDiffusionConfiguration::validate() const {
  const std::string family = "NemotronLabsDiffusionConfiguration";
  validateDecoderSizes(family, hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim(),
                       vocabularySize);
  // floor(p / M) would divide by zero or turn negative.
  if (const auto temperature = attentionTemperature(); temperature && temperature->second <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        family + ": rope_parameters.original_max_position_embeddings must be positive");
  // The id is held in 64 bits, so the range is checked explicitly: 2147483647 passes and
  // 2147483648 throws.
  if (maskTokenId < std::numeric_limits<std::int32_t>::min() || maskTokenId > std::numeric_limits<std::int32_t>::max())
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": mask_token_id must fit 32 bits");
}

namespace {

// Only holds the children and has no forward pass; NemotronLabsDiffusionModel::encoder() looks
// them up by name and runs them.
class NemotronLabsDiffusionEncoder : public arrays::nn::Module {
 public:
  explicit NemotronLabsDiffusionEncoder(const NemotronLabsDiffusionConfiguration& c) {
    setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
    std::vector<std::shared_ptr<arrays::nn::Module>> layers;
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
      layers.push_back(std::make_shared<ScaledQueryDecoderLayer>(scaledQueryLayout(c, c.attentionBias, c.mlpBias)));
    setChildren("layers", std::move(layers));
    setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  }
  std::string typeName() const override { return "NemotronLabsDiffusionEncoder"; }
};

Array batchOfTokens(const Array& inputs) { return inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs; }

}  // namespace

// The comma expression validates first and then copies. As the layer count is cast to an unsigned
// size for kvHeads_, the check must precede that member.
NemotronLabsDiffusionModel::NemotronLabsDiffusionModel(const NemotronLabsDiffusionConfiguration& configuration)
    : configuration_((configuration.validate(), configuration)),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  setChild("encoder", std::make_shared<NemotronLabsDiffusionEncoder>(configuration));
  setChild("diffusion_head",
           std::make_shared<arrays::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false));
}

// Returns the final-normed hidden states, not scores; callers apply head() afterwards. A null
// cache means that the whole input is processed without stored keys and values.
Array NemotronLabsDiffusionModel::encoder(const Array& tokens, Caches* cache, bool bidirectional) const {
  const auto& inner = *child("encoder");
  const auto& layers = inner.children("layers");
  // Caches are indexed by layer, so a short list would be read out of bounds. Extra entries are
  // tolerated and never touched.
  if (cache && cache->size() < layers.size())
    throw LMCommon::KVCacheError("NemotronLabsDiffusionModel: the cache list holds " + std::to_string(cache->size()) +
                                 " caches for " + std::to_string(layers.size()) + " layers");
  auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* { return cache ? (*cache)[i].get() : nullptr; };
  Array h = applyEmbedding(inner, "embed_tokens", tokens);
  // The first layer's cache stands for all of them when the mask and the starting offset are
  // worked out, so the caches must be equally far along.
  LMCommon::KVCache* first = layers.empty() ? nullptr : cacheOf(0);
  // Without a mask each position also attends to later ones; the causal branch lets the helper
  // build the mask from the hidden states and the first cache.
  const LMCommon::AttentionMaskMode mask = bidirectional ? LMCommon::AttentionMaskMode::none()
                                                         : LMCommon::createAttentionMask(h, first, std::nullopt, false);
  // Computed once, before the loop, because the layers advance the cache and the offset read here
  // must be that of the first new token. With 10 tokens cached and 3 passed in, it covers 3
  // positions starting at 10.
  const Array factor =
      llama4AttentionScale(first ? first->offset() : 0, h.dim(1), configuration_.attentionTemperature(), h.dtype());
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const ScaledQueryDecoderLayer&>(*layers[i])(h, factor, mask, cacheOf(i));
  return normChild(inner, "norm", h);
}

Array NemotronLabsDiffusionModel::head(const Array& h) const { return applyLinear(*this, "diffusion_head", h); }

Array NemotronLabsDiffusionModel::callAsFunction(const Array& inputs, Caches* cache) {
  return head(encoder(batchOfTokens(inputs), cache, false));
}

LMCommon::LMOutput NemotronLabsDiffusionModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                                   const std::optional<LMCommon::LMOutput::State>&) {
  // The last position is cut out before the head runs, so a 500-token prompt needs one projection
  // to the vocabulary instead of 500. The encoder still sees every token, which fills the cache.
  return LMCommon::LMOutput(head(LMCommon::lastPosition(encoder(batchOfTokens(input.tokens), cache, false))));
}

// Differs from callAsFunction() only in the mask flag, and it hands the cache to the layers in the
// same way.
Array NemotronLabsDiffusionModel::bidirectionalLogits(const Array& inputs, Caches* cache) {
  return head(encoder(batchOfTokens(inputs), cache, true));
}

LMCommon::WeightMap NemotronLabsDiffusionModel::sanitize(LMCommon::WeightMap weights) const {
  // The search anchored at 0 is a prefix test: "base_model.x" is dropped while "a.base_model.x"
  // stays. erase() returns the next valid iterator, so the loop must not advance again after a
  // removal.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind("base_model.", 0) == 0 ? weights.erase(it) : std::next(it);
  return dropWeightsContaining(std::move(weights), "rotary_emb.inv_freq");
}

std::vector<std::shared_ptr<arrays::nn::Module>> NemotronLabsDiffusionModel::loraLayers() const {
  return child("encoder")->children("layers");
}

namespace {

// The module at a dotted path of namedModules(), as the shared reference
// its parent holds ("encoder.layers.0.self_attn.q_proj").
std::shared_ptr<arrays::nn::Module> sharedModuleAt(const arrays::nn::Module& root, const std::string& path) {
  std::vector<std::string> parts;
  // Cuts at each dot and takes the remainder as the last part, so "a.b.c" gives three parts and a
  // path without dots gives one.
  for (std::size_t start = 0;;) {
    const std::size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::shared_ptr<arrays::nn::Module> current;
  const arrays::nn::Module* parent = &root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A part followed by an all-digit part names a list of children: "layers" and "0" together
    // mean element 0 of children("layers"). The extra increment below skips the digits already
    // used.
    const bool indexed = i + 1 < parts.size() && !parts[i + 1].empty() &&
                         parts[i + 1].find_first_not_of("0123456789") == std::string::npos;
    if (indexed) {
      // at() throws for an index beyond the list instead of reading past it.
      current = parent->children(parts[i]).at(std::stoul(parts[i + 1]));
      ++i;
    } else {
      current = parent->child(parts[i]);
    }
    parent = current.get();
  }
  return current;
}

}  // namespace

void NemotronLabsDiffusionModel::setLoRAEnabled(bool enabled) {
  // The optional separates "not searched yet" from "searched and found none", so a model without
  // LoRA layers is walked only once.
  if (!cachedLoraLayers_) {
    std::vector<std::shared_ptr<LMCommon::LoRALayer>> layers;
    // The walk yields plain pointers, so each match is looked up again by path to get shared
    // ownership. The root has an empty path and no parent holding it, so it is skipped.
    for (const auto& [path, module] : namedModules())
      if (!path.empty() && dynamic_cast<LMCommon::LoRALayer*>(module))
        layers.push_back(std::dynamic_pointer_cast<LMCommon::LoRALayer>(sharedModuleAt(*this, path)));
    cachedLoraLayers_ = std::move(layers);
  }
  for (const auto& layer : *cachedLoraLayers_) layer->setLoRAEnabled(enabled);
}

// Call this after LoRA layers are added, replaced or removed; otherwise setLoRAEnabled() keeps
// switching the modules it found earlier.
void NemotronLabsDiffusionModel::resetLoRALayerCache() { cachedLoraLayers_.reset(); }

LMCommon::LanguageModel::Caches NemotronLabsDiffusionModel::makeGenerationCache() const {
  Caches caches;
  // kvHeads_ has one entry per layer, so the list has the length that encoder() demands.
  for (std::size_t i = 0; i < kvHeads_.size(); ++i) caches.push_back(std::make_shared<LMCommon::KVCacheSimple>());
  return caches;
}

}  // namespace LMText
