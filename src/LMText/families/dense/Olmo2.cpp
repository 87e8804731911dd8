/*
 * Describes a post-norm decoder as settings for the shared family decoder, which supplies the
 * forward pass. The layout and weight-cleaning helpers take plain fields and a flag instead of
 * this configuration type, so they can serve related models.
 */
#include <LMText/families/dense/Olmo2.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Olmo2Configuration Olmo2Configuration::decode(const PlainValue& json) {
  Olmo2Configuration c;
  c.readDecoderFields(json);
  return c;
}

void Olmo2Configuration::validate() const {
  validateDecoderSizes("Olmo2Configuration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
}

// Starts from the common layout and overrides the parts that differ. Here
// "post_attention_layernorm" norms the attention output, whereas Llama-style blocks use that name
// for the norm before the feed-forward.
FamilyDecoderLayout olmoPostNormLayout(const DecoderFields& fields) {
  FamilyDecoderLayout layout = familyLayoutOf(fields);
  layout.block.residual = ResidualForm::postNorm;
  layout.block.postNormKey = "post_attention_layernorm";
  layout.block.mlpOutputNormKey = "post_feedforward_layernorm";
  layout.attention.headNorms = HeadNorms::fullWidthBeforeSplit;
  return layout;
}

FamilyDecoderLayout Olmo2Configuration::layout() const { return olmoPostNormLayout(*this); }

// Validation sits in the base initialiser because the base class builds from the layout before
// this constructor's body runs.
Olmo2Model::Olmo2Model(const Olmo2Configuration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

// Matching on a substring catches the frequencies under any layer prefix.
LMCommon::WeightMap sanitizeOlmoWeights(LMCommon::WeightMap weights, bool tieWordEmbeddings) {
  weights = dropWeightsContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
  return LMCommon::filterLMHeadWeights(std::move(weights), tieWordEmbeddings);
}

LMCommon::WeightMap Olmo2Model::sanitize(LMCommon::WeightMap weights) const {
  return sanitizeOlmoWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
