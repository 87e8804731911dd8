/*
 * Turns token ids into one unit-length vector per sequence with a Gemma 3 text backbone. Tokens
 * are embedded, scaled and run through blocks that use either a sliding-window or a global mask,
 * then averaged over the unmasked positions, passed through the dense projections if there are
 * any, and normalized. The configuration is validated before layers are sized from it. sanitize
 * has to run before the weights are installed, because it renames keys and creates the dense
 * layers that receive some of them. No cache is used, so each call stands alone.
 */
#include <LMEmbedders/EmbeddingGemma.hpp>

#include <LMEmbedders/Layers.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/Gemma.hpp>
#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/json/StringOrNumber.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <cmath>
#include <limits>

namespace LMEmbedders {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

// Reads the fields from "text_config" when it is present, otherwise from the document itself, and
// never mixes the two. A top-level hidden_size of 768 is ignored if "text_config" exists without
// one, and the result is 1152. Only model_type is required, and it must be in the object being
// read.
Gemma3Configuration Gemma3Configuration::decode(const PlainValue& document) {
  decoding::requireObject(document, {});
  const PlainValue* nested = decoding::optionalMember(document, "text_config");
  if (nested) decoding::requireObject(*nested, {"text_config"});
  const PlainValue& json = nested ? *nested : document;
  // Prefixes the paths given to the readers, so an error points at text_config and hidden_size,
  // not just hidden_size.
  const decoding::Path base = nested ? decoding::Path{"text_config"} : decoding::Path{};
  auto at = [&](const char* key) { return decoding::appending(base, key); };
  auto member = [&](const char* key) { return decoding::optionalMember(json, key); };
  // The fallback covers an absent member only; a present one always goes through the reader.
  auto integer = [&](const char* key, std::int64_t fallback) {
    const PlainValue* value = member(key);
    return value ? decoding::readInt(*value, at(key)) : fallback;
  };
  auto real = [&](const char* key, float fallback) {
    const PlainValue* value = member(key);
    return value ? readFloat(*value, at(key)) : fallback;
  };

  Gemma3Configuration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", base), at("model_type"));
  c.hiddenSize = integer("hidden_size", 1152);
  c.hiddenLayers = integer("num_hidden_layers", 26);
  c.intermediateSize = integer("intermediate_size", 6912);
  c.attentionHeads = integer("num_attention_heads", 4);
  c.headDim = integer("head_dim", 256);
  c.rmsNormEps = real("rms_norm_eps", 1e-6f);
  c.vocabularySize = integer("vocab_size", 262144);
  c.kvHeads = integer("num_key_value_heads", 1);
  c.ropeTheta = real("rope_theta", 1.0e6f);
  c.ropeLocalBaseFreq = real("rope_local_base_freq", 1.0e4f);
  if (const PlainValue* value = member("rope_traditional"))
    c.ropeTraditional = readBool(*value, at("rope_traditional"));
  c.queryPreAttnScalar = real("query_pre_attn_scalar", 256.0f);
  c.slidingWindow = integer("sliding_window", 512);
  c.slidingWindowPattern = integer("sliding_window_pattern", 6);
  c.maxPositionEmbeddings = integer("max_position_embeddings", 32768);
  // Left empty when absent, which lets encode omit the key again.
  if (const PlainValue* scaling = member("rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, at("rope_scaling"));
  return c;
}

// Writes a flat object even if the source was nested under "text_config"; decode reads it back
// through its top-level path. The keys must stay the same as those in decode.
PlainValue Gemma3Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["head_dim"] = headDim;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  json["rope_local_base_freq"] = ropeLocalBaseFreq;
  json["rope_traditional"] = ropeTraditional;
  json["query_pre_attn_scalar"] = queryPreAttnScalar;
  json["sliding_window"] = slidingWindow;
  json["sliding_window_pattern"] = slidingWindowPattern;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  return json;
}

namespace {

using GemmaNorm = LMCommon::Gemma::RMSNorm;

// The cast is unchecked, so `name` must be a child that the parent's constructor set as a
// GemmaNorm.
const GemmaNorm& norm(const arrays::nn::Module& parent, const char* name) {
  return static_cast<const GemmaNorm&>(*parent.child(name));
}

class GemmaAttention : public arrays::nn::Module {
 public:
  // The score scale comes from query_pre_attn_scalar, not from head_dim: the default 256 gives
  // 1/16. Sliding layers rotate with the local base frequency and the others with rope_theta, so
  // isSliding has to agree with the backbone's isGlobal test, or a layer would pair one kind's
  // positions with the other's mask.
  GemmaAttention(const Gemma3Configuration& c, std::int64_t layerIdx)
      : nHeads_(c.attentionHeads),
        nKVHeads_(c.kvHeads),
        headDim_(c.headDim),
        scale_(std::pow(c.queryPreAttnScalar, -0.5f)),
        base_(c.isSliding(layerIdx) ? c.ropeLocalBaseFreq : c.ropeTheta) {
    // Child names form part of the weight keys, so they must match the checkpoint. With the
    // defaults, queries project 1152 to 4 * 256 = 1024, while keys and values project to 1 * 256 =
    // 256.
    setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.attentionHeads * c.headDim, false));
    setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim, false));
    setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.kvHeads * c.headDim, false));
    setChild("o_proj", std::make_shared<arrays::nn::Linear>(c.attentionHeads * c.headDim, c.hiddenSize, false));
    // As wide as one head, because these norms run after the heads are split.
    setChild("q_norm", std::make_shared<GemmaNorm>(c.headDim, c.rmsNormEps));
    setChild("k_norm", std::make_shared<GemmaNorm>(c.headDim, c.rmsNormEps));
    setChild("rope", std::make_shared<LMCommon::RoPE>(static_cast<int>(c.headDim), false, base_, 1.0f));
  }
  std::string typeName() const override { return "Attention"; }

  Array operator()(const Array& x, const LMCommon::AttentionMaskMode& mask) const {
    const std::int64_t B = x.dim(0), L = x.dim(1);
    // Splits the last axis into heads and moves them ahead of the sequence axis. With the
    // defaults, queries go from [B, L, 1024] to [B, 4, L, 256] and keys to [B, 1, L, 256].
    auto heads = [&](const char* projection, std::int64_t count) {
      return arrays::transpose(arrays::reshape(applyLinear(*this, projection, x), {B, L, count, -1}), {0, 2, 1, 3});
    };
    const auto& rope = static_cast<const LMCommon::RoPE&>(*child("rope"));
    // Queries and keys are normalized before rotation; values get neither step. The offset is 0
    // because the whole sequence arrives in a single call.
    const Array q = rope(norm(*this, "q_norm")(heads("q_proj", nHeads_)), std::int64_t{0});
    const Array k = rope(norm(*this, "k_norm")(heads("k_proj", nKVHeads_)), std::int64_t{0});
    const Array v = heads("v_proj", nKVHeads_);
    Array out = LMCommon::attentionWithCacheUpdate(q, k, v, nullptr, scale_, mask);
    // Undoes the head split, giving [B, L, heads * head_dim] as o_proj expects.
    out = arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, -1});
    return applyLinear(*this, "o_proj", out);
  }

 private:
  std::int64_t nHeads_;
  std::int64_t nKVHeads_;
  std::int64_t headDim_;
  float scale_;
  float base_;
};

