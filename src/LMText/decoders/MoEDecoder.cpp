/*
 * Runs a pre-norm decoder whose layers use either a routed set of experts or a dense gated
 * feed-forward. Token ids pass through the embedding, then the layers in order under one shared
 * mask, then the final norm and the output head. In a sparse layer the gate scores the experts,
 * routeExperts picks k of them with their weights, and the expert outputs are summed by those
 * weights. Submodules are looked up by key and cast without a check, so constructors and call
 * operators must agree on key and type. stackExpertWeights prepares checkpoints that store experts
 * one by one.
 */
#include <LMText/decoders/MoEDecoder.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/decoders/LayerNorm.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/layers/RouterTopK.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>
#include <stdexcept>

namespace LMText {

using arrays::Array;

// Returns the indices of the k highest-ranked experts and their weights, both with k entries on
// the last axis. The order of the picks depends on the path: descending from the fused kernel,
// unspecified from the partition. Indices and scores stay paired either way, so a weighted sum
// does not depend on it.
std::pair<Array, Array> routeExperts(const Array& logits, int k, RouterForm form, bool normalize) {
  const bool selectedSoftmax = form == RouterForm::selectedSoftmax || form == RouterForm::selectedSoftmaxPartitionOnly;
  // In the selected-softmax forms this holds raw logits despite its name; the softmax comes later,
  // over the k picks alone, so unpicked experts do not dilute the weights.
  const Array probabilities = selectedSoftmax ? logits : arrays::softmax(logits, -1, true);
  const Array& ranking = form == RouterForm::probabilityRanked ? probabilities : logits;
  if (form != RouterForm::selectedSoftmaxPartitionOnly && LMCommon::supportsFusedRouterTopK(ranking, k)) {
    // Normalising is switched off for the selected-softmax forms because the scores are still
    // logits here, and the softmax that follows already makes them sum to one.
    auto [indices, scores] = LMCommon::fusedRouterTopK(ranking, probabilities, k, normalize && !selectedSoftmax,
                                                       LMCommon::FusedRouterTopKOrder::descending);
    if (selectedSoftmax) scores = arrays::softmax(scores, -1, true);
    return {indices, scores};
  }
  // Partitioning the negated ranking at k - 1 moves the k largest entries to the front, so k must
  // be at least 1. For example, [1, 3, 2] with k = 2 becomes [-1, -3, -2], and the first two
  // indices are 1 and 2 in some order.
  const Array indices = arrays::sliceAxis(arrays::argpartition(arrays::negative(ranking), k - 1, -1), -1, 0, k);
  Array scores = arrays::takeAlongAxis(probabilities, indices, -1);
  // Picked probabilities 0.5 and 0.3 become 0.625 and 0.375 when normalised. Without normalising
  // they stay as they are and sum to less than one. The sum keeps its axis so that the division
  // broadcasts.
  if (selectedSoftmax)
    scores = arrays::softmax(scores, -1, true);
  else if (normalize)
    scores = arrays::divide(scores, arrays::sum(scores, -1, true));
  return {indices, scores};
}

MoEAttention::MoEAttention(const MoEAttentionLayout& layout)
    : heads_(layout.attentionHeads),
      kvHeads_(layout.kvHeads),
      norms_(layout.norms),
      scale_(static_cast<float>(std::pow(static_cast<double>(layout.headDimensions), -0.5))) {
  const std::int64_t H = layout.hiddenSize, D = layout.headDimensions;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(H, heads_ * D, layout.bias));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(H, kvHeads_ * D, layout.bias));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(H, kvHeads_ * D, layout.bias));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(heads_ * D, H, layout.bias));
  if (norms_ != MoEAttentionLayout::Norms::none) {
    // The norm width must match the last axis at the point where the call operator applies it.
    // With 8 heads of size 64, the query norm is 512 wide before the split into heads and 64 wide
    // after it.
    const bool full = norms_ == MoEAttentionLayout::Norms::fullWidth;
    setChild("q_norm", std::make_shared<RMSNorm>(full ? heads_ * D : D, layout.normEps));
    setChild("k_norm", std::make_shared<RMSNorm>(full ? kvHeads_ * D : D, layout.normEps));
  }
  rope_ = layout.makeRope();
}

