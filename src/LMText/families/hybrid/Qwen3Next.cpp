/*
 * Runs a decoder that mixes gated delta-net layers with full-attention layers: token ids are
 * embedded, passed through the layers, normed, then projected to vocabulary logits. A single-token
 * step with caches first tries compiledStep, which either declines before changing a cache or
 * completes the whole pass; otherwise the plain layer loop runs. In the compiled form each segment
 * finishes the previous attention layer, runs its delta-net layers and prepares the next attention
 * layer, while rotation and the attention cache update stay between segments. The segments depend
 * on a fixed order of input and output arrays, shared by compiledStep and runSegment.
 */
#include <LMText/families/hybrid/Qwen3Next.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/MoEDecoder.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;
using arrays::Dtype;
using arrays::nn::Module;

// MARK: - Gated delta-net

Qwen3NextGatedDeltaNet::Qwen3NextGatedDeltaNet(const Qwen35TextConfiguration& c)
    : Qwen35GatedDeltaNet(c, WithoutInputProjections{}) {
  // The width covers query and key (keyDim_ each) plus value and gate (valueDim_ each), which
  // projectInputs cuts apart again.
  setChild("in_proj_qkvz", std::make_shared<arrays::nn::Linear>(hiddenSize_, 2 * keyDim_ + 2 * valueDim_, false));
  setChild("in_proj_ba", std::make_shared<arrays::nn::Linear>(hiddenSize_, 2 * numVHeads_, false));
}

// Regroups the weights' per-key-head layout into the form the shared step takes. With 2 key heads,
// 4 value heads, Dk = 3 and Dv = 5, r is 2 and each key head owns 26 columns: query 0-2, key 3-5,
// value 6-15, gate 16-25. The two heads make 52 columns, the output width of in_proj_qkvz.
Qwen35GatedDeltaNet::Projections Qwen3NextGatedDeltaNet::projectInputs(const Array& hidden, std::int64_t B,
                                                                       std::int64_t L) {
  // The value head count has to be a multiple of the key head count, since r is an integer
  // quotient and the reshapes below need the element counts to match exactly.
  const std::int64_t r = numVHeads_ / numKHeads_, Dk = headKDim_, Dv = headVDim_;
  const Array qkvz =
      arrays::reshape(applyLinear(*this, "in_proj_qkvz", hidden), {B, L, numKHeads_, 2 * Dk + 2 * r * Dv});
  const Array q = arrays::reshape(arrays::sliceAxis(qkvz, -1, 0, Dk), {B, L, keyDim_});
  const Array k = arrays::reshape(arrays::sliceAxis(qkvz, -1, Dk, 2 * Dk), {B, L, keyDim_});
  const Array v = arrays::reshape(arrays::sliceAxis(qkvz, -1, 2 * Dk, 2 * Dk + r * Dv), {B, L, valueDim_});
  const Array ba = arrays::reshape(applyLinear(*this, "in_proj_ba", hidden), {B, L, numKHeads_, 2 * r});
  Projections p;
  // Queries of all heads come first, then all keys, then all values. Concatenating before the
  // per-head slices were flattened would leave the three kinds interleaved by head.
  p.qkv = arrays::concatenate({q, k, v}, -1);
  p.z = arrays::reshape(arrays::sliceAxis(qkvz, -1, 2 * Dk + r * Dv, 2 * Dk + 2 * r * Dv), {B, L, numVHeads_, Dv});
  // Flattening key heads and r together puts row j of key head h at value head h * r + j, the same
  // numbering that z gets. With r = 2, columns 0-1 are b and columns 2-3 are a.
  p.b = arrays::reshape(arrays::sliceAxis(ba, -1, 0, r), {B, L, numVHeads_});
  p.a = arrays::reshape(arrays::sliceAxis(ba, -1, r, 2 * r), {B, L, numVHeads_});
  return p;
}

// MARK: - Decoder layer

Qwen3NextDecoderLayer::Qwen3NextDecoderLayer(const Qwen3NextConfiguration& c, std::int64_t i)
    : Qwen35DecoderLayer(
          c.layerSettings(),
          c.isFullAttentionLayer(i) ? nullptr : std::make_shared<Qwen3NextGatedDeltaNet>(c.layerSettings()),
          c.isSparseLayer(i)) {}

// The cast is unchecked, so call this only for a layer that isFullAttentionLayer selects.
const Qwen35Attention& Qwen3NextDecoderLayer::attention() const {
  return static_cast<const Qwen35Attention&>(*child("self_attn"));
}

