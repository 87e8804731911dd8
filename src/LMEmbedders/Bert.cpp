/*
 * Turns a checkpoint's JSON settings into a BertConfiguration, builds the encoder modules from it,
 * runs them, and renames checkpoint weights to the child names used here. BertModel checks the
 * configuration before it creates a child, because the layers take their shapes straight from it.
 * A call goes through encode: token ids become embeddings, the block stack turns these into
 * states, and the model then applies either the language-model head or the pooler. Modules find
 * their parts by string name, so the names in setChild, in the lookups and in the renaming rules
 * must agree.
 */
#include <LMEmbedders/Bert.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace LMEmbedders {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// The whole string must be a decimal integer with an optional sign. An empty string, a lone sign,
// any other character (spaces included) or a value outside 64 bits gives nullopt.
std::optional<std::int64_t> parseLabelIndex(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    // Digits are subtracted for a negative number, so the lowest 64-bit value, which has no
    // positive counterpart, still parses. "-12" runs through 0, -1, -12.
    if (__builtin_add_overflow(value, negative ? -digit : digit, &value)) return std::nullopt;
  }
  return value;
}

std::int64_t optionalInt(const PlainValue& json, const std::string& key, std::int64_t fallback) {
  return optional<std::int64_t>(json, key, decoding::readInt).value_or(fallback);
}

}  // namespace

BertConfiguration BertConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  BertConfiguration c;
  c.layerNormEps = optional<float>(json, "layer_norm_eps", readFloat).value_or(1e-12f);
  c.maxTrainedPositions = optionalInt(json, "max_trained_positions", 2048);
  c.vocabularySize = optionalInt(json, "vocab_size", 30528);
  c.maxPositionEmbeddings = optionalInt(json, "max_position_embeddings", 0);
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  if (const PlainValue* list = decoding::optionalMember(json, "architectures")) {
    if (!list->is_array()) throw LMCommon::DecodingError::typeMismatch({"architectures"}, "Array<String>");
    for (std::size_t i = 0; i < list->size(); ++i)
      c.architectures.push_back(decoding::readString((*list)[i], {"architectures", std::to_string(i)}));
  }
  if (const PlainValue* labels = decoding::optionalMember(json, "id2label")) {
    if (!labels->is_object()) throw LMCommon::DecodingError::typeMismatch({"id2label"}, "Dictionary<String, String>");
    for (const auto& [key, value] : labels->items()) {
      // The label is read before the key is parsed, so its type is checked even under a key that
      // is no index; such an entry is then dropped.
      const std::string label = decoding::readString(value, {"id2label", key});
      // Of two keys naming the same index ("1" and "+1") the first stays.
      if (auto index = parseLabelIndex(key)) c.idToLabel.emplace(*index, label);
    }
  }
  // This must run after id2label: emplace keeps an entry that is already there, so for an index
  // named in both maps the id2label text wins.
  if (const PlainValue* ids = decoding::optionalMember(json, "label2id")) {
    if (!ids->is_object()) throw LMCommon::DecodingError::typeMismatch({"label2id"}, "Dictionary<String, Int>");
    for (const auto& [label, value] : ids->items())
      c.idToLabel.emplace(decoding::readInt(value, {"label2id", label}), label);
  }
  // A given num_labels is taken as it stands, even zero or negative; the rerankers check its range
  // before they size a classifier with it.
  if (auto labels = optional<std::int64_t>(json, "num_labels", decoding::readInt)) {
    c.numLabels = *labels;
  } else {
    // Starting at -1 makes an empty map give max(1, 0) = 1 label. Indices 0, 1, 2 give 3, and a
    // map with a gap such as 0 and 5 gives 6, since the count must cover the largest index.
    std::int64_t largest = -1;
    for (const auto& [index, label] : c.idToLabel) largest = std::max(largest, index);
    // The largest index plus one (an index at the integer limit stays as it is).
    c.numLabels =
        largest == std::numeric_limits<std::int64_t>::max() ? largest : std::max<std::int64_t>(1, largest + 1);
  }
  c.padTokenID = optionalInt(json, "pad_token_id", 0);
  if (c.modelType == "distilbert") {
    c.embedDim = optionalInt(json, "dim", 768);
    c.numHeads = optionalInt(json, "n_heads", 12);
    c.interDim = optionalInt(json, "hidden_dim", 3072);
    c.numLayers = optionalInt(json, "n_layers", 12);
    // Zero makes BertEmbedding create no token type table and ignore token type ids passed to it.
    c.typeVocabularySize = 0;
  } else {
    c.embedDim = optionalInt(json, "hidden_size", 768);
    c.numHeads = optionalInt(json, "num_attention_heads", 12);
    c.interDim = optionalInt(json, "intermediate_size", 3072);
    c.numLayers = optionalInt(json, "num_hidden_layers", 12);
    c.typeVocabularySize = optionalInt(json, "type_vocab_size", 2);
  }
  return c;
}

