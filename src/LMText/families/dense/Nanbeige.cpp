#include <LMText/families/dense/Nanbeige.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

NanbeigeConfiguration NanbeigeConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  NanbeigeConfiguration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.headDim = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.mlpBias = optional<bool>(json, "mlp_bias", readBool).value_or(false);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  c.numLoops = optional<std::int64_t>(json, "num_loops", decoding::readInt).value_or(1);
  c.loopLossWeights = optional<std::vector<float>>(json, "loop_loss_weights", readFloatList);
  c.skipLoopFinalNorm = optional<bool>(json, "skip_loop_final_norm", readBool).value_or(false);
  c.enableDoubleLoopSplit = optional<bool>(json, "enable_double_loop_split", readBool).value_or(false);
  c.loopShareKV = optional<bool>(json, "loop_share_kv", readBool).value_or(false);
  c.enableDepthAttention = optional<bool>(json, "enable_depth_attention", readBool).value_or(false);
  return c;
}

PlainValue NanbeigeConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  if (headDim) json["head_dim"] = *headDim;
  if (maxPositionEmbeddings) json["max_position_embeddings"] = *maxPositionEmbeddings;
  json["rope_theta"] = ropeTheta;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["attention_bias"] = attentionBias;
  json["mlp_bias"] = mlpBias;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["num_loops"] = numLoops;
  if (loopLossWeights) {
    PlainValue weights = PlainValue::array();
    for (float w : *loopLossWeights) weights.push_back(w);
    json["loop_loss_weights"] = weights;
  }
  json["skip_loop_final_norm"] = skipLoopFinalNorm;
  json["enable_double_loop_split"] = enableDoubleLoopSplit;
  json["loop_share_kv"] = loopShareKV;
  json["enable_depth_attention"] = enableDepthAttention;
  return json;
}

void NanbeigeConfiguration::validate() const {
  LMCommon::validateRoPEConfiguration(ropeScaling, "NanbeigeConfiguration.rope_scaling");
  if (enableDoubleLoopSplit || loopShareKV || enableDepthAttention)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "NanbeigeConfiguration: enable_double_loop_split, loop_share_kv, and enable_depth_attention are not yet "
        "supported.");
}

std::int64_t NanbeigeConfiguration::headDimensions() const {
  if (headDim) return *headDim;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

std::int64_t NanbeigeConfiguration::effectiveLoops() const {
  if (loopLossWeights && !loopLossWeights->empty()) return static_cast<std::int64_t>(loopLossWeights->size()) + 1;
  return numLoops;
}

DenseDecoderLayout NanbeigeConfiguration::layout() const {
  DenseDecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = attentionHeads;
  layout.kvHeads = kvHeads;
  layout.headDimensions = headDimensions();
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  layout.queryKeyValueBias = attentionBias;
  layout.outputBias = attentionBias;
  layout.mlpBias = mlpBias;
  layout.tieWordEmbeddings = tieWordEmbeddings;
  layout.makeRope = [head = layout.headDimensions, base = ropeTheta, scaling = ropeScaling,
                     positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), base, false, scaling, positions);
  };
  return layout;
}

namespace {

DenseDecoderLayout checkedLayout(const NanbeigeConfiguration& configuration) {
  const DenseDecoderLayout layout = configuration.layout();
  layout.validate("NanbeigeConfiguration");
  if (configuration.effectiveLoops() < 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration("NanbeigeConfiguration: num_loops must not be negative");
  return layout;
}

}  // namespace

NanbeigeModel::NanbeigeModel(const NanbeigeConfiguration& configuration)
    : configuration_(configuration), numLoops_(configuration.effectiveLoops()) {
  const DenseDecoderLayout layout = checkedLayout(configuration);
  // The same module tree as the shared dense decoder; only the forward pass
  // differs.
  setChild("model", std::make_shared<DenseModelInner>(layout));
  if (!configuration.tieWordEmbeddings)
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, layout.vocabularySize, false));
}

Array NanbeigeModel::hidden(const Array& tokens, Caches* cache) const {
  const auto& inner = static_cast<const DenseModelInner&>(*child("model"));
  const auto& blocks = inner.layers();
  const std::size_t needed = static_cast<std::size_t>(numLoops_) * blocks.size();
  if (cache && cache->size() < needed)
    throw LMCommon::KVCacheError("NanbeigeModel: the cache list holds " + std::to_string(cache->size()) +
                                 " caches for " + std::to_string(numLoops_) + " passes of " +
                                 std::to_string(blocks.size()) + " blocks (" + std::to_string(needed) + ")");
  Array h = applyEmbedding(inner, "embed_tokens", tokens);
  LMCommon::KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, first, std::nullopt, false);
  const auto& norm = static_cast<const RMSNorm&>(*inner.child("norm"));
  for (std::int64_t pass = 0; pass < numLoops_; ++pass) {
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      LMCommon::KVCache* layerCache =
          cache ? (*cache)[static_cast<std::size_t>(pass) * blocks.size() + j].get() : nullptr;
      h = static_cast<const DenseTransformerBlock&>(*blocks[j])(h, mask, layerCache);
    }
    if (!configuration_.skipLoopFinalNorm) h = norm(h);
  }
  if (configuration_.skipLoopFinalNorm) h = norm(h);
  return h;
}

Array NanbeigeModel::head(const Array& h) const {
  if (configuration_.tieWordEmbeddings)
    return static_cast<const DenseModelInner&>(*child("model")).embeddingAsLinear(h);
  return applyLinear(*this, "lm_head", h);
}

Array NanbeigeModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return head(hidden(tokens, cache));
}

LMCommon::LMOutput NanbeigeModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                      const std::optional<LMCommon::LMOutput::State>&) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  return LMCommon::LMOutput(head(LMCommon::lastPosition(hidden(tokens, cache))));
}

LMCommon::LanguageModel::Caches NanbeigeModel::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  const std::size_t blocks = child("model")->children("layers").size();
  for (std::size_t i = 0; i < static_cast<std::size_t>(numLoops_) * blocks; ++i)
    caches.push_back(LMCommon::makeAttentionKVCache(parameters));
  return caches;
}

LMCommon::WeightMap NanbeigeModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

std::optional<LMCommon::ReasoningConfig> NanbeigeModel::reasoningConfig() const {
  return LMCommon::QwenReasoningProtocol::tagged();
}

std::vector<std::shared_ptr<arrays::nn::Module>> NanbeigeModel::loraLayers() const {
  return child("model")->children("layers");
}

}  // namespace LMText
