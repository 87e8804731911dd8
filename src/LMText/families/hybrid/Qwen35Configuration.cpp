/*
 * Reads the text settings from JSON, writes them back and refuses the ones no layer stack can be
 * built from. Decoding checks only the types of keys and leaves the struct's defaults where a key
 * is absent; ranges are checked by a separate validate call, which decode does not make. The size
 * checks sit in a free function that takes a family name, so another family can reuse them under
 * its own error prefix, while validate adds the interval, head fallback and feed-forward checks
 * around them. Both rotary spellings end in the same three fields, so encoding writes a single
 * form.
 */
#include <LMText/families/hybrid/Qwen35Configuration.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace LMText {

using LMCommon::PlainValue;
using LMCommon::StringOrNumber;
using namespace ConfigurationFields;

namespace {

// Callers pass the field's current value as the fallback, so an integer default is stated once, in
// the struct's initializer, and not repeated here.
std::int64_t intOr(const PlainValue& json, const std::string& key, std::int64_t fallback) {
  return optional<std::int64_t>(json, key, decoding::readInt).value_or(fallback);
}

bool boolOr(const PlainValue& json, const std::string& key, bool fallback) {
  return optional<bool>(json, key, readBool).value_or(fallback);
}

float floatOr(const PlainValue& json, const std::string& key, float fallback) {
  return optional<float>(json, key, readFloat).value_or(fallback);
}

// A numeric entry of a rotary map as a float, or the fallback.
float mapFloat(const LMCommon::RoPEScalingConfig& map, const std::string& key, float fallback) {
  const auto it = map.find(key);
  if (it == map.end()) return fallback;
  const auto kind = it->second.kind();
  // An entry of another kind, such as a string or a list, gives the fallback and does not throw,
  // unlike a top-level key of the wrong type.
  if (kind != StringOrNumber::Kind::int_ && kind != StringOrNumber::Kind::float_) return fallback;
  return it->second.asFloat().value_or(fallback);
}

// Whether the product of positive factors, as float32 bytes, leaves the
// range of int64 (a factor below 1 stands for a matrix not built).
bool bytesOverflow(std::initializer_list<std::int64_t> factors) {
  // Starts from the bytes of one element, then takes in the factors one by one: {2, 32, 128, 4096}
  // gives 4 * 2 * 32 * 128 * 4096 = 134217728 bytes, well inside the range.
  std::int64_t product = sizeof(float);
  for (std::int64_t f : factors) {
    if (f <= 0) return false;
    // The builtin reports the overflow, where a plain signed multiplication would be undefined
    // behaviour; the wrapped product is dropped by returning at once.
    if (__builtin_mul_overflow(product, f, &product)) return true;
  }
  return false;
}

}  // namespace

// This map is the field's initial value, so it survives decoding when neither "rope_parameters"
// nor "rope_scaling" is given.
LMCommon::RoPEScalingConfig Qwen35TextConfiguration::defaultRopeScaling() {
  return {{"type", StringOrNumber::string("default")},
          {"mrope_section", StringOrNumber::ints({11, 11, 10})},
          {"rope_theta", StringOrNumber::floating(100000.0f)},
          {"partial_rotary_factor", StringOrNumber::floating(0.25f)}};
}

