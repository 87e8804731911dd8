/*
 * Builds and runs decoders whose layers combine configurable attention with either routed experts
 * or a dense feed-forward. Layout structs decide at construction which child modules exist and
 * under which keys, and the call operators repeat the same tests on the stored layout to find
 * those children again, so both sides must change together. A forward pass embeds the tokens,
 * makes one mask for full and one for sliding layers, runs each layer with its own cache,
 * normalises, and projects onto the vocabulary. Helpers at the end assemble per-layer layouts and
 * check partial rotary widths.
 */
#include <LMText/families/moe/RoutedMoELayers.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/QuantizedAttention.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>
#include <arrays/InitialValues.hpp>

#include <cmath>
#include <map>
#include <stdexcept>

namespace LMText {

using arrays::Array;

namespace {

// The dotted path split at its dots.
std::vector<std::string> pieces(const std::string& path) {
  // "a.b.c" gives a, b and c, and a path without dots gives one piece. An empty path gives one
  // empty name, not an empty list, which is why callers test an optional path for emptiness first.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back(path.substr(start));
  return out;
}

// Plain modules holding the router and the bias below the block, made once
// per dotted path.
class Holders {
 public:
  explicit Holders(arrays::nn::Module& root) : root_(root) {}
  // Walks down from the root, creating what is not there yet, and returns the root itself for an
  // empty list. Modules are remembered by full path so that the router and the bias can share a
  // parent: with a weight-only router at "a" and a bias at "a.b", both requests reach the same
  // module "a".
  arrays::nn::Module& at(const std::vector<std::string>& names) {
    arrays::nn::Module* at = &root_;
    std::string path;
    for (const std::string& name : names) {
      path += "." + name;
      auto& made = made_[path];
      if (!made) {
        made = std::make_shared<arrays::nn::Module>();
        at->setChild(name, made);
      }
      at = made.get();
    }
    return *at;
  }

 private:
  arrays::nn::Module& root_;
  std::map<std::string, std::shared_ptr<arrays::nn::Module>> made_;
};

// The reading counterpart of Holders. Children are dereferenced without a check, so the names must
// be those the constructor registered.
const arrays::nn::Module& moduleAt(const arrays::nn::Module& root, const std::vector<std::string>& names) {
  const arrays::nn::Module* at = &root;
  for (const std::string& name : names) at = at->child(name).get();
  return *at;
}

// The constructor registers a plain embedding, but quantisation can put a quantised one under the
// same key. The type is therefore tested on each call, and anything that is not plain must be the
// quantised kind.
Array embed(const arrays::nn::Module& embedding, const Array& ids) {
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(&embedding)) return (*plain)(ids);
  return static_cast<const arrays::nn::QuantizedEmbedding&>(embedding)(ids);
}

Array embeddingAsLinear(const arrays::nn::Module& embedding, const Array& h) {
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(&embedding)) return plain->asLinear(h);
  return static_cast<const arrays::nn::QuantizedEmbedding&>(embedding).asLinear(h);
}

}  // namespace

// The scale is one over the square root of the head width, so a width of 64 gives 0.125. It
// follows the query and key width even when values have a width of their own.
RoutedAttention::RoutedAttention(const RoutedAttentionLayout& layout)
    : layout_(layout), scale_(static_cast<float>(std::pow(static_cast<double>(layout.headDim), -0.5))) {
  // Zero or less means that values share the head width. This is settled first because the
  // projection sizes below depend on it.
  if (layout_.valueHeadDim <= 0) layout_.valueHeadDim = layout_.headDim;
  const std::int64_t D = layout_.hiddenSize, query = layout_.heads * layout_.headDim;
  const std::int64_t key = layout_.kvHeads * layout_.headDim, value = layout_.kvHeads * layout_.valueHeadDim;
  const bool bias = layout_.queryKeyValueBias;
  if (layout_.joinedKey) {
    // One projection yields all three parts. With 8 heads, 2 key-value heads and a width of 64
    // throughout, it puts out 512 + 128 + 128 = 768 features, which the call operator cuts at 512
    // and 640.
    setChild(*layout_.joinedKey, std::make_shared<arrays::nn::Linear>(D, query + key + value, bias));
  } else {
    setChild("q_proj", std::make_shared<arrays::nn::Linear>(D, query, bias));
    setChild("k_proj", std::make_shared<arrays::nn::Linear>(D, key, bias));
    setChild("v_proj", std::make_shared<arrays::nn::Linear>(D, value, bias));
  }
  // Attention returns vectors of the value width, so the output projection is sized by
  // valueHeadDim and not by headDim.
  setChild(layout_.outputKey,
           std::make_shared<arrays::nn::Linear>(layout_.heads * layout_.valueHeadDim, D, layout_.outputBias));
  if (layout_.norms != RoutedAttentionLayout::Norms::none) {
    const bool full = layout_.norms == RoutedAttentionLayout::Norms::fullWidth;
    // A full-width norm sees all heads joined, before the reshape; a per-head norm sees one head
    // at a time and so needs only headDim weights.
    setChild(layout_.queryNormKey, std::make_shared<RMSNorm>(full ? query : layout_.headDim, layout_.normEps));
    setChild(layout_.keyNormKey, std::make_shared<RMSNorm>(full ? key : layout_.headDim, layout_.normEps));
  }
  if (layout_.outputGate) setChild("gate_proj", std::make_shared<arrays::nn::Linear>(D, query, false));
  if (layout_.sinks)
    setParameter("attention_sink_bias", arrays::nn::initialOnes({layout_.heads}, arrays::Dtype::Float32));
  // Without a factory rope_ stays null, and the call operator skips the rotation.
  if (layout_.makeRope) rope_ = layout_.makeRope();
}

