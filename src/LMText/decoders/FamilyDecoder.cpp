#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMText/decoders/BitLinear.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <algorithm>

namespace LMText {

using arrays::Array;

namespace {

std::shared_ptr<arrays::nn::Module> projection(std::int64_t in, std::int64_t out, bool bias, bool ternary) {
  if (ternary) return std::make_shared<BitLinear>(in, out, bias, false);
  return std::make_shared<arrays::nn::Linear>(in, out, bias);
}

}  // namespace

Array normChild(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  const auto layer = parent.child(name);
  if (const auto* rms = dynamic_cast<const RMSNorm*>(layer.get())) return (*rms)(x);
  if (const auto* layerNorm = dynamic_cast<const LayerNorm*>(layer.get())) return (*layerNorm)(x);
  throw arrays::ArrayError("layer '" + name + "' is not a norm");
}

FamilyAttention::FamilyAttention(const FamilyAttentionLayout& layout)
    : attentionHeads_(layout.attentionHeads),
      kvHeads_(layout.kvHeads),
      headDimensions_(layout.headDimensions),
      packed_(layout.packedProjection),
      joinedKey_(layout.joinedProjectionKey),
      outputKey_(layout.packedProjection ? "wo" : layout.outputKey),
      inputNorm_(layout.inputNormWidth.has_value()),
      outputSubNorm_(layout.outputSubNormWidth.has_value()),
      headNorms_(layout.headNorms),
      queryNormKey_(layout.queryNormKey),
      keyNormKey_(layout.keyNormKey),
      scale_(layout.scale) {
  const std::int64_t head = layout.headDimensions;
  const std::int64_t queryWidth = layout.attentionHeads * head;
  const std::int64_t kvWidth = layout.kvHeads * head;
  const bool qkvBias = layout.queryKeyValueBias;
  if (packed_) {
    setChild("wqkv", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, queryWidth + 2 * kvWidth, qkvBias));
    setChild("wo", std::make_shared<arrays::nn::Linear>(queryWidth, layout.hiddenSize, layout.outputBias));
  } else if (joinedKey_) {
    setChild(*joinedKey_, projection(layout.hiddenSize, queryWidth + 2 * kvWidth, qkvBias, layout.ternary));
    setChild(outputKey_, projection(queryWidth, layout.hiddenSize, layout.outputBias, layout.ternary));
  } else {
    const bool ternary = layout.ternary;
    setChild("q_proj", projection(layout.hiddenSize, queryWidth, qkvBias, ternary));
    setChild("k_proj", projection(layout.hiddenSize, kvWidth, qkvBias, ternary));
    setChild("v_proj", projection(layout.hiddenSize, kvWidth, qkvBias, ternary));
    setChild(outputKey_, projection(queryWidth, layout.hiddenSize, layout.outputBias, ternary));
  }
  if (layout.inputNormWidth) setChild("norm", std::make_shared<RMSNorm>(*layout.inputNormWidth, layout.normEps));
  if (layout.outputSubNormWidth)
    setChild("attn_sub_norm", std::make_shared<RMSNorm>(*layout.outputSubNormWidth, layout.normEps));
  if (headNorms_ == HeadNorms::fullWidthBeforeSplit) {
    setChild(queryNormKey_, std::make_shared<RMSNorm>(queryWidth, layout.normEps));
    setChild(keyNormKey_, std::make_shared<RMSNorm>(kvWidth, layout.normEps));
  } else if (headNorms_ != HeadNorms::none) {
    setChild(queryNormKey_, std::make_shared<RMSNorm>(head, layout.normEps));
    setChild(keyNormKey_, std::make_shared<RMSNorm>(head, layout.normEps));
  }
  rope_ = layout.makeRope();
}