Qwen35TextConfiguration Qwen35TextConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen35TextConfiguration c;
  // An absent model type becomes an empty string here; only the top-level record insists on it.
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("");
  c.hiddenSize = intOr(json, "hidden_size", c.hiddenSize);
  c.hiddenLayers = intOr(json, "num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = intOr(json, "intermediate_size", c.intermediateSize);
  c.attentionHeads = intOr(json, "num_attention_heads", c.attentionHeads);
  c.kvHeads = intOr(json, "num_key_value_heads", c.kvHeads);
  c.linearNumValueHeads = intOr(json, "linear_num_value_heads", c.linearNumValueHeads);
  c.linearNumKeyHeads = intOr(json, "linear_num_key_heads", c.linearNumKeyHeads);
  c.linearKeyHeadDim = intOr(json, "linear_key_head_dim", c.linearKeyHeadDim);
  c.linearValueHeadDim = intOr(json, "linear_value_head_dim", c.linearValueHeadDim);
  c.linearConvKernelDim = intOr(json, "linear_conv_kernel_dim", c.linearConvKernelDim);
  c.rmsNormEps = floatOr(json, "rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = intOr(json, "vocab_size", c.vocabularySize);
  c.maxPositionEmbeddings = intOr(json, "max_position_embeddings", c.maxPositionEmbeddings);
  c.tieWordEmbeddings = boolOr(json, "tie_word_embeddings", false);
  c.attentionBias = boolOr(json, "attention_bias", false);
  // Left empty when absent, so that the end of decoding can tell a missing key from a given one
  // and derive the value.
  c.headDim = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.fullAttentionInterval = intOr(json, "full_attention_interval", c.fullAttentionInterval);
  c.mtpNumHiddenLayers = intOr(json, "mtp_num_hidden_layers", c.mtpNumHiddenLayers);
  c.mtpUseDedicatedEmbeddings = boolOr(json, "mtp_use_dedicated_embeddings", false);
  c.numExperts = intOr(json, "num_experts", c.numExperts);
  c.numExpertsPerTok = intOr(json, "num_experts_per_tok", c.numExpertsPerTok);
  c.decoderSparseStep = intOr(json, "decoder_sparse_step", c.decoderSparseStep);
  c.sharedExpertIntermediateSize = intOr(json, "shared_expert_intermediate_size", c.sharedExpertIntermediateSize);
  c.moeIntermediateSize = intOr(json, "moe_intermediate_size", c.moeIntermediateSize);
  c.normTopkProb = boolOr(json, "norm_topk_prob", true);

  if (const PlainValue* parameters = decoding::optionalMember(json, "rope_parameters")) {
    // The newer key holds every rotary setting; the top-level ones are not
    // read at all.
    LMCommon::RoPEScalingConfig map = LMCommon::decodeStringOrNumberMap(*parameters, {"rope_parameters"});
    // The map's kind may be spelled "rope_type". It is copied to "type" only when "type" is
    // missing, so an explicit "type" wins, and the original entry stays in the map.
    if (!map.empty() && !map.count("type") && map.count("rope_type")) map.emplace("type", map.at("rope_type"));
    c.ropeTheta = mapFloat(map, "rope_theta", 100000.0f);
    c.partialRotaryFactor = mapFloat(map, "partial_rotary_factor", 0.25f);
    // Moved only after both numbers have been read from it. This replaces the default map as a
    // whole: entries are not merged with the defaults.
    c.ropeScaling = std::move(map);
  } else {
    c.ropeTheta = floatOr(json, "rope_theta", 100000.0f);
    c.partialRotaryFactor = floatOr(json, "partial_rotary_factor", 0.25f);
    if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
      c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  }
  // Must follow the reads of both operands. The division truncates: 4096 / 32 gives 128, and 4100
  // / 32 gives 128 as well. Zero heads would divide by zero, so the field then stays empty for
  // validate to refuse.
  if (!c.headDim && c.attentionHeads != 0) c.headDim = c.hiddenSize / c.attentionHeads;
  return c;
}

// Settings that came from "rope_parameters" are written as top-level rotary keys plus
// "rope_scaling", which decode reads through its other branch. A map cleared by the caller is left
// out, and decoding the result brings back the default map.
PlainValue Qwen35TextConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["num_key_value_heads"] = kvHeads;
  json["linear_num_value_heads"] = linearNumValueHeads;
  json["linear_num_key_heads"] = linearNumKeyHeads;
  json["linear_key_head_dim"] = linearKeyHeadDim;
  json["linear_value_head_dim"] = linearValueHeadDim;
  json["linear_conv_kernel_dim"] = linearConvKernelDim;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["rope_theta"] = ropeTheta;
  json["partial_rotary_factor"] = partialRotaryFactor;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["attention_bias"] = attentionBias;
  // A derived head size is written like a given one, so decoding the result takes it as stated and
  // does not divide again.
  if (headDim) json["head_dim"] = *headDim;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["full_attention_interval"] = fullAttentionInterval;
  json["mtp_num_hidden_layers"] = mtpNumHiddenLayers;
  json["mtp_use_dedicated_embeddings"] = mtpUseDedicatedEmbeddings;
  json["num_experts"] = numExperts;
  json["num_experts_per_tok"] = numExpertsPerTok;
  json["decoder_sparse_step"] = decoderSparseStep;
  json["shared_expert_intermediate_size"] = sharedExpertIntermediateSize;
  json["moe_intermediate_size"] = moeIntermediateSize;
  json["norm_topk_prob"] = normTopkProb;
  return json;
}

