/*
 * Carries four scalar multipliers from config.json into an otherwise common decoder layout. decode
 * reads them after the common fields, validate rejects the one value that would break the final
 * division, and layout places each where the base class applies it. The constructor runs validate
 * before layout.
 */
#include <LMText/families/dense/Granite.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

GraniteConfiguration GraniteConfiguration::decode(const PlainValue& json) {
  GraniteConfiguration c;
  c.readDecoderFields(json, {.required = DecoderKey::maxPositionEmbeddings | DecoderKey::kvHeads | DecoderKey::biases |
                                         DecoderKey::tieWordEmbeddings,
                             .unread = DecoderKey::headDimensions | DecoderKey::ropeTraditional});
  // The struct defaults these four to 1, but a config that omits one fails to decode instead of
  // running unscaled.
  c.logitsScaling = requiredFloat(json, "logits_scaling");
  c.attentionMultiplier = requiredFloat(json, "attention_multiplier");
  c.embeddingMultiplier = requiredFloat(json, "embedding_multiplier");
  c.residualMultiplier = requiredFloat(json, "residual_multiplier");
  return c;
}

void GraniteConfiguration::validate() const {
  validateDecoderSizes("GraniteConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
  if (logitsScaling == 0.0f)
    throw LMCommon::ModelFactoryError::invalidConfiguration("GraniteConfiguration: logits_scaling must not be 0");
}

FamilyDecoderLayout GraniteConfiguration::layout() const {
  FamilyDecoderLayout layout = familyLayoutOf(*this);
  layout.embeddingMultiplier = embeddingMultiplier;
  layout.logitsDivisor = logitsScaling;
  layout.block.residualMultiplier = residualMultiplier;
  // Assigned after familyLayoutOf, so the configured number is used as it stands and is not
  // combined with a scale derived from the head size.
  layout.attention.scale = attentionMultiplier;
  return layout;
}

GraniteModel::GraniteModel(const GraniteConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

// The tying flag decides: an untied model needs its own head weights, so they must stay in the
// map.
LMCommon::WeightMap GraniteModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