// Must run before a layer is built from the configuration. A zero layer count passes: the encoder
// then returns the embeddings unchanged.
void validateBertConfiguration(const BertConfiguration& c) {
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("BertConfiguration: " + what);
  };
  if (c.vocabularySize < 1) refuse("vocab_size must be at least 1");
  if (c.numLayers < 0) refuse("the layer count must not be negative");
  if (c.embedDim <= 0 || c.interDim <= 0) refuse("layer widths must be positive");
  // The head count is tested first so that the remainder never divides by zero. Width 768 with 12
  // heads leaves 64 per head; width 770 leaves a remainder of 2 and is refused.
  if (c.numHeads <= 0 || c.embedDim % c.numHeads != 0) refuse("the width must be a multiple of the head count");
  // The products are wanted just for their overflow flag, so one variable takes them all. They are
  // the element counts of the word table, a feed-forward weight and the position table, whose
  // negative limit counts as 0 just as in BertEmbedding.
  std::int64_t product = 0;
  if (__builtin_mul_overflow(c.vocabularySize, c.embedDim, &product) ||
      __builtin_mul_overflow(c.interDim, c.embedDim, &product) ||
      __builtin_mul_overflow(std::max<std::int64_t>(c.maxPositionEmbeddings, 0), c.embedDim, &product))
    refuse("layer sizes overflow");
}

BertEmbedding::BertEmbedding(const BertConfiguration& c)
    : typeVocabularySize_(c.typeVocabularySize),
      padTokenID_(c.padTokenID),
      usesPaddingAwarePositionIDs_(c.modelType == "roberta" || c.modelType == "xlm-roberta") {
  setChild("word_embeddings", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.embedDim));
  setChild("norm", std::make_shared<LayerNorm>(c.embedDim, c.layerNormEps));
  // The table exists exactly when the size is positive, and the call operator tests the same
  // condition before it looks the child up.
  if (c.typeVocabularySize > 0)
    setChild("token_type_embeddings", std::make_shared<arrays::nn::Embedding>(c.typeVocabularySize, c.embedDim));
  setChild("position_embeddings",
           std::make_shared<arrays::nn::Embedding>(std::max<std::int64_t>(c.maxPositionEmbeddings, 0), c.embedDim));
}

// Expects [batch, tokens], since it counts along axis 1; encode reshapes the input before it gets
// here. Padding is recognised by token id, not by the attention mask.
Array BertEmbedding::positionIds(const Array& inputs) const {
  if (usesPaddingAwarePositionIDs_) {
    const Array mask = arrays::notEqual(inputs, Array(padTokenID_)).astype(arrays::Dtype::Int32);
    // With pad id 1, ids [0, 5, 6, 1, 1] give the mask [1, 1, 1, 0, 0] and running sums [1, 2, 3,
    // 3, 3]. Multiplying by the mask clears the padding to [1, 2, 3, 0, 0], and adding the pad id
    // gives [2, 3, 4, 1, 1], so padding sits at the pad id's own position.
    const Array counted = arrays::multiply(arrays::cumsum(mask, 1), mask);
    return arrays::add(counted, Array::scalar(static_cast<double>(padTokenID_), arrays::Dtype::Int32));
  }
  const Array positions = arrays::arange(std::int64_t{0}, inputs.dim(1), std::int64_t{1}, arrays::Dtype::Int32);
  return arrays::broadcastTo(positions, inputs.shape());
}