class GemmaMLP : public arrays::nn::Module {
 public:
  explicit GemmaMLP(const Gemma3Configuration& c) {
    setChild("gate_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.intermediateSize, false));
    setChild("down_proj", std::make_shared<arrays::nn::Linear>(c.intermediateSize, c.hiddenSize, false));
    setChild("up_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.intermediateSize, false));
  }
  std::string typeName() const override { return "MLP"; }
  // The GELU of one projection gates the other elementwise, so both must be intermediateSize wide
  // before down_proj returns to the hidden width.
  Array operator()(const Array& x) const {
    return applyLinear(
        *this, "down_proj",
        arrays::multiply(arrays::geluApprox(applyLinear(*this, "gate_proj", x)), applyLinear(*this, "up_proj", x)));
  }
};

class GemmaBlock : public arrays::nn::Module {
 public:
  GemmaBlock(const Gemma3Configuration& c, std::int64_t layerIdx) {
    setChild("self_attn", std::make_shared<GemmaAttention>(c, layerIdx));
    setChild("mlp", std::make_shared<GemmaMLP>(c));
    for (const char* name :
         {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
      setChild(name, std::make_shared<GemmaNorm>(c.hiddenSize, c.rmsNormEps));
  }
  std::string typeName() const override { return "TransformerBlock"; }
  // Each sublayer is normalized on the way in and again on the way out, before it joins the
  // residual. The residual itself is passed on without these norms.
  Array operator()(const Array& x, const LMCommon::AttentionMaskMode& mask) const {
    const auto& attention = static_cast<const GemmaAttention&>(*child("self_attn"));
    const auto& mlp = static_cast<const GemmaMLP&>(*child("mlp"));
    const Array a = norm(*this, "post_attention_layernorm")(attention(norm(*this, "input_layernorm")(x), mask));
    const Array h = LMCommon::Gemma::clipResidual(x, a);
    const Array f = norm(*this, "post_feedforward_layernorm")(mlp(norm(*this, "pre_feedforward_layernorm")(h)));
    return LMCommon::Gemma::clipResidual(h, f);
  }
};

// Owns the embedding table, the blocks and the final norm. Block order matters, since a block's
// index decides its mask and its rotary base.
class Gemma3ModelBackbone : public arrays::nn::Module {
 public:
  explicit Gemma3ModelBackbone(const Gemma3Configuration& c) : config(c) {
    setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
    std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<GemmaBlock>(c, i));
    setChildren("layers", std::move(blocks));
    setChild("norm", std::make_shared<GemmaNorm>(c.hiddenSize, c.rmsNormEps));
  }
  std::string typeName() const override { return "Gemma3ModelBackbone"; }

  Array operator()(const Array& inputs) const {
    Array h = applyEmbedding(*this, "embed_tokens", inputs);
    // √width rounded to bfloat16 first, as the checkpoints were trained.
    const Array scale = Array::scalar(std::sqrt(static_cast<float>(config.hiddenSize)), arrays::Dtype::BFloat16);
    // For the default width 1152 the root is about 33.94, which bfloat16 rounds to 34. Casting to
    // h's type afterwards keeps that rounding and leaves the type of h unchanged.
    h = arrays::multiply(h, scale.astype(h.dtype()));
    // The two masks are built once per call and shared by the layers. With a pattern of 1 every
    // layer is global, so the local mask is not needed and stays none.
    const auto global = LMCommon::createAttentionMask(h, nullptr, std::nullopt, false);
    const auto local = config.slidingWindowPattern >= 2
                           ? LMCommon::createAttentionMask(h, nullptr, config.slidingWindow, false)
                           : LMCommon::AttentionMaskMode::none();
    const auto& blocks = children("layers");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // The last layer of each group is global. With a pattern of 6 and 26 layers, those are
      // indices 5, 11, 17 and 23; the remaining ones use the sliding window.
      const bool isGlobal =
          static_cast<std::int64_t>(i) % config.slidingWindowPattern == config.slidingWindowPattern - 1;
      h = static_cast<const GemmaBlock&>(*blocks[i])(h, isGlobal ? global : local);
    }
    return norm(*this, "norm")(h);
  }

  const Gemma3Configuration config;
};

// Throws on the first rule broken. The order matters, because later checks rely on values that
// earlier ones have already found positive.
void validate(const Gemma3Configuration& c) {
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma3Configuration: " + what);
  };
  if (c.hiddenSize <= 0 || c.intermediateSize <= 0 || c.vocabularySize <= 0) refuse("sizes must be positive");
  // Zero layers is accepted and leaves just the embedding and the final norm.
  if (c.hiddenLayers < 0) refuse("num_hidden_layers must not be negative");
  // The zero tests come first, so the remainder never divides by zero. 4 heads with 1 key/value
  // head pass; 4 with 3 are refused.
  if (c.attentionHeads <= 0 || c.kvHeads <= 0 || c.attentionHeads % c.kvHeads != 0)
    refuse("num_attention_heads must be a positive multiple of num_key_value_heads");
  // Rotary encoding turns dimensions in pairs, hence even. The upper limit protects the narrowing
  // to int where the rope layer is made.
  if (c.headDim <= 0 || c.headDim % 2 != 0 || c.headDim > std::numeric_limits<int>::max())
    refuse("head_dim must be positive and even");
  // The pattern is the divisor in the backbone's layer test, so zero must not get that far.
  if (c.slidingWindowPattern < 1) refuse("sliding_window_pattern must be at least 1");
  if (c.slidingWindow < 1) refuse("sliding_window must be at least 1");
  // `product` carries heads * head_dim into the second test and is then only scratch space. The
  // key/value sizes need no test of their own, since kvHeads divides attentionHeads and so cannot
  // exceed it.
  std::int64_t product = 0;
  if (__builtin_mul_overflow(c.attentionHeads, c.headDim, &product) ||
      __builtin_mul_overflow(product, c.hiddenSize, &product) ||
      __builtin_mul_overflow(c.vocabularySize, c.hiddenSize, &product) ||
      __builtin_mul_overflow(c.intermediateSize, c.hiddenSize, &product))
    refuse("layer sizes overflow");
}

}  // namespace