Array MoEAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                               LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  Array q = applyLinear(*this, "q_proj", x), k = applyLinear(*this, "k_proj", x);
  const Array v = applyLinear(*this, "v_proj", x);
  if (norms_ == MoEAttentionLayout::Norms::fullWidth) {
    q = normChild(*this, "q_norm", q);
    k = normChild(*this, "k_norm", k);
  }
  q = arrays::reshape(q, {B, L, heads_, -1});
  k = arrays::reshape(k, {B, L, kvHeads_, -1});
  // Applied after the reshape and before the transpose; the last axis is then one head's features,
  // which is the width these norms were built with.
  if (norms_ == MoEAttentionLayout::Norms::perHead) {
    q = normChild(*this, "q_norm", q);
    k = normChild(*this, "k_norm", k);
  }
  // Queries and keys are both rotated before attentionWithCacheUpdate receives the same cache, so
  // the two rotations see it in the same state. Values carry no position and are not rotated.
  Array queries = LMCommon::applyRotaryPosition(*rope_, arrays::transpose(q, {0, 2, 1, 3}), cache);
  Array keys = LMCommon::applyRotaryPosition(*rope_, arrays::transpose(k, {0, 2, 1, 3}), cache);
  const Array values = arrays::transpose(arrays::reshape(v, {B, L, kvHeads_, -1}), {0, 2, 1, 3});
  Array output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  // Brings the heads back beside their features and joins them: [B, heads, L, D] becomes [B, L,
  // heads x D], the input width of o_proj.
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  return applyLinear(*this, "o_proj", output);
}

// The narrowing of topK to int loses nothing for a layout that passed validateMoELayout, which
// keeps it between 1 and the expert count, itself at most 65536.
SparseMoEBlock::SparseMoEBlock(const SparseMoELayout& layout)
    : topK_(static_cast<int>(layout.topK)), router_(layout.router), normalize_(layout.normalizeTopK) {
  setChild("gate", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, layout.experts, false));
  setChild("switch_mlp", std::make_shared<LMCommon::SwitchGLU>(layout.hiddenSize, layout.expertSize, layout.experts,
                                                               layout.expertBias));
}

std::pair<Array, Array> SparseMoEBlock::route(const Array& x) const {
  return routeExperts(applyLinear(*this, "gate", x), topK_, router_, normalize_);
}

// The indices choose which experts run at each position, and the scores, in the same order, weight
// their outputs in the sum.
Array SparseMoEBlock::operator()(const Array& x) const {
  const auto [indices, scores] = route(x);
  const auto& experts = static_cast<const LMCommon::SwitchGLU&>(*child("switch_mlp"));
  return LMCommon::weightedExpertSum(experts(x, indices), scores);
}

DenseGatedMLP::DenseGatedMLP(std::int64_t hiddenSize, std::int64_t intermediateSize) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(hiddenSize, intermediateSize, false));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(intermediateSize, hiddenSize, false));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(hiddenSize, intermediateSize, false));
}

// The SiLU of the gate scales the up projection element by element, so both projections must have
// the same width.
Array DenseGatedMLP::operator()(const Array& x) const {
  return applyLinear(
      *this, "down_proj",
      arrays::multiply(arrays::silu(applyLinear(*this, "gate_proj", x)), applyLinear(*this, "up_proj", x)));
}

namespace {

// Both norm kinds take the same width and epsilon, and normChild runs either, so callers need not
// know which was chosen.
std::shared_ptr<arrays::nn::Module> makeNorm(const MoEDecoderLayout& layout) {
  if (layout.layerNorms) return std::make_shared<LayerNorm>(layout.hiddenSize, layout.normEps);
  return std::make_shared<RMSNorm>(layout.hiddenSize, layout.normEps);
}

}  // namespace

// Sparse and dense layers register their feed-forward under the same key, so sparse_ is the only
// record of which type sits there. feedForward and sparseBlock rely on it for their casts.
MoEDecoderLayer::MoEDecoderLayer(const MoEDecoderLayout& layout, bool sparse)
    : feedForwardKey_(layout.feedForwardKey), sparse_(sparse) {
  setChild("self_attn", std::make_shared<MoEAttention>(layout.attention));
  setChild("input_layernorm", makeNorm(layout));
  setChild("post_attention_layernorm", makeNorm(layout));
  if (sparse)
    setChild(feedForwardKey_, std::make_shared<SparseMoEBlock>(layout.sparse));
  else
    setChild(feedForwardKey_, std::make_shared<DenseGatedMLP>(layout.hiddenSize, layout.denseIntermediateSize));
}

