// A tiny hybrid model for the decode-segment tests: linear-attention layers
// (a two-tap convolution and the gated delta rule, two state slots per
// layer) interleaved with gated full-attention layers, each followed by a
// feed-forward block, with fixed random weights. Single-token steps run
// through compiled decode segments when `useSegments` is set and their
// conditions hold; everything else runs the layers one by one.
#pragma once

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/models/CompiledDecodeSegment.hpp>
#include <LMCommon/models/CompiledTrace.hpp>
#include <LMCommon/layers/GatedDelta.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace LMCommonTesting {

namespace hybrid {

using arrays::Array;
using arrays::nn::Linear;
using arrays::nn::Module;

inline constexpr std::int64_t vocabulary = 48;
inline constexpr std::int64_t hidden = 32;
// One key/value head serves both query heads. The attention output is 2 * 32 = 64 wide, twice the
// hidden width, and o_proj brings it back.
inline constexpr std::int64_t heads = 2, kvHeads = 1, headDim = 32;
inline constexpr std::int64_t keyHeads = 1, keyDim = 32, valueHeads = 2, valueDim = 16;
// Width of the joint projection that is later cut into queries, keys and values: 2 * 1 * 32 + 2 *
// 16 = 96.
inline constexpr std::int64_t mixedWidth = 2 * keyHeads * keyDim + valueHeads * valueDim;

// The explicit key makes the result depend on shape, seed and scale alone, so two models built
// from the same seed have equal weights.
inline Array randomArray(const arrays::Shape& shape, std::uint64_t seed, float scale) {
  return arrays::multiply(arrays::random::normal(shape, arrays::Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed)),
                          Array(scale));
}

inline std::shared_ptr<Linear> linear(std::int64_t in, std::int64_t out, std::uint64_t seed) {
  auto layer = std::make_shared<Linear>(in, out, false);
  // The weight is stored as [out, in]. Dividing by the root of the input width, about 0.18 for 32
  // inputs, keeps outputs near the scale of the inputs through the layers.
  layer->setParameter("weight", randomArray({out, in}, seed, 1.0f / std::sqrt(static_cast<float>(in))));
  return layer;
}

// Just a holder for the weight, scattered closely around 1; the layers fetch it and pass it to
// rmsNorm themselves.
inline std::shared_ptr<Module> norm(std::uint64_t seed) {
  auto module = std::make_shared<Module>();
  module->setParameter("weight", arrays::add(Array(1.0f), randomArray({hidden}, seed, 0.1f)));
  return module;
}

// Children come back as plain Modules, so the caller must name one that is a Linear: the cast
// result is dereferenced at once.
inline Array project(const std::shared_ptr<Module>& module, const Array& x) {
  return (*std::dynamic_pointer_cast<Linear>(module))(x);
}

inline Array l2Normalized(const Array& x) {
  // The small constant keeps the root finite for an all-zero vector, which then stays zero.
  return arrays::multiply(x, arrays::rsqrt(arrays::add(arrays::sum(arrays::square(x), -1, true), Array(1e-6f))));
}

// Feed-forward with its residual, after the post norm.
inline Array feedForward(const Module& layer, const Array& h) {
  // Works for both layer classes because each registers children named post_norm, up and down.
  const Array x = arrays::fast::rmsNorm(h, layer.child("post_norm")->parameter("weight"), 1e-6f);
  return arrays::add(h, project(layer.child("down"), arrays::silu(project(layer.child("up"), x))));
}

class LinearLayer : public Module {
 public:
  // Each weight gets its own seed, from seed to seed + 9; the model spaces its layers 100 apart,
  // so they do not overlap.
  explicit LinearLayer(std::uint64_t seed) {
    setChild("input_norm", norm(seed));
    setChild("in_proj", linear(hidden, mixedWidth, seed + 1));
    setChild("ab_proj", linear(hidden, 2 * valueHeads, seed + 2));
    setChild("out_proj", linear(valueHeads * valueDim, hidden, seed + 3));
    // Two taps, each with its own weight per channel: row 0 applies to the previous token and row
    // 1 to the current one.
    setParameter("conv", randomArray({2, mixedWidth}, seed + 4, 0.7f));
    setParameter("A_log", randomArray({valueHeads}, seed + 5, 0.5f));
    setParameter("dt_bias", randomArray({valueHeads}, seed + 6, 0.5f));
    setChild("post_norm", norm(seed + 7));
    setChild("up", linear(hidden, 2 * hidden, seed + 8));
    setChild("down", linear(2 * hidden, hidden, seed + 9));
  }