EmbeddingGemma::EmbeddingGemma(const Gemma3Configuration& configuration) : config(configuration) {
  // Must precede the backbone, whose layers are sized from these values.
  validate(configuration);
  setChild("model", std::make_shared<Gemma3ModelBackbone>(configuration));
  // Starts empty so that the forward pass can loop over it; sanitize fills it when the checkpoint
  // has dense weights.
  setChildren("dense", {});
}

// The two unnamed arguments are ignored. The mask, if given, needs one entry per token, in the
// same [batch, length] shape as the inputs.
EmbeddingModelOutput EmbeddingGemma::callAsFunction(const Array& tokens, const std::optional<Array>&,
                                                    const std::optional<Array>&,
                                                    const std::optional<Array>& attentionMask) {
  const Array inputs = asBatch(tokens);
  const Array hidden = static_cast<const Gemma3ModelBackbone&>(*child("model"))(inputs);
  // Without a mask, token id 0 counts as padding. The cast gives the mask the same type as the
  // hidden states it multiplies.
  const Array m = (attentionMask ? *attentionMask : arrays::notEqual(inputs, Array(0))).astype(hidden.dtype());
  // Masked mean over the sequence axis: values 2, 4 and 9 with mask 1, 1, 0 give 6 / 2 = 3. The
  // kept axis makes the divisor [B, 1], which broadcasts over the width.
  Array pooled = arrays::divide(arrays::sum(arrays::multiply(hidden, arrays::expandDims(m, -1)), 1),
                                arrays::sum(m, -1, /*keepdims=*/true));
  for (const auto& layer : children("dense"))
    if (isLinear(*layer)) pooled = applyLinear(*layer, pooled);
  // Converted to float32 first, so the length is computed in that precision even for a
  // half-precision model.
  pooled = l2Normalized(pooled.astype(arrays::Dtype::Float32), -1, 1e-6f);
  return {hidden, pooled};
}

