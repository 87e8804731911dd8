/*
 * Runs a decoder of pre-norm attention and gated MLP blocks, and provides helpers that apply a
 * child layer by name whether it is plain, quantized or ternary. DenseDecoderModel validates the
 * layout, then passes tokens through the embedding, the blocks, the final norm and the output
 * head. Where quantized layers allow it, the helpers merge several products or a residual sum into
 * one call, and otherwise they fall back to separate steps. Child names set in the constructors
 * are looked up again in the call operators, so both must stay in step.
 */
#include <LMText/decoders/DenseDecoder.hpp>

#include <LMText/decoders/BitLinear.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>
#include <arrays/Quantized.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

namespace LMText {

using arrays::Array;

// Picks the call by the child's run-time type, so a layer can be replaced by its quantized form
// without touching the callers. Subclasses of the three kinds match as well, and any other type
// raises an ArrayError that names the child.
Array applyLinear(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  const auto layer = parent.child(name);
  if (const auto* linear = dynamic_cast<const arrays::nn::Linear*>(layer.get())) return (*linear)(x);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedLinear*>(layer.get())) return (*quantized)(x);
  if (const auto* ternary = dynamic_cast<const BitLinear*>(layer.get())) return (*ternary)(x);
  throw arrays::ArrayError("layer '" + name + "' is not a linear layer");
}

// Computes residual + layer(x). The merged call receives only the quantized weights and their
// settings, so a layer with a bias or a global_scale, or with a mode other than affine, takes the
// two-step path at the end.
Array applyLinearAdding(const arrays::nn::Module& parent, const std::string& name, const Array& x,
                        const Array& residual) {
  const auto layer = parent.child(name);
  // Exactly QuantizedLinear: subclasses (adapters, rotations) compute more.
  if (typeid(*layer) == typeid(arrays::nn::QuantizedLinear) && !layer->hasParameter("bias") &&
      !layer->hasParameter("global_scale")) {
    const auto& quantized = static_cast<const arrays::nn::QuantizedLinear&>(*layer);
    const auto& settings = quantized.settings();
    if (settings.mode == arrays::QuantizationMode::affine)
      return arrays::quantizedMatmulAdd(residual, x, quantized.weights(), settings.groupSize, settings.bits,
                                        settings.mode);
  }
  return arrays::add(residual, applyLinear(parent, name, x));
}

// Applies several layers to the same input, with result i belonging to names[i] on both paths. The
// merged product takes one group size, bit width and mode for all, so a single differing layer
// sends the whole group down the separate path.
std::vector<Array> applyLinears(const arrays::nn::Module& parent, const std::vector<std::string>& names,
                                const Array& x) {
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (const auto& name : names) layers.push_back(parent.child(name));
  // Exactly QuantizedLinear: subclasses (adapters, rotations) compute more.
  auto plain = [](const arrays::nn::Module& m) { return typeid(m) == typeid(arrays::nn::QuantizedLinear); };
  // The emptiness test comes first because layers[0] is read next; an empty list of names gives an
  // empty result.
  bool together = !layers.empty() && plain(*layers[0]);
  // Comparing each layer with the first is enough, as equality carries over to the others. With 4,
  // 4 and 8 bits the loop ends at the third layer and nothing is merged.
  for (std::size_t i = 1; i < layers.size() && together; ++i) {
    const auto& a = static_cast<const arrays::nn::QuantizedLinear&>(*layers[0]).settings();
    together = plain(*layers[i]);
    if (together) {
      const auto& b = static_cast<const arrays::nn::QuantizedLinear&>(*layers[i]).settings();
      together = a.groupSize == b.groupSize && a.bits == b.bits && a.mode == b.mode;
    }
  }
  // global_scale is not an input of the merged call, so it rules merging out. A bias does not,
  // because it can be added afterwards.
  for (const auto& layer : layers) together = together && !layer->hasParameter("global_scale");
  std::vector<Array> out;
  if (!together) {
    for (const auto& name : names) out.push_back(applyLinear(parent, name, x));
    return out;
  }
  std::vector<arrays::QuantizedWeights> weights;
  for (const auto& layer : layers) weights.push_back(static_cast<const arrays::nn::QuantizedLinear&>(*layer).weights());
  const auto& settings = static_cast<const arrays::nn::QuantizedLinear&>(*layers[0]).settings();
  out = arrays::quantizedMatmuls(x, weights, settings.groupSize, settings.bits, settings.mode);
  // The merged product leaves the bias out, and layers may differ in having one, so each is tested
  // on its own.
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (layers[i]->hasParameter("bias")) out[i] = arrays::add(out[i], layers[i]->parameter("bias"));
  return out;
}