std::vector<Array> FamilyAttention::project(const Array& input) const {
  const Array x = inputNorm_ ? normChild(*this, "norm", input) : input;
  const std::int64_t B = x.dim(0), L = x.dim(1);
  if (joinedKey_) {
    const std::int64_t queryWidth = attentionHeads_ * headDimensions_, kvWidth = kvHeads_ * headDimensions_;
    const Array joined = applyLinear(*this, *joinedKey_, x);
    return {arrays::reshape(arrays::sliceAxis(joined, 2, 0, queryWidth), {B, L, attentionHeads_, -1}),
            arrays::reshape(arrays::sliceAxis(joined, 2, queryWidth, queryWidth + kvWidth), {B, L, kvHeads_, -1}),
            arrays::reshape(arrays::sliceAxis(joined, 2, queryWidth + kvWidth, queryWidth + 2 * kvWidth),
                            {B, L, kvHeads_, -1})};
  }
  if (packed_) {
    // [B, L, kv heads, group + 2, D]: per key/value head its query heads,
    // then its key head, then its value head.
    const std::int64_t group = attentionHeads_ / kvHeads_;
    const Array qkv = arrays::reshape(applyLinear(*this, "wqkv", x), {B, L, kvHeads_, group + 2, headDimensions_});
    const Array queries =
        arrays::reshape(arrays::sliceAxis(qkv, 3, 0, group), {B, L, attentionHeads_, headDimensions_});
    const Array keys = arrays::reshape(arrays::sliceAxis(qkv, 3, group, group + 1), {B, L, kvHeads_, headDimensions_});
    const Array values =
        arrays::reshape(arrays::sliceAxis(qkv, 3, group + 1, group + 2), {B, L, kvHeads_, headDimensions_});
    return {queries, keys, values};
  }
  return {arrays::reshape(applyLinear(*this, "q_proj", x), {B, L, attentionHeads_, -1}),
          arrays::reshape(applyLinear(*this, "k_proj", x), {B, L, kvHeads_, -1}),
          arrays::reshape(applyLinear(*this, "v_proj", x), {B, L, kvHeads_, -1})};
}

Array FamilyAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                  LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  std::vector<Array> qkv = project(x);
  if (headNorms_ == HeadNorms::beforeRotation) {
    qkv[0] = normChild(*this, queryNormKey_, qkv[0]);
    qkv[1] = normChild(*this, keyNormKey_, qkv[1]);
  } else if (headNorms_ == HeadNorms::fullWidthBeforeSplit) {
    // [B, L, heads, D] viewed as [B, L, heads x D] for the norm.
    qkv[0] = arrays::reshape(normChild(*this, queryNormKey_, arrays::reshape(qkv[0], {B, L, -1})),
                             {B, L, attentionHeads_, headDimensions_});
    qkv[1] = arrays::reshape(normChild(*this, keyNormKey_, arrays::reshape(qkv[1], {B, L, -1})),
                             {B, L, kvHeads_, headDimensions_});
  }
  Array queries = arrays::transpose(qkv[0], {0, 2, 1, 3});
  Array keys = arrays::transpose(qkv[1], {0, 2, 1, 3});
  const Array values = arrays::transpose(qkv[2], {0, 2, 1, 3});

  queries = LMCommon::applyRotaryPosition(*rope_, queries, cache);
  keys = LMCommon::applyRotaryPosition(*rope_, keys, cache);
  if (headNorms_ == HeadNorms::afterRotation) {
    queries = normChild(*this, queryNormKey_, queries);
    keys = normChild(*this, keyNormKey_, keys);
  }

  Array output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  if (outputSubNorm_) output = normChild(*this, "attn_sub_norm", output);
  return applyLinear(*this, outputKey_, output);
}

XIELU::XIELU() {
  setParameter("alpha_p", arrays::nn::initialFull({1}, 0.55f));
  setParameter("alpha_n", arrays::nn::initialFull({1}, 0.55f));
  setParameter("beta", arrays::nn::initialFull({}, 0.5f));
  setParameter("eps", arrays::nn::initialFull({}, -1e-6f));
}

