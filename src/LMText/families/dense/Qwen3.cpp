/*
 * Builds a Qwen3 decoder from the shared dense layout with query and key norms switched on. The
 * outer model gives its base class a factory for the inner model, and the inner model can also be
 * built alone. Both routes start from layout(), and the inner one checks it itself.
 */
#include <LMText/families/dense/Qwen3.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/reasoning/ReasoningConfig.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Qwen3Configuration Qwen3Configuration::decode(const PlainValue& json) {
  Qwen3Configuration c;
  c.readDecoderFields(json, {.required = DecoderKey::kvHeads | DecoderKey::headDimensions,
                             .unread = DecoderKey::ropeTraditional | DecoderKey::biases});
  return c;
}

// Covers the scaling settings only; the sizes are checked through the layout.
void Qwen3Configuration::validate() const {
  LMCommon::validateRoPEConfiguration(ropeScaling, "Qwen3Configuration.rope_scaling");
}

DenseDecoderLayout Qwen3Configuration::layout() const {
  DenseDecoderLayout layout = denseLayoutOf(*this);
  layout.queryKeyNorms = true;
  return layout;
}

namespace {

// Called from an initializer list, so impossible sizes throw before the base class receives the
// layout.
DenseDecoderLayout checkedLayout(const Qwen3Configuration& configuration) {
  DenseDecoderLayout layout = configuration.layout();
  layout.validate("Qwen3Configuration");
  return layout;
}

}  // namespace

Qwen3ModelInner::Qwen3ModelInner(const Qwen3Configuration& configuration)
    : DenseModelInner(checkedLayout(configuration)) {}

// The factory refers to the caller's configuration because configuration_ is not yet initialized
// when the base is built. It must therefore not be run after that argument is gone.
Qwen3Model::Qwen3Model(const Qwen3Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), "Qwen3Configuration",
                        [&configuration] { return std::make_shared<Qwen3ModelInner>(configuration); }),
      configuration_(configuration) {}

LMCommon::WeightMap Qwen3Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

std::optional<LMCommon::ReasoningConfig> Qwen3Model::reasoningConfig() const {
  return LMCommon::QwenReasoningProtocol::qwen3();
}

}  // namespace LMText