Array MoEDecoderLayer::feedForward(const Array& x) const {
  if (sparse_) return static_cast<const SparseMoEBlock&>(*child(feedForwardKey_))(x);
  return static_cast<const DenseGatedMLP&>(*child(feedForwardKey_))(x);
}

// Gives a non-owning pointer that is valid while the layer keeps this child, or null for a dense
// layer.
const SparseMoEBlock* MoEDecoderLayer::sparseBlock() const {
  return sparse_ ? static_cast<const SparseMoEBlock*>(child(feedForwardKey_).get()) : nullptr;
}

Array MoEDecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                  LMCommon::KVCache* cache) const {
  const auto& attention = static_cast<const MoEAttention&>(*child("self_attn"));
  // The residual adds the unnormalised x; the second branch then normalises the sum h, so the
  // feed-forward sees the attention result.
  const Array h = arrays::add(x, attention(normChild(*this, "input_layernorm", x), mask, cache));
  return arrays::add(h, feedForward(normChild(*this, "post_attention_layernorm", h)));
}

MoEDecoderInner::MoEDecoderInner(const MoEDecoderLayout& layout) : family_(layout.family) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(layout.vocabularySize, layout.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  // Without an isSparse function each layer is sparse; otherwise the function decides by layer
  // index.
  for (std::int64_t i = 0; i < layout.hiddenLayers; ++i)
    layers.push_back(std::make_shared<MoEDecoderLayer>(layout, !layout.isSparse || layout.isSparse(i)));
  setChildren("layers", std::move(layers));
  setChild("norm", makeNorm(layout));
}

Array MoEDecoderInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  const auto& layers = children("layers");
  // A null list means running without caches, and a longer list is accepted. A shorter one is
  // refused here because the loop below indexes the list by layer.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument(family_ + ": the cache list holds " + std::to_string(cache->size()) + " caches for " +
                                std::to_string(layers.size()) + " layers");
  const auto embedding = child("embed_tokens");
  Array h;
  // Quantisation can replace the embedding child, so its type is tested at run time instead of
  // assumed.
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(embedding.get()))
    h = (*plain)(inputs);
  else
    h = static_cast<const arrays::nn::QuantizedEmbedding&>(*embedding)(inputs);
  // The mask is built once from the first layer's cache and reused, which requires the caches of
  // all layers to be at the same position.
  const LMCommon::KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, first, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const MoEDecoderLayer&>(*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return normChild(*this, "norm", h);
}

// Serves as the output head when the embedding is tied, with the same plain or quantised choice as
// in the forward pass.
Array MoEDecoderInner::embeddingAsLinear(const Array& h) const {
  const auto embedding = child("embed_tokens");
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(embedding.get())) return plain->asLinear(h);
  return static_cast<const arrays::nn::QuantizedEmbedding&>(*embedding).asLinear(h);
}

// Throws on the first bad size. `expertsKey` is the configuration name of the expert count, used
// so that messages point to the family's own field.
void validateMoELayout(const MoEDecoderLayout& layout, const std::string& expertsKey) {
  const MoEAttentionLayout& a = layout.attention;
  // A model with no dense layers may leave the dense width at 0; the expert width then stands in
  // for it in the shared size check.
  validateDecoderSizes(layout.family, layout.hiddenSize, layout.hiddenLayers,
                       layout.denseIntermediateSize > 0 ? layout.denseIntermediateSize : layout.sparse.expertSize,
                       a.attentionHeads, a.kvHeads, a.headDimensions, layout.vocabularySize);
  bool anySparse = false;
  for (std::int64_t i = 0; i < layout.hiddenLayers; ++i)
    anySparse = anySparse || !layout.isSparse || layout.isSparse(i);
  // When no layer is sparse the expert settings are unused, so zeros there are accepted.
  if (!anySparse) return;
  auto refuse = [&](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration(layout.family + ": " + what);
  };
  const SparseMoELayout& s = layout.sparse;
  if (s.experts <= 0) refuse(expertsKey + " must be positive");
  if (s.experts > 65536) refuse(expertsKey + " is too large");
  if (s.topK < 1 || s.topK > s.experts) refuse("num_experts_per_tok must lie between 1 and " + expertsKey);
  if (s.expertSize <= 0) refuse("the expert width must be positive");
}