  // (hidden, convolution state, recurrent state); empty states start at 0.
  std::tuple<Array, Array, Array> operator()(const Array& h, const Array& conv, const Array& state) const {
    const std::int64_t batch = h.dim(0), length = h.dim(1);
    const Array x = arrays::fast::rmsNorm(h, child("input_norm")->parameter("weight"), 1e-6f);
    const Array projected = project(child("in_proj"), x);
    // Without a stored state the first token is convolved with a row of zeros as its predecessor.
    const Array previous = conv.valid() ? conv : arrays::zeros({batch, 1, mixedWidth}, projected.dtype());
    const Array window = arrays::concatenate({previous, projected}, 1);
    const Array taps = parameter("conv");
    // The window has one row more than the tokens. With three tokens, tap 0 reads rows 0 to 2 and
    // tap 1 rows 1 to 3, so output t mixes tokens t - 1 and t and never looks ahead.
    const Array mixed = arrays::silu(
        arrays::add(arrays::multiply(arrays::sliceAxis(window, 1, 0, length), arrays::sliceAxis(taps, 0, 0, 1)),
                    arrays::multiply(arrays::sliceAxis(window, 1, 1, length + 1), arrays::sliceAxis(taps, 0, 1, 2))));
    // The last row is the projection of the newest token, before taps and activation. Handing it
    // on lets the next call continue as if the sequence had not been cut, which single-token steps
    // rely on.
    const Array nextConv = arrays::sliceAxis(window, 1, length, length + 1);

    const std::int64_t keyWidth = keyHeads * keyDim;
    // Channels 0 to 31 are the queries, 32 to 63 the keys and 64 to 95 the values, the last split
    // into two heads of 16. Queries are normalised and also scaled by 1 / sqrt(32); keys are only
    // normalised.
    const Array q = arrays::multiply(
        l2Normalized(arrays::reshape(arrays::sliceAxis(mixed, 2, 0, keyWidth), {batch, length, keyHeads, keyDim})),
        Array(1.0f / std::sqrt(static_cast<float>(keyDim))));
    const Array k = l2Normalized(
        arrays::reshape(arrays::sliceAxis(mixed, 2, keyWidth, 2 * keyWidth), {batch, length, keyHeads, keyDim}));
    const Array v =
        arrays::reshape(arrays::sliceAxis(mixed, 2, 2 * keyWidth, mixedWidth), {batch, length, valueHeads, valueDim});
    // Taken from the normalised input, not from the convolved one: four channels, two for a and
    // two for b, one of each per value head.
    const Array ab = project(child("ab_proj"), x);
    const Array a = arrays::sliceAxis(ab, 2, 0, valueHeads);
    const Array b = arrays::sliceAxis(ab, 2, valueHeads, 2 * valueHeads);
    auto [y, nextState] =
        LMCommon::gatedDeltaUpdate(q, k, v, a, b, parameter("A_log"), parameter("dt_bias"), state, Array(), true);
    const Array out =
        arrays::add(h, project(child("out_proj"), arrays::reshape(y, {batch, length, valueHeads * valueDim})));
    // The order of the two states matches the cache slots: convolution in slot 0, recurrent state
    // in slot 1.
    return {feedForward(*this, out), nextConv, nextState};
  }
};