// Computes silu(gate(x)) * up(x), in one call if both layers are plain quantized ones with equal
// affine settings.
Array applyGatedLinears(const arrays::nn::Module& parent, const std::string& gate, const std::string& up,
                        const Array& x) {
  const auto gateLayer = parent.child(gate), upLayer = parent.child(up);
  // Exactly QuantizedLinear: subclasses (adapters, rotations) compute more.
  auto plain = [](const arrays::nn::Module& m) {
    // Unlike in applyLinears, a bias rules merging out here: it would have to be added before silu
    // and the multiplication, and the merged call returns only the finished product.
    return typeid(m) == typeid(arrays::nn::QuantizedLinear) && !m.hasParameter("bias") &&
           !m.hasParameter("global_scale");
  };
  if (plain(*gateLayer) && plain(*upLayer)) {
    const auto& g = static_cast<const arrays::nn::QuantizedLinear&>(*gateLayer);
    const auto& u = static_cast<const arrays::nn::QuantizedLinear&>(*upLayer);
    const auto& a = g.settings();
    const auto& b = u.settings();
    if (a.mode == arrays::QuantizationMode::affine && a.groupSize == b.groupSize && a.bits == b.bits &&
        a.mode == b.mode)
      return arrays::quantizedGatedMatmul(x, g.weights(), u.weights(), a.groupSize, a.bits, a.mode);
  }
  // Layers that miss the merged gate can still share one product inside applyLinears. The gate
  // must stay first, because its result becomes the first argument of siluMultiply.
  const std::vector<Array> projected = applyLinears(parent, {gate, up}, x);
  return arrays::siluMultiply(projected[0], projected[1]);
}

// The child must be an Embedding or a QuantizedEmbedding. The second cast is not checked at run
// time, whereas applyLinear throws on a type it does not know.
Array applyEmbedding(const arrays::nn::Module& parent, const std::string& name, const Array& ids) {
  const auto embedding = parent.child(name);
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(embedding.get())) return (*plain)(ids);
  return static_cast<const arrays::nn::QuantizedEmbedding&>(*embedding)(ids);
}

// Uses the token table in reverse, turning hidden states into one score per vocabulary entry. It
// has the same precondition on the child's type as applyEmbedding.
Array applyEmbeddingAsLinear(const arrays::nn::Module& parent, const std::string& name, const Array& h) {
  const auto embedding = parent.child(name);
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(embedding.get())) return plain->asLinear(h);
  return static_cast<const arrays::nn::QuantizedEmbedding&>(*embedding).asLinear(h);
}

namespace {

// The cast is unchecked, so the named child must be an RMSNorm.
Array applyNamedNorm(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  return static_cast<const RMSNorm&>(*parent.child(name))(x);
}

}  // namespace

void DenseDecoderLayout::validate(const std::string& family) const {
  validateDecoderSizes(family, hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDimensions,
                       vocabularySize);
}

// Starting from ones makes a new layer normalize without any rescaling.
RMSNorm::RMSNorm(std::int64_t dimensions, float eps) : eps_(eps) {
  setParameter("weight", arrays::nn::initialOnes({dimensions}, arrays::Dtype::Float32));
}

Array RMSNorm::operator()(const Array& x) const { return arrays::fast::rmsNorm(x, parameter("weight"), eps_); }

