/*
 * Builds and runs a text encoder whose layers mix tokens by attention or by a short convolution,
 * with no causal mask, so attention looks both ways. A configuration is decoded from JSON,
 * validated in the model's constructor and turned into a tree of named child modules. A forward
 * pass embeds the ids, runs the layers in order, normalizes the result and, for the colbert head,
 * projects each token; pooling is left to the caller. Child and parameter names serve both as
 * weight key paths and as the strings the forward code looks up, so a rename must change both.
 * Convolution weights must pass through sanitize before they are installed, because it puts them
 * in the expected axis order.
 */
#include <LMEmbedders/LFM2Bidirectional.hpp>

#include <LMEmbedders/Layers.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Conv.hpp>
#include <arrays/Fast.hpp>

#include <cmath>
#include <limits>

namespace LMEmbedders {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;
using Path = std::vector<std::string>;

namespace {

// A key that is not found gives none. A found one is read with its key added to the path, so an
// error can say where the value sits.
std::optional<std::string> optionalText(const PlainValue& json, const char* key, const Path& path) {
  const PlainValue* value = decoding::optionalMember(json, key);
  if (!value) return std::nullopt;
  return decoding::readString(*value, decoding::appending(path, key));
}

std::optional<std::int64_t> optionalInteger(const PlainValue& json, const char* key, const Path& path) {
  const PlainValue* value = decoding::optionalMember(json, key);
  if (!value) return std::nullopt;
  return decoding::readInt(*value, decoding::appending(path, key));
}

}  // namespace

// Only "head" is required, and a value other than the two known kinds is an error. The remaining
// fields stay empty when their keys are missing, which keeps "not given" distinct from an empty
// text or a zero.
MLXHead MLXHead::decode(const PlainValue& json, const Path& path) {
  decoding::requireObject(json, path);
  MLXHead head;
  const Path kindPath = decoding::appending(path, "head");
  const std::string kind = decoding::readString(decoding::requireMember(json, "head", path), kindPath);
  if (kind == "embedding")
    head.head = Kind::embedding;
  else if (kind == "colbert")
    head.head = Kind::colbert;
  else
    throw LMCommon::DecodingError::dataCorrupted(kindPath, "Cannot initialize Kind from invalid String value " + kind);
  head.pooling = optionalText(json, "pooling", path);
  if (const PlainValue* prompts = decoding::optionalMember(json, "prompts")) {
    const Path promptsPath = decoding::appending(path, "prompts");
    // Checked before the loop so that an array or a plain string is reported as a wrong type; each
    // prompt's own path includes its key.
    if (!prompts->is_object()) throw LMCommon::DecodingError::typeMismatch(promptsPath, "Dictionary<String, String>");
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : prompts->items())
      map.emplace(key, decoding::readString(value, decoding::appending(promptsPath, key)));
    head.prompts = std::move(map);
  }
  head.projDim = optionalInteger(json, "proj_dim", path);
  head.queryPrefix = optionalText(json, "query_prefix", path);
  head.documentPrefix = optionalText(json, "document_prefix", path);
  head.queryLength = optionalInteger(json, "query_length", path);
  head.documentLength = optionalInteger(json, "document_length", path);
  return head;
}

// Mirror of decode: unset fields write no key, so decoding the result leaves them unset again.
PlainValue MLXHead::encode() const {
  PlainValue json = PlainValue::object();
  json["head"] = head == Kind::embedding ? "embedding" : "colbert";
  if (pooling) json["pooling"] = *pooling;
  if (prompts) json["prompts"] = *prompts;
  if (projDim) json["proj_dim"] = *projDim;
  if (queryPrefix) json["query_prefix"] = *queryPrefix;
  if (documentPrefix) json["document_prefix"] = *documentPrefix;
  if (queryLength) json["query_length"] = *queryLength;
  if (documentLength) json["document_length"] = *documentLength;
  return json;
}

