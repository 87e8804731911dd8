/*
 * Maps a JSON configuration onto the shared sparse decoder and fits checkpoint weights to it. Most
 * settings, the rotary factory among them, come from the common decoder fields, with the expert
 * settings added on top. The constructor validates the layout before the base class is built, and
 * sanitize works from the stored configuration.
 */
#include <LMText/families/moe/OlmoE.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

// The common fields are read without any exemptions. Both expert counts are required, while a
// missing norm_topk_prob means false.
OlmoEConfiguration OlmoEConfiguration::decode(const PlainValue& json) {
  OlmoEConfiguration c;
  c.readDecoderFields(json);
  c.numExperts = requiredInt(json, "num_experts");
  c.numExpertsPerToken = requiredInt(json, "num_experts_per_tok");
  c.normTopkProb = optional<bool>(json, "norm_topk_prob", readBool).value_or(false);
  return c;
}

namespace {

MoEDecoderLayout checkedLayout(const OlmoEConfiguration& c) {
  MoEDecoderLayout layout;
  layout.family = "OlmoEConfiguration";
  const std::int64_t head = c.resolvedHeadDimensions();
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.hiddenLayers = c.hiddenLayers;
  layout.kvHeads = c.kvHeads;
  layout.normEps = c.rmsNormEps;
  layout.attention.hiddenSize = c.hiddenSize;
  layout.attention.attentionHeads = c.attentionHeads;
  layout.attention.kvHeads = c.kvHeads;
  layout.attention.headDimensions = head;
  layout.attention.bias = c.attentionBias;
  layout.attention.norms = MoEAttentionLayout::Norms::fullWidth;
  layout.attention.normEps = c.rmsNormEps;
  // The shared factory supplies the rotary layers, so rotary settings are interpreted there and
  // not in this function.
  layout.attention.makeRope = c.ropeMaker();
  layout.sparse.hiddenSize = c.hiddenSize;
  layout.sparse.expertSize = c.intermediateSize;
  layout.sparse.experts = c.numExperts;
  layout.sparse.topK = c.numExpertsPerToken;
  layout.sparse.router = RouterForm::probabilityRanked;
  layout.sparse.normalizeTopK = c.normTopkProb;
  layout.sparse.expertBias = c.mlpBias;
  layout.head = c.tieWordEmbeddings ? MoEDecoderLayout::Head::tied : MoEDecoderLayout::Head::own;
  // Comes last because it judges the finished layout; the second argument is the key this family
  // uses for its expert count.
  validateMoELayout(layout, "num_experts");
  return layout;
}

}  // namespace

OlmoEModel::OlmoEModel(const OlmoEConfiguration& configuration)
    : MoEDecoderModel(checkedLayout(configuration)), configuration_(configuration) {}

LMCommon::WeightMap OlmoEModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  // The pairs map names to themselves: the projections are already named as the stacked layers
  // expect, and only the separate experts need joining.
  return stackExpertWeights(std::move(weights), configuration_.hiddenLayers, configuration_.numExperts, "mlp",
                            {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}});
}

}  // namespace LMText