DenseAttention::DenseAttention(const DenseDecoderLayout& layout)
    : attentionHeads_(layout.attentionHeads),
      kvHeads_(layout.kvHeads),
      queryKeyNorms_(layout.queryKeyNorms),
      scale_(std::pow(static_cast<float>(layout.headDimensions), -0.5f)) {
  // The head width comes from the layout and need not equal hiddenSize / attentionHeads. With
  // hiddenSize 1024 and 16 heads of 128, q_proj widens to 2048 and o_proj brings it back to 1024.
  const std::int64_t head = layout.headDimensions;
  const std::int64_t queryWidth = layout.attentionHeads * head;
  const std::int64_t kvWidth = layout.kvHeads * head;
  const bool qkvBias = layout.queryKeyValueBias;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, queryWidth, qkvBias));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, kvWidth, qkvBias));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, kvWidth, qkvBias));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(queryWidth, layout.hiddenSize, layout.outputBias));
  // These norms are one head wide, not queryWidth wide, because the call operator applies them
  // after the split into heads.
  if (queryKeyNorms_) {
    setChild("q_norm", std::make_shared<RMSNorm>(head, layout.rmsNormEps));
    setChild("k_norm", std::make_shared<RMSNorm>(head, layout.rmsNormEps));
  }
  rope_ = layout.makeRope();
}

// With a valid residual the result is residual + attention(x); an invalid array means that the
// attention output is returned alone.
Array DenseAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                                 const Array& residual) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // [B, L, heads * D] → [B, L, heads, D], normed per head when asked, then
  // [B, heads, L, D].
  auto heads = [&](const Array& projected, std::int64_t count, const char* norm) {
    Array split = arrays::reshape(projected, {B, L, count, -1});
    if (norm && queryKeyNorms_) split = applyNamedNorm(*this, norm, split);
    return arrays::transpose(split, {0, 2, 1, 3});
  };
  // All three projections go through one call so that matching quantized layers can share a
  // product; the indices below follow the order of the names.
  const std::vector<Array> projected = applyLinears(*this, {"q_proj", "k_proj", "v_proj"}, x);
  Array queries = heads(projected[0], attentionHeads_, "q_norm");
  Array keys = heads(projected[1], kvHeads_, "k_norm");
  Array values = heads(projected[2], kvHeads_, nullptr);

  // Queries and keys are rotated after their norms and before the cache is updated, so both see
  // the cache in the same state. Values have neither norm nor rotation.
  queries = LMCommon::applyRotaryPosition(*rope_, queries, cache);
  keys = LMCommon::applyRotaryPosition(*rope_, keys, cache);

  Array output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  return residual.valid() ? applyLinearAdding(*this, "o_proj", output, residual) : applyLinear(*this, "o_proj", output);
}

DenseMLP::DenseMLP(std::int64_t dimensions, std::int64_t hiddenDimensions, bool bias) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, bias));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, bias));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, bias));
}

// Follows the same residual convention as the attention: a valid array is added to the result, an
// invalid one is ignored.
Array DenseMLP::operator()(const Array& x, const Array& residual) const {
  const Array gated = applyGatedLinears(*this, "gate_proj", "up_proj", x);
  return residual.valid() ? applyLinearAdding(*this, "down_proj", gated, residual)
                          : applyLinear(*this, "down_proj", gated);
}

DenseTransformerBlock::DenseTransformerBlock(const DenseDecoderLayout& layout) {
  setChild("self_attn", std::make_shared<DenseAttention>(layout));
  setChild("mlp", std::make_shared<DenseMLP>(layout.hiddenSize, layout.intermediateSize, layout.mlpBias));
  setChild("input_layernorm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.rmsNormEps));
  setChild("post_attention_layernorm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.rmsNormEps));
}

// The residual handed to each half is the value before its norm: x for the attention and h for the
// MLP. Passing the normalized value instead would change the network.
Array DenseTransformerBlock::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                        LMCommon::KVCache* cache) const {
  const auto& attention = static_cast<const DenseAttention&>(*child("self_attn"));
  const auto& mlp = static_cast<const DenseMLP&>(*child("mlp"));
  // The residual sums are made as the last product of each half stores its
  // results.
  const Array h = attention(applyNamedNorm(*this, "input_layernorm", x), mask, cache, x);
  return mlp(applyNamedNorm(*this, "post_attention_layernorm", h), h);
}

DenseModelInner::DenseModelInner(const DenseDecoderLayout& layout) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(layout.vocabularySize, layout.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  // Blocks share the layout but not their weights, as each is constructed separately.
  for (std::int64_t i = 0; i < layout.hiddenLayers; ++i)
    blocks.push_back(std::make_shared<DenseTransformerBlock>(layout));
  setChildren("layers", std::move(blocks));
  setChild("norm", std::make_shared<RMSNorm>(layout.hiddenSize, layout.rmsNormEps));
}

// Returns normalized hidden states, not scores, so the caller can cut them down to one position
// before the costly output head.
Array DenseModelInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  Array h = applyEmbedding(*this, "embed_tokens", inputs);

  h = runDecoderBlocks<DenseTransformerBlock>(layers(), std::move(h), cache);
  return applyNamedNorm(*this, "norm", h);
}

