/*
 * Turns token ids into hidden states, and optionally into a pooled vector or vocabulary scores.
 * The decoded configuration is checked before any layer is built from it; the layers then take
 * their sizes from it without checking again. A call batches and truncates the ids, embeds them,
 * passes them through the blocks with one shared padding mask and ends in the head, the pooler or
 * neither. Layers are stored as named children and fetched by name on each call, so the names used
 * in constructors, calls and the weight key rules have to agree.
 */
#include <LMEmbedders/NomicBert.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <cmath>
#include <limits>

namespace LMEmbedders {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

// The fallbacks repeat the member initialisers of the struct, so a default has to be changed in
// both places. Ranges are not checked here; that happens in validate when a model is constructed.
NomicBertConfiguration NomicBertConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  NomicBertConfiguration c;
  auto integer = [&](const char* key, std::int64_t fallback) {
    return optional<std::int64_t>(json, key, decoding::readInt).value_or(fallback);
  };
  auto flag = [&](const char* key) { return optional<bool>(json, key, readBool).value_or(false); };
  c.layerNormEps = optional<float>(json, "layer_norm_epsilon", readFloat).value_or(1e-12f);
  c.maxTrainedPositions = integer("max_trained_positions", 2048);
  c.mlpFc1Bias = flag("mlp_fc1_bias");
  c.mlpFc2Bias = flag("mlp_fc2_bias");
  c.embedDim = integer("n_embd", 768);
  c.numHeads = integer("n_head", 12);
  c.MLPDim = integer("n_inner", 3072);
  c.numLayers = integer("n_layer", 12);
  c.qkvProjBias = flag("qkv_proj_bias");
  c.rotaryEmbBase = optional<float>(json, "rotary_emb_base", readFloat).value_or(1000.0f);
  c.rotaryEmbFraction = optional<float>(json, "rotary_emb_fraction", readFloat).value_or(1.0f);
  c.rotaryEmbInterleaved = flag("rotary_emb_interleaved");
  c.rotaryEmbScaleBase = optional<float>(json, "rotary_emb_scale_base", readFloat);
  c.rotaryScalingFactor = optional<float>(json, "rotary_scaling_factor", readFloat);
  c.typeVocabularySize = integer("type_vocab_size", 2);
  c.vocabularySize = integer("vocab_size", 30528);
  c.maxPositionEmbeddings = integer("max_position_embeddings", 0);
  return c;
}

// The cast drops the fraction: with 768 features and 12 heads a head is 64 wide, so a fraction of
// 0.5 rotates 32 features. The range test comes before the cast because converting a float that
// the integer type cannot hold is undefined. The 0 returned then is only a placeholder, since
// validate repeats the test on the width itself.
std::int64_t NomicBertConfiguration::rotaryEmbDim() const {
  const float width = rotaryEmbFraction * static_cast<float>(headDim());
  // Widths no integer holds are refused when the model is built.
  if (!std::isfinite(width) || std::fabs(width) > static_cast<float>(std::numeric_limits<int>::max())) return 0;
  return static_cast<std::int64_t>(width);
}

// The adjusted base lives in a local variable, so a long input leaves the object unchanged for the
// next call. Length is read from axis 2, so x must already be split into heads, and the offset
// counts towards it.
Array DynamicNTKScalingRoPE::operator()(const Array& x, std::int64_t offset) const {
  const std::int64_t n = x.dim(2) + offset;
  float b = base;
  // A maximum of 0 means the configuration set none; the base then stays.
  if (maxPositionEmbeddings && *maxPositionEmbeddings > 0 && n > *maxPositionEmbeddings) {
    const float r = (static_cast<float>(n) / static_cast<float>(*maxPositionEmbeddings) - 1.0f) + 1.0f;
    const float exponent = static_cast<float>(dims) / (static_cast<float>(dims) - 2.0f);
    b = base * scale * std::pow(r, exponent);
  }
  return arrays::fast::rope(x, dims, traditional, b, scale, offset);
}

namespace {

class NomicEmbedding : public arrays::nn::Module {
 public:
  // The optional tables are created under the same conditions that the call operator tests before
  // using them. If one condition changes, the other must follow, or a call would ask for a child
  // that was never set.
  explicit NomicEmbedding(const NomicBertConfiguration& c) : typeVocabularySize_(c.typeVocabularySize) {
    setChild("word_embeddings", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.embedDim));
    setChild("norm", std::make_shared<LayerNorm>(c.embedDim, c.layerNormEps));
    if (c.typeVocabularySize > 0)
      setChild("token_type_embeddings", std::make_shared<arrays::nn::Embedding>(c.typeVocabularySize, c.embedDim));
    hasPositions_ = c.maxPositionEmbeddings > 0 && c.rotaryEmbFraction < 1.0f;
    if (hasPositions_)
      setChild("position_embeddings", std::make_shared<arrays::nn::Embedding>(c.maxPositionEmbeddings, c.embedDim));
  }
  std::string typeName() const override { return "NomicEmbedding"; }

