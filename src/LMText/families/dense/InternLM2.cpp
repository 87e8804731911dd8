/*
 * Configures a decoder with its own weight names and a rotary embedding whose base grows once a
 * sequence passes the trained length. decode checks the form of rope_scaling, ropeScale turns a
 * linear factor into a position scale, and layout passes that scale to the rotation object. At run
 * time each call of that object picks its base from the furthest position it has to cover.
 * validate must pass first, because it rules out the zero divisors in the base formula.
 */
#include <LMText/families/dense/InternLM2.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <cmath>

namespace LMText {

using LMCommon::DecodingError;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

void validateInternLMRopeScaling(const LMCommon::RoPEScalingConfig& scaling) {
  const decoding::Path path{"rope_scaling"};
  // Presence is checked first so that the at call below cannot throw std::out_of_range. Only the
  // presence of factor is checked here; ropeScale judges its value.
  if (!scaling.count("factor") || !scaling.count("type"))
    throw DecodingError::dataCorrupted(path, "rope_scaling must contain keys [\"factor\", \"type\"]");
  const std::string* kind = scaling.at("type").stringValue();
  // stringValue gives a null pointer for a value that is not a string, so it is tested before the
  // comparison and again when the message is built.
  if (!kind || (*kind != "linear" && *kind != "dynamic"))
    throw DecodingError::dataCorrupted(path, "rope_scaling 'type' currently only supports 'linear' or 'dynamic', got " +
                                                 (kind ? "'" + *kind + "'" : std::string("a non-string")));
}

// Repeats the checks for both keys because the configuration can also be filled without decode; a
// true result means ropeScale may call at("factor") freely.
bool isLinear(const std::optional<LMCommon::RoPEScalingConfig>& scaling) {
  if (!scaling) return false;
  const auto kind = scaling->find("type");
  return kind != scaling->end() && kind->second.stringValue() && *kind->second.stringValue() == "linear" &&
         scaling->count("factor");
}

}  // namespace

InternLM2Configuration InternLM2Configuration::decode(const PlainValue& json) {
  InternLM2Configuration c;
  c.readDecoderFields(
      json, {.required = DecoderKey::maxPositionEmbeddings, .unread = DecoderKey::headDimensions | DecoderKey::biases});
  if (c.ropeScaling) validateInternLMRopeScaling(*c.ropeScaling);
  c.bias = optional<bool>(json, "bias", readBool).value_or(true);
  return c;
}

float InternLM2Configuration::ropeScale() const {
  // A "dynamic" entry also gets 1 here, so its factor is not used; the growth of the base happens
  // with or without rope_scaling.
  if (!isLinear(ropeScaling)) return 1.0f;
  const std::optional<float> factor = ropeScaling->at("factor").asFloat();
  if (!factor || *factor == 0.0f)
    throw LMCommon::ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  // Positions are multiplied by this value, so a linear factor of 4 gives 0.25 and position 400 is
  // rotated as position 100.
  return 1.0f / *factor;
}

void InternLM2Configuration::validate() const {
  validateDecoderSizes("InternLM2Configuration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
  // base computes dims / (dims - 2), which would divide by zero for a head of 2.
  if (resolvedHeadDimensions() == 2)
    throw LMCommon::ModelFactoryError::invalidConfiguration("InternLM2Configuration: the head dimension must not be 2");
  // The length is a divisor in base, and a missing value counts as 0, so it is refused as well.
  if (maxPositionEmbeddings.value_or(0) <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "InternLM2Configuration: max_position_embeddings must be positive");
  // Called only for its exception: an unusable linear factor fails here, before any layer is
  // built.
  ropeScale();
}

FamilyDecoderLayout InternLM2Configuration::layout() const {
  FamilyDecoderLayout layout = familyLayoutOf(*this);
  layout.embeddingKey = "tok_embeddings";
  // A tied model leaves headKey unset, so its logits come from the embedding.
  if (!tieWordEmbeddings) layout.headKey = "output";

  layout.block.attentionKey = "attention";
  layout.block.mlpKey = "feed_forward";
  layout.block.inputNormKey = "attention_norm";
  layout.block.postNormKey = "ffn_norm";

  layout.attention.packedProjection = true;
  // One "bias" key covers all the attention projections, since decode skips the common bias keys.
  layout.attention.queryKeyValueBias = bias;
  layout.attention.outputBias = bias;
  layout.attention.makeRope = [head = resolvedHeadDimensions(), positions = maxPositionEmbeddings.value_or(0),
                               traditional = ropeTraditional, theta = ropeTheta, scale = ropeScale()] {
    return std::make_shared<Internlm2DynamicNTKScalingRoPE>(static_cast<int>(head), positions, traditional, theta,
                                                            scale);
  };

  layout.feedForward.gateKey = "w1";
  layout.feedForward.downKey = "w2";
  layout.feedForward.upKey = "w3";
  return layout;
}

Internlm2DynamicNTKScalingRoPE::Internlm2DynamicNTKScalingRoPE(int dims, std::int64_t maxPositionEmbeddings,
                                                               bool traditional, float originalBase, float scale)
    : dims_(dims),
      maxPositionEmbeddings_(maxPositionEmbeddings),
      traditional_(traditional),
      originalBase_(originalBase),
      scale_(scale) {}

float Internlm2DynamicNTKScalingRoPE::base(std::int64_t n) const {
  // Within the trained length the base stays fixed. Just past it the growth starts from 1, because
  // scale - (scale - 1) = 1, so there is no jump.
  if (n <= maxPositionEmbeddings_) return originalBase_;
  // With a maximum of 32768 and n = 65536, a scale of 1 gives 2 - 0 = 2, and a scale of 0.5 gives
  // 1 + 0.5 = 1.5. For 128 dimensions that result is then raised to 128 / 126.
  const float grown = (scale_ * static_cast<float>(n) / static_cast<float>(maxPositionEmbeddings_)) - (scale_ - 1.0f);
  return originalBase_ * std::pow(grown, static_cast<float>(dims_) / static_cast<float>(dims_ - 2));
}

arrays::Array Internlm2DynamicNTKScalingRoPE::operator()(const arrays::Array& x, std::int64_t offset) const {
  const std::int64_t L = x.dim(x.ndim() - 2);
  // The second-to-last axis is the sequence. Adding the offset counts the positions before this
  // call too, so single-token steps still grow the base once the total passes the maximum.
  return arrays::fast::rope(x, dims_, traditional_, base(L + offset), scale_, offset);
}

arrays::Array Internlm2DynamicNTKScalingRoPE::operator()(const arrays::Array& x, const arrays::Array& offsets) const {
  const std::int64_t L = x.dim(x.ndim() - 2);
  // One call takes a single base, so the row with the largest offset sets it for the whole batch,
  // while each row keeps its own offset. item turns the maximum into a plain integer that base can
  // compare.
  const std::int64_t largest = arrays::astype(arrays::max(offsets, false), arrays::Dtype::Int64).item<std::int64_t>();
  return arrays::fast::rope(x, dims_, traditional_, base(L + largest), scale_, offsets);
}

InternLM2Model::InternLM2Model(const InternLM2Configuration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())) {}

LMCommon::WeightMap InternLM2Model::sanitize(LMCommon::WeightMap weights) const {
  // The rotation computes its frequencies from the base on each call, so stored ones have no layer
  // to go to.
  return dropWeightsContaining(std::move(weights), "attention.rope.inv_freq");
}

}  // namespace LMText
