/*
 * Assembles the Starcoder2 network from its own blocks, borrowing only the attention from the
 * shared dense decoder. Tokens are embedded, pass through the blocks with an optional cache, are
 * normed once more and then projected to vocabulary scores. The same configuration supplies the
 * sizes at every level, and it is validated before any module is created. The child names set in
 * the constructors are the ones the forward passes look up, so both sides must change together.
 */
#include <LMText/families/dense/Starcoder2.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/decoders/LayerNorm.hpp>

#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

Starcoder2Configuration Starcoder2Configuration::decode(const PlainValue& json) {
  Starcoder2Configuration c;
  // The RMS epsilon is left unread because the norms here take normEpsilon instead.
  c.readDecoderFields(json, {.required = DecoderKey::kvHeads,
                             .optional = DecoderKey::vocabularySize,
                             .unread = DecoderKey::rmsNormEps | DecoderKey::headDimensions |
                                       DecoderKey::ropeTraditional | DecoderKey::ropeScaling | DecoderKey::biases});
  c.normEpsilon = optional<float>(json, "norm_epsilon", readFloat).value_or(1e-5f);
  c.normType = optional<std::string>(json, "norm_type", decoding::readString).value_or("layer_norm");
  return c;
}

// Serves two purposes: each block builds its attention from it, and validated() checks the sizes
// through it. The feed-forward and the norms take their values straight from the configuration, so
// changing the layout does not affect them.
DenseDecoderLayout Starcoder2Configuration::layout() const {
  DenseDecoderLayout layout = denseLayoutOf(*this);
  layout.queryKeyValueBias = true;
  layout.outputBias = true;
  // The plain rotary layer over the whole head, without the position count.
  layout.makeRope = [head = layout.headDimensions, base = ropeTheta] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), false, base, 1.0f);
  };
  return layout;
}

// The first layer widens to hiddenDimensions and the second returns to dimensions, which the
// residual addition in the block requires.
Starcoder2MLP::Starcoder2MLP(std::int64_t dimensions, std::int64_t hiddenDimensions) {
  setChild("c_fc", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, true));
  setChild("c_proj", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, true));
}

Array Starcoder2MLP::operator()(const Array& x) const {
  return applyLinear(*this, "c_proj", arrays::gelu(applyLinear(*this, "c_fc", x)));
}

Starcoder2TransformerBlock::Starcoder2TransformerBlock(const Starcoder2Configuration& c) {
  setChild("self_attn", std::make_shared<DenseAttention>(c.layout()));
  setChild("mlp", std::make_shared<Starcoder2MLP>(c.hiddenSize, c.intermediateSize));
  setChild("input_layernorm", std::make_shared<LayerNorm>(c.hiddenSize, c.normEpsilon));
  setChild("post_attention_layernorm", std::make_shared<LayerNorm>(c.hiddenSize, c.normEpsilon));
}

Array Starcoder2TransformerBlock::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                             LMCommon::KVCache* cache) const {
  // The static casts are unchecked and rely on the constructor having stored exactly these types
  // under these names.
  const auto& attention = static_cast<const DenseAttention&>(*child("self_attn"));
  const auto& mlp = static_cast<const Starcoder2MLP&>(*child("mlp"));
  const auto& inputNorm = static_cast<const LayerNorm&>(*child("input_layernorm"));
  const auto& postNorm = static_cast<const LayerNorm&>(*child("post_attention_layernorm"));
  // The norm applies only to the attention input; the unnormed x is what gets added back. The
  // second step treats h the same way.
  const Array h = arrays::add(x, attention(inputNorm(x), mask, cache));
  return arrays::add(h, mlp(postNorm(h)));
}

Starcoder2ModelInner::Starcoder2ModelInner(const Starcoder2Configuration& c) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  // Each pass creates a separate block, so no weights are shared between layers.
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Starcoder2TransformerBlock>(c));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<LayerNorm>(c.hiddenSize, c.normEpsilon));
}

Array Starcoder2ModelInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  Array h = applyEmbedding(*this, "embed_tokens", inputs);
  h = runDecoderBlocks<Starcoder2TransformerBlock>(children("layers"), std::move(h), cache);
  // The blocks return unnormed sums, so this last norm has to run before either kind of output
  // head.
  return static_cast<const LayerNorm&>(*child("norm"))(h);
}

namespace {

// Returns its argument so that the check can run inside an initializer list.
const Starcoder2Configuration& validated(const Starcoder2Configuration& c) {
  c.layout().validate("Starcoder2Configuration");
  return c;
}

}  // namespace

// configuration_ is declared first in the class, so validation runs before kvHeads_ is sized. A
// negative layer count cast to std::size_t would otherwise ask for an enormous vector.
Starcoder2Model::Starcoder2Model(const Starcoder2Configuration& configuration)
    : configuration_(validated(configuration)),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads),
      tieWordEmbeddings_(configuration.tieWordEmbeddings) {
  setChild("model", std::make_shared<Starcoder2ModelInner>(configuration));
  // A tied model has no "lm_head" child at all, which is why sanitize() takes the matching weights
  // out.
  if (!tieWordEmbeddings_)
    setChild("lm_head",
             std::make_shared<arrays::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false));
}

Array Starcoder2Model::callAsFunction(const Array& inputs, Caches* cache) {
  // A flat list of 5 tokens becomes a batch of shape [1, 5]; input with any other number of
  // dimensions goes through as it is.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const Starcoder2ModelInner&>(*child("model"));
  const Array h = inner(tokens, cache);
  // The embedding belongs to the inner model while a separate head belongs to this one, hence the
  // different first arguments.
  if (tieWordEmbeddings_) return applyEmbeddingAsLinear(inner, "embed_tokens", h);
  return applyLinear(*this, "lm_head", h);
}

LMCommon::WeightMap Starcoder2Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

std::vector<std::shared_ptr<arrays::nn::Module>> Starcoder2Model::loraLayers() const {
  return child("model")->children("layers");
}

}  // namespace LMText
