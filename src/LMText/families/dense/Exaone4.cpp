/*
 * Decides for each layer whether attention is local and whether it rotates, and packs the answers
 * into a layout from which the base class builds the model. isLocal is the one source for both:
 * validate asks it whether any layer needs a window, usesRope builds on it, and layout records its
 * result layer by layer.
 */
#include <LMText/families/dense/Exaone4.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>
#include <LMText/families/dense/SmolLM3.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <textcoding/UTF8.hpp>

#include <cmath>
#include <vector>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Exaone4Configuration Exaone4Configuration::decode(const PlainValue& json) {
  Exaone4Configuration c;
  c.readDecoderFields(json,
                      {.required = DecoderKey::kvHeads | DecoderKey::maxPositionEmbeddings | DecoderKey::ropeTheta |
                                   DecoderKey::headDimensions | DecoderKey::tieWordEmbeddings,
                       .unread = DecoderKey::ropeTraditional | DecoderKey::biases});
  c.slidingWindow = optional<std::int64_t>(json, "sliding_window", decoding::readInt);
  c.slidingWindowPattern = optional<std::string>(json, "sliding_window_pattern", decoding::readString);
  return c;
}

void Exaone4Configuration::validate() const {
  validateDecoderSizes("Exaone4Configuration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
  if (slidingWindowPattern && slidingWindowPattern->empty())
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "Exaone4Configuration: sliding_window_pattern must not be empty");
  bool anyLocal = false;
  // The layers are asked, not the pattern text, because a pattern may be longer than the model:
  // with "GGL" and two layers no layer is local, although the text holds an L.
  for (std::int64_t i = 0; i < hiddenLayers && !anyLocal; ++i) anyLocal = isLocal(i);
  validateSlidingWindow("Exaone4Configuration", slidingWindow, anyLocal);
}

bool Exaone4Configuration::isLocal(std::int64_t layer) const {
  if (!slidingWindowPattern || slidingWindowPattern->empty()) return false;
  // The pattern is read character by character (code points, not bytes).
  std::vector<char32_t> characters;
  for (std::size_t i = 0; i < slidingWindowPattern->size();) {
    const auto decoded = textcoding::decodeUTF8At(*slidingWindowPattern, i);
    characters.push_back(decoded.codePoint);
    i += decoded.length;
  }
  // The pattern repeats over the layers. With "LLLG", layer 3 gives 3 % 4 = 3, a G, so it is
  // global; layer 4 gives 0, an L, so it is local. Any character other than L counts as global,
  // and the early return for an empty pattern keeps the modulo from dividing by zero.
  return characters[static_cast<std::size_t>(layer) % characters.size()] == U'L';
}

// Without a pattern isLocal is false for every layer, so the first test is what keeps the rotation
// on.
bool Exaone4Configuration::usesRope(std::int64_t layer) const { return !slidingWindowPattern || isLocal(layer); }

FamilyDecoderLayout Exaone4Configuration::layout() const {
  FamilyDecoderLayout layout = familyLayoutOf(*this);
  layout.block.residual = ResidualForm::postNorm;
  layout.block.mlpOutputNormKey = "post_feedforward_layernorm";
  layout.attention.headNorms = HeadNorms::beforeRotation;
  // With a pattern, only its local layers rotate.
  layout.attentionOfLayer = [*this, base = layout.attention](std::int64_t layer) {
    // base is a copy taken when the lambda was created, so a change to layout.attention has to be
    // made above the lambda to reach the layers.
    FamilyAttentionLayout attention = base;
    if (!usesRope(layer)) attention.makeRope = [] { return std::make_shared<NoPE>(); };
    return attention;
  };
  for (std::int64_t i = 0; i < hiddenLayers; ++i) layout.localLayers.push_back(isLocal(i));
  layout.slidingWindow = slidingWindow;
  return layout;
}

// The comma expression runs validate first, so layout only sees accepted sizes. Both use the
// parameter because configuration_ is initialised after the base class.
Exaone4Model::Exaone4Model(const Exaone4Configuration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap Exaone4Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
