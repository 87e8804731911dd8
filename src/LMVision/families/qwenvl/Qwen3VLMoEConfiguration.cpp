/*
 * Turns a PlainValue record into the MoE configuration, writes it back out, and checks that a
 * decoder can be built from it. The top-level decode() hands the nested text and vision objects to
 * their own decoders and keeps the token ids as optionals. Decoding does not check sizes;
 * validate() is a separate call that must come before a model is built from the values. The
 * per-layer expert rule and the conversion to a dense text record live here too, and both
 * validate() and the decoder layers rely on them, so the checks see the same layout as the model.
 */
#include <LMVision/families/qwenvl/Qwen3VLMoEConfiguration.hpp>

#include <LMVision/families/qwenvl/QwenVisionConfigurationFields.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <algorithm>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;
using namespace QwenVisionFields;

namespace {

// The fallback stands in when optional() yields no value; the caller computes it beforehand, so a
// fallback expression runs even when the key is present.
std::int64_t intOrDefault(const PlainValue& json, const char* key, std::int64_t fallback) {
  return optional<std::int64_t>(json, key, decoding::readInt).value_or(fallback);
}

}  // namespace

// The exclusion list wins over the step rule. With 8 experts, a step of 2 and layer 3 listed,
// layers 1 and 5 are sparse while 0, 2, 3 and 4 are dense. The test for a zero step must stay
// ahead of the remainder, which would otherwise divide by zero.
bool Qwen3VLMoEConfiguration::TextConfiguration::isSparseLayer(std::int64_t layer) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
  return numExperts >= 1 && decoderSparseStep != 0 && (layer + 1) % decoderSparseStep == 0;
}

// The attention of each decoder layer is built from this record, and validate() reads the rotary
// section through it. A text setting that attention depends on must therefore be copied here, or
// the dense record keeps its own default. The expert settings are not carried over.
Qwen3VLConfiguration::TextConfiguration Qwen3VLMoEConfiguration::TextConfiguration::dense() const {
  Qwen3VLConfiguration::TextConfiguration d;
  d.modelType = modelType;
  d.hiddenSize = hiddenSize;
  d.intermediateSize = intermediateSize;
  d.numHiddenLayers = numHiddenLayers;
  d.numAttentionHeads = numAttentionHeads;
  // Copied as the raw optional, so an absent count stays absent in the dense record instead of
  // being fixed here.
  d._numKeyValueHeads = _numKeyValueHeads;
  d.headDim = headDim;
  d._ropeTheta = ropeTheta;
  d.maxPositionEmbeddings = maxPositionEmbeddings;
  d._rmsNormEps = rmsNormEps;
  d._ropeScaling = _ropeScaling;
  d._normTopKProb = normTopKProb;
  d._tieWordEmbeddings = tieWordEmbeddings;
  d._attentionBias = attentionBias;
  d._hiddenAct = hiddenAct;
  d.vocabSize = vocabSize;
  return d;
}

