/*
 * Turns a JSON configuration into the layout that the shared family decoder is built from, and
 * prepares checkpoint weights for it. Decoding, size checks and layout are separate steps, and the
 * model constructor runs the last two itself.
 */
#include <LMText/families/dense/Apertus.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/families/dense/Llama.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

ApertusConfiguration ApertusConfiguration::decode(const PlainValue& json) {
  ApertusConfiguration c;
  c.readDecoderFields(json, {.unread = DecoderKey::headDimensions | DecoderKey::biases});
  // Rope scaling is optional, so it is checked only when present, and a bad one fails during
  // decoding, before a model is built.
  if (c.ropeScaling) validateRopeScaling(*c.ropeScaling);
  return c;
}

void ApertusConfiguration::validate() const {
  validateDecoderSizes("ApertusConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
}

FamilyDecoderLayout ApertusConfiguration::layout() const {
  FamilyDecoderLayout layout = familyLayoutOf(*this);
  layout.block.inputNormKey = "attention_layernorm";
  layout.block.postNormKey = "feedforward_layernorm";
  layout.attention.headNorms = HeadNorms::beforeRotation;
  layout.feedForward.form = FeedForwardForm::xielu;
  return layout;
}

// The comma expression validates before the layout is made; both use the parameter because
// configuration_ is initialised only after the base class.
ApertusModel::ApertusModel(const ApertusConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap ApertusModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

std::shared_ptr<const LMCommon::MessageGenerator> ApertusModel::messageGenerator(
    const LMCommon::Tokenizer& tokenizer) const {
  return systemRoleProbeGenerator(tokenizer);
}

}  // namespace LMText