Array BertEmbedding::operator()(const Array& inputs, const std::optional<Array>& positionIds,
                                const std::optional<Array>& tokenTypeIds) const {
  // Positions from the caller replace the computed ones entirely, including the padding-aware
  // numbering.
  const Array positions = positionIds ? *positionIds : this->positionIds(inputs);
  Array h = arrays::add(applyEmbedding(*this, "word_embeddings", inputs),
                        applyEmbedding(*this, "position_embeddings", positions));
  // Without token type ids nothing is added. That differs from passing zeros, which would add row
  // 0 of the table to each token.
  if (tokenTypeIds && typeVocabularySize_ > 0)
    h = arrays::add(h, applyEmbedding(*this, "token_type_embeddings", *tokenTypeIds));
  return static_cast<const LayerNorm&>(*child("norm"))(h);
}

namespace {

// Multi-head attention with its four projections (all with bias).
class BertAttention : public arrays::nn::Module {
 public:
  BertAttention(std::int64_t width, std::int64_t heads) : heads_(heads) {
    for (const char* name : {"query_proj", "key_proj", "value_proj", "out_proj"})
      setChild(name, std::make_shared<arrays::nn::Linear>(width, width, true));
  }
  std::string typeName() const override { return "MultiHeadAttention"; }

  Array operator()(const Array& x, const std::optional<Array>& mask) const {
    const std::int64_t B = x.dim(0), L = x.dim(1);
    auto split = [&](const char* name) {
      // Width 768 with 12 heads goes from [B, L, 768] to [B, L, 12, 64] and then [B, 12, L, 64],
      // so attention runs over tokens separately in each head. The -1 is the per-head width, whole
      // because the configuration check demands a multiple.
      return arrays::transpose(arrays::reshape(applyLinear(*this, name, x), {B, L, heads_, -1}), {0, 2, 1, 3});
    };
    const Array q = split("query_proj"), k = split("key_proj"), v = split("value_proj");
    // The last axis of q is the per-head width, so 64 gives a scale of 1/8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(q.dim(3)));
    const auto maskMode = mask ? arrays::fast::AttentionMask::array(*mask) : arrays::fast::AttentionMask::none();
    Array out = arrays::fast::scaledDotProductAttention(q, k, v, scale, maskMode);
    // The head axis must move back behind the tokens before the reshape; otherwise the joined rows
    // would mix values of different tokens.
    out = arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, -1});
    return applyLinear(*this, "out_proj", out);
  }

 private:
  std::int64_t heads_;
};

}  // namespace

// linear2 returns to the model width so that its output can be added to its input, and the blocks
// can be chained.
BertTransformerBlock::BertTransformerBlock(const BertConfiguration& c) : numHeads_(c.numHeads) {
  setChild("attention", std::make_shared<BertAttention>(c.embedDim, c.numHeads));
  setChild("ln1", std::make_shared<LayerNorm>(c.embedDim, c.layerNormEps));
  setChild("ln2", std::make_shared<LayerNorm>(c.embedDim, c.layerNormEps));
  setChild("linear1", std::make_shared<arrays::nn::Linear>(c.embedDim, c.interDim, true));
  setChild("linear2", std::make_shared<arrays::nn::Linear>(c.interDim, c.embedDim, true));
}

// Both residual sums are formed before their normalisation: ln1 sees x plus attention, ln2 sees h
// plus the feed-forward result. Normalising the inputs instead would keep the shapes but no longer
// suit weights trained for this order.
Array BertTransformerBlock::operator()(const Array& x, const std::optional<Array>& mask) const {
  const Array a = static_cast<const BertAttention&>(*child("attention"))(x, mask);
  const Array h = static_cast<const LayerNorm&>(*child("ln1"))(arrays::add(x, a));
  const Array f = applyLinear(*this, "linear2", arrays::gelu(applyLinear(*this, "linear1", h)));
  return static_cast<const LayerNorm&>(*child("ln2"))(arrays::add(h, f));
}