// Reads keys in an order that matters once: hidden_size and num_attention_heads must be set before
// the head_dim fallback is worked out from them.
Qwen3VLMoEConfiguration::TextConfiguration Qwen3VLMoEConfiguration::TextConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  TextConfiguration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("");
  c.numHiddenLayers = intOrDefault(json, "num_hidden_layers", 0);
  c.hiddenSize = intOrDefault(json, "hidden_size", 0);
  c.intermediateSize = intOrDefault(json, "intermediate_size", 0);
  c.numAttentionHeads = intOrDefault(json, "num_attention_heads", 1);
  c.numExperts = intOrDefault(json, "num_experts", 0);
  c.numExpertsPerTok = intOrDefault(json, "num_experts_per_tok", 0);
  c.decoderSparseStep = intOrDefault(json, "decoder_sparse_step", 1);
  c.mlpOnlyLayers =
      optional<std::vector<std::int64_t>>(json, "mlp_only_layers", readIntList).value_or(std::vector<std::int64_t>{});
  c.moeIntermediateSize = intOrDefault(json, "moe_intermediate_size", 0);
  c.rmsNormEps = optional<double>(json, "rms_norm_eps", readDouble).value_or(1e-6);
  c.vocabSize = intOrDefault(json, "vocab_size", 0);
  c._numKeyValueHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt);
  // A hidden size of 2048 with 16 heads falls back to 128. The inner max prevents a division by
  // zero for a head count of 0, even when head_dim is given, since the fallback is evaluated
  // either way; the outer max turns a missing hidden size into 1 instead of 0.
  c.headDim = intOrDefault(json, "head_dim",
                           std::max<std::int64_t>(1, c.hiddenSize / std::max<std::int64_t>(1, c.numAttentionHeads)));
  c.ropeTheta = optional<double>(json, "rope_theta", readDouble).value_or(1000000);
  c.maxPositionEmbeddings = intOrDefault(json, "max_position_embeddings", 32768);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c._ropeScaling = Qwen3VLConfiguration::RoPEScaling::decode(*scaling);
  c.normTopKProb = optional<bool>(json, "norm_topk_prob", readBool).value_or(true);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.hiddenAct = optional<std::string>(json, "hidden_act", decoding::readString).value_or("silu");
  return c;
}

// Defaults filled in by decode() are written out as explicit values, so the output can hold keys
// the input lacked. Only num_key_value_heads and rope_scaling are left out when absent.
PlainValue Qwen3VLMoEConfiguration::TextConfiguration::encode() const {
  PlainValue out = PlainValue::object();
  out["model_type"] = modelType;
  out["num_hidden_layers"] = numHiddenLayers;
  out["hidden_size"] = hiddenSize;
  out["intermediate_size"] = intermediateSize;
  out["num_attention_heads"] = numAttentionHeads;
  out["num_experts"] = numExperts;
  out["num_experts_per_tok"] = numExpertsPerTok;
  out["decoder_sparse_step"] = decoderSparseStep;
  out["mlp_only_layers"] = mlpOnlyLayers;
  out["moe_intermediate_size"] = moeIntermediateSize;
  out["rms_norm_eps"] = rmsNormEps;
  out["vocab_size"] = vocabSize;
  putIfPresent(out, "num_key_value_heads", _numKeyValueHeads);
  out["head_dim"] = headDim;
  out["rope_theta"] = ropeTheta;
  out["max_position_embeddings"] = maxPositionEmbeddings;
  if (_ropeScaling) out["rope_scaling"] = _ropeScaling->encode();
  out["norm_topk_prob"] = normTopKProb;
  out["tie_word_embeddings"] = tieWordEmbeddings;
  out["attention_bias"] = attentionBias;
  out["hidden_act"] = hiddenAct;
  return out;
}

Qwen3VLMoEConfiguration Qwen3VLMoEConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen3VLMoEConfiguration c;
  c.textConfiguration = TextConfiguration::decode(nestedObject(json, "text_config"));
  c.visionConfiguration = Qwen3VLConfiguration::VisionConfiguration::decode(nestedObject(json, "vision_config"));
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  // Keeps an absent id empty, so that the accessors can still supply a default and encode() can
  // tell it from an id that was given.
  auto id = [&](const char* key) { return optional<std::int64_t>(json, key, decoding::readInt); };
  c._ignoreIndex = id("ignore_index");
  c._imageTokenId = id("image_token_id");
  c._videoTokenId = id("video_token_id");
  c._imageTokenIndex = id("image_token_index");
  c._videoTokenIndex = id("video_token_index");
  c._visionStartTokenId = id("vision_start_token_id");
  c._visionEndTokenId = id("vision_end_token_id");
  c._visionTokenId = id("vision_token_id");
  c._vocabSize = id("vocab_size");
  c._eosTokenId = optional<std::vector<std::int64_t>>(json, "eos_token_id", readIntOrIntList);
  return c;
}