Array RoutedAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                  LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  const std::int64_t H = layout_.heads, K = layout_.kvHeads, D = layout_.headDim;
  Array q, k, v;
  if (layout_.joinedKey) {
    // The numbers are cut positions, not sizes, and the order of query, key and value is fixed by
    // the joined projection.
    const std::vector<Array> parts = arrays::split(applyLinear(*this, *layout_.joinedKey, x), {H * D, (H + K) * D}, -1);
    q = parts[0], k = parts[1], v = parts[2];
  } else {
    q = applyLinear(*this, "q_proj", x), k = applyLinear(*this, "k_proj", x), v = applyLinear(*this, "v_proj", x);
  }
  if (layout_.norms == RoutedAttentionLayout::Norms::fullWidth) {
    q = normChild(*this, layout_.queryNormKey, q);
    k = normChild(*this, layout_.keyNormKey, k);
  }
  // The last width is left to be inferred, because values may be wider or narrower per head than
  // queries and keys.
  q = arrays::reshape(q, {B, L, H, -1});
  k = arrays::reshape(k, {B, L, K, -1});
  v = arrays::reshape(v, {B, L, K, -1});
  // This has to follow the reshape, when the last axis is a single head, just as the full-width
  // form has to precede it.
  if (layout_.norms == RoutedAttentionLayout::Norms::perHead) {
    q = normChild(*this, layout_.queryNormKey, q);
    k = normChild(*this, layout_.keyNormKey, k);
  }
  Array queries = arrays::transpose(q, {0, 2, 1, 3});
  Array keys = arrays::transpose(k, {0, 2, 1, 3});
  const Array values = arrays::transpose(v, {0, 2, 1, 3});
  // Both rotations take place before the cache is updated; afterwards the cache would already
  // count the tokens of this call, and their positions would be shifted.
  if (rope_) {
    queries = LMCommon::applyRotaryPosition(*rope_, queries, cache);
    keys = LMCommon::applyRotaryPosition(*rope_, keys, cache);
  }
  Array output;
  if (!layout_.sinks) {
    output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  } else {
    // The sinks join every route that attends here: the quantised cache's
    // attention takes them as the plain attention does.
    const Array& sinks = parameter("attention_sink_bias");
    // The quantised cache is tested before the general branch because its update hands back
    // quantised keys and values, which need the matching attention routine. A null cache fails
    // this cast and the next test, and so reaches the last branch.
    if (auto* quantized = dynamic_cast<LMCommon::QuantizedKVCacheProtocol*>(cache)) {
      auto [quantizedKeys, quantizedValues] = quantized->updateQuantized(keys, values);
      output = LMCommon::quantizedScaledDotProductAttention(queries, quantizedKeys, quantizedValues, scale_, mask,
                                                            quantized->groupSize(), quantized->bits(),
                                                            quantized->mode(), sinks);
    } else if (cache) {
      auto [cachedKeys, cachedValues] = cache->update(keys, values);
      output = arrays::fast::scaledDotProductAttention(queries, cachedKeys, cachedValues, scale_,
                                                       LMCommon::fastAttentionMask(mask), sinks);
    } else {
      output = arrays::fast::scaledDotProductAttention(queries, keys, values, scale_, LMCommon::fastAttentionMask(mask),
                                                       sinks);
    }
  }
  // Brings the heads back next to each other and joins them, giving heads times valueHeadDim
  // features, as the output projection expects.
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  // The gate is computed from the layer input, not from the attended values. It has heads times
  // headDim features, so using it requires values of the same width as the heads.
  if (layout_.outputGate) output = arrays::multiply(output, arrays::sigmoid(applyLinear(*this, "gate_proj", x)));
  return applyLinear(*this, layout_.outputKey, output);
}