// Reshapes checkpoint weights to fit this module tree. The prefix has to be stripped first, since
// the later lookups use the short keys.
LMCommon::WeightMap EmbeddingGemma::sanitize(LMCommon::WeightMap weights) const {
  const std::string subtree = "language_model";
  bool hasSubtree = false;
  // The dot is part of the prefix test, so a key such as "language_model_extra" does not count as
  // part of the subtree.
  for (const auto& [key, value] : weights)
    if (key == subtree || key.rfind(subtree + ".", 0) == 0) hasSubtree = true;
  // Keeps the subtree only and shortens its keys: "language_model.model.norm.weight" becomes
  // "model.norm.weight". Everything outside it is discarded.
  if (hasSubtree) {
    LMCommon::WeightMap inner;
    for (auto& [key, value] : weights)
      if (key.rfind(subtree + ".", 0) == 0) inner.emplace(key.substr(subtree.size() + 1), std::move(value));
    weights = std::move(inner);
  }

  if (auto dense = weights.find("dense.0.weight"); dense != weights.end()) {
    // A linear weight is stored as [output, input], so the first dimension is the inner width.
    // With a hidden size of 768, a [3072, 768] weight gives layers 768 to 3072 and back to 768.
    const std::int64_t width = dense->second.dim(0);
    // The loader installs the weights into what sanitize leaves, so the
    // projections it needs are made here, once, before loading.
    auto* self = const_cast<EmbeddingGemma*>(this);
    self->setChildren("dense", {std::make_shared<arrays::nn::Linear>(config.hiddenSize, width, false),
                                std::make_shared<arrays::nn::Linear>(width, config.hiddenSize, false)});
  }

  // Cuts surplus rows so the table fits the embedding layer: with a vocabulary of 262144, a table
  // of 262208 rows keeps the first 262144. A shorter table is left as it is.
  if (auto table = weights.find("model.embed_tokens.weight");
      table != weights.end() && table->second.ndim() >= 1 && table->second.dim(0) > config.vocabularySize)
    table->second = arrays::sliceAxis(table->second, 0, 0, config.vocabularySize);

  // Drops entries that have no layer here to receive them. erase returns the next iterator, so the
  // loop steps forward itself only when an entry is kept.
  for (auto it = weights.begin(); it != weights.end();) {
    const bool drop = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ||
                      it->first.find("lm_head") != std::string::npos;
    it = drop ? weights.erase(it) : std::next(it);
  }
  return weights;
}

}  // namespace LMEmbedders
