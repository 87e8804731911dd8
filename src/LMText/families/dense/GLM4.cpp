/*
 * Reads the configuration, works out how many features of each head rotate, and fills a family
 * layout with the sandwich norms, the fused feed-forward and a separate head. The head size and
 * rotated count each come from one helper that validate and layout share, so the values checked
 * are the values built. sanitize completes the picture by supplying weights for the separate head
 * when a tied checkpoint has none.
 */
#include <LMText/families/dense/GLM4.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

GLM4Configuration GLM4Configuration::decode(const PlainValue& json) {
  // model_type is looked up before readDecoderFields runs, so the check that json is an object has
  // to come first here.
  decoding::requireObject(json, {});
  GLM4Configuration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.readDecoderFields(json, {.required = DecoderKey::attentionBias | DecoderKey::kvHeads | DecoderKey::headDimensions,
                             .unread = DecoderKey::ropeScaling | DecoderKey::mlpBias});
  c.partialRotaryFactor = requiredFloat(json, "partial_rotary_factor");
  return c;
}

std::int64_t GLM4Configuration::resolvedHeadDim() const {
  // A head_dim of 0 or below is treated as absent and falls through to the division, which is
  // itself guarded against a head count of zero.
  if (headDimensions && *headDimensions >= 1) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

std::int64_t GLM4Configuration::rotatedDimensions() const {
  const float product = partialRotaryFactor * static_cast<float>(resolvedHeadDim());
  // -1 marks a product that cannot be used; validate refuses it with its test for zero or less.
  // Testing before the cast matters, since converting a NaN or an out-of-range float to an integer
  // is undefined.
  if (!std::isfinite(product) || product < 0 || product > static_cast<float>(resolvedHeadDim())) return -1;
  return static_cast<std::int64_t>(product);
}

void GLM4Configuration::validate() const {
  validateDecoderSizes("GLM4Configuration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDim(), vocabularySize);
  const std::int64_t rotated = rotatedDimensions();
  // With a factor of 0.5, a head of 128 rotates 64 features and passes, while a head of 10 rotates
  // 5 and is refused because features rotate in pairs.
  if (rotated <= 0 || rotated % 2 != 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "GLM4Configuration: partial_rotary_factor must rotate a positive even number of features within the head");
}

FamilyDecoderLayout GLM4Configuration::layout() const {
  FamilyDecoderLayout layout = familyLayoutOf(*this);
  // Its own head whether or not the embedding is tied (sanitize copies it
  // over).
  layout.headKey = "lm_head";
  layout.block.residual = ResidualForm::sandwich;

  const std::int64_t head = resolvedHeadDim();
  layout.attention.headDimensions = head;
  // The usual 1 / sqrt(head) attention scale: a head of 64 gives 0.125.
  layout.attention.scale = std::pow(static_cast<float>(head), -0.5f);
  layout.attention.outputBias = false;
  layout.attention.makeRope = [rotated = rotatedDimensions(), theta = ropeTheta, traditional = ropeTraditional,
                               positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(rotated), theta, traditional, std::nullopt, positions);
  };
  layout.feedForward.form = FeedForwardForm::fusedGateUp;
  return layout;
}

GLM4Model::GLM4Model(const GLM4Configuration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap GLM4Model::sanitize(LMCommon::WeightMap weights) const {
  if (configuration_.tieWordEmbeddings && !weights.count("lm_head.weight")) {
    // A quantised embedding has scales and biases beside its weight, and the head needs the same
    // set. Parts the embedding lacks are skipped, and emplace leaves an entry that already exists
    // as it is.
    for (const char* part : {".weight", ".scales", ".biases"}) {
      const auto embedding = weights.find(std::string("model.embed_tokens") + part);
      if (embedding != weights.end()) weights.emplace(std::string("lm_head") + part, embedding->second);
    }
  }
  return weights;
}

std::optional<LMCommon::ToolCallFormat> GLM4Model::toolCallFormat() const { return LMCommon::ToolCallFormat::glm4; }

}  // namespace LMText