Array XIELU::operator()(const Array& x) const {
  const Array& beta = parameter("beta");
  const Array alphaP = arrays::softplus(parameter("alpha_p"));
  const Array alphaN = arrays::add(beta, arrays::softplus(parameter("alpha_n")));
  const Array betaX = arrays::multiply(beta, x);
  const Array positive = arrays::add(arrays::multiply(alphaP, arrays::square(x)), betaX);
  const Array saturated = arrays::subtract(arrays::exp(arrays::minimum(x, parameter("eps"))), Array(1.0f));
  const Array negative =
      arrays::add(arrays::subtract(arrays::multiply(alphaN, saturated), arrays::multiply(alphaN, x)), betaX);
  return arrays::astype(arrays::where(arrays::greater(x, Array(0.0f)), positive, negative), x.dtype());
}

FamilyMLP::FamilyMLP(const FamilyFeedForwardLayout& layout) : layout_(layout) {
  const std::int64_t H = layout.hiddenSize, I = layout.intermediateSize;
  switch (layout.form) {
    case FeedForwardForm::gated:
    case FeedForwardForm::squaredReluGated:
      setChild(layout.gateKey, projection(H, I, layout.bias, layout.ternary));
      setChild(layout.downKey, projection(I, H, layout.bias, layout.ternary));
      setChild(layout.upKey, projection(H, I, layout.bias, layout.ternary));
      break;
    case FeedForwardForm::fusedGateUp:
      setChild(layout.fusedKey, std::make_shared<arrays::nn::Linear>(H, 2 * I, layout.bias));
      setChild(layout.downKey, std::make_shared<arrays::nn::Linear>(I, H, layout.bias));
      break;
    case FeedForwardForm::xielu:
      setChild(layout.upKey, std::make_shared<arrays::nn::Linear>(H, I, layout.bias));
      setChild(layout.downKey, std::make_shared<arrays::nn::Linear>(I, H, layout.bias));
      setChild("act_fn", std::make_shared<XIELU>());
      break;
  }
  if (layout.subNorm) setChild("ffn_sub_norm", std::make_shared<RMSNorm>(I, layout.subNormEps));
  if (layout.inputNormEps) setChild("norm", std::make_shared<RMSNorm>(H, *layout.inputNormEps));
}

Array FamilyMLP::operator()(const Array& input) const {
  const Array x = layout_.inputNormEps ? normChild(*this, "norm", input) : input;
  switch (layout_.form) {
    case FeedForwardForm::gated: {
      const Array gated =
          arrays::multiply(arrays::silu(applyLinear(*this, layout_.gateKey, x)), applyLinear(*this, layout_.upKey, x));
      return applyLinear(*this, layout_.downKey, gated);
    }
    case FeedForwardForm::squaredReluGated: {
      const Array rectified = arrays::maximum(applyLinear(*this, layout_.gateKey, x), Array(0.0f));
      Array gated = arrays::multiply(arrays::square(rectified), applyLinear(*this, layout_.upKey, x));
      if (layout_.subNorm) gated = normChild(*this, "ffn_sub_norm", gated);
      return applyLinear(*this, layout_.downKey, gated);
    }
    case FeedForwardForm::fusedGateUp: {
      const std::vector<Array> halves =
          arrays::split(applyLinear(*this, layout_.fusedKey, x), 2, static_cast<int>(x.ndim()) - 1);
      return applyLinear(*this, layout_.downKey, arrays::multiply(arrays::silu(halves[0]), halves[1]));
    }
    case FeedForwardForm::xielu: {
      const auto& act = static_cast<const XIELU&>(*child("act_fn"));
      return applyLinear(*this, layout_.downKey, act(applyLinear(*this, layout_.upKey, x)));
    }
  }
  return x;
}