// Split into three steps so that pre and post, which depend only on their inputs and weights, can
// be part of compiled segments, while core, which reads and changes the cache, runs between them.
class AttentionLayer : public Module {
 public:
  explicit AttentionLayer(std::uint64_t seed) {
    setChild("input_norm", norm(seed));
    setChild("q_proj", linear(hidden, heads * headDim, seed + 1));
    setChild("gate_proj", linear(hidden, heads * headDim, seed + 2));
    setChild("k_proj", linear(hidden, kvHeads * headDim, seed + 3));
    setChild("v_proj", linear(hidden, kvHeads * headDim, seed + 4));
    setChild("o_proj", linear(heads * headDim, hidden, seed + 5));
    setChild("post_norm", norm(seed + 6));
    setChild("up", linear(hidden, 2 * hidden, seed + 7));
    setChild("down", linear(2 * hidden, hidden, seed + 8));
  }

  // Before the attention core: queries [B, H, L, D], the output gate
  // [B, L, H·D], keys and values [B, Hkv, L, D], none rotated yet.
  std::vector<Array> pre(const Array& h) const {
    const std::int64_t batch = h.dim(0), length = h.dim(1);
    const Array x = arrays::fast::rmsNorm(h, child("input_norm")->parameter("weight"), 1e-6f);
    auto heads4 = [&](const Array& y, std::int64_t count) {
      // [B, L, count * 32] becomes [B, count, L, 32].
      return arrays::transpose(arrays::reshape(y, {batch, length, count, headDim}), {0, 2, 1, 3});
    };
    // Callers pick the parts by position: 0 queries, 1 gate, 2 keys, 3 values. A new order would
    // have to be followed in layerByLayer and decodeThroughSegments.
    return {heads4(project(child("q_proj"), x), heads), project(child("gate_proj"), x),
            heads4(project(child("k_proj"), x), kvHeads), heads4(project(child("v_proj"), x), kvHeads)};
  }

  // The core: rotary positions at the cache's offset, then attention with
  // the cache update → [B, L, H·D].
  static Array core(const Array& queries, const Array& keys, const Array& values, LMCommon::KVCache& cache,
                    const LMCommon::AttentionMaskMode& mask) {
    // Read once, before the cache takes in the new keys, so queries and keys are rotated from the
    // same position. After a pass over seven prompt tokens the next token is at offset 7.
    const std::int64_t offset = cache.offset();
    const Array q = arrays::fast::rope(queries, static_cast<int>(headDim), false, 10000.0f, 1.0f, offset);
    const Array k = arrays::fast::rope(keys, static_cast<int>(headDim), false, 10000.0f, 1.0f, offset);
    const Array out =
        LMCommon::attentionWithCacheUpdate(q, k, values, &cache, 1.0f / std::sqrt(static_cast<float>(headDim)), mask);
    // Back from [B, H, L, D] to tokens first, with the heads joined to the same 64 channels as the
    // gate.
    return arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {out.dim(0), out.dim(2), heads * headDim});
  }

  // After the core: the gated output projection with its residual, then the
  // feed-forward block.
  Array post(const Array& h, const Array& attention, const Array& gate) const {
    // Attention and gate have the same shape, so each channel is scaled by its own factor between
    // 0 and 1.
    const Array gated = arrays::multiply(attention, arrays::sigmoid(gate));
    return feedForward(*this, arrays::add(h, project(child("o_proj"), gated)));
  }
};

}  // namespace hybrid

