/*
 * Assembles and runs a pre-norm decoder of latent-attention layers, and holds the helpers that
 * turn configuration numbers into its layout. The helpers check sizes, decide which layers route
 * to experts, and fill one layout per layer, from which the constructors build the module tree. At
 * run time token ids are embedded, passed through the layers with one shared mask and a cache for
 * each layer, and normed; the two public calls differ only in how many positions they project onto
 * the vocabulary. The layers find their parts by child name and cast them, so names and types must
 * stay in step with the constructors.
 */
#include <LMText/families/latent/LatentDecoder.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <stdexcept>

namespace LMText {

using arrays::Array;

namespace {

// The embedding child may be the plain or the quantised kind, and the two are called through their
// own types. The second cast is unchecked, so a new kind of embedding needs its own branch here.
Array embedLatentTokens(const arrays::nn::Module& embedding, const Array& ids) {
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(&embedding)) return (*plain)(ids);
  return static_cast<const arrays::nn::QuantizedEmbedding&>(embedding)(ids);
}

}  // namespace

// Dense and routed blocks share the child name "mlp". routed_ records which one was built and is
// what later picks the cast, so replacing the child with the other kind would make that cast
// wrong.
LatentDecoderLayer::LatentDecoderLayer(const LatentLayerLayout& layout) : routed_(layout.experts.has_value()) {
  setChild("self_attn", std::make_shared<LatentAttention>(layout.attention));
  if (layout.experts)
    setChild("mlp", std::make_shared<RoutedExperts>(*layout.experts));
  else
    setChild("mlp", std::make_shared<RoutedDenseMLP>(layout.hiddenSize, layout.denseSize, false));
  setChild("input_layernorm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.normEps));
  setChild("post_attention_layernorm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.normEps));
}

const LatentAttention& LatentDecoderLayer::attention() const {
  return static_cast<const LatentAttention&>(*child("self_attn"));
}

const RoutedExperts* LatentDecoderLayer::experts() const {
  return routed_ ? static_cast<const RoutedExperts*>(child("mlp").get()) : nullptr;
}

// Attention and feed-forward each read a normed copy of their input and add their result to the
// unnormed one, so the residual path itself is not normalised until the model's final norm.
Array LatentDecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                     LMCommon::KVCache* cache) const {
  const Array h = arrays::add(x, attention()(normChild(*this, "input_layernorm", x), mask, cache));
  const Array normed = normChild(*this, "post_attention_layernorm", h);
  const Array fed = routed_ ? (*experts())(normed) : static_cast<const RoutedDenseMLP&>(*child("mlp"))(normed);
  return arrays::add(h, fed);
}

// The head sits beside "model", not inside it, so its weights are named "lm_head" without the
// "model" prefix. It is a module of its own even when a checkpoint ties its embeddings, so a
// weight must be supplied for it.
LatentDecoderModel::LatentDecoderModel(const LatentDecoderLayout& layout)
    : family_(layout.family), kvHeads_(layout.kvHeads) {
  auto inner = std::make_shared<arrays::nn::Module>();
  inner->setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(layout.vocabularySize, layout.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (const LatentLayerLayout& l : layout.layers) layers.push_back(std::make_shared<LatentDecoderLayer>(l));
  inner->setChildren("layers", std::move(layers));
  inner->setChild("norm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.normEps));
  setChild("model", inner);
  setChild("lm_head", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, layout.vocabularySize, false));
}

const LatentDecoderLayer& LatentDecoderModel::layer(std::size_t i) const {
  return static_cast<const LatentDecoderLayer&>(*child("model")->children("layers").at(i));
}

Array LatentDecoderModel::callAsFunction(const Array& inputs, Caches* cache) {
  return applyLinear(*this, "lm_head", hidden(inputs, cache));
}

// The whole input still runs through the layers, so the caches receive each token. Only the last
// position then meets the head: for a 500-token prompt that is one row projected onto the
// vocabulary instead of 500. The state argument is not used.
LMCommon::LMOutput LatentDecoderModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                           const std::optional<LMCommon::LMOutput::State>&) {
  return LMCommon::LMOutput(applyLinear(*this, "lm_head", LMCommon::lastPosition(hidden(input.tokens, cache))));
}

// Returns the normed hidden states before the head, which both public calls build on.
Array LatentDecoderModel::hidden(const Array& inputs, Caches* cache) const {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const arrays::nn::Module& inner = *child("model");
  const auto& layers = inner.children("layers");
  // Checked before any layer runs, so a list that is too short leaves its caches unchanged. A
  // longer list is accepted and its extra entries are not touched.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument(family_ + ": the cache list holds " + std::to_string(cache->size()) + " caches for " +
                                std::to_string(layers.size()) + " layers");
  Array h = embedLatentTokens(*inner.child("embed_tokens"), tokens);
  auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* { return cache ? (*cache)[i].get() : nullptr; };
  // One mask, made from the first layer's cache, serves all layers. This relies on the caches
  // having advanced together; a list whose caches hold different lengths would get a mask that
  // fits only the first.
  const LMCommon::AttentionMaskMode mask =
      LMCommon::createAttentionMask(h, layers.empty() ? nullptr : cacheOf(0), std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const LatentDecoderLayer&>(*layers[i])(h, mask, cacheOf(i));
  return normChild(inner, "norm", h);
}

std::vector<std::shared_ptr<arrays::nn::Module>> LatentDecoderModel::loraLayers() const {
  return child("model")->children("layers");
}

LatentDecoderLayout latentDecoderLayout(const std::string& family, std::int64_t vocabularySize, std::int64_t hiddenSize,
                                        float normEps, const LatentAttentionLayout& attention, std::int64_t denseSize,
                                        const std::vector<bool>& routes, const RoutedExpertsLayout& experts,
                                        std::int64_t kvHeads) {
  LatentDecoderLayout layout;
  layout.family = family;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.normEps = normEps;
  // The number of layers is the length of the routes list. The dense size is filled in for routed
  // layers too, but the layer constructor reads it only when experts are absent.
  for (bool routed : routes) {
    LatentLayerLayout l;
    l.hiddenSize = hiddenSize;
    l.normEps = normEps;
    l.attention = attention;
    l.denseSize = denseSize;
    if (routed) l.experts = experts;
    layout.layers.push_back(l);
  }
  layout.kvHeads.assign(routes.size(), kvHeads);
  return layout;
}

// The frequency counts from layer 0, not from the first layer allowed to route. With 6 layers,
// firstDense 1 and frequency 2 the result is dense, dense, routed, dense, routed, dense: layer 1
// may route, but 1 mod 2 is not 0.
std::vector<bool> latentRoutedLayers(const std::string& family, std::int64_t layers, bool experts,
                                     std::int64_t firstDense, std::int64_t frequency) {
  std::vector<bool> out;
  for (std::int64_t i = 0; i < layers; ++i) {
    if (!experts || i < firstDense) {
      out.push_back(false);
      continue;
    }
    // Tested inside the loop so that a frequency of 0 is accepted when all layers are dense, and
    // refused before it can become a division by zero.
    if (frequency == 0)
      throw LMCommon::ModelFactoryError::invalidConfiguration(
          family + ": moe_layer_freq must not be 0 once a layer reaches first_k_dense_replace");
    out.push_back(i % frequency == 0);
  }
  return out;
}

void validateLatentSizes(const std::string& family, std::int64_t vocabulary, std::int64_t layers,
                         const LatentAttentionLayout& a, std::int64_t intermediateSize) {
  // Throws, so the checks below run in order and each may rely on the earlier ones having passed.
  auto refuse = [&](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": " + what);
  };
  if (layers < 0) refuse("num_hidden_layers must not be negative, got " + std::to_string(layers));
  // The cap bounds the per-layer lists and modules that are later built from this number.
  if (layers > 65536) refuse("num_hidden_layers is too large (" + std::to_string(layers) + ")");
  if (vocabulary < 1) refuse("vocab_size must be at least 1, got " + std::to_string(vocabulary));
  auto positive = [&](std::int64_t value, const char* key) {
    if (value < 1) refuse(std::string(key) + " must be at least 1, got " + std::to_string(value));
  };
  positive(a.hiddenSize, "hidden_size");
  positive(a.heads, "num_attention_heads");
  positive(a.latentRank, "kv_lora_rank");
  positive(a.ropeDims, "qk_rope_head_dim");
  positive(a.valueDims, "v_head_dim");
  positive(intermediateSize, "intermediate_size");
  positive(a.positionFree, "qk_nope_head_dim");
  // Rotary embedding turns channels in pairs, so an odd width would leave one channel without a
  // partner.
  if (a.ropeDims % 2 != 0) refuse("qk_rope_head_dim must be even, got " + std::to_string(a.ropeDims));
  if (a.queryRank && *a.queryRank < 1) refuse("q_lora_rank must be at least 1");
  const std::int64_t D = a.positionFree + a.ropeDims;
  // The products are element counts of the larger weights. The first covers the up-projection from
  // the latent, heads × (position-free + value width) × rank, with the rotary width as slack; the
  // others cover the full query projection, the embedding or head, and the feed-forward. The sizes
  // multiplied here are already known to be at least 1.
  if (productOverflows({a.heads, D + a.valueDims, a.latentRank}) || productOverflows({a.heads, D, a.hiddenSize}) ||
      productOverflows({vocabulary, a.hiddenSize}) || productOverflows({2, intermediateSize, a.hiddenSize}) ||
      a.heads > 65536)
    refuse("layer sizes overflow");
}

LMCommon::WeightMap dropAnyRotaryFrequencies(LMCommon::WeightMap weights) {
  // The loop header has no increment because erasing invalidates the current iterator; erase
  // returns the next one to continue from.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  return weights;
}

}  // namespace LMText