// The order of checks matters: each refusal throws, so later lines may rely on what earlier ones
// have established, such as a divisor being above zero before the remainder is taken.
void validateHybridLayerSizes(const std::string& family, const Qwen35TextConfiguration& c) {
  auto refuse = [&](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": " + what);
  };
  auto positive = [&](std::int64_t value, const char* key) {
    if (value <= 0) refuse(std::string(key) + " must be positive (got " + std::to_string(value) + ")");
  };
  positive(c.hiddenSize, "hidden_size");
  // Zero layers pass; only a negative count is refused.
  if (c.hiddenLayers < 0) refuse("num_hidden_layers must not be negative");
  // Every layer is built and given a cache: a count from the file is bounded
  // before anything is sized by it.
  if (c.hiddenLayers > 65536)
    refuse("num_hidden_layers must be at most 65536 (got " + std::to_string(c.hiddenLayers) + ")");
  if (c.vocabularySize < 1) refuse("vocab_size must be at least 1 (got " + std::to_string(c.vocabularySize) + ")");
  positive(c.attentionHeads, "num_attention_heads");
  positive(c.kvHeads, "num_key_value_heads");
  // With 32 heads and 8 key/value heads the remainder is 0 and four query heads share each
  // key/value head. The divisor is known to be positive by now.
  if (c.attentionHeads % c.kvHeads != 0) refuse("num_attention_heads must be a multiple of num_key_value_heads");
  // An absent head size resolves to 0, so the next check refuses it even if the calling family
  // made no check of its own.
  const std::int64_t D = c.resolvedHeadDim();
  positive(D, "head_dim");
  positive(c.linearNumKeyHeads, "linear_num_key_heads");
  positive(c.linearNumValueHeads, "linear_num_value_heads");
  if (c.linearNumValueHeads % c.linearNumKeyHeads != 0)
    refuse("linear_num_value_heads (" + std::to_string(c.linearNumValueHeads) +
           ") must be a multiple of linear_num_key_heads (" + std::to_string(c.linearNumKeyHeads) + ")");
  positive(c.linearKeyHeadDim, "linear_key_head_dim");
  positive(c.linearValueHeadDim, "linear_value_head_dim");
  positive(c.linearConvKernelDim, "linear_conv_kernel_dim");
  // A count of zero or below means no experts, and the number chosen per token is then not looked
  // at. The upper bound also keeps the expert product further down small until the other widths
  // enter it.
  if (c.numExperts > 0) {
    if (c.numExperts > 65536) refuse("num_experts is too large");
    if (c.numExpertsPerTok < 1 || c.numExpertsPerTok > c.numExperts)
      refuse("num_experts_per_tok must lie between 1 and num_experts");
  }
  // The finite test is needed for NaN, which compares false with both bounds and would otherwise
  // pass.
  if (!std::isfinite(c.partialRotaryFactor) || c.partialRotaryFactor <= 0 || c.partialRotaryFactor > 1)
    refuse("partial_rotary_factor must lie in (0, 1]");
  // Every matrix the layers may hold: attention, embedding, the delta-net
  // projections and taps, the dense, routed and shared feed-forwards.
  for (bool overflows :
       {bytesOverflow({2, c.attentionHeads, D, c.hiddenSize}), bytesOverflow({c.vocabularySize, c.hiddenSize}),
        bytesOverflow({4, c.linearNumKeyHeads, c.linearKeyHeadDim, c.hiddenSize}),
        bytesOverflow({2, c.linearNumValueHeads, c.linearValueHeadDim, c.hiddenSize}),
        bytesOverflow({3, c.linearNumKeyHeads, c.linearKeyHeadDim, c.linearConvKernelDim}),
        bytesOverflow({3, c.intermediateSize, c.hiddenSize}),
        bytesOverflow({3, c.numExperts, c.moeIntermediateSize, c.hiddenSize}),
        bytesOverflow({3, c.sharedExpertIntermediateSize, c.hiddenSize}),
        bytesOverflow({c.linearNumValueHeads, c.linearValueHeadDim, c.linearKeyHeadDim})})
    if (overflows) refuse("layer sizes overflow");
  // A byte product that fits 64 bits does not bound a single factor to an int, so these two are
  // checked on their own against 2147483647.
  if (D > std::numeric_limits<int>::max() || c.linearConvKernelDim > std::numeric_limits<int>::max())
    refuse("head_dim or linear_conv_kernel_dim is too large");
  // A map read from "rope_parameters" is also reported under "rope_scaling", since both keys fill
  // the same field.
  LMCommon::validateRoPEConfiguration(c.ropeScaling, family + ".rope_scaling");
}