  Array operator()(const Array& inputs, const std::optional<Array>& positionIds,
                   const std::optional<Array>& tokenTypeIds) const {
    Array h = applyEmbedding(*this, "word_embeddings", inputs);
    // Without type ids nothing is added, which is not the same as passing zeros: zeros would add
    // row 0 of the table to every token.
    if (tokenTypeIds && typeVocabularySize_ > 0)
      h = arrays::add(h, applyEmbedding(*this, "token_type_embeddings", *tokenTypeIds));
    if (hasPositions_) {
      // Default positions count 0, 1, 2 and so on along the token axis and are repeated for each
      // row of the batch, padding included.
      const Array positions = positionIds ? *positionIds
                                          : arrays::broadcastTo(arrays::arange(std::int64_t{0}, inputs.dim(1),
                                                                               std::int64_t{1}, arrays::Dtype::Int32),
                                                                inputs.shape());
      h = arrays::add(h, applyEmbedding(*this, "position_embeddings", positions));
    }
    return static_cast<const LayerNorm&>(*child("norm"))(h);
  }

 private:
  std::int64_t typeVocabularySize_;
  bool hasPositions_ = false;
};

class NomicAttention : public arrays::nn::Module {
 public:
  explicit NomicAttention(const NomicBertConfiguration& c)
      : numHeads_(c.numHeads),
        headDim_(c.headDim()),
        rotaryEmbDim_(c.rotaryEmbDim()),
        normFactor_(std::sqrt(static_cast<float>(c.headDim()))),
        interleaved_(c.rotaryEmbInterleaved),
        base_(c.rotaryEmbBase) {
    // One matrix yields queries, keys and values side by side, hence three times the width;
    // validate has already made sure that this product does not overflow.
    setChild("Wqkv", std::make_shared<arrays::nn::Linear>(c.embedDim, 3 * c.embedDim, c.qkvProjBias));
    setChild("out_proj", std::make_shared<arrays::nn::Linear>(c.embedDim, c.embedDim, c.qkvProjBias));
    // The rotation object exists only when a scaling factor is configured, and rotate uses its
    // presence to choose between the dynamic and the fixed base.
    if (c.rotaryScalingFactor)
      dynamic_ =
          std::make_shared<DynamicNTKScalingRoPE>(static_cast<int>(rotaryEmbDim_), c.maxPositionEmbeddings,
                                                  c.rotaryEmbInterleaved, c.rotaryEmbBase, *c.rotaryScalingFactor);
  }
  std::string typeName() const override { return "Attention"; }

  Array operator()(const Array& x, const std::optional<Array>& mask) const {
    const std::int64_t B = x.dim(0), L = x.dim(1);
    // n equals the embedding width, because validate insists on a multiple of the head count. With
    // 12 heads of 64, the split points 768 and 1536 cut the 2304 features into three equal parts.
    const std::int64_t n = numHeads_ * headDim_;
    const auto parts = arrays::split(applyLinear(*this, "Wqkv", x), std::vector<std::int64_t>{n, 2 * n}, -1);
    auto heads = [&](const Array& a) {
      // Attention works on [B, heads, L, head width], so the head axis moves ahead of the
      // positions; the inverse transpose below must run before the heads are joined again.
      return arrays::transpose(arrays::reshape(a, {B, L, numHeads_, -1}), {0, 2, 1, 3});
    };
    Array q = heads(parts[0]), k = heads(parts[1]);
    const Array v = heads(parts[2]);
    // Only queries and keys are rotated: position then affects the attention weights but not the
    // values being mixed. A width of 0 skips rotation altogether.
    if (rotaryEmbDim_ > 0) {
      q = rotate(q);
      k = rotate(k);
    }
    const auto maskMode = mask ? arrays::fast::AttentionMask::array(*mask) : arrays::fast::AttentionMask::none();
    // The scores are multiplied by the inverse root of the head width, for example 1/8 for heads
    // of 64.
    Array out = arrays::fast::scaledDotProductAttention(q, k, v, 1.0f / normFactor_, maskMode);
    out = arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, -1});
    return applyLinear(*this, "out_proj", out);
  }

 private:
  Array rotate(const Array& x) const {
    if (dynamic_) return (*dynamic_)(x, 0);
    return arrays::fast::rope(x, static_cast<int>(rotaryEmbDim_), interleaved_, base_, 1.0f, 0);
  }

  std::int64_t numHeads_;
  std::int64_t headDim_;
  std::int64_t rotaryEmbDim_;
  float normFactor_;
  bool interleaved_;
  float base_;
  std::shared_ptr<DynamicNTKScalingRoPE> dynamic_;
};

