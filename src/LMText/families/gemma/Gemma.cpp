/*
 * Decodes a Gemma configuration, turns it into a GemmaLayout and builds the decoder from that
 * layout, so a variant can reuse the blocks by setting other options. Token ids are embedded and
 * scaled, run through the blocks with one mask for full layers and one for sliding layers, normed,
 * and projected to logits through the same embedding table. Modules are stored and fetched by
 * string name, so constructors and call operators must use the same names. The caches carry state
 * between calls, and rotary positions and masks are taken from them before attention appends to
 * them.
 */
#include <LMText/families/gemma/Gemma.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/cache/AttentionScores.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

// A family's own scale wins; otherwise a head width of 256 gives 256^-0.5 = 0.0625.
float GemmaLayout::resolvedAttentionScale() const {
  return attentionScale.value_or(std::pow(static_cast<float>(headDimensions), -0.5f));
}

void GemmaConfiguration::readGemmaFields(const PlainValue& json) {
  readDecoderFields(json, {.required = DecoderKey::kvHeads | DecoderKey::headDimensions,
                           .unread = DecoderKey::maxPositionEmbeddings | DecoderKey::ropeScaling |
                                     DecoderKey::tieWordEmbeddings | DecoderKey::biases});
  activation = GemmaActivation::decode(json);
}

GemmaConfiguration GemmaConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GemmaConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.readGemmaFields(json);
  return c;
}

void GemmaConfiguration::validateGemmaSizes(const std::string& family) const {
  validateDecoderSizes(family, hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
}

void GemmaConfiguration::validate() const {
  // The tanh flag is discarded because the call matters here for its exception; gemmaLayout calls
  // it again for the value.
  validateGemmaSizes("GemmaConfiguration");
  (void)activation.tanhApproximation("GemmaConfiguration");
}

GemmaLayout GemmaConfiguration::gemmaLayout(const std::string& family) const {
  GemmaLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = attentionHeads;
  layout.headDimensions = resolvedHeadDimensions();
  layout.kvHeads = kvHeads;
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  layout.ropeTheta = ropeTheta;
  layout.ropeTraditional = ropeTraditional;
  layout.tanhApproximation = activation.tanhApproximation(family);
  return layout;
}

GemmaLayout GemmaConfiguration::layout() const { return gemmaLayout("GemmaConfiguration"); }

GemmaAttention::GemmaAttention(const GemmaLayout& c)
    : heads_(c.attentionHeads),
      kvHeads_(c.kvHeads),
      scale_(c.resolvedAttentionScale()),
      softCap_(c.attentionSoftCap),
      rope_(
          std::make_shared<LMCommon::RoPE>(static_cast<int>(c.headDimensions), c.ropeTraditional, c.ropeTheta, 1.0f)) {
  // Widths come from the head width, not from hidden_size / heads, so queryWidth may differ from
  // hidden_size and o_proj maps it back. With 8 query heads, 1 key/value head and a head width of
  // 256 they are 2048 and 256.
  const std::int64_t queryWidth = c.attentionHeads * c.headDimensions, kvWidth = c.kvHeads * c.headDimensions;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, queryWidth, false));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(queryWidth, c.hiddenSize, false));
}

Array GemmaAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                 LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // Splits a projection into [B, count, L, head width]; the -1 lets reshape work out the head
  // width, 2048 / 8 = 256 for 8 query heads.
  auto heads = [&](const char* name, std::int64_t count) {
    return arrays::transpose(arrays::reshape(applyLinear(*this, name, x), {B, L, count, -1}), {0, 2, 1, 3});
  };
  // Queries and keys are rotated before the cache is updated, because both must take their offset
  // from the length it had before this call. Values carry no position.
  Array queries = LMCommon::applyRotaryPosition(*rope_, heads("q_proj", heads_), cache);
  Array keys = LMCommon::applyRotaryPosition(*rope_, heads("k_proj", kvHeads_), cache);
  Array values = heads("v_proj", kvHeads_);
  Array output;
  if (softCap_ == 0) {
    // This call also updates the cache, so calling update on this path as well would store the new
    // positions twice.
    output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  } else {
    // From here on the keys and values are those the cache hands back, earlier positions included;
    // without a cache they stay as projected.
    if (cache) std::tie(keys, values) = cache->update(keys, values);
    // The cap sits between the score product and the softmax, so the fused
    // kernel cannot be used; query heads are grouped over their key/value
    // head.
    Array scores = gemmaSoftCap(LMCommon::groupedAttentionScores(queries, keys, scale_), softCap_);
    // Masking has to follow the cap: tanh would squash a blocked score to no less than -cap, a
    // finite value that still gets some weight in the softmax.
    scores = LMCommon::applyAttentionMaskMode(scores, mask);
    const Array weights = arrays::softmax(scores, -1, true);
    output = LMCommon::groupedAttentionOutput(weights, values, heads_);
  }
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  return applyLinear(*this, "o_proj", output);
}