// Both paths read and write the same caches in the same form, so the path may change from one step
// to the next: a longer prompt fills the caches layer by layer, and single tokens then continue
// through the segments.
class HybridTestModel : public LMCommon::LanguageModel,
                        public arrays::nn::Module,
                        public LMCommon::CompiledTraceHolding {
 public:
  using Array = arrays::Array;

  // One flag per layer, true for a linear-attention layer.
  explicit HybridTestModel(std::vector<bool> linearFlags, std::uint64_t seed = 7)
      : linearFlags_(std::move(linearFlags)),
        decodeSegments(LMCommon::CompiledDecodeSegment::schedule(linearFlags_)),
        compiledSegments(
            static_cast<std::int64_t>(decodeSegments.size()),
            [](HybridTestModel& model, std::int64_t k) { return model.segmentModules(k); },
            [](HybridTestModel& model, std::int64_t k, const std::vector<Array>& inputs) {
              return model.runSegment(k, inputs);
            }) {
    auto embedding = std::make_shared<arrays::nn::Embedding>(hybrid::vocabulary, hybrid::hidden);
    embedding->setParameter("weight", hybrid::randomArray({hybrid::vocabulary, hybrid::hidden}, seed, 1.0f));
    setChild("embed_tokens", embedding);
    std::vector<std::shared_ptr<arrays::nn::Module>> layers;
    for (std::size_t i = 0; i < linearFlags_.size(); ++i) {
      // With the default seed 7, layer 0 starts at 107 and layer 1 at 207. A layer uses at most
      // ten consecutive seeds, so no layer shares one with another or with the embedding, norm and
      // head at 7 to 9.
      const std::uint64_t layerSeed = seed + 100 * (i + 1);
      if (linearFlags_[i])
        layers.push_back(std::make_shared<hybrid::LinearLayer>(layerSeed));
      else
        layers.push_back(std::make_shared<hybrid::AttentionLayer>(layerSeed));
    }
    setChildren("layers", layers);
    setChild("norm", hybrid::norm(seed + 1));
    setChild("lm_head", hybrid::linear(hybrid::hidden, hybrid::vocabulary, seed + 2));
  }

  // May be cleared after construction: it affects the choice made in forward and leaves the
  // weights as they are.
  bool useSegments = true;
  // Counts forward calls served by the segments, not single segments; plainPasses counts the
  // remaining calls.
  std::int64_t segmentSteps = 0;
  std::int64_t plainPasses = 0;

  // Members are initialised in declaration order, and each of these three needs the one before:
  // the flags give the schedule, and its length gives the number of traces. Keep them in this
  // order.
  const std::vector<bool> linearFlags_;
  const std::vector<LMCommon::CompiledDecodeSegment> decodeSegments;
  LMCommon::CompiledDecodeSegmentCache<HybridTestModel> compiledSegments;

  // Lets invalidateCompiledTraces drop the segment functions after weights were replaced.
  std::vector<LMCommon::CompiledTraceInvalidating*> compiledTraceItems() override { return {&compiledSegments}; }

  // One cache per layer, in layer order, because both paths look caches up by layer index. The
  // state slots of linear layers start out empty.
  Caches newCache(const LMCommon::GenerateParameters*) override {
    Caches caches;
    for (bool linear : linearFlags_)
      caches.push_back(linear ? std::shared_ptr<LMCommon::KVCache>(std::make_shared<LMCommon::MambaCache>())
                              : std::make_shared<LMCommon::KVCacheSimple>());
    return caches;
  }

  using LanguageModel::prepare;
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State>,
                                  const LMCommon::PrefillParameters&) override {
    const Array& tokens = input.text.tokens;
    const std::int64_t total = tokens.dim(-1);
    // Feeds all tokens but the last, for the effect on the caches; the logits are dropped. Eight
    // prompt tokens give one pass over seven, a single token gives none. The sequence arrives
    // without a batch axis, so one is added.
    if (total > 1) forward(arrays::expandDims(arrays::sliceAxis(tokens, -1, 0, total - 1), 0), &cache);
    // The last token is left for the first decode step, whose logits yield the first generated
    // token.
    return LMCommon::PrepareResult::tokens(LMCommon::LMInput::Text(arrays::sliceAxis(tokens, -1, total - 1, total)));
  }

  using LanguageModel::callAsFunction;
  Array callAsFunction(const Array& inputs, Caches* cache) override { return forward(inputs, cache); }

  Array forward(const Array& tokens, Caches* cache) {
    if (useSegments && segmentsApply(tokens, cache)) {
      ++segmentSteps;
      // The cache pointer may be dereferenced because segmentsApply refuses a null one. The head
      // is applied here for both paths, outside the compiled functions.
      return project("lm_head", decodeThroughSegments(tokens, *cache));
    }
    ++plainPasses;
    return project("lm_head", layerByLayer(tokens, cache));
  }

 private:
  Array project(const std::string& name, const Array& x) const { return hybrid::project(child(name), x); }
  const hybrid::LinearLayer& linearLayer(std::int64_t i) const {
    // Casting to a reference means a layer of the other kind raises std::bad_cast, and at() raises
    // on an index out of range.
    return dynamic_cast<const hybrid::LinearLayer&>(*children("layers").at(static_cast<std::size_t>(i)));
  }
  const hybrid::AttentionLayer& attentionLayer(std::int64_t i) const {
    return dynamic_cast<const hybrid::AttentionLayer&>(*children("layers").at(static_cast<std::size_t>(i)));
  }
  static LMCommon::MambaCache& stateCache(Caches& caches, std::int64_t i) {
    return dynamic_cast<LMCommon::MambaCache&>(*caches.at(static_cast<std::size_t>(i)));
  }

  // The segment path needs a single-token step with one cache per layer
  // (so no mask), both states present in every linear layer's cache and no
  // attention cache in quantised form.
  bool segmentsApply(const Array& tokens, Caches* caches) const {
    // The null test has to come first, since the size is read through the pointer.
    if (!caches || caches->size() != linearFlags_.size() || tokens.dim(-1) != 1) return false;
    for (std::size_t i = 0; i < linearFlags_.size(); ++i) {
      auto& cache = *(*caches)[i];
      if (linearFlags_[i]) {
        const auto* slots = dynamic_cast<const LMCommon::MambaCache*>(&cache);
        // New caches fail here until a layer-by-layer pass has filled both slots, so the first
        // step of a one-token prompt takes the plain path.
        if (!slots || !slots->slot(0).valid() || !slots->slot(1).valid()) return false;
      } else if (!LMCommon::usesPlainAttentionCacheRoute(cache)) {
        return false;
      }
    }
    return true;
  }

  Array layerByLayer(const Array& tokens, Caches* caches) {
    Array h = (*std::dynamic_pointer_cast<arrays::nn::Embedding>(child("embed_tokens")))(tokens);
    std::optional<LMCommon::AttentionMaskMode> mask;
    for (std::size_t i = 0; i < linearFlags_.size(); ++i) {
      const auto layer = static_cast<std::int64_t>(i);
      if (linearFlags_[i]) {
        Array conv, state;
        // Without caches both arrays stay empty, which the layer treats as a start from zero.
        if (caches) conv = stateCache(*caches, layer).slot(0), state = stateCache(*caches, layer).slot(1);
        auto [next, nextConv, nextState] = linearLayer(layer)(h, conv, state);
        if (caches) stateCache(*caches, layer).setSlot(0, nextConv), stateCache(*caches, layer).setSlot(1, nextState);
        h = next;
        continue;
      }
      auto& cache = *caches->at(i);
      // Built at the first attention layer and reused by the later ones, whose caches have taken
      // in the same tokens.
      if (!mask) mask = LMCommon::createAttentionMask(h.dim(1), &cache, std::nullopt, false);
      const auto parts = attentionLayer(layer).pre(h);
      h = attentionLayer(layer).post(h, hybrid::AttentionLayer::core(parts[0], parts[2], parts[3], cache, *mask),
                                     parts[1]);
    }
    // The final norm belongs to this path; in the other path the last segment applies it.
    return arrays::fast::rmsNorm(h, child("norm")->parameter("weight"), 1e-6f);
  }

  // Must name every module that runSegment reads for this k, because these are the weights the
  // compiled function depends on. An attention layer is listed by both segments that share it: the
  // one that prepares it and the one that finishes it.
  std::vector<const arrays::nn::Module*> segmentModules(std::int64_t k) const {
    std::vector<const arrays::nn::Module*> modules;
    for (std::int64_t layer : decodeSegments.at(static_cast<std::size_t>(k)).layerIndices())
      modules.push_back(children("layers").at(static_cast<std::size_t>(layer)).get());
    // The first and last segment also use the embedding and the final norm; a model without
    // attention layers has one segment that gets both.
    if (k == 0) modules.push_back(child("embed_tokens").get());
    if (k + 1 == static_cast<std::int64_t>(decodeSegments.size())) modules.push_back(child("norm").get());
    return modules;
  }

  // The segment's fixed layout: inputs [hidden or token ids, (attention
  // output, gate), two states per linear layer]; outputs [hidden, two new
  // states per linear layer, (queries, gate, keys, values)].
  std::vector<Array> runSegment(std::int64_t k, const std::vector<Array>& inputs) const {
    const auto& segment = decodeSegments.at(static_cast<std::size_t>(k));
    // Segment 0 receives token ids and embeds them; later segments receive the hidden state the
    // one before returned.
    Array h =
        k == 0 ? (*std::dynamic_pointer_cast<arrays::nn::Embedding>(child("embed_tokens")))(inputs[0]) : inputs[0];
    if (segment.attentionPostLayer) h = attentionLayer(*segment.attentionPostLayer).post(h, inputs[1], inputs[2]);
    // Holds place 0 for the hidden state, which is known only at the end, so that the states start
    // at index 1.
    std::vector<Array> outputs{Array()};
    const auto offset = static_cast<std::size_t>(segment.stateInputOffset());
    for (std::size_t j = 0; j < segment.linearLayers.size(); ++j) {
      // Example: in a segment that finishes an attention layer the offset is 3, so its second
      // linear layer (j = 1) reads inputs 5 and 6 and its new states become outputs 3 and 4.
      auto [next, conv, state] =
          linearLayer(segment.linearLayers[j])(h, inputs[offset + 2 * j], inputs[offset + 2 * j + 1]);
      h = next;
      outputs.push_back(conv);
      outputs.push_back(state);
    }
    if (segment.attentionPreLayer) {
      // pre leaves h as it is. That same h goes out as output 0, because post in the next segment
      // needs it for the residual.
      for (auto& part : attentionLayer(*segment.attentionPreLayer).pre(h)) outputs.push_back(part);
    } else if (k + 1 == static_cast<std::int64_t>(decodeSegments.size())) {
      h = arrays::fast::rmsNorm(h, child("norm")->parameter("weight"), 1e-6f);
    }
    outputs[0] = h;
    return outputs;
  }

  Array decodeThroughSegments(const Array& tokens, Caches& caches) {
    std::vector<Array> inputs{tokens};
    for (std::size_t k = 0; k < decodeSegments.size(); ++k) {
      const auto& segment = decodeSegments[k];
      for (std::int64_t layer : segment.linearLayers) {
        // Appended after the leading inputs, so the states land where stateInputOffset expects
        // them: at 1 in the first segment and at 3 in those that follow an attention layer.
        inputs.push_back(stateCache(caches, layer).slot(0));
        inputs.push_back(stateCache(caches, layer).slot(1));
      }
      // The compiled function gets states as inputs and returns new ones as outputs; it never
      // touches the caches, which are read before this call and written after it.
      const std::vector<Array> outputs = compiledSegments(*this, static_cast<std::int64_t>(k), inputs);
      for (std::size_t j = 0; j < segment.linearLayers.size(); ++j) {
        // Undoes the output layout: linear layer j has its convolution state at 2j + 1 and its
        // recurrent state at 2j + 2.
        stateCache(caches, segment.linearLayers[j]).setSlot(0, outputs[2 * j + 1]);
        stateCache(caches, segment.linearLayers[j]).setSlot(1, outputs[2 * j + 2]);
      }
      if (!segment.attentionPreLayer) return outputs[0];
      // With two linear layers in the segment this is 5, so queries, gate, keys and values are
      // outputs 5, 6, 7 and 8.
      const auto at = static_cast<std::size_t>(segment.attentionOutputOffset());
      auto& cache = *caches.at(static_cast<std::size_t>(*segment.attentionPreLayer));
      // Runs between two compiled segments because it updates the attention cache. A single new
      // token may attend to everything before it, so no mask is needed.
      const Array attention = hybrid::AttentionLayer::core(outputs[at], outputs[at + 2], outputs[at + 3], cache,
                                                           LMCommon::AttentionMaskMode::none());
      // Replaces the list instead of extending it, so the old states are gone and the next segment
      // finds hidden, attention output and gate at 0, 1 and 2.
      inputs = {outputs[0], attention, outputs[at + 1]};
    }
    return inputs[0];
  }
};

}  // namespace LMCommonTesting