BertEncoder::BertEncoder(const BertConfiguration& c) {
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  // The blocks are separate objects with their own weights, and their place in the list is the
  // number in a key such as "encoder.layers.0.linear1.weight".
  for (std::int64_t i = 0; i < c.numLayers; ++i) blocks.push_back(std::make_shared<BertTransformerBlock>(c));
  setChildren("layers", std::move(blocks));
}

Array BertEncoder::operator()(const Array& x, const std::optional<Array>& mask) const {
  Array h = x;
  for (const auto& block : children("layers")) h = static_cast<const BertTransformerBlock&>(*block)(h, mask);
  return h;
}

BertLMHead::BertLMHead(const BertConfiguration& c) {
  setChild("dense", std::make_shared<arrays::nn::Linear>(c.embedDim, c.embedDim, true));
  setChild("ln", std::make_shared<LayerNorm>(c.embedDim, c.layerNormEps));
  setChild("decoder", std::make_shared<arrays::nn::Linear>(c.embedDim, c.vocabularySize, true));
}

// The decoder widens each token's state to one score per vocabulary entry. No softmax is applied,
// so these are raw logits.
Array BertLMHead::operator()(const Array& h) const {
  const Array normed = static_cast<const LayerNorm&>(*child("ln"))(arrays::silu(applyLinear(*this, "dense", h)));
  return applyLinear(*this, "decoder", normed);
}

// The arrays come in by value, so reshaping and truncating rebinds local copies and leaves the
// caller's variables alone.
Array encode(Array inputs, std::int64_t maxPositionEmbeddings, const BertEmbedding& embedder,
             const BertEncoder& encoder, std::optional<Array> positionIds, std::optional<Array> tokenTypeIds,
             std::optional<Array> attentionMask) {
  inputs = asBatch(inputs);
  truncateToPositionLimit(maxPositionEmbeddings, inputs, positionIds, tokenTypeIds, attentionMask);
  const Array h = embedder(inputs, positionIds, tokenTypeIds);
  std::optional<Array> mask;
  // The mask is built after truncation so that it covers the same tokens as h, and after the
  // embeddings because it takes their dtype. Without an attention mask the blocks attend to
  // padding tokens too.
  if (attentionMask) mask = additivePaddingMask(*attentionMask, h.dtype());
  return encoder(h, mask);
}

BertModel::BertModel(const BertConfiguration& c, bool lmHead)
    : vocabularySize_(c.vocabularySize), maxPositions_(c.maxPositionEmbeddings), hasLMHead_(lmHead) {
  // Comes before the children, whose layers would otherwise be created with unchecked sizes.
  validateBertConfiguration(c);
  if (lmHead) setChild("lm_head", std::make_shared<BertLMHead>(c));
  setChild("embeddings", std::make_shared<BertEmbedding>(c));
  if (!lmHead) setChild("pooler", std::make_shared<arrays::nn::Linear>(c.embedDim, c.embedDim, true));
  setChild("encoder", std::make_shared<BertEncoder>(c));
}

std::optional<std::int64_t> BertModel::maxPositionEmbeddings() const {
  // Zero, the value when the configuration names no limit, and negative values are reported as no
  // limit.
  return maxPositions_ > 0 ? std::optional<std::int64_t>(maxPositions_) : std::nullopt;
}

EmbeddingModelOutput BertModel::callAsFunction(const Array& inputs, const std::optional<Array>& positionIds,
                                               const std::optional<Array>& tokenTypeIds,
                                               const std::optional<Array>& attentionMask) {
  const Array h = encode(inputs, maxPositions_, static_cast<const BertEmbedding&>(*child("embeddings")),
                         static_cast<const BertEncoder&>(*child("encoder")), positionIds, tokenTypeIds, attentionMask);
  // With the head, the first result holds vocabulary logits instead of hidden states, and there is
  // no pooled vector.
  if (hasLMHead_) return {static_cast<const BertLMHead&>(*child("lm_head"))(h), std::nullopt};
  // The slice keeps a token axis of length 1, [batch, 1, width]; squeezing it gives the pooler
  // [batch, width].
  const Array first = arrays::squeeze(arrays::sliceAxis(h, 1, 0, 1), 1);
  return {h, arrays::tanh(applyLinear(*this, "pooler", first))};
}