// States enter and leave as plain arrays and no cache is touched, which lets runSegment use this
// inside a compiled function. The caller has to store the returned states.
Qwen3NextDecoderLayer::DeltaNetStep Qwen3NextDecoderLayer::deltaNetStep(const Array& x, const Array& convState,
                                                                        const Array& recurrentState) const {
  auto result = linearAttention()->step(inputNorm(x), convState, recurrentState, std::nullopt, std::nullopt);
  return {feedForwardResidual(arrays::add(x, result.output)), result.convState, result.recurrentState};
}

Qwen35Attention::Projected Qwen3NextDecoderLayer::attentionProjections(const Array& x) const {
  return attention().projections(inputNorm(x));
}

// Here x must be the same un-normed layer input that was given to attentionProjections, because it
// is the residual the attention output is added to.
Array Qwen3NextDecoderLayer::finishAttention(const Array& x, const Array& attentionOutput, const Array& gate) const {
  return feedForwardResidual(arrays::add(x, attention().output(attentionOutput, gate)));
}

// MARK: - Inner model

namespace {

// True marks a delta-net layer. Eight layers with an interval of 4 give three true, one false,
// three true, one false.
std::vector<bool> linearFlags(const Qwen3NextConfiguration& c) {
  std::vector<bool> flags;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) flags.push_back(!c.isFullAttentionLayer(i));
  return flags;
}

}  // namespace

// faIdx_ is the index of the first full-attention layer, 3 for an interval of 4. decodeSegments_
// must stay declared before compiledSegments_, whose size is taken from it during initialization.
// The callbacks receive the model as an argument instead of capturing this.
Qwen3NextModelInner::Qwen3NextModelInner(const Qwen3NextConfiguration& c)
    : faIdx_(c.fullAttentionInterval - 1),
      decodeSegments_(LMCommon::CompiledDecodeSegment::schedule(linearFlags(c))),
      compiledSegments_(
          static_cast<std::int64_t>(decodeSegments_.size()),
          [](Qwen3NextModelInner& inner, std::int64_t k) { return inner.segmentModules(k); },
          [](Qwen3NextModelInner& inner, std::int64_t k, const std::vector<Array>& inputs) {
            return inner.runSegment(k, inputs);
          }) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<Module>> layers;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen3NextDecoderLayer>(c, i));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

const Qwen3NextDecoderLayer& Qwen3NextModelInner::layer(std::int64_t i) const {
  return static_cast<const Qwen3NextDecoderLayer&>(*children("layers").at(static_cast<std::size_t>(i)));
}

Array Qwen3NextModelInner::norm(const Array& h) const { return static_cast<const RMSNorm&>(*child("norm"))(h); }

Array Qwen3NextModelInner::embeddingAsLinear(const Array& h) const {
  return applyEmbeddingAsLinear(*this, "embed_tokens", h);
}

// A null cache runs the layers without stored state. With a cache list, the layers update their
// own entries as they run, so the same ids must not be passed twice for one step.
Array Qwen3NextModelInner::operator()(const Array& ids, LMCommon::LanguageModel::Caches* cache, bool allowCompiled) {
  Array h = applyEmbedding(*this, "embed_tokens", ids);
  if (allowCompiled && cache && h.dim(1) == 1)
    if (std::optional<Array> out = compiledStep(h, *cache)) return *out;

  const auto& layers = children("layers");
  // Extra caches are tolerated here, whereas compiledStep wants exactly one per layer.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("Qwen3NextModel: the cache list holds " + std::to_string(cache->size()) +
                                " caches for " + std::to_string(layers.size()) + " layers");
  // Yields null for an index past the list, as happens with faIdx_ = 3 in a model of two layers
  // and two caches.
  auto cacheAt = [&](std::int64_t i) -> LMCommon::KVCache* {
    return cache && i >= 0 && static_cast<std::size_t>(i) < cache->size() ? (*cache)[static_cast<std::size_t>(i)].get()
                                                                          : nullptr;
  };
  // One mask is built from the first full-attention cache and shared by all such layers, which
  // relies on their caches standing at the same position.
  const LMCommon::AttentionMaskMode attentionMask =
      LMCommon::createAttentionMask(h, cacheAt(faIdx_), std::nullopt, false);
  std::optional<Array> ssmMask;
  // If layer 0 is a full-attention layer or has no cache, the cast gives null and the delta-net
  // mask stays empty.
  if (const auto* states = dynamic_cast<const LMCommon::MambaCache*>(cacheAt(0))) ssmMask = states->makeMask(h.dim(1));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& current = layer(static_cast<std::int64_t>(i));
    LMCommon::KVCache* layerCache = cacheAt(static_cast<std::int64_t>(i));
    h = current.isLinear() ? current(h, LMCommon::AttentionMaskMode::none(), ssmMask, layerCache, std::nullopt)
                           : current(h, attentionMask, std::nullopt, layerCache, std::nullopt);
  }
  return norm(h);
}

