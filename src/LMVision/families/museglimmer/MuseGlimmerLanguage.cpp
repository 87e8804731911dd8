/*
 * Turns token ids or ready embeddings into vocabulary logits for a single prompt row. The
 * constructor checks the configuration, builds the decoder layers and remembers one representative
 * layer for each attention kind. A forward pass makes its masks from the caches of those
 * representatives, then hands every layer the mask of its kind and its own cache, so cache i
 * belongs to layer i throughout. What one call leaves in the caches is the context of the next,
 * which is why positions and masks are derived from them and not from the input alone.
 */
#include <LMVision/families/museglimmer/MuseGlimmerLanguage.hpp>

#include <LMVision/VLMError.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMText/decoders/DenseDecoder.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <cmath>

namespace LMVision {

using arrays::Array;

namespace {

// Runs the check inside the member initialiser list, so a refused configuration throws before any
// layer is built. The layer constructors index the per-layer lists without a bounds check and rely
// on this.
const MuseGlimmerTextConfiguration& validatedMuseText(const MuseGlimmerTextConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

class MuseTextAttention : public arrays::nn::Module {
 public:
  // The query width is heads times head width and need not equal the hidden size: the defaults
  // give 32 · 128 = 4096 for queries and 2 · 128 = 256 for keys and values, against a hidden size
  // of 6656. The gate is as wide as the queries because it multiplies the joined heads, and it has
  // no bias whatever attentionBias says.
  MuseTextAttention(const MuseGlimmerTextConfiguration& c, std::int64_t layer)
      : heads_(c.attentionHeads),
        kvHeads_(c.kvHeads),
        headDim_(c.headDimensions),
        eps_(c.rmsNormEps),
        qkScale_(c.qkScaleFactor),
        theta_(c.layerRopeTheta[static_cast<std::size_t>(layer)]) {
    const std::int64_t q = heads_ * headDim_, kv = kvHeads_ * headDim_;
    setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, q, c.attentionBias));
    setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kv, c.attentionBias));
    setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kv, c.attentionBias));
    setChild("o_proj", std::make_shared<arrays::nn::Linear>(q, c.hiddenSize, c.attentionBias));
    setChild("gate_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, q, false));
  }
  std::string typeName() const override { return "MuseGlimmerTextAttention"; }

  Array operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache) const {
    const std::int64_t b = x.dim(0), l = x.dim(1);
    Array q = arrays::reshape(LMText::applyLinear(*this, "q_proj", x), {b, l, heads_, headDim_});
    Array k = arrays::reshape(LMText::applyLinear(*this, "k_proj", x), {b, l, kvHeads_, headDim_});
    Array v = arrays::reshape(LMText::applyLinear(*this, "v_proj", x), {b, l, kvHeads_, headDim_});
    // The norm runs over the last axis, which after the reshape is a single head, so each head is
    // normalised on its own. With both sides at unit mean square, the query factor alone sets how
    // large the attention scores can grow.
    q = arrays::multiply(museRMSNormNoScale(q, eps_), arrays::Array::scalar(qkScale_, q.dtype()));
    k = museRMSNormNoScale(k, eps_);
    q = arrays::transpose(q, {0, 2, 1, 3});
    k = arrays::transpose(k, {0, 2, 1, 3});
    v = arrays::transpose(v, {0, 2, 1, 3});
    // A θ of exactly 0 marks a layer without rotary positions. The offset is read before the
    // attention call below is handed the cache, so new tokens are numbered from the count already
    // held; without a cache they start at 0.
    if (theta_ != 0.0f) {
      const std::int64_t offset = cache ? cache->offset() : 0;
      const int dims = static_cast<int>(headDim_);
      q = arrays::fast::rope(q, dims, false, theta_, 1.0f, offset);
      k = arrays::fast::rope(k, dims, false, theta_, 1.0f, offset);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim_));
    Array o = LMCommon::attentionWithCacheUpdate(q, k, v, cache, scale, mask);
    // Puts the length axis back in front of the heads before joining them; reshaping without the
    // transpose would mix tokens with heads.
    o = arrays::reshape(arrays::transpose(o, {0, 2, 1, 3}), {b, l, heads_ * headDim_});
    // The gate is computed from the layer input x, not from the attention result, and scales each
    // channel by a factor between 0 and 1 before the heads are mixed by o_proj.
    o = arrays::multiply(o, arrays::sigmoid(LMText::applyLinear(*this, "gate_proj", x)));
    return LMText::applyLinear(*this, "o_proj", o);
  }

 private:
  std::int64_t heads_, kvHeads_, headDim_;
  float eps_, qkScale_, theta_;
};

