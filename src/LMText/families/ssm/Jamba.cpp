/*
 * Builds and runs a decoder that mixes attention and Mamba layers after one list of block types.
 * The model constructor fixes that list, and it then decides which layer is built, which cache the
 * layer gets and which cache the shared mask is made from, so layers and caches pair up by index.
 * A forward pass embeds the tokens, runs the layers with residual sums, normalises and maps to the
 * vocabulary. sanitize brings checkpoint tensors to the names and shapes the constructors
 * register.
 */
#include <LMText/families/ssm/Jamba.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/families/ssm/HybridAttention.hpp>
#include <LMText/families/ssm/Mamba2.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMText {

using arrays::Array;
using arrays::nn::Module;

JambaSparseMoeBlock::JambaSparseMoeBlock(std::int64_t hiddenSize, std::int64_t width, std::int64_t experts,
                                         std::int64_t topK)
    : topK_(static_cast<int>(topK)) {
  setChild("router", std::make_shared<arrays::nn::Linear>(hiddenSize, experts, false));
  setChild("switch_mlp", std::make_shared<LMCommon::SwitchGLU>(hiddenSize, width, experts, false));
}

Array JambaSparseMoeBlock::operator()(const Array& x) const {
  // The same indices select the experts to run and order their scores, so outputs and weights line
  // up in the weighted sum below.
  const auto [indices, scores] =
      routeExperts(applyLinear(*this, "router", x), topK_, RouterForm::selectedSoftmax, false);
  const Array y = static_cast<const LMCommon::SwitchGLU&>(*child("switch_mlp"))(x, indices);
  return LMCommon::weightedExpertSum(y, scores);
}

// attention_ and sparse_ record which children were registered here. The call operator picks its
// static casts by them, so they must change together with the setChild calls.
JambaDecoderLayer::JambaDecoderLayer(const JambaConfiguration& c, const std::string& blockType)
    : attention_(blockType == "attention"), sparse_(c.sparse()) {
  if (attention_) {
    HybridAttentionLayout a;
    a.hiddenSize = c.hiddenSize;
    a.heads = c.numAttentionHeads;
    a.kvHeads = c.numKeyValueHeads;
    // Integer division drops a remainder: 4096 over 32 heads gives 128, while 100 over 3 gives 33
    // and queries 99 wide, which o_proj still maps back to 100.
    a.headDim = c.hiddenSize / c.numAttentionHeads;
    // One over the square root of the head size: 64 gives 0.125.
    a.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(a.headDim)));
    setChild("self_attn", std::make_shared<HybridAttention>(a));
  } else {
    setChild("mamba", std::make_shared<JambaMambaMixer>(c));
  }
  if (sparse_)
    setChild("feed_forward",
             std::make_shared<JambaSparseMoeBlock>(c.hiddenSize, c.intermediateSize, c.numExperts, c.numExpertsPerTok));
  else
    setChild("feed_forward", std::make_shared<DenseMLP>(c.hiddenSize, c.intermediateSize, false));
  setChild("input_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("pre_ff_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array JambaDecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                    LMCommon::KVCache* cache) const {
  auto norm = [&](const char* name, const Array& v) { return static_cast<const RMSNorm&>(*child(name))(v); };
  const Array r = norm("input_layernorm", x);
  // The mask goes to attention layers only. The mixer needs none to keep order, since its
  // convolution and scan look at earlier positions alone.
  const Array a =
      attention_ ? static_cast<const HybridAttention&>(*child("self_attn"))(r, mask, cache)
                 : static_cast<const JambaMambaMixer&>(*child("mamba"))(r, dynamic_cast<LMCommon::MambaCache*>(cache));
  const Array h = arrays::add(x, a);
  const Array normed = norm("pre_ff_layernorm", h);
  const Array f = sparse_ ? static_cast<const JambaSparseMoeBlock&>(*child("feed_forward"))(normed)
                          : static_cast<const DenseMLP&>(*child("feed_forward"))(normed);
  // Each residual sum adds to the value from before the norm; only the branch input is normalised.
  return arrays::add(h, f);
}