// A gated feed-forward step: fc12 passes through SiLU and scales the output of fc11 element by
// element, so both must have the same width. fc2 then projects the product back to the embedding
// width, as the residual sum in the block requires.
class NomicMLP : public arrays::nn::Module {
 public:
  explicit NomicMLP(const NomicBertConfiguration& c) {
    const std::int64_t width = c.feedForwardWidth();
    setChild("fc11", std::make_shared<arrays::nn::Linear>(c.embedDim, width, c.mlpFc1Bias));
    setChild("fc12", std::make_shared<arrays::nn::Linear>(c.embedDim, width, c.mlpFc1Bias));
    setChild("fc2", std::make_shared<arrays::nn::Linear>(width, c.embedDim, c.mlpFc2Bias));
  }
  std::string typeName() const override { return "MLP"; }
  Array operator()(const Array& x) const {
    return applyLinear(*this, "fc2",
                       arrays::multiply(applyLinear(*this, "fc11", x), arrays::silu(applyLinear(*this, "fc12", x))));
  }
};

class NomicBlock : public arrays::nn::Module {
 public:
  explicit NomicBlock(const NomicBertConfiguration& c) {
    setChild("attn", std::make_shared<NomicAttention>(c));
    setChild("norm1", std::make_shared<LayerNorm>(c.embedDim, c.layerNormEps));
    setChild("norm2", std::make_shared<LayerNorm>(c.embedDim, c.layerNormEps));
    setChild("mlp", std::make_shared<NomicMLP>(c));
  }
  std::string typeName() const override { return "TransformerBlock"; }
  // Both residual sums are normalised after the addition. The result of norm1 serves as the input
  // of the feed-forward step and as its residual, so moving either norm would change what trained
  // weights compute.
  Array operator()(const Array& x, const std::optional<Array>& mask) const {
    const auto& norm1 = static_cast<const LayerNorm&>(*child("norm1"));
    const auto& norm2 = static_cast<const LayerNorm&>(*child("norm2"));
    const Array a = norm1(arrays::add(static_cast<const NomicAttention&>(*child("attn"))(x, mask), x));
    return norm2(arrays::add(a, static_cast<const NomicMLP&>(*child("mlp"))(a)));
  }
};

// Only holds the blocks under "layers" and has no call operator; the model walks through them
// itself. A layer count of 0 gives an empty list, and the embeddings then pass through unchanged.
class NomicEncoder : public arrays::nn::Module {
 public:
  explicit NomicEncoder(const NomicBertConfiguration& c) {
    std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
    for (std::int64_t i = 0; i < c.numLayers; ++i) blocks.push_back(std::make_shared<NomicBlock>(c));
    setChildren("layers", std::move(blocks));
  }
  std::string typeName() const override { return "Encoder"; }
};

// Maps each hidden state to one score per vocabulary entry through a dense layer, SiLU, layer
// normalisation and the decoder. Both linear layers take their bias setting from mlpFc1Bias.
class NomicLMHead : public arrays::nn::Module {
 public:
  explicit NomicLMHead(const NomicBertConfiguration& c) {
    setChild("dense", std::make_shared<arrays::nn::Linear>(c.embedDim, c.embedDim, c.mlpFc1Bias));
    setChild("ln", std::make_shared<LayerNorm>(c.embedDim, c.layerNormEps));
    setChild("decoder", std::make_shared<arrays::nn::Linear>(c.embedDim, c.vocabularySize, c.mlpFc1Bias));
  }
  std::string typeName() const override { return "LMHead"; }
  Array operator()(const Array& h) const {
    return applyLinear(*this, "decoder",
                       static_cast<const LayerNorm&>(*child("ln"))(arrays::silu(applyLinear(*this, "dense", h))));
  }
};

// The order of the checks matters: the head count must be known to be positive before it is used
// as a divisor, and the MLP width must leave room for the 255 that rounding up adds.
void validate(const NomicBertConfiguration& c) {
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("NomicBertConfiguration: " + what);
  };
  if (c.vocabularySize < 1) refuse("vocab_size must be at least 1");
  if (c.numHeads <= 0) refuse("n_head must be positive");
  if (c.embedDim <= 0 || c.embedDim % c.numHeads != 0) refuse("n_embd must be a positive multiple of n_head");
  if (c.numLayers < 0) refuse("n_layer must not be negative");
  if (c.MLPDim <= 0 || c.MLPDim > std::numeric_limits<std::int64_t>::max() - 255) refuse("n_inner is out of range");
  const float width = c.rotaryEmbFraction * static_cast<float>(c.headDim());
  if (!std::isfinite(width) || std::fabs(width) > static_cast<float>(std::numeric_limits<int>::max()) ||
      c.rotaryEmbDim() > c.headDim())
    refuse("the rotary width cannot be built from rotary_emb_fraction");
  // Rotary embedding turns features in pairs, so an odd width would leave one without a partner.
  if (c.rotaryEmbDim() > 0 && c.rotaryEmbDim() % 2 != 0) refuse("the rotary width must be even");
  std::int64_t product = 0;
  // Only the overflow result matters; `product` is overwritten each time. The products are element
  // counts of weight matrices, plus the tripled attention width. A negative position count is
  // treated as 0 because no table is built for it.
  if (__builtin_mul_overflow(c.vocabularySize, c.embedDim, &product) ||
      __builtin_mul_overflow(c.embedDim, 3, &product) ||
      __builtin_mul_overflow(c.feedForwardWidth(), c.embedDim, &product) ||
      __builtin_mul_overflow(std::max<std::int64_t>(c.maxPositionEmbeddings, 0), c.embedDim, &product))
    refuse("layer sizes overflow");
}

}  // namespace

