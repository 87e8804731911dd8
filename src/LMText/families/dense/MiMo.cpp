/*
 * Adapts the shared dense decoder to MiMo by overriding two parts of the generic layout: the
 * projection biases and the rotary factory. The model constructor passes that layout on, and
 * sanitize removes weights that have no layer to load into.
 */
#include <LMText/families/dense/MiMo.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

MiMoConfiguration MiMoConfiguration::decode(const PlainValue& json) {
  MiMoConfiguration c;
  // The key/value head count must be given here instead of defaulting, while "head_dim" and the
  // bias keys are ignored if present.
  c.readDecoderFields(json,
                      {.required = DecoderKey::kvHeads, .unread = DecoderKey::headDimensions | DecoderKey::biases});
  c.numNextnPredictLayers = optional<std::int64_t>(json, "num_nextn_predict_layers", decoding::readInt).value_or(2);
  return c;
}

DenseDecoderLayout MiMoConfiguration::layout() const {
  DenseDecoderLayout layout = denseLayoutOf(*this);
  layout.queryKeyValueBias = true;
  // The rotary layer is made without the position count.
  layout.makeRope = [head = layout.headDimensions, base = ropeTheta, traditional = ropeTraditional,
                     scaling = ropeScaling] {
    return LMCommon::initializeRope(static_cast<int>(head), base, traditional, scaling, std::nullopt);
  };
  return layout;
}

MiMoModel::MiMoModel(const MiMoConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), "MiMoConfiguration"), configuration_(configuration) {}

LMCommon::WeightMap MiMoModel::sanitize(LMCommon::WeightMap weights) const {
  weights = dropRotaryFrequencies(LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings));
  // rfind from position 0 tests for a prefix. erase returns the next valid iterator, so the loop
  // must not advance again after a removal.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind("model.mtp_layers.", 0) == 0 ? weights.erase(it) : std::next(it);
  return weights;
}

}  // namespace LMText