void Qwen35TextConfiguration::validate() const {
  const std::string family = "Qwen35TextConfiguration";
  auto refuse = [&](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": " + what);
  };
  if (fullAttentionInterval <= 0) refuse("full_attention_interval must be positive");
  // Comes before the shared checks so that the message names both keys. With a head size given, a
  // head count of 0 gets past this line and is refused by the shared check instead.
  if (attentionHeads <= 0 && !headDim) refuse("num_attention_heads is 0 and head_dim is absent");
  validateHybridLayerSizes(family, *this);
  // Experts replace the dense feed-forward in every layer.
  auto positive = [&](std::int64_t value, const char* key) {
    if (value <= 0) refuse(std::string(key) + " must be positive (got " + std::to_string(value) + ")");
  };
  // Only the widths the layers will use are required: a dense model may leave both expert widths
  // at their default of 0, and a model with experts may have an intermediate_size of 0.
  if (numExperts > 0) {
    positive(moeIntermediateSize, "moe_intermediate_size");
    positive(sharedExpertIntermediateSize, "shared_expert_intermediate_size");
  } else {
    positive(intermediateSize, "intermediate_size");
  }
}

bool Qwen35TextConfiguration::isFullAttentionLayer(std::int64_t layer) const {
  // With an interval of 4, layers 3, 7 and 11 are full-attention layers; with 1, every layer is.
  // The first test keeps an interval of 0 from reaching the remainder and answers false.
  return fullAttentionInterval > 0 && (layer + 1) % fullAttentionInterval == 0;
}

std::int64_t Qwen35TextConfiguration::rotaryDimensions() const {
  // A factor of 0.25 and a head size of 128 give 32. A head size of 3 gives 0.75, which floors to
  // 0 and is raised to 1 on the next line.
  const double rotary = std::floor(static_cast<double>(partialRotaryFactor) * static_cast<double>(resolvedHeadDim()));
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(rotary));
}

Qwen35Configuration Qwen35Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen35Configuration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  // When "text_config" is present, text keys beside it at the top level are ignored. Otherwise the
  // same object is read twice, and both records hold the same model type.
  if (const PlainValue* text = decoding::optionalMember(json, "text_config"))
    c.textConfig = Qwen35TextConfiguration::decode(*text);
  else
    c.textConfig = Qwen35TextConfiguration::decode(json);
  return c;
}

PlainValue Qwen35Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  // The settings are always nested, so a flat input comes back in nested form, which decode
  // accepts equally.
  json["text_config"] = textConfig.encode();
  return json;
}

}  // namespace LMText