RoutedDenseMLP::RoutedDenseMLP(std::int64_t hiddenSize, std::int64_t intermediateSize, bool bias) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(hiddenSize, intermediateSize, bias));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(intermediateSize, hiddenSize, bias));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(hiddenSize, intermediateSize, bias));
}

Array RoutedDenseMLP::operator()(const Array& x) const {
  // Two projections of the same input are multiplied elementwise at the intermediate width, then
  // brought back to the hidden size.
  return applyLinear(
      *this, "down_proj",
      LMCommon::compiledSiluProduct(applyLinear(*this, "gate_proj", x), applyLinear(*this, "up_proj", x)));
}

RoutedExperts::RoutedExperts(const RoutedExpertsLayout& layout) : layout_(layout) {
  const std::int64_t D = layout.hiddenSize, E = layout.routing.experts;
  Holders holders(*this);
  std::vector<std::string> router = pieces(layout.routerPath);
  // Both forms leave the matrix at the router path followed by "weight", with one row per expert.
  // They differ in whether it is a bare parameter or belongs to a linear module, and route must
  // make the same choice.
  if (layout.routerWeightOnly) {
    holders.at(router).setParameter("weight", arrays::nn::initialZeros({E, D}, arrays::Dtype::Float32));
  } else {
    const std::string last = router.back();
    router.pop_back();
    holders.at(router).setChild(last, std::make_shared<arrays::nn::Linear>(D, E, false));
  }
  // The last piece names the parameter and the rest its holder, so a path of one piece puts the
  // bias directly on this block.
  if (!layout.biasPath.empty()) {
    std::vector<std::string> bias = pieces(layout.biasPath);
    const std::string biasName = bias.back();
    bias.pop_back();
    holders.at(bias).setParameter(biasName, arrays::nn::initialZeros({E}, arrays::Dtype::Float32));
  }
  // Without an explicit activation, the expert layer's own default is used.
  if (layout.activation)
    setChild(layout.expertsKey,
             std::make_shared<LMCommon::SwitchGLU>(D, layout.expertSize, E, *layout.activation, layout.expertBias));
  else
    setChild(layout.expertsKey, std::make_shared<LMCommon::SwitchGLU>(D, layout.expertSize, E, layout.expertBias));
  if (layout.sharedSize)
    setChild("shared_experts", std::make_shared<RoutedDenseMLP>(D, *layout.sharedSize, layout.sharedBias));
}

Array RoutedExperts::bias() const {
  // An empty array stands for "no bias" and is passed on to the routing function as it is.
  if (layout_.biasPath.empty()) return Array();
  std::vector<std::string> path = pieces(layout_.biasPath);
  const std::string name = path.back();
  path.pop_back();
  return moduleAt(*this, path).parameter(name);
}

std::pair<Array, Array> RoutedExperts::route(const Array& x) const {
  // Scoring in 32 bits keeps close logits apart when the hidden states are in half precision; the
  // ranking of experts depends on those small differences.
  const Array input = layout_.routeInFloat32 ? arrays::astype(x, arrays::Dtype::Float32) : x;
  std::vector<std::string> router = pieces(layout_.routerPath);
  Array logits;
  if (layout_.routerWeightOnly) {
    // Does by hand what a linear layer without bias does: the stored matrix is experts by hidden
    // size, so it is transposed to map hidden features to one score per expert.
    logits = arrays::matmul(input, arrays::transpose(moduleAt(*this, router).parameter("weight")));
  } else {
    const std::string last = router.back();
    router.pop_back();
    logits = applyLinear(moduleAt(*this, router), last, input);
  }
  return LMCommon::routeGroupLimited(logits, bias(), layout_.routing);
}