GemmaTransformerBlock::GemmaTransformerBlock(const GemmaLayout& c) : sandwichNorms_(c.sandwichNorms) {
  setChild("self_attn", std::make_shared<GemmaAttention>(c));
  setChild("mlp", std::make_shared<GemmaGatedMLP>(c.hiddenSize, c.intermediateSize, c.tanhApproximation));
  std::vector<const char*> norms = {"input_layernorm", "post_attention_layernorm"};
  if (sandwichNorms_)
    norms = {"input_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm", "post_attention_layernorm"};
  for (const char* norm : norms) setChild(norm, std::make_shared<LMCommon::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array GemmaTransformerBlock::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                        LMCommon::KVCache* cache) const {
  const auto& attention = static_cast<const GemmaAttention&>(*child("self_attn"));
  const auto& mlp = static_cast<const GemmaGatedMLP&>(*child("mlp"));
  const Array attended = attention(gemmaNorm(*this, "input_layernorm", x), mask, cache);
  // Both forms add to the un-normed stream. The plain one norms what goes into each sublayer; the
  // sandwich one also norms what comes out, before the addition.
  if (!sandwichNorms_) {
    const Array h = arrays::add(x, attended);
    return arrays::add(h, mlp(gemmaNorm(*this, "post_attention_layernorm", h)));
  }
  const Array h = arrays::add(x, gemmaNorm(*this, "post_attention_layernorm", attended));
  const Array fed = mlp(gemmaNorm(*this, "pre_feedforward_layernorm", h));
  return arrays::add(h, gemmaNorm(*this, "post_feedforward_layernorm", fed));
}

GemmaModelInner::GemmaModelInner(const GemmaLayout& c)
    : hiddenScale_(std::sqrt(static_cast<float>(c.hiddenSize))), window_(c.slidingWindow) {
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) sliding_.push_back(c.isSliding(static_cast<std::size_t>(i)));
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<GemmaTransformerBlock>(c));
  setChildren("layers", std::move(blocks));
  setChild("norm", std::make_shared<LMCommon::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array GemmaModelInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  Array h = scaleInElementType(applyEmbedding(*this, "embed_tokens", inputs), Array(hiddenScale_));
  const auto& blocks = children("layers");
  // Gives null when there are no caches or the list is shorter than the layers, so such a layer
  // runs uncached instead of reading past the end.
  auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* {
    return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
  };
  // Each kind's mask follows the cache of the first layer of that kind (a
  // sliding layer's cache may have rotated); none for a single position of
  // a full layer.
  std::optional<std::size_t> firstFull, firstSliding;
  // With flags {true, false, true, false}, firstSliding becomes 0 and firstFull 1. A kind that has
  // no layer stays empty and gets the none mask.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto& first = i < sliding_.size() && sliding_[i] ? firstSliding : firstFull;
    if (!first) first = i;
  }
  const LMCommon::AttentionMaskMode fullMask =
      firstFull ? LMCommon::createAttentionMask(h, cacheOf(*firstFull), std::nullopt, false)
                : LMCommon::AttentionMaskMode::none();
  const LMCommon::AttentionMaskMode slidingMask =
      firstSliding ? LMCommon::createAttentionMask(h, cacheOf(*firstSliding), window_, false)
                   : LMCommon::AttentionMaskMode::none();
  // The masks are built before this loop because each layer's attention advances its cache, and
  // they must describe the length before this call's tokens were added.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const bool slides = i < sliding_.size() && sliding_[i];
    h = static_cast<const GemmaTransformerBlock&>(*blocks[i])(h, slides ? slidingMask : fullMask, cacheOf(i));
  }
  return gemmaNorm(*this, "norm", h);
}

namespace {

// Returns its argument so that validation can run inside the delegating initializer, before
// anything is sized from the configuration.
const GemmaConfiguration& checked(const GemmaConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

}  // namespace

GemmaModel::GemmaModel(const GemmaConfiguration& configuration)
    : GemmaModel(checked(configuration).layout(), configuration.modelType) {}

// Expects sizes that have been validated: hiddenLayers is cast to an unsigned count for kvHeads_,
// which repeats the same head count once per layer.
GemmaModel::GemmaModel(const GemmaLayout& layout, std::string modelType)
    : layout_(layout),
      kvHeads_(static_cast<std::size_t>(layout.hiddenLayers), layout.kvHeads),
      modelType_(std::move(modelType)) {
  setChild("model", std::make_shared<GemmaModelInner>(layout_));
}

Array GemmaModel::callAsFunction(const Array& inputs, Caches* cache) {
  // A plain [L] input becomes [1, L], since the layers read batch and length from the first two
  // dimensions.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const GemmaModelInner&>(*child("model"));
  const Array logits = applyEmbeddingAsLinear(inner, "embed_tokens", inner(tokens, cache));
  // Zero means no cap and must skip the call, as the cap is a divisor. With a cap of 30, a logit
  // of 60 becomes 30 · tanh(2) ≈ 28.9.
  return layout_.logitSoftCap == 0 ? logits : gemmaSoftCap(logits, layout_.logitSoftCap);
}

std::vector<std::shared_ptr<arrays::nn::Module>> GemmaModel::loraLayers() const {
  return child("model")->children("layers");
}

std::shared_ptr<const LMCommon::MessageGenerator> GemmaModel::messageGenerator(const LMCommon::Tokenizer&) const {
  return std::make_shared<LMCommon::NoSystemMessageGenerator>();
}

std::optional<LMCommon::ToolCallFormat> GemmaModel::toolCallFormat() const { return LMCommon::ToolCallFormat::gemma; }

}  // namespace LMText