// Every reason to decline is checked before the first cache write, so on nullopt the caller can
// run the ordinary loop from the same h without counting the token twice.
std::optional<Array> Qwen3NextModelInner::compiledStep(const Array& h, LMCommon::LanguageModel::Caches& caches) {
  const auto& layers = children("layers");
  if (h.dtype() != Dtype::Float16 || caches.size() != layers.size() || layers.empty()) return std::nullopt;
  // deltaNetStep passes no mask, so a cache that asks for one rules this path out.
  if (const auto* first = dynamic_cast<const LMCommon::MambaCache*>(caches[0].get()); first && first->makeMask(1))
    return std::nullopt;
  // Also covers a model too short to have a full-attention layer: three layers with an interval of
  // 4 give faIdx_ = 3, which is out of range.
  if (faIdx_ < 0 || static_cast<std::size_t>(faIdx_) >= caches.size() || !caches[static_cast<std::size_t>(faIdx_)])
    return std::nullopt;
  if (!LMCommon::createAttentionMask(h, caches[static_cast<std::size_t>(faIdx_)].get(), std::nullopt, false).isNone())
    return std::nullopt;
  // Delta-net states are passed as input arrays, so both slots must already be filled; a first
  // step on fresh caches therefore takes the ordinary loop. These checks also justify the
  // unchecked MambaCache casts further down.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    LMCommon::KVCache* cache = caches[i].get();
    if (layer(static_cast<std::int64_t>(i)).isLinear()) {
      const auto* states = dynamic_cast<const LMCommon::MambaCache*>(cache);
      if (!states || !states->slot(0).valid() || !states->slot(1).valid()) return std::nullopt;
    } else if (!cache || !LMCommon::usesPlainAttentionCacheRoute(*cache)) {
      return std::nullopt;
    }
  }

  Array x = h;
  // Holds the attention core result and its gate for the next segment, which finishes that layer.
  // It is empty for the first segment, so states start at input 1 there and at input 3 after an
  // attention core.
  std::vector<Array> pending;
  for (std::size_t k = 0; k < decodeSegments_.size(); ++k) {
    const LMCommon::CompiledDecodeSegment& segment = decodeSegments_[k];
    std::vector<Array> inputs{x};
    inputs.insert(inputs.end(), pending.begin(), pending.end());
    for (std::int64_t j : segment.linearLayers) {
      const auto& states = static_cast<const LMCommon::MambaCache&>(*caches[static_cast<std::size_t>(j)]);
      inputs.push_back(states.slot(0));
      inputs.push_back(states.slot(1));
    }
    const std::vector<Array> outputs = compiledSegments_(*this, static_cast<std::int64_t>(k), inputs);
    x = outputs[0];
    for (std::size_t j = 0; j < segment.linearLayers.size(); ++j) {
      auto& states = static_cast<LMCommon::MambaCache&>(*caches[static_cast<std::size_t>(segment.linearLayers[j])]);
      // Output 0 is x, so delta-net layer j of the segment has its states at 2j + 1 and 2j + 2;
      // for j = 1 these are 3 and 4.
      states.setSlot(0, outputs[2 * j + 1]);
      states.setSlot(1, outputs[2 * j + 2]);
      // Setting the offset last makes it exactly one more than before, whether or not advance
      // moves it too.
      const std::int64_t before = states.offset();
      states.advance(1);
      states.setOffset(before + 1);
    }
    pending.clear();
    if (segment.attentionPreLayer) {
      const auto a = static_cast<std::size_t>(*segment.attentionPreLayer);
      const auto at = static_cast<std::size_t>(segment.attentionOutputOffset());
      const Qwen35Attention& attention = layer(*segment.attentionPreLayer).attention();
      LMCommon::KVCache* cache = caches[a].get();
      // From at onward the outputs are queries, gate, keys, values, as runSegment appends them.
      // Both rotations come before the cache update, so queries and keys are rotated for the same
      // position.
      const Array queries = LMCommon::applyRotaryPosition(attention.rope(), outputs[at], cache);
      const Array keys = LMCommon::applyRotaryPosition(attention.rope(), outputs[at + 2], cache);
      const Array core = LMCommon::attentionWithCacheUpdate(queries, keys, outputs[at + 3], cache, attention.scale(),
                                                            LMCommon::AttentionMaskMode::none());
      pending = {core, outputs[at + 1]};
    }
  }
  return x;
}