class MuseTextMLP : public arrays::nn::Module {
 public:
  explicit MuseTextMLP(const MuseGlimmerTextConfiguration& c) {
    setChild("gate_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.intermediateSize, false));
    setChild("up_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.intermediateSize, false));
    setChild("down_proj", std::make_shared<arrays::nn::Linear>(c.intermediateSize, c.hiddenSize, false));
  }
  std::string typeName() const override { return "MuseGlimmerTextMLP"; }
  // The SiLU of one projection multiplies the other elementwise, so both must share the
  // intermediate width.
  Array operator()(const Array& x) const {
    const Array h =
        arrays::siluMultiply(LMText::applyLinear(*this, "gate_proj", x), LMText::applyLinear(*this, "up_proj", x));
    return LMText::applyLinear(*this, "down_proj", h);
  }
};

class MuseDecoderLayer : public arrays::nn::Module {
 public:
  MuseDecoderLayer(const MuseGlimmerTextConfiguration& c, std::int64_t layer) {
    setChild("self_attn", std::make_shared<MuseTextAttention>(c, layer));
    setChild("mlp", std::make_shared<MuseTextMLP>(c));
    setChild("input_layernorm", std::make_shared<MuseCenteredRMSNorm>(c.hiddenSize, c.rmsNormEps));
    setChild("post_attention_layernorm", std::make_shared<MuseCenteredRMSNorm>(c.hiddenSize, c.postNormEps));
    setChild("pre_feedforward_layernorm", std::make_shared<MuseCenteredRMSNorm>(c.hiddenSize, c.rmsNormEps));
    setChild("post_feedforward_layernorm", std::make_shared<MuseCenteredRMSNorm>(c.hiddenSize, c.postNormEps));
  }
  std::string typeName() const override { return "MuseGlimmerDecoderLayer"; }

  // Each branch is normalised on the way in and again on the way out, and only then added, so the
  // residual sum itself is never normalised here. The MLP reads h, which already contains the
  // attention result.
  Array operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache) const {
    const Array a = static_cast<const MuseTextAttention&>(*child("self_attn"))(norm("input_layernorm", x), mask, cache);
    const Array h = arrays::add(x, norm("post_attention_layernorm", a));
    const Array m = static_cast<const MuseTextMLP&>(*child("mlp"))(norm("pre_feedforward_layernorm", h));
    return arrays::add(h, norm("post_feedforward_layernorm", m));
  }

 private:
  // The cast is unchecked, so the name must be one of the four norms registered in the
  // constructor.
  Array norm(const char* name, const Array& x) const {
    return static_cast<const MuseCenteredRMSNorm&>(*child(name))(x);
  }
};

}  // namespace

// The stored weight is an offset from 1, so zeros stand for a plain RMS norm, not for an output of
// zero.
MuseCenteredRMSNorm::MuseCenteredRMSNorm(std::int64_t width, float eps) : eps_(eps) {
  setParameter("weight", arrays::zeros({width}, arrays::Dtype::Float32));
}

// Working in float32 matters for half-precision input: in float16 an eps of 1e-8 rounds to 0 and
// the square of any value from 256 up overflows. For x = [3, 4] the mean square is 12.5 and the
// result, with zero weights, is about [0.85, 1.13].
Array MuseCenteredRMSNorm::operator()(const Array& input) const {
  const Array x = arrays::astype(input, arrays::Dtype::Float32);
  const Array meanSquare = arrays::mean(arrays::square(x), -1, true);
  const Array n =
      arrays::multiply(x, arrays::rsqrt(arrays::add(meanSquare, arrays::Array::scalar(eps_, arrays::Dtype::Float32))));
  const Array scale = arrays::add(arrays::Array::scalar(1.0f, arrays::Dtype::Float32),
                                  arrays::astype(parameter("weight"), arrays::Dtype::Float32));
  return arrays::astype(arrays::multiply(n, scale), input.dtype());
}

// The empty array takes the place of the scale weight, which leaves the norm without parameters.
Array museRMSNormNoScale(const Array& x, float eps) { return arrays::fast::rmsNorm(x, Array(), eps); }

MuseGlimmerLanguageModel::MuseGlimmerLanguageModel(const MuseGlimmerTextConfiguration& configuration)
    : configuration_(validatedMuseText(configuration)) {
  const auto& c = configuration_;
  auto model = std::make_shared<arrays::nn::Module>();
  model->setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<MuseDecoderLayer>(c, i));
  model->setChildren("layers", std::move(layers));
  model->setChild("norm", std::make_shared<LMText::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("model", model);
  setChild("lm_head", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.vocabularySize, false));
  // Finds the first layer of each kind. With full layers at 3, 7, … 51 and the rest sliding,
  // fullIndex_ becomes 3 and slidingIndex_ 0. If no layer is full, fullIndex_ stays 0; if none
  // slides, slidingIndex_ stays empty and no window mask is built.
  bool fullFound = false;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
    const std::string& type = c.layerTypes[static_cast<std::size_t>(i)];
    if (type == "full_attention" && !fullFound) fullIndex_ = i, fullFound = true;
    if (type == "sliding_attention" && !slidingIndex_) slidingIndex_ = i;
  }
}