JambaModel::JambaModel(const JambaConfiguration& configuration) : configuration_(configuration) {
  const JambaConfiguration& c = configuration_;
  // Runs before any layer is built, so sizes that would overflow or divide by zero are refused
  // before they are used.
  c.validate();
  blockTypes_ = c.blockTypes();
  auto inner = std::make_shared<Module>();
  inner->setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
  std::vector<std::shared_ptr<Module>> layers;
  for (const std::string& type : blockTypes_) layers.push_back(std::make_shared<JambaDecoderLayer>(c, type));
  inner->setChildren("layers", std::move(layers));
  inner->setChild("final_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("model", inner);
  // A tied model registers no lm_head; callAsFunction then reuses the embedding table for the
  // output.
  if (!c.tieWordEmbeddings) setChild("lm_head", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.vocabSize, false));
  // validate has refused lists without "attention", so the search ends on a real layer. For mamba,
  // mamba, attention the index is 2.
  firstAttention_ =
      static_cast<std::size_t>(std::find(blockTypes_.begin(), blockTypes_.end(), "attention") - blockTypes_.begin());
}

Array JambaModel::callAsFunction(const Array& inputs, Caches* cache) {
  const auto& inner = *child("model");
  const auto& layers = inner.children("layers");
  // Guards the unchecked indexing in cacheAt. A longer list passes, and its extra entries are not
  // used.
  requireCachePerLayer("JambaModel", cache, layers.size());
  // A one-dimensional input counts as a single sequence and gains a batch axis of 1.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  Array h = applyEmbedding(inner, "embed_tokens", tokens);
  auto cacheAt = [&](std::size_t i) -> LMCommon::KVCache* { return cache ? (*cache)[i].get() : nullptr; };
  // One mask for every attention layer, made against the first one's cache.
  const LMCommon::AttentionMaskMode mask =
      LMCommon::createAttentionMask(h, cacheAt(firstAttention_), std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const JambaDecoderLayer&>(*layers[i])(h, mask, cacheAt(i));
  h = static_cast<const RMSNorm&>(*inner.child("final_layernorm"))(h);
  if (configuration_.tieWordEmbeddings) return applyEmbeddingAsLinear(inner, "embed_tokens", h);
  return applyLinear(*this, "lm_head", h);
}

LMCommon::LanguageModel::Caches JambaModel::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  // Walks the same list the layers were built from, because callAsFunction gives cache i to layer
  // i.
  for (const std::string& type : blockTypes_) {
    if (type == "attention")
      caches.push_back(LMCommon::makeAttentionKVCache(parameters));
    else
      caches.push_back(std::make_shared<LMCommon::MambaCache>());
  }
  return caches;
}

LMCommon::WeightMap JambaModel::sanitize(LMCommon::WeightMap weights) const {
  const JambaConfiguration& c = configuration_;
  weights = LMCommon::filterLMHeadWeights(transposeConvolutionWeights(std::move(weights)), c.tieWordEmbeddings);
  // A dense model has no experts to stack. For a sparse one, a single tensor of layer 0 and expert
  // 0 decides whether the first renaming pass runs.
  if (!c.sparse()) return weights;
  // Experts stored one by one under the Mixtral names; no module of this
  // model holds those names, so they load (or are refused) as before.
  if (weights.count("model.layers.0.block_sparse_moe.experts.0.w1.weight"))
    weights = stackExpertWeights(std::move(weights), c.numHiddenLayers, c.numExperts, "block_sparse_moe",
                                 {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
  // Experts stored one by one under this model's own names; stacked ones
  // pass as they are.
  return stackExpertWeights(std::move(weights), static_cast<std::int64_t>(blockTypes_.size()), c.numExperts,
                            "feed_forward",
                            {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}});
}

std::vector<std::int64_t> JambaModel::kvHeads() const {
  return std::vector<std::int64_t>(static_cast<std::size_t>(configuration_.numHiddenLayers),
                                   configuration_.numKeyValueHeads);
}

std::vector<std::shared_ptr<Module>> JambaModel::loraLayers() const {
  std::vector<std::shared_ptr<Module>> attention;
  // The cast holds because the constructor puts nothing but JambaDecoderLayer objects into
  // "layers".
  for (const auto& layer : child("model")->children("layers"))
    if (static_cast<const JambaDecoderLayer&>(*layer).isAttention()) attention.push_back(layer);
  return attention;
}

}  // namespace LMText
