/*
 * Builds and runs the mixture-of-experts text decoder, reusing the dense model's attention and
 * MLP. Each layer decides at construction whether its feed-forward part is routed or dense, and
 * the forward pass relies on that choice. LanguageModel::logits() takes hidden states that are
 * already embedded, runs them through the layers with one shared mask and a cache per layer, adds
 * deepstack rows after the first layers, then applies the final norm and the output head. Children
 * are stored by name and fetched with unchecked casts, so names and types must agree between
 * constructors and calls.
 */
#include <LMVision/families/qwenvl/Qwen3VLMoELanguage.hpp>

#include <LMVision/VisionLayers.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RouterTopK.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>

#include <arrays/Arrays.hpp>

#include <limits>
#include <stdexcept>

namespace LMVision::Qwen3VLMoELanguage {

using arrays::Array;
using Text = Qwen3VLMoEConfiguration::TextConfiguration;

SparseMoeBlock::SparseMoeBlock(const Text& c)
    : topK_(static_cast<int>(c.numExpertsPerTok)), normTopkProb_(c.normTopKProb) {
  setChild("gate", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.numExperts, false));
  setChild("switch_mlp",
           std::make_shared<LMCommon::SwitchGLU>(c.hiddenSize, c.moeIntermediateSize, c.numExperts, false));
}

Array SparseMoeBlock::operator()(const Array& x) const {
  // Every axis but the last is folded into one list of tokens: an input of [2, 5, H] gives N = 10.
  // The router's results are flattened the same way, and the input shape is restored at the end.
  const std::int64_t H = x.dim(-1), N = x.size() / H;
  // Scores are normalised over all experts before the top ones are chosen; whether the kept
  // weights are renormalised is left to the router through normTopkProb_.
  const Array scores = arrays::softmax(applyVisionLinear(*this, "gate", x), -1, true);
  const auto [indices, weights] = LMCommon::moeRouterTopK(scores, topK_, normTopkProb_);
  const auto& experts = static_cast<const LMCommon::SwitchGLU&>(*child("switch_mlp"));
  const Array y = experts.callAndWeightedReduce(arrays::reshape(x, {N, H}), arrays::reshape(indices, {N, topK_}),
                                                arrays::reshape(weights, {N, topK_}), true);
  return arrays::reshape(y, x.shape());
}

// sparse_ fixes the type stored under "mlp" for the life of the layer. The forward pass casts by
// this flag, so replacing the child with the other kind would be undefined behaviour.
DecoderLayer::DecoderLayer(const Text& c, std::int64_t index) : sparse_(c.isSparseLayer(index)) {
  const auto dense = c.dense();
  setChild("self_attn", std::make_shared<Qwen3VLLanguage::Attention>(dense));
  if (sparse_)
    setChild("mlp", std::make_shared<SparseMoeBlock>(c));
  else
    setChild("mlp", std::make_shared<Qwen3VLLanguage::MLP>(c.hiddenSize, c.intermediateSize));
  setChild("input_layernorm", std::make_shared<VisionRMSNorm>(c.hiddenSize, static_cast<float>(c.rmsNormEps)));
  setChild("post_attention_layernorm", std::make_shared<VisionRMSNorm>(c.hiddenSize, static_cast<float>(c.rmsNormEps)));
}

Array DecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                               const std::optional<Array>& positions) const {
  const auto& attention = static_cast<const Qwen3VLLanguage::Attention&>(*child("self_attn"));
  const auto& inputNorm = static_cast<const VisionRMSNorm&>(*child("input_layernorm"));
  const auto& postNorm = static_cast<const VisionRMSNorm&>(*child("post_attention_layernorm"));
  // Both halves normalise their input but add the result to the unnormalised value, so the
  // residual path itself is never normalised inside a layer.
  const Array h = arrays::add(x, attention(inputNorm(x), mask, cache, positions));
  const Array normed = postNorm(h);
  const Array y = sparse_ ? static_cast<const SparseMoeBlock&>(*child("mlp"))(normed)
                          : static_cast<const Qwen3VLLanguage::MLP&>(*child("mlp"))(normed);
  return arrays::add(h, y);
}