NomicBertModel::NomicBertModel(const NomicBertConfiguration& c, bool pooler, bool lmHead)
    : vocabularySize_(c.vocabularySize),
      maxPositions_(c.maxPositionEmbeddings),
      hasPooler_(pooler),
      hasLMHead_(lmHead) {
  // Runs before the first child is created, so a refused configuration never reaches a layer
  // constructor.
  validate(c);
  if (lmHead) setChild("lm_head", std::make_shared<NomicLMHead>(c));
  setChild("embeddings", std::make_shared<NomicEmbedding>(c));
  if (pooler) setChild("pooler", std::make_shared<arrays::nn::Linear>(c.embedDim, c.embedDim, false));
  setChild("encoder", std::make_shared<NomicEncoder>(c));
}

// The stored 0 that stands for "not configured" is reported as no limit, as are negative values.
std::optional<std::int64_t> NomicBertModel::maxPositionEmbeddings() const {
  return maxPositions_ > 0 ? std::optional<std::int64_t>(maxPositions_) : std::nullopt;
}

EmbeddingModelOutput NomicBertModel::callAsFunction(const Array& tokens, const std::optional<Array>& givenPositions,
                                                    const std::optional<Array>& givenTypes,
                                                    const std::optional<Array>& givenMask) {
  Array inputs = asBatch(tokens);
  std::optional<Array> positionIds = givenPositions, tokenTypeIds = givenTypes, attentionMask = givenMask;
  // Has to come before the embedding, since a learned position table has exactly maxPositions_
  // rows. Only the tokens are given a batch axis above, so position ids, type ids and mask are
  // expected as [B, T].
  truncateToPositionLimit(maxPositions_, inputs, positionIds, tokenTypeIds, attentionMask);
  Array h = static_cast<const NomicEmbedding&>(*child("embeddings"))(inputs, positionIds, tokenTypeIds);
  std::optional<Array> mask;
  // Built once in the dtype of the hidden states and shared by all blocks. Without a padding mask
  // attention runs unmasked.
  if (attentionMask) mask = additivePaddingMask(*attentionMask, h.dtype());
  for (const auto& block : child("encoder")->children("layers")) h = static_cast<const NomicBlock&>(*block)(h, mask);
  // The head takes precedence: a model built with both head and pooler returns vocabulary scores
  // in place of hidden states and never runs the pooler.
  if (hasLMHead_) return {static_cast<const NomicLMHead&>(*child("lm_head"))(h), std::nullopt};
  // The pooled vector comes from the first token alone: the slice [B, 1, D] is squeezed to [B, D],
  // projected and passed through tanh.
  if (hasPooler_)
    return {h, arrays::tanh(applyLinear(*this, "pooler", arrays::squeeze(arrays::sliceAxis(h, 1, 0, 1), 1)))};
  return {h, std::nullopt};
}

// The order of the rules lets them build on each other: "bert.emb_ln.weight" first becomes
// "bert.embeddings.norm.weight" and then "embeddings.norm.weight", while
// "bert.pooler.dense.weight" ends as "pooler.weight". Keys already in the target form match no
// rule and stay as they are. If two keys end up equal, the one visited later wins.
LMCommon::WeightMap NomicBertModel::sanitize(LMCommon::WeightMap weights) const {
  static const std::vector<std::pair<std::string, std::string>> rules = {
      {"emb_ln", "embeddings.norm"},
      {"bert.", ""},
      {"cls.predictions.transform.dense.", "lm_head.dense."},
      {"cls.predictions.transform.LayerNorm.", "lm_head.ln."},
      {"cls.predictions.decoder", "lm_head.decoder"},
      {"pooler.dense.", "pooler."},
  };
  LMCommon::WeightMap result;
  for (auto& [key, value] : weights) result.insert_or_assign(replacingAll(key, rules), std::move(value));
  return result;
}

}  // namespace LMEmbedders