FamilyBlock::FamilyBlock(const FamilyBlockLayout& layout, const FamilyAttentionLayout& attention,
                         const FamilyFeedForwardLayout& feedForward)
    : layout_(layout) {
  setChild(layout.attentionKey, std::make_shared<FamilyAttention>(attention));
  setChild(layout.mlpKey, std::make_shared<FamilyMLP>(feedForward));
  const ResidualForm form = layout.residual;
  if (form != ResidualForm::postNorm && form != ResidualForm::normsInside)
    setChild(layout.inputNormKey, layout.makeNorm());
  if (form != ResidualForm::parallel && form != ResidualForm::normsInside)
    setChild(layout.postNormKey, layout.makeNorm());
  if (layout.residual == ResidualForm::postNorm) setChild(layout.mlpOutputNormKey, layout.makeNorm());
  if (layout.residual == ResidualForm::sandwich) {
    setChild(layout.attentionOutputNormKey, layout.makeNorm());
    setChild(layout.mlpOutputNormKey, layout.makeNorm());
  }
}

Array FamilyBlock::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache) const {
  const auto& attention = static_cast<const FamilyAttention&>(*child(layout_.attentionKey));
  const auto& mlp = static_cast<const FamilyMLP&>(*child(layout_.mlpKey));
  switch (layout_.residual) {
    case ResidualForm::preNorm: {
      auto scaled = [&](const Array& branch) {
        return layout_.residualMultiplier ? arrays::multiply(branch, Array(*layout_.residualMultiplier)) : branch;
      };
      const Array h = arrays::add(x, scaled(attention(normChild(*this, layout_.inputNormKey, x), mask, cache)));
      return arrays::add(h, scaled(mlp(normChild(*this, layout_.postNormKey, h))));
    }
    case ResidualForm::sandwich: {
      const Array attended = attention(normChild(*this, layout_.inputNormKey, x), mask, cache);
      const Array h = arrays::add(x, normChild(*this, layout_.attentionOutputNormKey, attended));
      const Array fed = mlp(normChild(*this, layout_.postNormKey, h));
      return arrays::add(h, normChild(*this, layout_.mlpOutputNormKey, fed));
    }
    case ResidualForm::parallel: {
      const Array n = normChild(*this, layout_.inputNormKey, x);
      return arrays::add(arrays::add(attention(n, mask, cache), mlp(n)), x);
    }
    case ResidualForm::normsInside: {
      const Array h = arrays::add(x, attention(x, mask, cache));
      return arrays::add(h, mlp(h));
    }
    case ResidualForm::postNorm: {
      const Array h = arrays::add(x, normChild(*this, layout_.postNormKey, attention(x, mask, cache)));
      return arrays::add(h, normChild(*this, layout_.mlpOutputNormKey, mlp(h)));
    }
  }
  return x;
}

FamilyDecoderInner::FamilyDecoderInner(const FamilyDecoderLayout& layout)
    : embeddingKey_(layout.embeddingKey),
      embeddingMultiplier_(layout.embeddingMultiplier),
      localLayers_(layout.localLayers),
      slidingWindow_(layout.slidingWindow) {
  setChild(embeddingKey_, std::make_shared<arrays::nn::Embedding>(layout.vocabularySize, layout.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  for (std::int64_t i = 0; i < layout.hiddenLayers; ++i)
    blocks.push_back(std::make_shared<FamilyBlock>(
        layout.block, layout.attentionOfLayer ? layout.attentionOfLayer(i) : layout.attention,
        layout.feedForwardOfLayer ? layout.feedForwardOfLayer(i) : layout.feedForward));
  setChildren("layers", std::move(blocks));
  setChild("norm", layout.block.makeNorm());
}

Array FamilyDecoderInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  const auto embedding = child(embeddingKey_);
  Array h;
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(embedding.get()))
    h = (*plain)(inputs);
  else
    h = static_cast<const arrays::nn::QuantizedEmbedding&>(*embedding)(inputs);
  if (embeddingMultiplier_) h = arrays::multiply(h, Array(*embeddingMultiplier_));

  const auto& blocks = children("layers");
  auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* {
    return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
  };
  auto isLocal = [&](std::size_t i) { return i < localLayers_.size() && localLayers_[i]; };
  // Each kind's mask follows the cache of the first layer of that kind.
  std::optional<std::size_t> firstGlobal, firstLocal;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto& first = isLocal(i) ? firstLocal : firstGlobal;
    if (!first) first = i;
  }
  const LMCommon::AttentionMaskMode globalMask =
      LMCommon::createAttentionMask(h, firstGlobal ? cacheOf(*firstGlobal) : cacheOf(0), std::nullopt, false);
  const LMCommon::AttentionMaskMode localMask =
      firstLocal ? LMCommon::createAttentionMask(h, cacheOf(*firstLocal), slidingWindow_, false) : globalMask;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    h = static_cast<const FamilyBlock&>(*blocks[i])(h, isLocal(i) ? localMask : globalMask, cacheOf(i));
  return normChild(*this, "norm", h);
}

