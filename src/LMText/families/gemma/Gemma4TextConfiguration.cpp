/*
 * Decodes the text configuration from parsed JSON, checks that a model can be built from it, and
 * works out the settings of single layers. Decoding starts from a set of defaults and overwrites
 * the members it finds, so it can yield values that do not fit together; validate is the step that
 * refuses those. Indexing the layer types and doubling the feed-forward width rely on validate
 * having passed. The layer list and the first shared layer are computed from the fields on demand,
 * so they follow later changes to them.
 */
#include <LMText/families/gemma/Gemma4TextConfiguration.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <algorithm>
#include <limits>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const std::string gemma4Family = "Gemma4TextConfiguration";

// Leaves by exception, so a check in validate may rely on what the checks before it established.
[[noreturn]] void refuseGemma4(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration(gemma4Family + ": " + message);
}

// More layers than this cannot be built on any computer; refusing them keeps
// the derived layer list and the layer loop bounded.
constexpr std::int64_t gemma4MostLayers = 1 << 16;

}  // namespace

// The empty base path makes the paths in decoding errors start at the root of `json`.
Gemma4TextConfiguration Gemma4TextConfiguration::decode(const PlainValue& json) { return decodeAt(json, {}); }

Gemma4TextConfiguration Gemma4TextConfiguration::decodeAt(const PlainValue& json,
                                                          const std::vector<std::string>& base) {
  return decodeAt(json, base, Gemma4TextConfiguration{});
}

// The result is built in a local copy of `defaults`, so a value that throws halfway leaves the
// caller's objects unchanged.
Gemma4TextConfiguration Gemma4TextConfiguration::decodeAt(const PlainValue& json, const std::vector<std::string>& base,
                                                          const Gemma4TextConfiguration& defaults) {
  decoding::requireObject(json, base);
  auto path = [&](const std::string& key) { return decoding::appending(base, key); };
  // The reader receives the member's path so that its error can name the place. When
  // optionalMember gives no pointer the field is not touched, which is what keeps the default.
  // `field` may be plain or optional, as both accept the assignment.
  auto readInto = [&](const char* key, auto& field, auto read) {
    if (const PlainValue* value = decoding::optionalMember(json, key)) field = read(*value, path(key));
  };
  auto integer = [&](const char* key, std::int64_t& field) { readInto(key, field, decoding::readInt); };
  auto optionalInteger = [&](const char* key, std::optional<std::int64_t>& field) {
    readInto(key, field, decoding::readInt);
  };
  auto number = [&](const char* key, float& field) { readInto(key, field, readFloat); };
  auto boolean = [&](const char* key, bool& field) { readInto(key, field, readBool); };

  Gemma4TextConfiguration c = defaults;
  readInto("model_type", c.modelType, decoding::readString);
  integer("hidden_size", c.hiddenSize);
  integer("num_hidden_layers", c.numHiddenLayers);
  integer("intermediate_size", c.intermediateSize);
  integer("num_attention_heads", c.numAttentionHeads);
  integer("head_dim", c.headDim);
  integer("global_head_dim", c.globalHeadDim);
  number("global_partial_rotary_factor", c.globalPartialRotaryFactor);
  number("rms_norm_eps", c.rmsNormEps);
  integer("vocab_size", c.vocabSize);
  integer("vocab_size_per_layer_input", c.vocabSizePerLayerInput);
  integer("num_key_value_heads", c.numKeyValueHeads);
  optionalInteger("num_global_key_value_heads", c.numGlobalKeyValueHeads);
  integer("num_kv_shared_layers", c.numKvSharedLayers);
  integer("hidden_size_per_layer_input", c.hiddenSizePerLayerInput);
  integer("sliding_window", c.slidingWindow);
  integer("sliding_window_pattern", c.slidingWindowPattern);
  integer("max_position_embeddings", c.maxPositionEmbeddings);
  boolean("attention_k_eq_v", c.attentionKeqV);
  number("final_logit_softcapping", c.finalLogitSoftcapping);
  boolean("use_double_wide_mlp", c.useDoubleWideMlp);
  boolean("enable_moe_block", c.enableMoEBlock);
  optionalInteger("num_experts", c.numExperts);
  optionalInteger("top_k_experts", c.topKExperts);
  optionalInteger("moe_intermediate_size", c.moeIntermediateSize);
  // A list that is present replaces the default list as a whole; entries are not merged.
  if (const PlainValue* types = decoding::optionalMember(json, "layer_types"))
    c.layerTypes = readStringList(*types, path("layer_types"));
  boolean("tie_word_embeddings", c.tieWordEmbeddings);
  if (const PlainValue* value = decoding::optionalMember(json, "use_bidirectional_attention"))
    c.useBidirectionalAttention = decoding::readString(*value, path("use_bidirectional_attention"));

  if (const PlainValue* rope = decoding::optionalMember(json, "rope_parameters")) {
    const auto ropePath = path("rope_parameters");
    decoding::requireObject(*rope, ropePath);
    std::map<std::string, std::map<std::string, LMCommon::StringOrNumber>> read;
    for (const auto& [kind, entries] : rope->items()) {
      const auto kindPath = decoding::appending(ropePath, kind);
      decoding::requireObject(entries, kindPath);
      // Creating the inner map before the loop keeps a kind whose entries are empty or all null in
      // the result, as an empty map.
      auto& inner = read[kind];
      for (const auto& [key, value] : entries.items())
        if (!value.is_null())
          inner.emplace(key, LMCommon::StringOrNumber::decode(value, decoding::appending(kindPath, key)));
    }
    // A number sets the field; a missing kind or entry, or a value of
    // another kind (a string, a list, a boolean), keeps the default.
    auto setting = [&](const char* kind, const char* key, float& field) {
      const auto found = read.find(kind);
      if (found == read.end()) return;
      const auto entry = found->second.find(key);
      if (entry == found->second.end()) return;
      const auto k = entry->second.kind();
      if (k == LMCommon::StringOrNumber::Kind::int_ || k == LMCommon::StringOrNumber::Kind::float_)
        field = *entry->second.asFloat();
    };
    // These three entries become fields of their own; other entries stay reachable through
    // ropeParameters alone.
    setting("sliding_attention", "rope_theta", c.slidingRopeTheta);
    setting("full_attention", "rope_theta", c.fullRopeTheta);
    setting("full_attention", "partial_rotary_factor", c.fullPartialRotaryFactor);
    // `setting` refers to this map, so it can be moved out only after the last lookup.
    c.ropeParameters = std::move(read);
  }
  return c;
}