// The layer count is clamped at zero before the cast, since a negative count would turn into a
// huge unsigned vector size.
MoEDecoderModel::MoEDecoderModel(const MoEDecoderLayout& layout)
    : vocabularySize_(layout.vocabularySize),
      kvHeads_(static_cast<std::size_t>(std::max<std::int64_t>(0, layout.hiddenLayers)), layout.kvHeads),
      head_(layout.head) {
  setChild("model", std::make_shared<MoEDecoderInner>(layout));
  if (head_ != MoEDecoderLayout::Head::tied)
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, layout.vocabularySize,
                                                             head_ == MoEDecoderLayout::Head::ownWithBias));
}

Array MoEDecoderModel::callAsFunction(const Array& inputs, Caches* cache) {
  // A flat list of L ids becomes a batch of one, [1, L], because the attention reads both batch
  // and length from the shape.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return applyHead(static_cast<const MoEDecoderInner&>(*child("model"))(tokens, cache));
}

LMCommon::LMOutput MoEDecoderModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                        const std::optional<LMCommon::LMOutput::State>&) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  const auto& inner = static_cast<const MoEDecoderInner&>(*child("model"));
  // The layers still run over all tokens, which also fills the caches, but the head runs on one
  // position: a 512-token prompt yields one row of logits instead of 512. The state argument is
  // ignored.
  return LMCommon::LMOutput(applyHead(LMCommon::lastPosition(inner(tokens, cache))));
}

Array MoEDecoderModel::applyHead(const Array& h) const {
  if (head_ == MoEDecoderLayout::Head::tied)
    return static_cast<const MoEDecoderInner&>(*child("model")).embeddingAsLinear(h);
  return applyLinear(*this, "lm_head", h);
}

std::vector<std::shared_ptr<arrays::nn::Module>> MoEDecoderModel::loraLayers() const {
  return child("model")->children("layers");
}

// Replaces per-expert tensors by one tensor with a leading expert axis: eight weights of [256,
// 1024] become one of [8, 256, 1024]. Names change too: with block "mlp", source "w1", target
// "up_proj" and stackedKey "switch_mlp", "mlp.experts.3.w1.weight" goes into
// "mlp.switch_mlp.up_proj.weight".
LMCommon::WeightMap stackExpertWeights(LMCommon::WeightMap weights, std::int64_t layers, std::int64_t experts,
                                       const std::string& block, const std::vector<ExpertProjection>& projections,
                                       const std::string& stackedKey, const std::string& layerRoot) {
  for (std::int64_t l = 0; l < layers; ++l) {
    const std::string prefix = layerRoot + std::to_string(l) + "." + block + ".";
    for (const ExpertProjection& projection : projections)
      for (const char* kind : {"weight", "scales", "biases", "bias"}) {
        auto keyOf = [&](std::int64_t e) {
          return prefix + "experts." + std::to_string(e) + "." + projection.source + "." + kind;
        };
        // Expert 0 decides whether a set exists. Its absence skips the set, so dense layers,
        // tensors that are already stacked and kinds the checkpoint does not use pass through
        // untouched.
        if (!weights.count(keyOf(0))) continue;
        // Check the whole set before taking anything out, so a refused
        // checkpoint is reported by its first gap.
        for (std::int64_t e = 1; e < experts; ++e)
          if (!weights.count(keyOf(e)))
            throw LMCommon::ModelFactoryError::invalidConfiguration("the checkpoint lacks the expert weight \"" +
                                                                    keyOf(e) + "\"");
        std::vector<Array> stacked;
        stacked.reserve(static_cast<std::size_t>(experts));
        for (std::int64_t e = 0; e < experts; ++e) {
          // Extracting removes the entry from the map, so the old names do not remain beside the
          // stacked one. Ascending order makes the position on the new axis equal the expert index
          // the router picks.
          auto node = weights.extract(keyOf(e));
          stacked.push_back(std::move(node.mapped()));
        }
        weights[prefix + stackedKey + "." + projection.target + "." + kind] = arrays::stack(stacked, 0);
      }
  }
  return weights;
}

}  // namespace LMText
