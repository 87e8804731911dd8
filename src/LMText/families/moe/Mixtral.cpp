/*
 * Describes a stack of identical sparse layers from a JSON configuration and fits checkpoint
 * weights to it. decode overlays the keys it finds on the defaults set by the configuration's
 * constructor, and checkedLayout turns the result into a validated layout before the base class is
 * built. sanitize then uses the stored configuration to drop a tied head and stack the experts.
 */
#include <LMText/families/moe/Mixtral.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

MixtralConfiguration MixtralConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  MixtralConfiguration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("mixtral");
  // The two optional keys fall back on values the constructor has already placed in c. Head
  // dimensions are left unread, so checkedLayout derives the head width itself.
  c.readDecoderFields(json, {.optional = DecoderKey::vocabularySize | DecoderKey::rmsNormEps,
                             .unread = DecoderKey::headDimensions | DecoderKey::maxPositionEmbeddings |
                                       DecoderKey::ropeScaling | DecoderKey::biases});
  c.numLocalExperts = optional<std::int64_t>(json, "num_local_experts", decoding::readInt).value_or(8);
  c.numExpertsPerToken = optional<std::int64_t>(json, "num_experts_per_tok", decoding::readInt).value_or(2);
  return c;
}

namespace {

MoEDecoderLayout checkedLayout(const MixtralConfiguration& c) {
  MoEDecoderLayout layout;
  layout.family = "MixtralConfiguration";
  // This guard must precede the division below, because validateMoELayout runs only at the end and
  // would come too late to prevent a division by zero.
  if (c.attentionHeads <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(layout.family + ": num_attention_heads must be positive");
  // Integer division drops a remainder: 4096 over 32 heads gives 128.
  const std::int64_t head = c.hiddenSize / c.attentionHeads;
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.hiddenLayers = c.hiddenLayers;
  layout.kvHeads = c.kvHeads;
  layout.normEps = c.rmsNormEps;
  layout.feedForwardKey = "block_sparse_moe";
  layout.attention.hiddenSize = c.hiddenSize;
  layout.attention.attentionHeads = c.attentionHeads;
  layout.attention.kvHeads = c.kvHeads;
  layout.attention.headDimensions = head;
  layout.attention.makeRope = [head, traditional = c.ropeTraditional, base = c.ropeTheta] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), traditional, base, 1.0f);
  };
  layout.sparse.hiddenSize = c.hiddenSize;
  layout.sparse.expertSize = c.intermediateSize;
  layout.sparse.experts = c.numLocalExperts;
  layout.sparse.topK = c.numExpertsPerToken;
  // With a top-k of 2 and logits 2, 1 and 0, the first two experts are kept and weighted about
  // 0.73 and 0.27; the third adds nothing to the sum.
  layout.sparse.router = RouterForm::selectedSoftmax;
  layout.head = c.tieWordEmbeddings ? MoEDecoderLayout::Head::tied : MoEDecoderLayout::Head::own;
  validateMoELayout(layout, "num_local_experts");
  return layout;
}

}  // namespace

MixtralModel::MixtralModel(const MixtralConfiguration& configuration)
    : MoEDecoderModel(checkedLayout(configuration)), configuration_(configuration) {}

LMCommon::WeightMap MixtralModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  // w2 maps to the downward projection and w3 to the upward one, so the order of the pairs is not
  // that of the data flow.
  return stackExpertWeights(std::move(weights), configuration_.hiddenLayers, configuration_.numLocalExperts,
                            "block_sparse_moe", {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
}

}  // namespace LMText