Array MuseGlimmerLanguageModel::embed(const Array& tokens) const {
  return museRMSNormNoScale(LMText::applyEmbedding(*child("model"), "embed_tokens", tokens), configuration_.rmsNormEps);
}

Array MuseGlimmerLanguageModel::operator()(const std::optional<Array>& tokens, Caches* cache,
                                           const std::optional<Array>& embeddings) const {
  const auto& c = configuration_;
  Array h;
  // Embeddings win when both inputs are given, and they must already be normalised, since the norm
  // in embed is skipped on this path.
  if (embeddings) {
    h = *embeddings;
  } else {
    if (!tokens) throw VLMError::processing("MuseGlimmer: neither token ids nor embeddings were given");
    h = embed(tokens->ndim() == 1 ? arrays::expandDims(*tokens, 0) : *tokens);
  }
  if (h.dim(0) != 1)
    throw VLMError::processing("MuseGlimmer runs one prompt row at a time, got " + std::to_string(h.dim(0)));
  const auto layerCount = static_cast<std::size_t>(c.hiddenLayers);
  // Surplus caches are accepted and left untouched; a null list means every layer runs without a
  // cache.
  if (cache && cache->size() < layerCount)
    throw VLMError::processing("MuseGlimmer: " + std::to_string(cache->size()) + " caches given for " +
                               std::to_string(c.hiddenLayers) + " layers");
  auto cacheAt = [&](std::int64_t i) -> LMCommon::KVCache* {
    return cache ? (*cache)[static_cast<std::size_t>(i)].get() : nullptr;
  };
  // Both masks are built before the loop, while the caches still hold the state from before this
  // call. One mask serves all layers of a kind, which requires the caches of that kind to have
  // advanced together.
  const LMCommon::AttentionMaskMode full = LMCommon::createAttentionMask(h, cacheAt(fullIndex_), std::nullopt, false);
  std::optional<LMCommon::AttentionMaskMode> sliding;
  if (slidingIndex_) sliding = LMCommon::createAttentionMask(h, cacheAt(*slidingIndex_), c.slidingWindow, false);
  const auto& layerList = child("model")->children("layers");
  for (std::size_t i = 0; i < layerList.size(); ++i) {
    const bool isSliding = c.isSliding(static_cast<std::int64_t>(i));
    // sliding holds a value whenever isSliding is true, because the constructor recorded an index
    // for the same layer type.
    h = static_cast<const MuseDecoderLayer&>(*layerList[i])(h, isSliding ? *sliding : full,
                                                            cacheAt(static_cast<std::int64_t>(i)));
  }
  h = static_cast<const LMText::RMSNorm&>(*child("model")->child("norm"))(h);
  Array logits = LMText::applyLinear(*this, "lm_head", h);
  logits = arrays::multiply(logits, arrays::Array::scalar(c.outputMultiplier, logits.dtype()));
  // Squeezes logits smoothly into the range from -cap to cap without changing their order: with a
  // cap of 20, a scaled logit of 20 becomes 20 · tanh(1) ≈ 15.2. The multiplier has to be applied
  // first, and a cap of 0 or less turns the step off.
  if (c.finalLogitSoftcapping > 0) {
    const Array cap = arrays::Array::scalar(c.finalLogitSoftcapping, logits.dtype());
    logits = arrays::multiply(arrays::tanh(arrays::divide(logits, cap)), cap);
  }
  return logits;
}

LMCommon::LanguageModel::Caches MuseGlimmerLanguageModel::newCache(
    const LMCommon::GenerateParameters* parameters) const {
  Caches caches;
  // Caches are appended in layer order, since the forward pass looks them up by layer index.
  for (std::int64_t i = 0; i < configuration_.hiddenLayers; ++i)
    caches.push_back(LMCommon::makeLayerKVCache(parameters, configuration_.slidingWindow, configuration_.isSliding(i)));
  return caches;
}

std::vector<std::int64_t> MuseGlimmerLanguageModel::kvHeads() const {
  return std::vector<std::int64_t>(static_cast<std::size_t>(configuration_.hiddenLayers), configuration_.kvHeads);
}

std::vector<std::shared_ptr<arrays::nn::Module>> MuseGlimmerLanguageModel::layers() const {
  return child("model")->children("layers");
}

}  // namespace LMVision
