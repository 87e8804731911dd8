/*
 * Adds Gemma 2's keys to the Gemma decoding and expresses them as a GemmaLayout, so the inherited
 * model runs them without new layer code. Which layers slide is decided by isSlidingLayer;
 * layout() records the answers as flags, and both the inherited model's masks and the caches from
 * newCache follow those flags. Validation runs before the layout is built.
 */
#include <LMText/families/gemma/Gemma2.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Gemma2Configuration Gemma2Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Gemma2Configuration c;
  c.readGemmaFields(json);
  c.attnLogitSoftcapping = requiredFloat(json, "attn_logit_softcapping");
  c.finalLogitSoftcapping = requiredFloat(json, "final_logit_softcapping");
  c.queryPreAttnScalar = requiredFloat(json, "query_pre_attn_scalar");
  c.slidingWindow = optional<std::int64_t>(json, "sliding_window", decoding::readInt);
  c.layerTypes = optional<std::vector<std::string>>(json, "layer_types", readStringList);
  return c;
}

void Gemma2Configuration::validate() const {
  const std::string family = "Gemma2Configuration";
  validateGemmaSizes(family);
  // A longer list is accepted and its extra entries are not consulted; a shorter one would leave
  // the layers past its end counted as full.
  if (layerTypes && static_cast<std::int64_t>(layerTypes->size()) < hiddenLayers)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        family + ": layer_types has " + std::to_string(layerTypes->size()) + " entries but num_hidden_layers is " +
        std::to_string(hiddenLayers));
  bool anySliding = false;
  for (std::int64_t i = 0; i < hiddenLayers && !anySliding; ++i) anySliding = isSlidingLayer(i);
  validateSlidingWindow(family, slidingWindow, anySliding);
  (void)activation.tanhApproximation(family);
}

// When present, layer_types decides alone, and any string but "sliding_attention" means full.
// Otherwise a given window makes layers 0, 2, 4 and so on slide; with neither key none do.
bool Gemma2Configuration::isSlidingLayer(std::int64_t layer) const {
  if (layerTypes)
    return layer >= 0 && layer < static_cast<std::int64_t>(layerTypes->size()) &&
           (*layerTypes)[static_cast<std::size_t>(layer)] == "sliding_attention";
  return slidingWindow && layer % 2 == 0;
}

GemmaLayout Gemma2Configuration::layout() const {
  GemmaLayout layout = gemmaLayout("Gemma2Configuration");
  // The query scalar takes the place of the head width: 224 gives 224^-0.5 ≈ 0.0668.
  layout.attentionScale = std::pow(queryPreAttnScalar, -0.5f);
  layout.sandwichNorms = true;
  layout.attentionSoftCap = attnLogitSoftcapping;
  layout.logitSoftCap = finalLogitSoftcapping;
  for (std::int64_t i = 0; i < hiddenLayers; ++i) layout.slidingLayers.push_back(isSlidingLayer(i));
  layout.slidingWindow = resolvedSlidingWindow();
  return layout;
}

namespace {

// The parameter type matters: validate is not virtual, so through a base reference the layer_types
// and window checks would be skipped.
const Gemma2Configuration& checked(const Gemma2Configuration& configuration) {
  configuration.validate();
  return configuration;
}

}  // namespace

Gemma2Model::Gemma2Model(const Gemma2Configuration& configuration)
    : GemmaModel(checked(configuration).layout(), configuration.modelType) {}

// Cache i must belong to layer i, since the model pairs them by index.
LMCommon::LanguageModel::Caches Gemma2Model::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  for (std::int64_t i = 0; i < layout().hiddenLayers; ++i)
    caches.push_back(LMCommon::makeLayerKVCache(parameters, layout().slidingWindow,
                                                layout().isSliding(static_cast<std::size_t>(i))));
  return caches;
}

}  // namespace LMText
