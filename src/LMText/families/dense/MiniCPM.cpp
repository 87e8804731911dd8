/*
 * Reads the common decoder settings plus three scaling values and maps them onto multipliers in
 * the family layout. Scales that would have no effect are left unset, except the residual one,
 * which is set on every layout. The constructor validates before building the layout, because the
 * scales divide by configured sizes.
 */
#include <LMText/families/dense/MiniCPM.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

MiniCPMConfiguration MiniCPMConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  MiniCPMConfiguration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("minicpm");
  c.readDecoderFields(json, {.required = DecoderKey::maxPositionEmbeddings,
                             .unread = DecoderKey::headDimensions | DecoderKey::ropeTraditional | DecoderKey::biases});
  // Must follow readDecoderFields, which fills hiddenSize. With the default, the width ratio in
  // layout is 1 and no logits divisor is set.
  c.dimModelBase = optional<std::int64_t>(json, "dim_model_base", decoding::readInt).value_or(c.hiddenSize);
  c.scaleDepth = optional<float>(json, "scale_depth", readFloat).value_or(1.0f);
  c.scaleEmb = optional<float>(json, "scale_emb", readFloat).value_or(1.0f);
  return c;
}

// With a scaleDepth of 1.4 and 40 layers this is 1.4 / 6.325, about 0.221. Needs a positive layer
// count, which validate enforces.
float MiniCPMConfiguration::residualScale() const { return scaleDepth / std::sqrt(static_cast<float>(hiddenLayers)); }

void MiniCPMConfiguration::validate() const {
  validateDecoderSizes("MiniCPMConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
  // The residual scale divides by the square root of the layer count.
  if (hiddenLayers <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration("MiniCPMConfiguration: num_hidden_layers must be positive");
  if (dimModelBase <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration("MiniCPMConfiguration: dim_model_base must be positive");
}

FamilyDecoderLayout MiniCPMConfiguration::layout() const {
  FamilyDecoderLayout layout = familyLayoutOf(*this);
  // Multiplying by exactly 1 is skipped.
  if (scaleEmb != 1.0f) layout.embeddingMultiplier = scaleEmb;
  // Dividing the final hidden states by the ratio divides the logits by it:
  // the head is linear without a bias.
  const float ratio = static_cast<float>(hiddenSize) / static_cast<float>(dimModelBase);
  // A width of 2304 over a base of 256 sets a divisor of 9. A ratio of 0, from a width of 0, is
  // never used as a divisor.
  if (ratio != 0.0f && ratio != 1.0f) layout.logitsDivisor = ratio;
  layout.block.residualMultiplier = residualScale();
  return layout;
}

// The comma expression validates before layout computes its divisions, and the member copy is made
// after the base class.
MiniCPMModel::MiniCPMModel(const MiniCPMConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap MiniCPMModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