// Must name the modules runSegment uses for the same k, which is why the norm joins the last
// segment's list.
std::vector<const Module*> Qwen3NextModelInner::segmentModules(std::int64_t k) const {
  std::vector<const Module*> modules;
  for (std::int64_t i : decodeSegments_.at(static_cast<std::size_t>(k)).layerIndices())
    modules.push_back(children("layers").at(static_cast<std::size_t>(i)).get());
  if (k + 1 == static_cast<std::int64_t>(decodeSegments_.size())) modules.push_back(child("norm").get());
  return modules;
}

// Inputs are x, then core and gate if an attention layer is to be finished, then a state pair per
// delta-net layer. With three delta-net layers and attention on both sides, that is 3 + 6 = 9
// inputs and 1 + 6 + 4 = 11 outputs, with queries at index 7.
std::vector<Array> Qwen3NextModelInner::runSegment(std::int64_t k, const std::vector<Array>& inputs) const {
  const LMCommon::CompiledDecodeSegment& segment = decodeSegments_.at(static_cast<std::size_t>(k));
  Array x = inputs.at(0);
  if (segment.attentionPostLayer) x = layer(*segment.attentionPostLayer).finishAttention(x, inputs.at(1), inputs.at(2));
  // Reserves index 0 for x, whose final value is known only at the end, so the state pairs land at
  // their fixed indices.
  std::vector<Array> outputs{Array()};
  const auto offset = static_cast<std::size_t>(segment.stateInputOffset());
  for (std::size_t j = 0; j < segment.linearLayers.size(); ++j) {
    auto step =
        layer(segment.linearLayers[j]).deltaNetStep(x, inputs.at(offset + 2 * j), inputs.at(offset + 2 * j + 1));
    x = step.output;
    outputs.push_back(step.convState);
    outputs.push_back(step.recurrentState);
  }
  if (segment.attentionPreLayer) {
    // x itself stays un-normed and unprojected in output 0, because finishAttention needs it as
    // the residual.
    const Qwen35Attention::Projected p = layer(*segment.attentionPreLayer).attentionProjections(x);
    outputs.insert(outputs.end(), {p.queries, p.gate, p.keys, p.values});
  } else if (k + 1 == static_cast<std::int64_t>(decodeSegments_.size())) {
    x = norm(x);
  }
  outputs[0] = x;
  return outputs;
}

// MARK: - Model

Qwen3NextModel::Qwen3NextModel(const Qwen3NextConfiguration& configuration)
    : configuration_((configuration.validate(), configuration)),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  // The comma expression in the initializer list has already run validate, so a refused
  // configuration throws before kvHeads_ is sized or a module is built.
  setChild("model", std::make_shared<Qwen3NextModelInner>(configuration_));
  if (!configuration_.tieWordEmbeddings)
    setChild("lm_head",
             std::make_shared<arrays::nn::Linear>(configuration_.hiddenSize, configuration_.vocabularySize, false));
}

Qwen3NextModelInner& Qwen3NextModel::inner() const { return static_cast<Qwen3NextModelInner&>(*child("model")); }

// A one-dimensional input gains a batch axis of 1, and the logits keep that axis.
Array Qwen3NextModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const Array h = inner()(tokens, cache, true);
  if (configuration_.tieWordEmbeddings) return inner().embeddingAsLinear(h);
  return applyLinear(*this, "lm_head", h);
}

LMCommon::LanguageModel::Caches Qwen3NextModel::newCache(const LMCommon::GenerateParameters* parameters) {
  return hybridLayerCaches(configuration_.layerSettings(), parameters);
}

LMCommon::WeightMap Qwen3NextModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  // erase returns the following iterator, so the loop advances by hand only when an entry stays.
  // The match is anywhere in the name, not just at its start.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("mtp.") != std::string::npos ? weights.erase(it) : std::next(it);
  // The conversion below adds 1 to norm weights and so cannot be repeated; a map without this
  // per-expert key has to leave here unchanged.
  if (weights.empty() || !weights.count("model.layers.0.mlp.experts.0.up_proj.weight")) return weights;

  weights = stackExpertWeights(std::move(weights), configuration_.hiddenLayers, configuration_.numExperts, "mlp",
                               {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}});
  convertPublishedHybridWeights(weights, true);
  return weights;
}

std::vector<std::shared_ptr<Module>> Qwen3NextModel::loraLayers() const { return inner().children("layers"); }

std::optional<LMCommon::ToolCallFormat> Qwen3NextModel::toolCallFormat() const {
  return LMCommon::ToolCallFormat::xmlFunction;
}

std::optional<LMCommon::ReasoningConfig> Qwen3NextModel::reasoningConfig() const {
  return LMCommon::QwenReasoningProtocol::tagged();
}

}  // namespace LMText