// Writes the stored optionals, not the accessor results, so default token ids do not appear in the
// output as if they had been configured.
PlainValue Qwen3VLMoEConfiguration::encode() const {
  PlainValue out = PlainValue::object();
  out["text_config"] = textConfiguration.encode();
  out["vision_config"] = visionConfiguration.encode();
  out["model_type"] = modelType;
  putIfPresent(out, "ignore_index", _ignoreIndex);
  putIfPresent(out, "image_token_id", _imageTokenId);
  putIfPresent(out, "video_token_id", _videoTokenId);
  putIfPresent(out, "image_token_index", _imageTokenIndex);
  putIfPresent(out, "video_token_index", _videoTokenIndex);
  putIfPresent(out, "vision_start_token_id", _visionStartTokenId);
  putIfPresent(out, "vision_end_token_id", _visionEndTokenId);
  putIfPresent(out, "vision_token_id", _visionTokenId);
  putIfPresent(out, "vocab_size", _vocabSize);
  putIntOrIntList(out, "eos_token_id", _eosTokenId);
  return out;
}

// Each refusal throws, so the first failed check ends the run and later checks can rely on the
// earlier ones.
void Qwen3VLMoEConfiguration::validate() const {
  const TextConfiguration& c = textConfiguration;
  auto refuse = [](const std::string& text) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Qwen3VLMoEConfiguration.text_config: " + text);
  };
  if (c.vocabSize < 1) refuse("vocab_size must be at least 1, got " + std::to_string(c.vocabSize));
  if (c.numHiddenLayers < 0) refuse("num_hidden_layers must not be negative, got " + std::to_string(c.numHiddenLayers));
  // isSparseLayer() answers false for every layer when the step is 0, so without this check the
  // configured experts would silently never be used.
  if (c.numExperts >= 1 && c.decoderSparseStep == 0) refuse("decoder_sparse_step must not be 0 with experts");
  if (c.hiddenSize <= 0) refuse("hidden_size must be positive, got " + std::to_string(c.hiddenSize));
  // The positive tests come first because the remainder needs a non-zero divisor. 32 heads with 8
  // key/value heads pass as groups of 4; 32 with 6 leave a remainder of 2 and are refused.
  if (c.numAttentionHeads <= 0 || c.numKeyValueHeads() <= 0 || c.numAttentionHeads % c.numKeyValueHeads() != 0)
    refuse("num_attention_heads " + std::to_string(c.numAttentionHeads) + " and num_key_value_heads " +
           std::to_string(c.numKeyValueHeads()) + " must be positive, in whole key/value groups");
  // The rotary embedding works with head_dim / 2 frequencies, so an odd size cannot be split.
  if (c.headDim <= 0 || c.headDim % 2 != 0)
    refuse("head_dim must be positive and even, got " + std::to_string(c.headDim));
  if (c.dense().mropeSection().size() < 3) refuse("rope_scaling.mrope_section must have three entries");
  bool anyDense = false, anySparse = false;
  // The conditional picks which flag to set, recording the kinds of layer that really occur. Sizes
  // are then required only for those kinds: with experts, a step of 1 and no listed layers, no
  // layer is dense and an intermediate_size of 0 passes. With no layers neither flag is set.
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) (c.isSparseLayer(i) ? anySparse : anyDense) = true;
  if (anyDense && c.intermediateSize <= 0) refuse("intermediate_size must be positive for the dense layers");
  if (anySparse) {
    if (c.numExpertsPerTok < 1 || c.numExpertsPerTok > c.numExperts)
      refuse("num_experts_per_tok must lie between 1 and num_experts");
    if (c.moeIntermediateSize <= 0) refuse("moe_intermediate_size must be positive");
  }
  // The decoder adds deepstack rows to its hidden states after reshaping them to the text width,
  // so the tower's output width has to match it.
  if (visionConfiguration.spatialMergeSize < 1 || visionConfiguration.outHiddenSize != c.hiddenSize)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "Qwen3VLMoEConfiguration.vision_config: the merge size must be at least 1 and out_hidden_size must equal "
        "the text hidden_size");
}

}  // namespace LMVision