// Fills in defaults but does not check how the sizes fit together; validate does that when a model
// is built. Several fields accept more than one key, and the order in which these are tried is
// part of the format.
LFM2BidirectionalConfiguration LFM2BidirectionalConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  LFM2BidirectionalConfiguration c;
  c.vocabSize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  // Without the key each query head has its own key and value head, so nothing is shared.
  c.numKeyValueHeads = optionalInteger(json, "num_key_value_heads", {}).value_or(c.numAttentionHeads);
  // "norm_eps" wins over "block_norm_eps", and 1e-5 applies when neither is there.
  if (auto eps = optional<float>(json, "norm_eps", readFloat))
    c.normEps = *eps;
  else
    c.normEps = optional<float>(json, "block_norm_eps", readFloat).value_or(1e-5f);
  c.convBias = optional<bool>(json, "conv_bias", readBool).value_or(false);
  c.convLCache = optionalInteger(json, "conv_L_cache", {}).value_or(3);
  // Tried in order: "block_ff_dim", "intermediate_size", then the hidden size. This is the raw
  // width, which feedForwardWidth may still adjust.
  if (auto width = optionalInteger(json, "block_ff_dim", {}))
    c.blockFFDim = *width;
  else
    c.blockFFDim = optionalInteger(json, "intermediate_size", {}).value_or(c.hiddenSize);
  c.blockMultipleOf = optionalInteger(json, "block_multiple_of", {}).value_or(256);
  c.blockFFNDimMultiplier = optional<float>(json, "block_ffn_dim_multiplier", readFloat).value_or(1.0f);
  c.blockAutoAdjustFFDim = optional<bool>(json, "block_auto_adjust_ff_dim", readBool).value_or(true);
  const PlainValue& types = decoding::requireMember(json, "layer_types", {});
  if (!types.is_array()) throw LMCommon::DecodingError::typeMismatch({"layer_types"}, "Array<String>");
  for (std::size_t i = 0; i < types.size(); ++i)
    c.layerTypes.push_back(decoding::readString(types[i], {"layer_types", std::to_string(i)}));
  c.maxPositionEmbeddings = optionalInteger(json, "max_position_embeddings", {});
  // The top-level "rope_theta" wins over the one in "rope_parameters". The nested value is still
  // read when both exist, so it must be well formed even if unused.
  const std::optional<float> topTheta = optional<float>(json, "rope_theta", readFloat);
  std::optional<float> nestedTheta;
  if (const PlainValue* parameters = decoding::optionalMember(json, "rope_parameters")) {
    decoding::requireObject(*parameters, {"rope_parameters"});
    if (const PlainValue* theta = decoding::optionalMember(*parameters, "rope_theta"))
      nestedTheta = readFloat(*theta, {"rope_parameters", "rope_theta"});
  }
  c.ropeTheta = topTheta ? *topTheta : nestedTheta.value_or(1.0e6f);
  c.mlx = MLXHead::decode(decoding::requireMember(json, "mlx", {}), {"mlx"});
  return c;
}

// Only the exact text "full_attention" counts; layers with other type names are built as
// convolutions.
std::vector<std::int64_t> LFM2BidirectionalConfiguration::fullAttentionIndices() const {
  std::vector<std::int64_t> indices;
  for (std::size_t i = 0; i < layerTypes.size(); ++i)
    if (layerTypes[i] == "full_attention") indices.push_back(static_cast<std::int64_t>(i));
  return indices;
}

// With adjustment on, takes two thirds of the raw width, applies the multiplier and rounds up to a
// multiple. A raw width of 4096 with multiplier 1 and multiple 256 gives 2730, then 11 * 256 =
// 2816. With adjustment off, the raw width is used unchanged.
std::int64_t LFM2BidirectionalConfiguration::feedForwardWidth() const {
  if (!blockAutoAdjustFFDim) return blockFFDim;
  auto truncated = [](float value) -> std::int64_t {
    // Converting a float outside the range of int64 is undefined behaviour, so NaN, infinities and
    // values near 2^63 become -1 instead.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18f) return -1;
    return static_cast<std::int64_t>(value);
  };
  std::int64_t ff = truncated(2.0f * static_cast<float>(blockFFDim) / 3.0f);
  ff = truncated(blockFFNDimMultiplier * static_cast<float>(ff));
  // Must come before the rounding: it rules out division by zero and an overflow when the multiple
  // is added. validate refuses the -1.
  if (ff < 0 || blockMultipleOf < 1 || ff > std::numeric_limits<std::int64_t>::max() - blockMultipleOf) return -1;
  return blockMultipleOf * ((ff + blockMultipleOf - 1) / blockMultipleOf);
}