// An explicit list is returned as given, even when it is longer than the layer count; nothing is
// cut or filled up here.
std::vector<std::string> Gemma4TextConfiguration::resolvedLayerTypes() const {
  if (layerTypes) return *layerTypes;
  std::vector<std::string> types;
  // A pattern of 0 would make the remainder below divide by zero. validate refuses this case
  // before it calls this method.
  if (slidingWindowPattern < 1) return types;
  // With a pattern of 5 and 35 layers, layers 4, 9, 14 and so on up to 34 are full, which gives 7
  // full and 28 sliding layers. A pattern of 1 makes every layer full.
  for (std::int64_t i = 0; i < numHiddenLayers; ++i)
    types.push_back(i % slidingWindowPattern == slidingWindowPattern - 1 ? "full_attention" : "sliding_attention");
  return types;
}

// The order of the checks matters: the layer count is bounded before the list is derived, the
// list's length is checked before it is indexed, and the shared count is bounded before it becomes
// an offset into the list.
void Gemma4TextConfiguration::validate() const {
  // The decoder layers fix their norms at this eps.
  if (rmsNormEps != 1e-6f)
    refuseGemma4("rms_norm_eps must be 1e-06, the value the decoder layers fix their norms at; got " +
                 std::to_string(rmsNormEps));
  // The limit is 65536, which itself still passes.
  if (numHiddenLayers > gemma4MostLayers)
    refuseGemma4("num_hidden_layers is larger than " + std::to_string(gemma4MostLayers));
  if (!layerTypes && slidingWindowPattern < 1)
    refuseGemma4("sliding_window_pattern must be at least 1 when layer_types is absent, got " +
                 std::to_string(slidingWindowPattern));
  const std::vector<std::string> types = resolvedLayerTypes();
  // A longer list is accepted, and the loops below read just its first numHiddenLayers entries.
  if (static_cast<std::int64_t>(types.size()) < numHiddenLayers)
    refuseGemma4("layer_types has fewer entries (" + std::to_string(types.size()) + ") than num_hidden_layers (" +
                 std::to_string(numHiddenLayers) + ")");
  // Equality is allowed: the first shared index is then 0, and the code here and in
  // Gemma4LayerSettings::of treats no layer as shared.
  if (numKvSharedLayers < 0 || numKvSharedLayers > numHiddenLayers)
    refuseGemma4("num_kv_shared_layers must lie between 0 and num_hidden_layers (" + std::to_string(numHiddenLayers) +
                 "), got " + std::to_string(numKvSharedLayers));

  // Both kinds of attention layer, and the widest feed-forward.
  const bool doubleWide = useDoubleWideMlp && numKvSharedLayers > 0 && firstKvSharedLayerIdx() > 0;
  // The limit is compared with half the maximum because the doubling itself must not overflow. The
  // condition for doubling matches the one for mlpWidth in Gemma4LayerSettings::of, and the two
  // must change together.
  if (doubleWide && intermediateSize > std::numeric_limits<std::int64_t>::max() / 2)
    refuseGemma4("layer sizes overflow");
  DecoderSizes sizes{hiddenSize,        numHiddenLayers,  doubleWide ? 2 * intermediateSize : intermediateSize,
                     numAttentionHeads, numKeyValueHeads, headDim,
                     vocabSize};
  // The first pass checks the sizes with the sliding layers' head size and key/value heads.
  sizes.validate(gemma4Family);
  // The second pass reuses the same sizes with the head size of the full layers. The key/value
  // head count is replaced under the same condition as kvHeads in Gemma4LayerSettings::of.
  sizes.headDimensions = globalHeadDim;
  if (attentionKeqV && numGlobalKeyValueHeads) sizes.kvHeads = *numGlobalKeyValueHeads;
  sizes.validate(gemma4Family);
  if (hiddenSizePerLayerInput < 0) refuseGemma4("hidden_size_per_layer_input must not be negative");
  // With a width of 0 this block is skipped, so vocab_size_per_layer_input may then hold any
  // value.
  if (hiddenSizePerLayerInput > 0) {
    if (vocabSizePerLayerInput <= 0) refuseGemma4("vocab_size_per_layer_input must be positive");
    std::int64_t width = 0, table = 0;
    // Taking the larger of the two factors covers both products with one check. The defaults give
    // 35 * 256 = 8960, then 8960 * 262144 = 2348810240, which fits 64 bits but would not fit 32.
    if (__builtin_mul_overflow(numHiddenLayers, hiddenSizePerLayerInput, &width) ||
        __builtin_mul_overflow(width, std::max(vocabSizePerLayerInput, hiddenSize), &table))
      refuseGemma4("layer sizes overflow");
  }

  bool slides = false;
  for (std::int64_t i = 0; i < numHiddenLayers; ++i) slides = slides || types[i] == "sliding_attention";
  validateSlidingWindow(gemma4Family, slidingWindow, slides);

  if (enableMoEBlock) {
    // Presence is tested before the range checks below dereference these optionals.
    if (!numExperts || !topKExperts)
      throw LMCommon::ModelFactoryError::invalidConfiguration(
          "Gemma4 MoE router requires numExperts and topKExperts in config");
    if (!moeIntermediateSize)
      throw LMCommon::ModelFactoryError::invalidConfiguration(
          "Gemma4 MoE experts require numExperts and moeIntermediateSize in config");
    if (*numExperts <= 0 || *moeIntermediateSize <= 0)
      refuseGemma4("num_experts and moe_intermediate_size must be positive");
    if (*topKExperts < 1 || *topKExperts > *numExperts)
      refuseGemma4("top_k_experts must lie between 1 and num_experts (" + std::to_string(*numExperts) + "), got " +
                   std::to_string(*topKExperts));
    std::int64_t product = 0;
    // The second product builds on the first, and the short circuit skips it when the first has
    // already overflowed.
    if (__builtin_mul_overflow(*numExperts, *moeIntermediateSize, &product) ||
        __builtin_mul_overflow(product, 3 * hiddenSize, &product))
      refuseGemma4("layer sizes overflow");
  }

  // A shared layer reads the last earlier layer of its kind; one without
  // such a layer could never attend.
  const std::int64_t s = firstKvSharedLayerIdx();
  // When s is 0 or less no layer counts as shared, so there is nothing to look up.
  if (numKvSharedLayers >= 1 && s > 0)
    for (std::int64_t i = s; i < numHiddenLayers; ++i) {
      // The search covers the first s layers, which own their keys and values. With a pattern of
      // 5, 22 layers and 20 shared ones, s is 2: layers 2 and 3 find a sliding layer, but layer 4
      // is full and is refused.
      const bool earlier = std::find(types.begin(), types.begin() + s, types[i]) != types.begin() + s;
      if (!earlier)
        throw LMCommon::ModelFactoryError::invalidConfiguration(
            "Gemma4Attention layer " + std::to_string(i) +
            " computed its own K/V but has no k_proj/k_norm; KV-shared layers must be passed `sharedKV`.");
    }
}

