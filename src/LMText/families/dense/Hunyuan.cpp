/*
 * Builds a family layout whose rotation base depends on an alpha value and whose query and key
 * norms can be switched off. decode settles the head size from two possible keys, validate rejects
 * the size the alpha rule cannot handle, and layout hands head, theta and alpha to the rotation.
 * The constructor keeps that order by validating before it builds the layout.
 */
#include <LMText/families/dense/Hunyuan.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/DynamicNTKAlphaRoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

HunyuanConfiguration HunyuanConfiguration::decode(const PlainValue& json) {
  HunyuanConfiguration c;
  c.readDecoderFields(json,
                      {.required = DecoderKey::kvHeads, .unread = DecoderKey::ropeTraditional | DecoderKey::mlpBias});
  // Runs after the common fields because head_dim wins: when it is present, attention_head_dim is
  // not even read, so a mistyped value there goes unnoticed.
  if (!c.headDimensions) c.headDimensions = optional<std::int64_t>(json, "attention_head_dim", decoding::readInt);
  c.useQkNorm = optional<bool>(json, "use_qk_norm", readBool).value_or(true);
  return c;
}

void HunyuanConfiguration::validate() const {
  validateDecoderSizes("HunyuanConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
  // The alpha rule raises alpha to head / (head - 2).
  if (resolvedHeadDimensions() == 2)
    throw LMCommon::ModelFactoryError::invalidConfiguration("HunyuanConfiguration: the head dimension must not be 2");
}

float HunyuanConfiguration::ropeAlpha() const {
  // 1 is the neutral answer, since 1 raised to any power is still 1 and leaves the base unchanged.
  // A missing map, a missing entry and a value that is not a number all end there.
  if (!ropeScaling) return 1.0f;
  const auto alpha = ropeScaling->find("alpha");
  if (alpha == ropeScaling->end()) return 1.0f;
  return alpha->second.asFloat().value_or(1.0f);
}

FamilyDecoderLayout HunyuanConfiguration::layout() const {
  FamilyDecoderLayout layout = familyLayoutOf(*this);
  // The norm names are set only together with the norm form; with the switch off the layout keeps
  // what familyLayoutOf chose.
  if (useQkNorm) {
    layout.attention.headNorms = HeadNorms::afterRotation;
    layout.attention.queryNormKey = "query_layernorm";
    layout.attention.keyNormKey = "key_layernorm";
  }
  layout.attention.makeRope = [head = resolvedHeadDimensions(), theta = ropeTheta, alpha = ropeAlpha()] {
    return std::make_shared<LMCommon::DynamicNTKAlphaRoPE>(static_cast<int>(head), theta, alpha, false);
  };
  return layout;
}

HunyuanModel::HunyuanModel(const HunyuanConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap HunyuanModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