Model::Model(const Text& c) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<DecoderLayer>(c, i));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<VisionRMSNorm>(c.hiddenSize, static_cast<float>(c.rmsNormEps)));
}

Array Model::embed(const Array& ids) const { return applyVisionEmbedding(*child("embed_tokens"), ids); }

// kvHeads_ holds one equal entry per layer. The layer count must not be negative, because the cast
// to size_t would turn it into a huge length. With tied embeddings no "lm_head" child exists, and
// logits() must not look for one.
LanguageModel::LanguageModel(const Text& c)
    : tied_(c.tieWordEmbeddings), kvHeads_(static_cast<std::size_t>(c.numHiddenLayers), c.numKeyValueHeads()) {
  setChild("model", std::make_shared<Model>(c));
  if (!tied_) setChild("lm_head", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.vocabSize, false));
}

const Model& LanguageModel::model() const { return static_cast<const Model&>(*child("model")); }

Array LanguageModel::logits(Array h, LMCommon::LanguageModel::Caches* cache, const std::optional<Array>& positions,
                            const std::vector<std::int64_t>& deepstackPositions,
                            const std::vector<Array>& deepstack) const {
  // One mask serves all layers and is derived from the first layer's cache, so the caches are
  // expected to advance together. Without caches the pointer is null.
  LMCommon::KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, first, std::nullopt, false);
  const std::int64_t B = h.dim(0), L = h.dim(1), D = h.dim(2);
  // Deepstack rows are added through one gather over the flattened rows:
  // position p reads row 0 (zeros) or row k + 1 (the k-th visual row).
  std::optional<Array> source;
  if (!deepstack.empty() && !deepstackPositions.empty()) {
    // For B = 1, L = 6 and visual positions {2, 3}, the index becomes 0, 0, 1, 2, 0, 0. Should a
    // position occur twice, the later row replaces the earlier one.
    std::vector<std::int32_t> index(static_cast<std::size_t>(B * L), 0);
    for (std::size_t k = 0; k < deepstackPositions.size(); ++k) {
      const std::int64_t p = deepstackPositions[k];
      // Positions count through the flattened batch, so token t of sequence b is b * L + t. The
      // check comes before the write, which would otherwise land outside the index vector.
      if (p < 0 || p >= B * L || p > std::numeric_limits<std::int32_t>::max())
        throw std::out_of_range("visual position " + std::to_string(p) + " lies outside the prompt");
      index[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(k + 1);
    }
    source = Array(index, {B * L});
  }
  const auto& layers = model().children("layers");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // A layer beyond the end of the cache list runs without a cache instead of reading past it.
    LMCommon::KVCache* layerCache = cache && i < cache->size() ? (*cache)[i].get() : nullptr;
    h = static_cast<const DecoderLayer&>(*layers[i])(h, mask, layerCache, positions);
    // Array i is added to the output of layer i, so it first affects layer i + 1; arrays beyond
    // the last layer are ignored.
    if (source && i < deepstack.size()) {
      // Rows must follow the order of deepstackPositions, with at least one for each position.
      // Casting them to the type of h keeps the sum in that type.
      const Array rows = arrays::astype(arrays::reshape(deepstack[i], {-1, D}), h.dtype());
      const Array table = arrays::concatenate({arrays::zeros({1, D}, h.dtype()), rows}, 0);
      h = arrays::add(h, arrays::reshape(arrays::take(table, *source, 0), {B, L, D}));
    }
  }
  h = static_cast<const VisionRMSNorm&>(*model().child("norm"))(h);
  // Tied models project with the embedding matrix; the condition matches the constructor, which
  // creates "lm_head" only for untied ones.
  return tied_ ? applyVisionEmbeddingAsLinear(*model().child("embed_tokens"), h)
               : applyVisionLinear(*this, "lm_head", h);
}

}  // namespace LMVision::Qwen3VLMoELanguage