Array RoutedExperts::operator()(const Array& x) const {
  auto [indices, weights] = route(x);
  const auto& experts = static_cast<const LMCommon::SwitchGLU&>(*child(layout_.expertsKey));
  const Array y = experts(x, indices);
  // Routing in 32 bits can leave the weights wider than the hidden states, so this optional cast
  // narrows them before the sum.
  if (layout_.weightsInInputType) weights = arrays::astype(weights, x.dtype());
  // Whatever type the weights had, the sum returns to the type of the expert outputs, so wide
  // weights do not widen the following layers.
  Array out = arrays::astype(LMCommon::weightedExpertSum(y, weights), y.dtype());
  // The shared experts see the original input and are added unweighted, outside the router's
  // choice.
  if (layout_.sharedSize) out = arrays::add(out, static_cast<const RoutedDenseMLP&>(*child("shared_experts"))(x));
  return out;
}

RoutedDecoderLayer::RoutedDecoderLayer(const RoutedLayerLayout& layout) : layout_(layout) {
  setChild(layout.attentionKey, std::make_shared<RoutedAttention>(layout.attention));
  // Experts win over the dense sizes when both are given, which is what lets routedLayers start
  // from a dense layout and simply add experts.
  if (layout.experts)
    setChild(layout.feedForwardKey, std::make_shared<RoutedExperts>(*layout.experts));
  else
    setChild(layout.feedForwardKey,
             std::make_shared<RoutedDenseMLP>(layout.hiddenSize, layout.denseSize, layout.denseBias));
  setChild("input_layernorm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.normEps));
  setChild("post_attention_layernorm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.normEps));
  if (layout.sandwichNorms) {
    setChild("pre_mlp_layernorm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.normEps));
    setChild("post_mlp_layernorm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.normEps));
  }
}

const RoutedAttention& RoutedDecoderLayer::attention() const {
  return static_cast<const RoutedAttention&>(*child(layout_.attentionKey));
}

// Null marks a dense layer. The cast relies on the constructor having made the same test on the
// same layout.
const RoutedExperts* RoutedDecoderLayer::experts() const {
  return layout_.experts ? static_cast<const RoutedExperts*>(child(layout_.feedForwardKey).get()) : nullptr;
}

Array RoutedDecoderLayer::feedForward(const Array& x) const {
  if (const RoutedExperts* routed = experts()) return (*routed)(x);
  return static_cast<const RoutedDenseMLP&>(*child(layout_.feedForwardKey))(x);
}

Array RoutedDecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                     LMCommon::KVCache* cache) const {
  // The key "post_attention_layernorm" changes its role here: with sandwich norms it normalises
  // the attention output before the residual sum, otherwise it normalises the input of the
  // feed-forward. Mixing up the two forms would load the same weights into a different
  // computation.
  if (layout_.sandwichNorms) {
    const Array attended = attention()(normChild(*this, "input_layernorm", x), mask, cache);
    const Array h = arrays::add(x, normChild(*this, "post_attention_layernorm", attended));
    const Array fed = feedForward(normChild(*this, "pre_mlp_layernorm", h));
    return arrays::add(h, normChild(*this, "post_mlp_layernorm", fed));
  }
  const Array h = arrays::add(x, attention()(normChild(*this, "input_layernorm", x), mask, cache));
  return arrays::add(h, feedForward(normChild(*this, "post_attention_layernorm", h)));
}

RoutedDecoderModel::RoutedDecoderModel(const RoutedDecoderLayout& layout)
    : family_(layout.family),
      vocabularySize_(layout.vocabularySize),
      embeddingKey_(layout.embeddingKey),
      embeddingScale_(layout.embeddingScale),
      sliding_(layout.sliding),
      slidingWindow_(layout.slidingWindow),
      tiedHead_(layout.tiedHead),
      kvHeads_(layout.kvHeads) {
  auto inner = std::make_shared<arrays::nn::Module>();
  inner->setChild(embeddingKey_, std::make_shared<arrays::nn::Embedding>(layout.vocabularySize, layout.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (const RoutedLayerLayout& l : layout.layers) layers.push_back(std::make_shared<RoutedDecoderLayer>(l));
  inner->setChildren("layers", std::move(layers));
  inner->setChild("norm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.normEps));
  setChild("model", inner);
  if (!tiedHead_)
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, layout.vocabularySize, false));
}

const RoutedDecoderLayer& RoutedDecoderModel::layer(std::size_t i) const {
  return static_cast<const RoutedDecoderLayer&>(*child("model")->children("layers").at(i));
}

Array RoutedDecoderModel::callAsFunction(const Array& inputs, Caches* cache) { return head(hidden(inputs, cache)); }

LMCommon::LMOutput RoutedDecoderModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                           const std::optional<LMCommon::LMOutput::State>&) {
  // Only the last position goes through the head, which spares a vocabulary-sized projection for
  // every other token of a prompt. The state argument is not used.
  return LMCommon::LMOutput(head(LMCommon::lastPosition(hidden(input.tokens, cache))));
}

Array RoutedDecoderModel::head(const Array& h) const {
  const arrays::nn::Module& inner = *child("model");
  // A tied model has no "lm_head" child, so the embedding table serves as the output projection.
  if (tiedHead_) return embeddingAsLinear(*inner.child(embeddingKey_), h);
  return applyLinear(*this, "lm_head", h);
}

Array RoutedDecoderModel::hidden(const Array& inputs, Caches* cache) const {
  // A bare list of token ids becomes a batch of one, since the layers read batch and length from
  // the first two axes.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const arrays::nn::Module& inner = *child("model");
  const auto& layers = inner.children("layers");
  // Caches are indexed without a bounds check further down, so a short list has to be refused
  // here. A longer one is accepted and its extra entries are ignored.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument(family_ + ": the cache list holds " + std::to_string(cache->size()) + " caches for " +
                                std::to_string(layers.size()) + " layers");
  Array h = embed(*inner.child(embeddingKey_), tokens);
  if (embeddingScale_) h = arrays::multiply(h, Array(*embeddingScale_));

  auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* { return cache ? (*cache)[i].get() : nullptr; };
  // A layer beyond the end of the sliding list counts as a full one.
  auto slides = [&](std::size_t i) { return i < sliding_.size() && sliding_[i]; };
  // Each kind's mask follows the cache of its first layer (the full mask
  // the first layer's when every layer slides).
  std::optional<std::size_t> firstFull, firstSliding;
  // For sliding flags true, true, false the first sliding layer is 0 and the first full one is 2.
  // Masks are built from those caches because the two kinds can hold different numbers of past
  // tokens.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& first = slides(i) ? firstSliding : firstFull;
    if (!first) first = i;
  }
  const LMCommon::AttentionMaskMode fullMask =
      LMCommon::createAttentionMask(h, layers.empty() ? nullptr : cacheOf(firstFull.value_or(0)), std::nullopt, false);
  const LMCommon::AttentionMaskMode slidingMask =
      firstSliding ? LMCommon::createAttentionMask(h, cacheOf(*firstSliding), slidingWindow_, false) : fullMask;
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const RoutedDecoderLayer&>(*layers[i])(h, slides(i) ? slidingMask : fullMask, cacheOf(i));
  return normChild(inner, "norm", h);
}

LMCommon::LanguageModel::Caches RoutedDecoderModel::newCache(const LMCommon::GenerateParameters* parameters) {
  bool anySliding = false;
  for (bool s : sliding_) anySliding = anySliding || s;
  // Without sliding layers the general cache factory is enough. Otherwise the number of caches
  // comes from kvHeads_, which therefore needs an entry for each layer, or hidden will reject the
  // list.
  if (!anySliding) return LLMModel::newCache(parameters);
  Caches caches;
  for (std::size_t i = 0; i < kvHeads_.size(); ++i)
    caches.push_back(LMCommon::makeLayerKVCache(parameters, slidingWindow_, i < sliding_.size() && sliding_[i]));
  return caches;
}

std::vector<std::shared_ptr<arrays::nn::Module>> RoutedDecoderModel::loraLayers() const {
  return child("model")->children("layers");
}

std::vector<RoutedLayerLayout> routedLayers(const RoutedLayerLayout& dense, const RoutedExpertsLayout& experts,
                                            std::int64_t layers, const std::function<bool(std::int64_t)>& routes) {
  std::vector<RoutedLayerLayout> out;
  for (std::int64_t i = 0; i < layers; ++i) {
    out.push_back(dense);
    // With 5 layers and a predicate that is true from index 3, layers 0 to 2 stay dense and 3 and
    // 4 get experts. The other settings, attention included, are the same in every layer.
    if (routes(i)) out.back().experts = experts;
  }
  return out;
}

std::int64_t partialRotaryDimensions(float factor, std::int64_t headDim, const std::string& family,
                                     const std::string& key) {
  const float product = factor * static_cast<float>(headDim);
  // The finiteness test catches NaN, which would pass both comparisons, and it must precede the
  // integer conversion, which is undefined for such values. As an example, a factor of 0.5 with a
  // head width of 128 rotates 64 dimensions.
  if (!std::isfinite(product) || product < 0.0f || product > static_cast<float>(headDim))
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": " + key +
                                                            " must give a rotated width between 0 and the head width");
  const auto dims = static_cast<std::int64_t>(product);
  validateRotaryDimensions(family, dims, headDim);
  return dims;
}

}  // namespace LMText
