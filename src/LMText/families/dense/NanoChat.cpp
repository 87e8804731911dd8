/*
 * Implements a decoder whose normalisation has no weights and whose logits are squashed into a
 * bounded range. The configuration is validated before the model builds an embedding, a list of
 * attention and feed-forward blocks, and a separate output head. Both forward entry points take
 * normed states from hidden(), apply the head and then the soft cap. Weights reach the modules by
 * child name, and sanitize() renames nothing, so the names given to setChild() must match the
 * checkpoint.
 */
#include <LMText/families/dense/NanoChat.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <cmath>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

NanoChatConfiguration NanoChatConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  NanoChatConfiguration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("nanochat");
  // Keys listed as unread have no effect even when the file sets them: a tie flag, for instance,
  // changes nothing, since the model always builds its own head.
  c.readDecoderFields(json, {.required = DecoderKey::maxPositionEmbeddings,
                             .optional = DecoderKey::rmsNormEps,
                             .unread = DecoderKey::headDimensions | DecoderKey::ropeTraditional |
                                       DecoderKey::ropeScaling | DecoderKey::tieWordEmbeddings | DecoderKey::biases});
  c.logitsSoftcap = optional<float>(json, "logits_softcap", readFloat).value_or(15.0f);
  return c;
}

void NanoChatConfiguration::validate() const {
  // The shared check refuses an odd head size too: the rotation turns pairs.
  validateDecoderSizes("NanoChatConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
}

// The default-built Array fills the weight argument, so there is no learned scale and nothing to
// load for these norms.
Array parameterFreeRMSNorm(const Array& x, float eps) { return arrays::fast::rmsNorm(x, Array(), eps); }

// With 8 dimensions and theta 10000, half is 4 and the frequencies come out as about -1, -10, -100
// and -1000. Powers are taken as exp(i ln(theta) / half), and the minus sign is what reverses the
// turn.
NanoChatRoPE::NanoChatRoPE(std::int64_t dimensions, float theta) : dimensions_(static_cast<int>(dimensions)) {
  const std::int64_t half = dimensions / 2;
  const float logTheta = std::log(theta);
  std::vector<float> freqs(static_cast<std::size_t>(half));
  for (std::int64_t i = 0; i < half; ++i)
    freqs[static_cast<std::size_t>(i)] = -std::exp(static_cast<float>(i) * logTheta / static_cast<float>(half));
  freqs_ = Array(freqs, {half});
}

// The base is left empty because freqs_ takes its place. The overload below differs just in taking
// its start positions as an array.
Array NanoChatRoPE::operator()(const Array& x, std::int64_t offset) const {
  return arrays::fast::rope(x, dimensions_, false, std::nullopt, 1.0f, offset, freqs_);
}

Array NanoChatRoPE::operator()(const Array& x, const Array& offsets) const {
  return arrays::fast::rope(x, dimensions_, false, std::nullopt, 1.0f, offsets, freqs_);
}

namespace {

// Attention whose queries and keys are rotated and then normalised without weights, while the
// values go in as projected. The const call keeps no state of its own; what lasts between calls
// lives in the cache passed in.
class NanoChatAttention : public arrays::nn::Module {
 public:
  // A head size of 64 gives a score scale of 64^-0.5 = 0.125. With 8 query heads and 2 key/value
  // heads of that size, c_q is 512 wide and c_k and c_v are 128 wide.
  explicit NanoChatAttention(const NanoChatConfiguration& c)
      : numHeads_(c.attentionHeads),
        numKVHeads_(c.kvHeads),
        eps_(c.rmsNormEps),
        scale_(std::pow(static_cast<float>(c.resolvedHeadDimensions()), -0.5f)),
        rope_(c.resolvedHeadDimensions(), c.ropeTheta) {
    const std::int64_t head = c.resolvedHeadDimensions();
    setChild("c_q", std::make_shared<arrays::nn::Linear>(c.hiddenSize, numHeads_ * head, false));
    setChild("c_k", std::make_shared<arrays::nn::Linear>(c.hiddenSize, numKVHeads_ * head, false));
    setChild("c_v", std::make_shared<arrays::nn::Linear>(c.hiddenSize, numKVHeads_ * head, false));
    setChild("c_proj", std::make_shared<arrays::nn::Linear>(numHeads_ * head, c.hiddenSize, false));
  }
  std::string typeName() const override { return "NanoChatAttention"; }

  Array operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache) const {
    const std::int64_t B = x.dim(0), L = x.dim(1);
    // Turns [B, L, count x head] into [B, count, L, head]; the -1 lets the head size follow from
    // the projection's width.
    auto heads = [&](const char* name, std::int64_t count) {
      return arrays::transpose(arrays::reshape(applyLinear(*this, name, x), {B, L, count, -1}), {0, 2, 1, 3});
    };
    Array q = heads("c_q", numHeads_), k = heads("c_k", numKVHeads_), v = heads("c_v", numKVHeads_);
    // Normalised after the rotation.
    q = parameterFreeRMSNorm(LMCommon::applyRotaryPosition(rope_, q, cache), eps_);
    k = parameterFreeRMSNorm(LMCommon::applyRotaryPosition(rope_, k, cache), eps_);
    // The cache is updated here, after both rotations have used it for their position; updating it
    // sooner would shift the new tokens. The keys handed over are already rotated and normalised,
    // so cached ones must not go through either step again.
    Array out = LMCommon::attentionWithCacheUpdate(q, k, v, cache, scale_, mask);
    return applyLinear(*this, "c_proj", arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
  }

 private:
  std::int64_t numHeads_;
  std::int64_t numKVHeads_;
  float eps_;
  float scale_;
  NanoChatRoPE rope_;
};

// c_proj(relu(c_fc(x))^2).
class NanoChatMLP : public arrays::nn::Module {
 public:
  explicit NanoChatMLP(const NanoChatConfiguration& c) {
    setChild("c_fc", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.intermediateSize, false));
    setChild("c_proj", std::make_shared<arrays::nn::Linear>(c.intermediateSize, c.hiddenSize, false));
  }
  std::string typeName() const override { return "NanoChatMLP"; }
  Array operator()(const Array& x) const {
    // The maximum with zero is the ReLU, and multiplying r by itself squares it: -2 becomes 0 and
    // 3 becomes 9.
    const Array r = arrays::maximum(applyLinear(*this, "c_fc", x), Array(0.0f));
    return applyLinear(*this, "c_proj", arrays::multiply(r, r));
  }
};

// Each half normalises its input but adds its result to the unnormalised stream, so the residual
// path runs through the block unscaled. The feed-forward half works on the sum that already
// includes attention.
class NanoChatBlock : public arrays::nn::Module {
 public:
  explicit NanoChatBlock(const NanoChatConfiguration& c) : eps_(c.rmsNormEps) {
    setChild("attn", std::make_shared<NanoChatAttention>(c));
    setChild("mlp", std::make_shared<NanoChatMLP>(c));
  }
  std::string typeName() const override { return "NanoChatBlock"; }
  Array operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache) const {
    // These casts are unchecked and rely on the constructor having put exactly these types under
    // these names.
    const auto& attention = static_cast<const NanoChatAttention&>(*child("attn"));
    const auto& mlp = static_cast<const NanoChatMLP&>(*child("mlp"));
    const Array h = arrays::add(x, attention(parameterFreeRMSNorm(x, eps_), mask, cache));
    return arrays::add(h, mlp(parameterFreeRMSNorm(h, eps_)));
  }

 private:
  float eps_;
};

