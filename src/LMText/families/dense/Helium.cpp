/*
 * Adapts the shared dense decoder by fixing the head size, the output bias and the rotation,
 * whatever the config says about them. validate and the constructor both work from layout, so
 * layout has to cope with sizes not yet checked.
 */
#include <LMText/families/dense/Helium.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

HeliumConfiguration HeliumConfiguration::decode(const PlainValue& json) {
  HeliumConfiguration c;
  c.readDecoderFields(json, {.unread = DecoderKey::ropeTraditional | DecoderKey::ropeScaling});
  return c;
}

DenseDecoderLayout HeliumConfiguration::layout() const {
  DenseDecoderLayout layout = denseLayoutOf(*this);
  // The head is always hidden_size / num_attention_heads, whatever "head_dim" says.
  layout.headDimensions = attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
  layout.outputBias = false;
  // This capture reads layout.headDimensions, so the override above must come first or the
  // rotation would use the old head size. With hidden_size 2560 and 20 heads both are 128.
  layout.makeRope = [head = layout.headDimensions, theta = ropeTheta, positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, true, std::nullopt, positions);
  };
  return layout;
}

void HeliumConfiguration::validate() const { layout().validate("HeliumConfiguration"); }

HeliumModel::HeliumModel(const HeliumConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), "HeliumConfiguration"), configuration_(configuration) {}

LMCommon::WeightMap HeliumModel::sanitize(LMCommon::WeightMap weights) const {
  return dropRotaryFrequencies(std::move(weights));
}

}  // namespace LMText