// Expects a validated configuration and a `types` list that reaches beyond `layer`; the index is
// not checked here.
Gemma4LayerSettings Gemma4LayerSettings::of(const Gemma4TextConfiguration& c, const std::vector<std::string>& types,
                                            std::int64_t layer) {
  Gemma4LayerSettings s;
  s.layerType = types[static_cast<std::size_t>(layer)];
  s.isSliding = s.layerType == "sliding_attention";
  const std::int64_t first = c.firstKvSharedLayerIdx();
  // With the default 35 layers and 20 shared ones, layers 15 to 34 are shared.
  s.isKvShared = first > 0 && layer >= first;
  s.headDim = s.isSliding ? c.headDim : c.globalHeadDim;
  s.usesKeysAsValues = !s.isSliding && c.attentionKeqV;
  // num_global_key_value_heads takes effect on full layers with attention_k_eq_v; without that
  // flag a full layer uses num_key_value_heads too.
  s.kvHeads = s.usesKeysAsValues && c.numGlobalKeyValueHeads ? *c.numGlobalKeyValueHeads : c.numKeyValueHeads;
  // The double width goes to shared layers: by default layer 14 gets 6144 and layer 15 gets 12288.
  s.mlpWidth = layer >= first && first >= 1 && c.useDoubleWideMlp ? 2 * c.intermediateSize : c.intermediateSize;
  return s;
}

}  // namespace LMText