namespace {

using LMText::RMSNorm;

// The cast is unchecked, so the name must be a child that the parent registered as an RMSNorm.
const RMSNorm& rms(const arrays::nn::Module& parent, const char* name) {
  return static_cast<const RMSNorm&>(*parent.child(name));
}

// Self-attention with normalized queries and keys. There may be fewer key and value heads than
// query heads, in which case groups of query heads share them.
class LFM2BiAttention : public arrays::nn::Module {
 public:
  // The scale is one over the square root of the head width: 64 gives 0.125.
  explicit LFM2BiAttention(const LFM2BidirectionalConfiguration& c)
      : nHeads_(c.numAttentionHeads),
        nKVHeads_(c.numKeyValueHeads),
        headDim_(c.headDim()),
        scale_(std::pow(static_cast<float>(c.headDim()), -0.5f)),
        ropeTheta_(c.ropeTheta) {
    const std::int64_t head = c.headDim();
    // With 16 query heads, 4 key/value heads and a head width of 64, the queries are 1024 wide and
    // the keys and values 256.
    setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, nHeads_ * head, false));
    setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, nKVHeads_ * head, false));
    setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, nKVHeads_ * head, false));
    setChild("out_proj", std::make_shared<arrays::nn::Linear>(nHeads_ * head, c.hiddenSize, false));
    // These norms are one head wide, not hidden-size wide, because they run after the split into
    // heads.
    setChild("q_layernorm", std::make_shared<RMSNorm>(head, c.normEps));
    setChild("k_layernorm", std::make_shared<RMSNorm>(head, c.normEps));
  }
  std::string typeName() const override { return "LFM2BiAttention"; }

  Array operator()(const Array& x, const std::optional<Array>& mask) const {
    const std::int64_t B = x.dim(0), L = x.dim(1);
    // Projects [B, L, hidden], splits it to [B, L, count, head width], normalizes over the head
    // width if a norm is named, and moves the heads forward to [B, count, L, head width].
    auto heads = [&](const char* projection, std::int64_t count, const char* norm) {
      Array split = arrays::reshape(applyLinear(*this, projection, x), {B, L, count, -1});
      if (norm) split = rms(*this, norm)(split);
      return arrays::transpose(split, {0, 2, 1, 3});
    };
    auto rotate = [&](const Array& a) {
      return arrays::fast::rope(a, static_cast<int>(headDim_), false, ropeTheta_, 1.0f, 0);
    };
    // Queries and keys are rotated but values are not: position shall affect which tokens attend
    // to each other, not the content that is mixed.
    const Array q = rotate(heads("q_proj", nHeads_, "q_layernorm"));
    const Array k = rotate(heads("k_proj", nKVHeads_, "k_layernorm"));
    const Array v = heads("v_proj", nKVHeads_, nullptr);
    // Without a mask every token attends to every other, so padded batches need one.
    const auto maskMode = mask ? arrays::fast::AttentionMask::array(*mask) : arrays::fast::AttentionMask::none();
    Array out = arrays::fast::scaledDotProductAttention(q, k, v, scale_, maskMode);
    // Puts the heads back beside each other, giving the width out_proj was built for.
    out = arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, -1});
    return applyLinear(*this, "out_proj", out);
  }

 private:
  std::int64_t nHeads_;
  std::int64_t nKVHeads_;
  std::int64_t headDim_;
  float scale_;
  float ropeTheta_;
};

// Depth-wise 1-D convolution over [B, L, channels]; weight [channels, K, 1].
class DepthwiseConv1d : public arrays::nn::Module {
 public:
  // Half the kernel is padded on each side. A kernel of 3 pads 1 and keeps length L; a kernel of 4
  // pads 2 and yields L + 1, which the caller trims. The parameters are placeholders until weights
  // are installed.
  DepthwiseConv1d(std::int64_t channels, std::int64_t kernel, bool bias) : channels_(channels), padding_(kernel / 2) {
    setParameter("weight", Array::placeholder({channels, kernel, 1}, arrays::Dtype::Float32));
    if (bias) setParameter("bias", Array::placeholder({channels}, arrays::Dtype::Float32));
  }
  std::string typeName() const override { return "Conv1d"; }
  Array operator()(const Array& x) const {
    // As many groups as channels: each channel is filtered by its own kernel, and channels do not
    // mix here.
    Array y = arrays::conv1d(x, parameter("weight"), 1, static_cast<int>(padding_), 1, static_cast<int>(channels_));
    if (hasParameter("bias")) y = arrays::add(y, parameter("bias"));
    return y;
  }

 private:
  std::int64_t channels_;
  std::int64_t padding_;
};