namespace {

LMCommon::WeightMap renamed(LMCommon::WeightMap weights,
                            const std::vector<std::pair<std::string, std::string>>& rules) {
  LMCommon::WeightMap result;
  // Two keys may end up with one name: "cls.predictions.bias" and "cls.predictions.decoder.bias"
  // both become "lm_head.decoder.bias". The one visited last is kept.
  for (auto& [key, value] : weights) result.insert_or_assign(replacingAll(key, rules), std::move(value));
  // Positions are computed at call time, so no child takes this entry. Erasing after the renaming
  // also catches it under a "bert." or "roberta." prefix.
  result.erase("embeddings.position_ids");
  return result;
}

}  // namespace

// Rule order matters: the longer ".attention.output." names stand before the plain ".output."
// ones, which would otherwise claim attention weights for linear2 and ln2.
// "bert.encoder.layer.0.attention.output.dense.weight" becomes
// "encoder.layers.0.attention.out_proj.weight", while "bert.encoder.layer.0.output.dense.weight"
// becomes "encoder.layers.0.linear2.weight".
LMCommon::WeightMap sanitizeBertWeights(LMCommon::WeightMap weights) {
  static const std::vector<std::pair<std::string, std::string>> rules = {
      {".layer.", ".layers."},
      {".self.key.", ".key_proj."},
      {".self.query.", ".query_proj."},
      {".self.value.", ".value_proj."},
      {".attention.output.dense.", ".attention.out_proj."},
      {".attention.output.LayerNorm.", ".ln1."},
      {".output.LayerNorm.", ".ln2."},
      {".intermediate.dense.", ".linear1."},
      {".output.dense.", ".linear2."},
      {".LayerNorm.", ".norm."},
      {"pooler.dense.", "pooler."},
      {"cls.predictions.transform.dense.", "lm_head.dense."},
      {"cls.predictions.transform.LayerNorm.", "lm_head.ln."},
      {"cls.predictions.decoder", "lm_head.decoder"},
      {"cls.predictions.transform.norm.weight", "lm_head.ln.weight"},
      {"cls.predictions.transform.norm.bias", "lm_head.ln.bias"},
      {"cls.predictions.bias", "lm_head.decoder.bias"},
      {"bert.", ""},
      {"roberta.", ""},
  };
  return renamed(std::move(weights), rules);
}

LMCommon::WeightMap BertModel::sanitize(LMCommon::WeightMap weights) const {
  return sanitizeBertWeights(std::move(weights));
}

// Leads to the same child names as the BERT rules from a different scheme:
// "distilbert.transformer.layer.0.attention.q_lin.weight" becomes
// "encoder.layers.0.attention.query_proj.weight".
LMCommon::WeightMap DistilBertModel::sanitize(LMCommon::WeightMap weights) const {
  static const std::vector<std::pair<std::string, std::string>> rules = {
      {".layer.", ".layers."},
      {"transformer.", "encoder."},
      {"embeddings.LayerNorm", "embeddings.norm"},
      {".attention.q_lin.", ".attention.query_proj."},
      {".attention.k_lin.", ".attention.key_proj."},
      {".attention.v_lin.", ".attention.value_proj."},
      {".attention.out_lin.", ".attention.out_proj."},
      {".sa_layer_norm.", ".ln1."},
      {".ffn.lin1.", ".linear1."},
      {".ffn.lin2.", ".linear2."},
      {".output_layer_norm.", ".ln2."},
      {"vocab_transform", "lm_head.dense"},
      {"vocab_layer_norm", "lm_head.ln"},
      {"vocab_projector", "lm_head.decoder"},
      {"distilbert.", ""},
  };
  return renamed(std::move(weights), rules);
}

}  // namespace LMEmbedders