Array FamilyDecoderInner::embeddingAsLinear(const Array& h) const {
  const auto embedding = child(embeddingKey_);
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(embedding.get())) return plain->asLinear(h);
  return static_cast<const arrays::nn::QuantizedEmbedding&>(*embedding).asLinear(h);
}

FamilyDecoderModel::FamilyDecoderModel(const FamilyDecoderLayout& layout)
    : vocabularySize_(layout.vocabularySize),
      kvHeads_(!layout.kvHeadsOfLayers.empty()
                   ? layout.kvHeadsOfLayers
                   : std::vector<std::int64_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, layout.hiddenLayers)),
                                               layout.kvHeads)),
      innerKey_(layout.innerKey),
      headKey_(layout.headKey),
      logitsMultiplier_(layout.logitsMultiplier),
      logitsDivisor_(layout.logitsDivisor),
      localLayers_(layout.localLayers),
      slidingWindow_(layout.slidingWindow) {
  setChild(innerKey_, std::make_shared<FamilyDecoderInner>(layout));
  if (headKey_)
    setChild(*headKey_, std::make_shared<arrays::nn::Linear>(layout.hiddenSize, layout.vocabularySize, false));
}

Array FamilyDecoderModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const FamilyDecoderInner&>(*child(innerKey_));
  return head(inner(tokens, cache));
}

LMCommon::LMOutput FamilyDecoderModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                           const std::optional<LMCommon::LMOutput::State>&) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  const auto& inner = static_cast<const FamilyDecoderInner&>(*child(innerKey_));
  return LMCommon::LMOutput(head(LMCommon::lastPosition(inner(tokens, cache))));
}

Array FamilyDecoderModel::head(const Array& h) const {
  const auto& inner = static_cast<const FamilyDecoderInner&>(*child(innerKey_));
  Array logits = headKey_ ? applyLinear(*this, *headKey_, h) : inner.embeddingAsLinear(h);
  if (logitsMultiplier_) logits = arrays::multiply(logits, Array(*logitsMultiplier_));
  if (logitsDivisor_) logits = arrays::divide(logits, Array(*logitsDivisor_));
  return logits;
}

LMCommon::LanguageModel::Caches FamilyDecoderModel::newCache(const LMCommon::GenerateParameters* parameters) {
  if (localLayers_.empty()) return LLMModel::newCache(parameters);
  Caches caches;
  for (std::size_t i = 0; i < kvHeads_.size(); ++i)
    caches.push_back(
        LMCommon::makeLayerKVCache(parameters, slidingWindow_, i < localLayers_.size() && localLayers_[i]));
  return caches;
}

std::vector<std::shared_ptr<arrays::nn::Module>> FamilyDecoderModel::loraLayers() const {
  return child(innerKey_)->children("layers");
}

LMCommon::WeightMap dropWeightsContaining(LMCommon::WeightMap weights, const std::string& fragment) {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find(fragment) != std::string::npos ? weights.erase(it) : std::next(it);
  return weights;
}

}  // namespace LMText