// Holds the embedding and the blocks but has no forward pass; NanoChatModel::hidden() looks its
// children up by name and runs them.
class NanoChatModelInner : public arrays::nn::Module {
 public:
  explicit NanoChatModelInner(const NanoChatConfiguration& c) {
    setChild("wte", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
    std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<NanoChatBlock>(c));
    setChildren("h", std::move(blocks));
  }
  std::string typeName() const override { return "NanoChatModelInner"; }
};

}  // namespace

// The comma expression validates before the configuration is copied. Members are initialised in
// declaration order, so a bad layer count is refused before it is cast to the size of kvHeads_.
NanoChatModel::NanoChatModel(const NanoChatConfiguration& configuration)
    : configuration_((configuration.validate(), configuration)),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  setChild("transformer", std::make_shared<NanoChatModelInner>(configuration));
  setChild("lm_head",
           std::make_shared<arrays::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false));
}

// The embeddings are normalised before the first block as well as after the last one. The child
// list "h" must hold nothing but NanoChatBlock, the type named to runDecoderBlocks.
Array NanoChatModel::hidden(const Array& tokens, Caches* cache) const {
  const auto& inner = *child("transformer");
  const float eps = configuration_.rmsNormEps;
  Array h = parameterFreeRMSNorm(applyEmbedding(inner, "wte", tokens), eps);
  h = runDecoderBlocks<NanoChatBlock>(inner.children("h"), std::move(h), cache);
  return parameterFreeRMSNorm(h, eps);
}

// With a cap of 15, a logit of 30 becomes 15 tanh(2), about 14.46, while a logit of 1 stays near
// 1. Tanh is increasing, so the ranking of tokens is kept. Returning early for a cap of zero also
// avoids dividing by it.
Array NanoChatModel::softcapped(const Array& logits, float cap) {
  if (cap <= 0) return logits;
  return arrays::multiply(arrays::tanh(arrays::divide(logits, Array(cap))), Array(cap));
}

// A flat list of ids [L] becomes a batch of one, [1, L], because the attention reads both a batch
// and a length dimension.
Array NanoChatModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return softcapped(applyLinear(*this, "lm_head", hidden(tokens, cache)), configuration_.logitsSoftcap);
}

// The cap works on each logit by itself, so taking the last position first gives the same values
// with far less head work.
LMCommon::LMOutput NanoChatModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                      const std::optional<LMCommon::LMOutput::State>&) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  const Array h = LMCommon::lastPosition(hidden(tokens, cache));
  return LMCommon::LMOutput(softcapped(applyLinear(*this, "lm_head", h), configuration_.logitsSoftcap));
}

std::vector<std::shared_ptr<arrays::nn::Module>> NanoChatModel::loraLayers() const {
  return child("transformer")->children("h");
}

}  // namespace LMText
