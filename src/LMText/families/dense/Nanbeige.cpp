/*
 * Runs one stack of dense decoder blocks several times over the same hidden states, adding depth
 * without adding weights. The configuration is decoded, turned into a checked layout, and the
 * constructor builds the module tree from that. Both forward entry points go through hidden() and
 * then head(). The pass count fixed at construction sizes the list made by newCache() and drives
 * the cache index in hidden(), so those two must agree on it.
 */
#include <LMText/families/dense/Nanbeige.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

NanbeigeConfiguration NanbeigeConfiguration::decode(const PlainValue& json) {
  NanbeigeConfiguration c;
  c.readDecoderFields(json, {.required = DecoderKey::kvHeads, .unread = DecoderKey::ropeTraditional});
  // Without this key the stack runs once, like an ordinary decoder.
  c.numLoops = optional<std::int64_t>(json, "num_loops", decoding::readInt).value_or(1);
  c.loopLossWeights = optional<std::vector<float>>(json, "loop_loss_weights", readFloatList);
  c.skipLoopFinalNorm = optional<bool>(json, "skip_loop_final_norm", readBool).value_or(false);
  c.enableDoubleLoopSplit = optional<bool>(json, "enable_double_loop_split", readBool).value_or(false);
  c.loopShareKV = optional<bool>(json, "loop_share_kv", readBool).value_or(false);
  c.enableDepthAttention = optional<bool>(json, "enable_depth_attention", readBool).value_or(false);
  return c;
}

void NanbeigeConfiguration::validate() const {
  LMCommon::validateRoPEConfiguration(ropeScaling, "NanbeigeConfiguration.rope_scaling");
  // The forward pass reads none of these three flags, so letting one through would silently run
  // the plain loop in place of the variant asked for.
  if (enableDoubleLoopSplit || loopShareKV || enableDepthAttention)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "NanbeigeConfiguration: enable_double_loop_split, loop_share_kv, and enable_depth_attention are not yet "
        "supported.");
}

// Three loss weights give 3 + 1 = 4 passes, whatever num_loops says. An empty list counts as
// absent, and num_loops is then returned unchecked; checkedLayout() refuses a negative one.
std::int64_t NanbeigeConfiguration::effectiveLoops() const {
  if (loopLossWeights && !loopLossWeights->empty()) return static_cast<std::int64_t>(loopLossWeights->size()) + 1;
  return numLoops;
}

DenseDecoderLayout NanbeigeConfiguration::layout() const { return denseLayoutOf(*this); }

namespace {

// The negative count has to be refused here because hidden() and newCache() cast it to an unsigned
// type, where -1 would become an enormous number of passes.
DenseDecoderLayout checkedLayout(const NanbeigeConfiguration& configuration) {
  const DenseDecoderLayout layout = configuration.layout();
  layout.validate("NanbeigeConfiguration");
  if (configuration.effectiveLoops() < 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration("NanbeigeConfiguration: num_loops must not be negative");
  return layout;
}

}  // namespace

NanbeigeModel::NanbeigeModel(const NanbeigeConfiguration& configuration)
    : configuration_(configuration), numLoops_(configuration.effectiveLoops()) {
  const DenseDecoderLayout layout = checkedLayout(configuration);
  // The same module tree as the shared dense decoder; only the forward pass
  // differs.
  setChild("model", std::make_shared<DenseModelInner>(layout));
  // A tied model gets no "lm_head" child at all; head() tests the same flag, so the two conditions
  // must stay in step.
  if (!configuration.tieWordEmbeddings)
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, layout.vocabularySize, false));
}

Array NanbeigeModel::hidden(const Array& tokens, Caches* cache) const {
  const auto& inner = static_cast<const DenseModelInner&>(*child("model"));
  const auto& blocks = inner.layers();
  // Three passes over 4 blocks need 12 caches. The test comes before any computation because the
  // loop below indexes the list without a bounds check; a longer list is accepted and its tail
  // ignored.
  const std::size_t needed = static_cast<std::size_t>(numLoops_) * blocks.size();
  if (cache && cache->size() < needed)
    throw LMCommon::KVCacheError("NanbeigeModel: the cache list holds " + std::to_string(cache->size()) +
                                 " caches for " + std::to_string(numLoops_) + " passes of " +
                                 std::to_string(blocks.size()) + " blocks (" + std::to_string(needed) + ")");
  Array h = applyEmbedding(inner, "embed_tokens", tokens);
  // One mask, built from the first cache, serves every block in every pass, so all caches must
  // stand at the same position. The emptiness test matters when zero caches are needed, since an
  // empty list then passes the check above.
  LMCommon::KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, first, std::nullopt, false);
  const auto& norm = static_cast<const RMSNorm&>(*inner.child("norm"));
  for (std::int64_t pass = 0; pass < numLoops_; ++pass) {
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      // Pass 1, block 2 of 4 uses cache 1 x 4 + 2 = 6. A block sees different hidden states in
      // each pass, so sharing one cache between passes would mix unrelated keys and values.
      LMCommon::KVCache* layerCache =
          cache ? (*cache)[static_cast<std::size_t>(pass) * blocks.size() + j].get() : nullptr;
      h = static_cast<const DenseTransformerBlock&>(*blocks[j])(h, mask, layerCache);
    }
    // The same norm weights serve each pass, and the normed result feeds the next one. This line
    // and the one after the loop test opposite conditions, so the last output is not normed twice.
    if (!configuration_.skipLoopFinalNorm) h = norm(h);
  }
  if (configuration_.skipLoopFinalNorm) h = norm(h);
  return h;
}

Array NanbeigeModel::head(const Array& h) const {
  if (configuration_.tieWordEmbeddings)
    return static_cast<const DenseModelInner&>(*child("model")).embeddingAsLinear(h);
  return applyLinear(*this, "lm_head", h);
}

Array NanbeigeModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return head(hidden(tokens, cache));
}

// Cutting to the last position before the head avoids projecting the whole prompt onto the
// vocabulary. The state argument is not used.
LMCommon::LMOutput NanbeigeModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                      const std::optional<LMCommon::LMOutput::State>&) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  return LMCommon::LMOutput(head(LMCommon::lastPosition(hidden(tokens, cache))));
}

// The caches are all made alike, so their place in the list alone ties them to a pass and block.
LMCommon::LanguageModel::Caches NanbeigeModel::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  const std::size_t blocks = child("model")->children("layers").size();
  for (std::size_t i = 0; i < static_cast<std::size_t>(numLoops_) * blocks; ++i)
    caches.push_back(LMCommon::makeAttentionKVCache(parameters));
  return caches;
}

LMCommon::WeightMap NanbeigeModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

std::optional<LMCommon::ReasoningConfig> NanbeigeModel::reasoningConfig() const {
  return LMCommon::QwenReasoningProtocol::tagged();
}

// Each block appears once however many passes run, so an adapter put on it acts in all of them.
std::vector<std::shared_ptr<arrays::nn::Module>> NanbeigeModel::loraLayers() const {
  return child("model")->children("layers");
}

}  // namespace LMText