// The convolutional alternative to attention. Channels mix only in the two projections; tokens mix
// only in the convolution between them.
class LFM2BiShortConv : public arrays::nn::Module {
 public:
  explicit LFM2BiShortConv(const LFM2BidirectionalConfiguration& c) {
    setChild("conv", std::make_shared<DepthwiseConv1d>(c.hiddenSize, c.convLCache, c.convBias));
    setChild("in_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, 3 * c.hiddenSize, c.convBias));
    setChild("out_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.hiddenSize, c.convBias));
  }
  std::string typeName() const override { return "LFM2BiShortConv"; }
  Array operator()(const Array& x) const {
    // With a hidden size of 1024 the projection is 3072 wide and splits into three parts of 1024.
    // The first times the third enters the convolution, and the second gates its result.
    const auto parts = arrays::split(applyLinear(*this, "in_proj", x), 3, -1);
    const Array u = arrays::multiply(parts[0], parts[2]);
    Array z = static_cast<const DepthwiseConv1d&>(*child("conv"))(u);
    // An even kernel gives one position too many; the last is cut so that the product with the
    // gate has matching lengths.
    if (z.dim(1) > u.dim(1)) z = arrays::sliceAxis(z, 1, 0, u.dim(1));
    return applyLinear(*this, "out_proj", arrays::multiply(parts[1], z));
  }
};

// Gated feed-forward: w1 through SiLU multiplies w3 element by element, and w2 brings the product
// back to the hidden size. The numbers in the names do not follow the order of use.
class LFM2BiMLP : public arrays::nn::Module {
 public:
  LFM2BiMLP(std::int64_t hidden, std::int64_t ff) {
    setChild("w1", std::make_shared<arrays::nn::Linear>(hidden, ff, false));
    setChild("w3", std::make_shared<arrays::nn::Linear>(hidden, ff, false));
    setChild("w2", std::make_shared<arrays::nn::Linear>(ff, hidden, false));
  }
  std::string typeName() const override { return "LFM2BiMLP"; }
  Array operator()(const Array& x) const {
    return applyLinear(*this, "w2",
                       arrays::multiply(arrays::silu(applyLinear(*this, "w1", x)), applyLinear(*this, "w3", x)));
  }
};

// One pre-norm layer: a token-mixing step and a feed-forward step, each added to its own
// unnormalized input.
class LFM2BiDecoderLayer : public arrays::nn::Module {
 public:
  LFM2BiDecoderLayer(const LFM2BidirectionalConfiguration& c, bool isAttention) : isAttention(isAttention) {
    // The flag also picks the child name and the cast in the forward pass, so the three must
    // agree. That is why it is const.
    if (isAttention)
      setChild("self_attn", std::make_shared<LFM2BiAttention>(c));
    else
      setChild("conv", std::make_shared<LFM2BiShortConv>(c));
    setChild("feed_forward", std::make_shared<LFM2BiMLP>(c.hiddenSize, c.feedForwardWidth()));
    setChild("operator_norm", std::make_shared<RMSNorm>(c.hiddenSize, c.normEps));
    setChild("ffn_norm", std::make_shared<RMSNorm>(c.hiddenSize, c.normEps));
  }
  std::string typeName() const override { return "LFM2BiDecoderLayer"; }
  Array operator()(const Array& h, const std::optional<Array>& mask) const {
    const Array x = rms(*this, "operator_norm")(h);
    // Only attention receives the mask; the convolution runs over all positions of the row.
    const Array r = isAttention ? static_cast<const LFM2BiAttention&>(*child("self_attn"))(x, mask)
                                : static_cast<const LFM2BiShortConv&>(*child("conv"))(x);
    const Array out = arrays::add(h, r);
    return arrays::add(out, static_cast<const LFM2BiMLP&>(*child("feed_forward"))(rms(*this, "ffn_norm")(out)));
  }
  const bool isAttention;
};

// Holds the token table, the layers and one final norm. It returns states [B, L, hidden] for every
// position, padding included.
class LFM2BiBackbone : public arrays::nn::Module {
 public:
  explicit LFM2BiBackbone(const LFM2BidirectionalConfiguration& c) {
    setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
    setChild("embedding_norm", std::make_shared<RMSNorm>(c.hiddenSize, c.normEps));
    const auto attention = c.fullAttentionIndices();
    std::vector<std::shared_ptr<arrays::nn::Module>> layers;
    for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) {
      // For the types (conv, full_attention, conv) only layer 1 gets attention. A layer index
      // beyond the end of the list is not found either and becomes a convolution.
      const bool isAttention = std::find(attention.begin(), attention.end(), i) != attention.end();
      layers.push_back(std::make_shared<LFM2BiDecoderLayer>(c, isAttention));
    }
    setChildren("layers", std::move(layers));
  }
  std::string typeName() const override { return "LFM2BiBackbone"; }
  Array operator()(const Array& inputs, const std::optional<Array>& attentionMask) const {
    Array h = applyEmbedding(*this, "embed_tokens", inputs);
    std::optional<Array> mask;
    // Built once, in the dtype of the embeddings, and shared by all layers.
    if (attentionMask) mask = additivePaddingMask(*attentionMask, h.dtype());
    for (const auto& layer : children("layers")) h = static_cast<const LFM2BiDecoderLayer&>(*layer)(h, mask);
    // Despite its name this norm runs after the last layer, not on the embeddings.
    return rms(*this, "embedding_norm")(h);
  }
};

// Rejects sizes before any module is built from them. Each refusal throws, so later checks may
// rely on earlier ones.
void validate(const LFM2BidirectionalConfiguration& c) {
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("LFM2BidirectionalConfiguration: " + what);
  };
  if (c.vocabSize <= 0 || c.hiddenSize <= 0) refuse("vocab_size and hidden_size must be positive");
  if (c.numHiddenLayers < 0) refuse("num_hidden_layers must not be negative");
  // Each key/value head must serve equally many query heads: 16 over 4 gives 4 each.
  if (c.numAttentionHeads < 1 || c.numKeyValueHeads < 1 || c.numAttentionHeads % c.numKeyValueHeads != 0)
    refuse("num_attention_heads must be a positive multiple of num_key_value_heads");
  // Rotary embedding turns components in pairs, so an odd head width would leave one without a
  // partner.
  if (c.headDim() < 2 || c.headDim() % 2 != 0) refuse("the head width must be even");
  if (c.convLCache < 1 || c.convLCache > std::numeric_limits<int>::max()) refuse("conv_L_cache must be positive");
  if (c.blockAutoAdjustFFDim && c.blockMultipleOf < 1) refuse("block_multiple_of must be at least 1");
  if (c.feedForwardWidth() <= 0) refuse("the feed-forward width must be positive");
  if (c.mlx.projDim && *c.mlx.projDim <= 0) refuse("proj_dim must be positive");
  // Only the overflow flags matter, the product itself is discarded. The checks cover the
  // embedding table, the threefold input projection, the feed-forward weights and the convolution
  // kernels.
  std::int64_t product = 0;
  if (__builtin_mul_overflow(c.vocabSize, c.hiddenSize, &product) ||
      __builtin_mul_overflow(c.hiddenSize, 3, &product) ||
      __builtin_mul_overflow(c.feedForwardWidth(), c.hiddenSize, &product) ||
      __builtin_mul_overflow(c.hiddenSize, c.convLCache, &product))
    refuse("layer sizes overflow");
}

}  // namespace

