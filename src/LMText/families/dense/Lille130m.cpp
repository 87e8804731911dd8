/*
 * Turns a checkpoint's JSON settings into a decoder layout and builds the model from it. Decoding
 * only reads the keys; the sizes are checked when the model constructor calls validate, before
 * layout is used. The two widths absent from the JSON, the head and the feed-forward, are derived
 * on demand from the embedding width, so validate and layout see the same values. Sanitizing then
 * trims the loaded weights to those the model keeps.
 */
#include <LMText/families/dense/Lille130m.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <algorithm>
#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Lille130mConfiguration Lille130mConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Lille130mConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.blockSize = requiredInt(json, "block_size");
  c.layerNormEps = requiredFloat(json, "layer_norm_eps");
  c.hiddenSize = requiredInt(json, "n_embd");
  c.attentionHeads = requiredInt(json, "n_head");
  c.kvHeads = requiredInt(json, "n_kv_heads");
  c.hiddenLayers = requiredInt(json, "n_layer");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.vocabularySize = requiredInt(json, "vocab_size");
  return c;
}

// Writes the nine keys decode requires, so the result decodes again. The tied head is not written
// because decode has no key for it.
PlainValue Lille130mConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["block_size"] = blockSize;
  json["layer_norm_eps"] = layerNormEps;
  json["n_embd"] = hiddenSize;
  json["n_head"] = attentionHeads;
  json["n_kv_heads"] = kvHeads;
  json["n_layer"] = hiddenLayers;
  json["rope_theta"] = ropeTheta;
  json["vocab_size"] = vocabularySize;
  return json;
}

// Integer division, so 640 over 10 heads gives 64. A head count of 0 gives 0 instead of dividing
// by zero, since validate calls this before the sizes are checked.
std::int64_t Lille130mConfiguration::headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }

std::int64_t Lille130mConfiguration::mlpWidth() const {
  // The upper bound keeps 8 * hiddenSize within 64 bits; out-of-range widths yield 0, which
  // validate hands to the size check.
  if (hiddenSize <= 0 || hiddenSize > (std::int64_t{1} << 50)) return 0;
  // For a width of 640: 5120 / 3 truncates to 1706, 1706 / 256 is about 6.66 and rounds to 7,
  // giving 1792. A width of 40 rounds to 0 multiples and ends as 1.
  const std::int64_t t = 8 * hiddenSize / 3;
  const auto n = static_cast<std::int64_t>(std::round(static_cast<double>(t) / 256.0));
  return std::max<std::int64_t>(1, 256 * n);
}

void Lille130mConfiguration::validate() const {
  validateDecoderSizes("Lille130mConfiguration", hiddenSize, hiddenLayers, mlpWidth(), attentionHeads, kvHeads,
                       headDim(), vocabularySize);
}

FamilyDecoderLayout Lille130mConfiguration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.kvHeads = kvHeads;
  layout.innerKey = "transformer";
  layout.embeddingKey = "tok_embeddings";

  layout.block.residual = ResidualForm::normsInside;
  layout.block.attentionKey = "attention";
  layout.block.mlpKey = "feed_forward";
  layout.block.makeNorm = [H = hiddenSize, eps = layerNormEps] { return std::make_shared<RMSNorm>(H, eps); };

  const std::int64_t head = headDim();
  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = attentionHeads;
  layout.attention.kvHeads = kvHeads;
  layout.attention.headDimensions = head;
  layout.attention.scale = std::pow(static_cast<float>(head), -0.5f);
  layout.attention.joinedProjectionKey = "qkv_proj";
  layout.attention.outputKey = "out_proj";
  layout.attention.inputNormWidth = hiddenSize;
  layout.attention.normEps = layerNormEps;
  // The captures are copies, so the factory stays usable after this configuration is gone.
  layout.attention.makeRope = [head, theta = ropeTheta] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, true, std::nullopt, std::nullopt);
  };

  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = mlpWidth();
  layout.feedForward.inputNormEps = layerNormEps;
  return layout;
}

// The comma expression runs validate first, so bad sizes throw before a layout exists. Both calls
// use the parameter because the member is initialized only after the base class.
Lille130mModel::Lille130mModel(const Lille130mConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap Lille130mModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropWeightsContaining(std::move(weights), "rotary_emb"), true);
}

}  // namespace LMText
