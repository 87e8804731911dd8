/*
 * Maps config.json onto the settings of the shared dense decoder and leaves the layers themselves
 * to that class. decode fills the configuration and layout derives the decoder settings from it.
 * Both validate and the model constructor go through layout, so a setting changed there reaches
 * the check and the built model alike.
 */
#include <LMText/families/dense/Ernie45.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Ernie45Configuration Ernie45Configuration::decode(const PlainValue& json) {
  Ernie45Configuration c;
  c.readDecoderFields(
      json, {.required = DecoderKey::maxPositionEmbeddings | DecoderKey::kvHeads | DecoderKey::headDimensions |
                         DecoderKey::ropeTheta | DecoderKey::tieWordEmbeddings,
             .unread = DecoderKey::ropeTraditional | DecoderKey::ropeScaling | DecoderKey::biases});
  c.useBias = readBool(decoding::requireMember(json, "use_bias", {}), {"use_bias"});
  return c;
}

DenseDecoderLayout Ernie45Configuration::layout() const {
  DenseDecoderLayout layout = denseLayoutOf(*this);
  // decode leaves the separate bias keys unread, so this one flag has to set all three switches.
  layout.queryKeyValueBias = useBias;
  layout.outputBias = useBias;
  layout.mlpBias = useBias;
  // The interleaved rotation, never scaled.
  layout.makeRope = [head = layout.headDimensions, theta = ropeTheta, positions = maxPositionEmbeddings] {
    // The lambda holds copies of the values, so it stays usable after this configuration is gone.
    return LMCommon::initializeRope(static_cast<int>(head), theta, true, std::nullopt, positions);
  };
  return layout;
}

void Ernie45Configuration::validate() const { layout().validate("Ernie45Configuration"); }

Ernie45Model::Ernie45Model(const Ernie45Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), "Ernie45Configuration"), configuration_(configuration) {}

LMCommon::WeightMap Ernie45Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