LFM2BidirectionalModel::LFM2BidirectionalModel(const LFM2BidirectionalConfiguration& c)
    : configuration(c), head(c.mlx.head) {
  // Must stay ahead of the children, whose constructors multiply these sizes.
  validate(c);
  setChild("model", std::make_shared<LFM2BiBackbone>(c));
  // Only colbert has this projection, 128 wide unless "proj_dim" says otherwise; a model with the
  // embedding head has no "dense" child to look up.
  if (head == MLXHead::Kind::colbert)
    setChild("dense", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.mlx.projDim.value_or(128), false));
}

// Colbert keeps one vector per token, so there is nothing to pool. The choice depends on the head
// alone, not on the configuration's pooling text.
std::optional<PoolingStrategy> LFM2BidirectionalModel::poolingStrategy() const {
  return head == MLXHead::Kind::colbert ? PoolingStrategy::none : PoolingStrategy::cls;
}

EmbeddingModelOutput LFM2BidirectionalModel::callAsFunction(const Array& inputs, const std::optional<Array>&,
                                                            const std::optional<Array>&,
                                                            const std::optional<Array>& attentionMask) {
  std::optional<Array> mask;
  // The mask goes through the same asBatch step as the ids, so that their shapes stay matched.
  if (attentionMask) mask = asBatch(*attentionMask);
  Array h = static_cast<const LFM2BiBackbone&>(*child("model"))(asBatch(inputs), mask);
  if (head == MLXHead::Kind::colbert) h = applyLinear(*this, "dense", h);
  // No pooled vector is given. The states are as wide as the projection for colbert and
  // hidden-size wide otherwise.
  return {h, std::nullopt};
}

LMCommon::WeightMap LFM2BidirectionalModel::sanitize(LMCommon::WeightMap weights) const {
  // Brings convolution weights from [channels, 1, K] to [channels, K, 1]: [1024, 1, 3] has 1 < 3
  // and becomes [1024, 3, 1]. Weights already in that order fail the comparison and stay as they
  // are, so a second pass changes nothing.
  for (auto& [name, array] : weights)
    if (name.find("conv.weight") != std::string::npos && array.ndim() == 3 && array.dim(1) < array.dim(-1))
      array = arrays::transpose(array, {0, 2, 1});
  return weights;
}

}  // namespace LMEmbedders
