/*
 * Decodes a configuration, refuses sizes that the ternary layers cannot take, and describes the
 * model as changes to the common family layout. Both attention and feed-forward are switched to
 * ternary projections with an extra norm each, and the shared decoder builds the rest.
 */
#include <LMText/families/dense/Bitnet.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

BitnetConfiguration BitnetConfiguration::decode(const PlainValue& json) {
  BitnetConfiguration c;
  c.readDecoderFields(json);
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("bitnet");
  return c;
}

void BitnetConfiguration::validate() const {
  validateDecoderSizes("BitnetConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
  auto refuse = [](const std::string& why) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("BitnetConfiguration: " + why);
  };
  // For example, 20 heads of 128 match a hidden size of 2560, while 20 heads of 100 give 2000 and
  // are refused.
  if (attentionHeads * resolvedHeadDimensions() != hiddenSize)
    refuse("num_attention_heads * head_dim must equal hidden_size, the width of the attention sub-norm");
  // The joined query width needs no entry of its own, since the check above made it equal to
  // hiddenSize. With 5 key/value heads of 128 the last width is 640, which passes.
  for (std::int64_t width : {hiddenSize, intermediateSize, kvHeads * resolvedHeadDimensions()})
    if (width % 4 != 0) refuse("every projection width must be a multiple of 4 for the ternary packing");
}

FamilyDecoderLayout BitnetConfiguration::layout() const {
  FamilyDecoderLayout layout = familyLayoutOf(*this);
  layout.attention.ternary = true;
  layout.attention.outputSubNormWidth = hiddenSize;
  layout.feedForward.form = FeedForwardForm::squaredReluGated;
  layout.feedForward.ternary = true;
  layout.feedForward.subNorm = true;
  layout.feedForward.subNormEps = rmsNormEps;
  return layout;
}

// Validation comes first in the comma expression, so the base class never receives a layout from
// refused sizes.
BitnetModel::BitnetModel(const BitnetConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap BitnetModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
