/*
 * Turns parsed JSON into a Qwen2 decoder by adjusting the shared dense layout and handing it to
 * the base model. Data runs from decode() through layout() to the constructor, which keeps its own
 * copy of the configuration for sanitize(). Rotary scaling is settled while the layout is made, so
 * an unusable factor surfaces during construction, not in a forward pass.
 */
#include <LMText/families/dense/Qwen2.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Qwen2Configuration Qwen2Configuration::decode(const PlainValue& json) {
  Qwen2Configuration c;
  c.readDecoderFields(json,
                      {.required = DecoderKey::kvHeads,
                       .unread = DecoderKey::headDimensions | DecoderKey::maxPositionEmbeddings | DecoderKey::biases});
  return c;
}

float Qwen2Configuration::ropeScale() const {
  if (!ropeScaling) return 1.0f;
  const auto kind = ropeScaling->find("type");
  const auto factor = ropeScaling->find("factor");
  if (kind == ropeScaling->end() || factor == ropeScaling->end()) return 1.0f;
  const std::string* name = kind->second.stringValue();
  // Any other type is passed over before the factor is read, so a non-numeric factor throws only
  // for "linear".
  if (!name || *name != "linear") return 1.0f;
  const std::optional<float> value = factor->second.asFloat();
  if (!value) throw LMCommon::ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  // A factor of 4 gives 0.25.
  return 1.0f / *value;
}

DenseDecoderLayout Qwen2Configuration::layout() const {
  DenseDecoderLayout layout = denseLayoutOf(*this);
  layout.queryKeyValueBias = true;
  // Captures copies, so the closure does not depend on this configuration staying alive.
  layout.makeRope = [head = layout.headDimensions, traditional = ropeTraditional, base = ropeTheta,
                     scale = ropeScale()] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), traditional, base, scale);
  };
  return layout;
}

Qwen2Model::Qwen2Model(const Qwen2Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), "Qwen2Configuration"), configuration_(configuration) {}

LMCommon::WeightMap Qwen2Model::sanitize(LMCommon::WeightMap weights) const {
  return dropRotaryFrequencies(LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings));
}

}  // namespace LMText