Array DenseModelInner::embeddingAsLinear(const Array& h) const {
  return applyEmbeddingAsLinear(*this, "embed_tokens", h);
}

// Members are initialized before the body validates the layout. The max with 0 keeps a negative
// layer count from turning into a huge vector size before validate can reject it.
DenseDecoderModel::DenseDecoderModel(const DenseDecoderLayout& layout, const std::string& family,
                                     std::function<std::shared_ptr<DenseModelInner>()> makeInner)
    : vocabularySize_(layout.vocabularySize),
      kvHeads_(static_cast<std::size_t>(std::max<std::int64_t>(0, layout.hiddenLayers)), layout.kvHeads),
      tieWordEmbeddings_(layout.tieWordEmbeddings) {
  // Runs before any child is made, so makeInner may rely on a validated layout.
  layout.validate(family);
  // A derived model can supply its own inner network, but it must be a DenseModelInner or a
  // subclass, because the call operators cast to that type.
  setChild("model", makeInner ? makeInner() : std::make_shared<DenseModelInner>(layout));
  // The child is made only for untied embeddings, which matches the branch in head().
  if (!layout.tieWordEmbeddings)
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(layout.hiddenSize, layout.vocabularySize, false));
}

Array DenseDecoderModel::callAsFunction(const Array& inputs, Caches* cache) {
  // A single sequence may come as [L]; the network works on [B, L].
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const DenseModelInner&>(*child("model"));
  return head(inner(tokens, cache));
}

// The whole input passes through the blocks and their caches, but the output head runs on the last
// position only. For a prompt of 1000 tokens that is one row of scores instead of 1000. The state
// argument is not used.
LMCommon::LMOutput DenseDecoderModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                          const std::optional<LMCommon::LMOutput::State>&) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  const auto& inner = static_cast<const DenseModelInner&>(*child("model"));
  return LMCommon::LMOutput(head(LMCommon::lastPosition(inner(tokens, cache))));
}

// With tied embeddings, scores come from the token table of the inner model, since no lm_head
// exists.
Array DenseDecoderModel::head(const Array& h) const {
  if (!tieWordEmbeddings_) return applyLinear(*this, "lm_head", h);
  return static_cast<const DenseModelInner&>(*child("model")).embeddingAsLinear(h);
}

std::vector<std::shared_ptr<arrays::nn::Module>> DenseDecoderModel::loraLayers() const {
  return child("model")->children("layers");
}

// Removes stored rotary frequencies, for which the attention modules here have no parameter. The
// name is matched anywhere in the key, so the prefix and layer number do not matter. The loop
// continues from the iterator that erase returns, because the erased one is no longer valid.
LMCommon::WeightMap dropRotaryFrequencies(LMCommon::WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  return weights;
}

// If at least one key starts with the prefix, only such keys are kept and the prefix is cut off:
// "language_model.model.norm.weight" becomes "model.norm.weight". Keys without it are then
// dropped. If no key has the prefix, the map comes back unchanged.
LMCommon::WeightMap languageModelWeights(LMCommon::WeightMap weights) {
  const std::string prefix = "language_model.";
  bool nested = false;
  for (const auto& [key, value] : weights)
    if (key.rfind(prefix, 0) == 0) nested = true;
  if (!nested) return weights;
  LMCommon::WeightMap text;
  // Values can be moved out because the map is a by-value parameter that is discarded on return.
  for (auto& [key, value] : weights)
    if (key.rfind(prefix, 0) == 0) text.emplace(key.substr(prefix.size()), std::move(value));
  return text;
}

}  // namespace LMText
