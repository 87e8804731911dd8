/*
 * Turns a model's rope_scaling dictionary into a rotary layer, checks such a dictionary
 * beforehand, and applies a layer at a cache's position. The validators and the factory read
 * entries through the same small lookup helpers and report failures as
 * ModelFactoryError::invalidConfiguration. The factory repeats the checks it depends on, so it
 * does not need a validator to have run first. It is also more lenient in places, falling back to
 * defaults where a validator would throw.
 */
#include <LMCommon/layers/RoPEUtils.hpp>

#include <LMCommon/layers/Llama3RoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/ProportionalRoPE.hpp>
#include <LMCommon/layers/SuScaledRoPE.hpp>
#include <LMCommon/layers/YarnRoPE.hpp>

#include <cmath>
#include <string>

namespace LMCommon {

namespace {

// The result points into the caller's map, so it is good only while that map lives and keeps the
// entry.
const StringOrNumber* entry(const RoPEScalingConfig& config, const std::string& key) {
  auto it = config.find(key);
  return it == config.end() ? nullptr : &it->second;
}

// The "type" entry, else the "rope_type" one.
const StringOrNumber* typeEntry(const RoPEScalingConfig& config) {
  if (const auto* type = entry(config, "type")) return type;
  return entry(config, "rope_type");
}

// An entry that is present but not numeric gives the fallback too, without an error.
float floatSetting(const RoPEScalingConfig& config, const std::string& key, float fallback) {
  const auto* value = entry(config, key);
  return value ? value->asFloat().value_or(fallback) : fallback;
}

bool isNumeric(const StringOrNumber& value) { return value.asFloat().has_value(); }

[[noreturn]] void invalid(const std::string& context, const std::string& message) {
  throw ModelFactoryError::invalidConfiguration(context + ": " + message);
}

[[noreturn]] void cannotBuild(const std::string& message) { throw ModelFactoryError::invalidConfiguration(message); }

}  // namespace

std::optional<std::string> ropeType(const std::optional<RoPEScalingConfig>& scalingConfig) {
  if (!scalingConfig || scalingConfig->empty()) return std::nullopt;
  const auto* type = typeEntry(*scalingConfig);
  // A type that is not text counts as no type here, which leads initializeRope to the default
  // layer; validateRoPEConfiguration rejects the same dictionary.
  if (!type || !type->stringValue()) return std::nullopt;
  return *type->stringValue();
}

// Built once and returned by reference. A type added here also needs a branch in initializeRope,
// or it would pass validation and then fail when the layer is built.
const std::set<std::string>& defaultSupportedRoPETypes() {
  static const std::set<std::string> types = {"default", "linear", "proportional",  "llama3",        "longrope",
                                              "mrope",   "yarn",   "deepseek_yarn", "telechat3-yarn"};
  return types;
}

std::shared_ptr<RoPELayer> initializeRope(int dims, float base, bool traditional,
                                          const std::optional<RoPEScalingConfig>& scalingConfig,
                                          std::optional<std::int64_t> maxPositionEmbeddings) {
  // The periods are powers of base with fractional exponents: a negative base would make them NaN,
  // and a zero base would make those after the first 0, which the angle then divides by.
  if (!std::isfinite(base) || base <= 0)
    cannotBuild("rope_theta must be a finite positive number, got " + std::to_string(base));
  if (scalingConfig) {
    // JSON5 lets NaN and Infinity through as numbers; a rotary layer built
    // from one computes nothing but NaN.
    for (const auto& [key, value] : *scalingConfig) {
      const auto numbers = value.asFloats();
      // Entries that do not read as numbers, such as the type name, give an empty list and are
      // skipped.
      for (float v : numbers.value_or(std::vector<float>{}))
        if (!std::isfinite(v)) cannotBuild("rope_scaling." + key + " must be a finite number");
    }
  }
  const std::string type = ropeType(scalingConfig).value_or("default");
  // The static empty dictionary gives the reference below something lasting to bind to when there
  // are no settings, so the branches can look up keys without testing for absence.
  static const RoPEScalingConfig none;
  const RoPEScalingConfig& config = scalingConfig ? *scalingConfig : none;

  if (type == "default") return std::make_shared<RoPE>(dims, traditional, base, 1.0f);
  if (type == "linear") {
    const auto* factor = entry(config, "factor");
    const auto value = factor ? factor->asFloat() : std::nullopt;
    // The factor is inverted because RoPE multiplies positions by its scale: factor 4 gives scale
    // 0.25, so position 8 is rotated like position 2. Without a numeric factor the scale stays 1.
    return std::make_shared<RoPE>(dims, traditional, base, value ? 1.0f / *value : 1.0f);
  }
  if (type == "proportional") return std::make_shared<ProportionalRoPE>(dims, traditional, scalingConfig, base);
  if (type == "llama3")
    return std::make_shared<Llama3RoPE>(dims, maxPositionEmbeddings.value_or(2048), traditional, base, scalingConfig);
  if (type == "yarn" || type == "deepseek_yarn" || type == "telechat3-yarn") {
    const auto* original = entry(config, "original_max_position_embeddings");
    const auto originalValue = original ? original->asInt() : std::nullopt;
    // Each setting that is absent or of the wrong kind takes the default written beside it, so a
    // dictionary holding only the type still builds a layer.
    return std::make_shared<YarnRoPE>(
        dims, traditional, maxPositionEmbeddings.value_or(2048), base, floatSetting(config, "factor", 32.0f),
        originalValue.value_or(4096), floatSetting(config, "beta_fast", 32.0f), floatSetting(config, "beta_slow", 1.0f),
        floatSetting(config, "mscale", 1.0f), floatSetting(config, "mscale_all_dim", 0.0f));
  }
  if (type == "longrope") {
    if (!scalingConfig) cannotBuild("longrope requires scaling_config");
    // Unlike the yarn branch, this one has no defaults for the original length or the two factor
    // lists; each must be present and readable before it is dereferenced below.
    const auto* original = entry(config, "original_max_position_embeddings");
    const auto originalValue = original ? original->asInt() : std::nullopt;
    if (!originalValue) cannotBuild("longrope requires original_max_position_embeddings");
    const auto* shortEntry = entry(config, "short_factor");
    const auto shortFactor = shortEntry ? shortEntry->asFloats() : std::nullopt;
    if (!shortFactor) cannotBuild("longrope requires short_factor");
    const auto* longEntry = entry(config, "long_factor");
    const auto longFactor = longEntry ? longEntry->asFloats() : std::nullopt;
    if (!longFactor) cannotBuild("longrope requires long_factor");
    return std::make_shared<SuScaledRoPE>(dims, base, maxPositionEmbeddings.value_or(131072), *originalValue,
                                          *shortFactor, *longFactor);
  }
  if (type == "mrope") {
    // The sections only matter to the vision families; here a list must
    // still have three of them.
    if (const auto* section = entry(config, "mrope_section")) {
      // Only the kind and the count are checked here: a lone integer or a list of other than three
      // integers throws, and other kinds pass. Whether the entries are positive is left to
      // validateMROPESection. The kind is tested first so that asInts is dereferenced only for a
      // list.
      const auto kind = section->kind();
      if (kind == StringOrNumber::Kind::int_ || (kind == StringOrNumber::Kind::ints && section->asInts()->size() != 3))
        cannotBuild("mrope_section must contain three positive integers");
    }
    // The layer is the same one "default" gives; the sections are not handed to it.
    return std::make_shared<RoPE>(dims, traditional, base, 1.0f);
  }
  // cannotBuild never returns, so the function needs no return statement after it.
  cannotBuild("Unsupported RoPE type: " + type);
}

// Throws at the first rule that fails. An absent dictionary passes, and one that names no type has
// only its factor checked.
void validateRoPEConfiguration(const std::optional<RoPEScalingConfig>& scalingConfig, const std::string& context,
                               const std::optional<std::set<std::string>>& supportedTypes) {
  if (!scalingConfig) return;
  const RoPEScalingConfig& config = *scalingConfig;
  if (const auto* type = typeEntry(config)) {
    if (!type->stringValue()) invalid(context, "type must be a string");
    const auto& supported = supportedTypes ? *supportedTypes : defaultSupportedRoPETypes();
    if (!supported.count(*type->stringValue())) invalid(context, "unsupported type '" + *type->stringValue() + "'");
  }
  if (const auto* factor = entry(config, "factor"); factor && !isNumeric(*factor))
    invalid(context, "factor must be numeric");

  const auto type = ropeType(scalingConfig);
  if (!type) return;
  if (*type == "llama3") {
    // These keys may be left out; only a value that is present and not numeric is refused. The
    // longrope branch below differs in that its three keys must exist.
    for (const char* key : {"low_freq_factor", "high_freq_factor", "original_max_position_embeddings"})
      if (const auto* value = entry(config, key); value && !isNumeric(*value))
        invalid(context, std::string(key) + " must be numeric");
  } else if (*type == "longrope") {
    const auto* original = entry(config, "original_max_position_embeddings");
    if (!original || !original->asInt()) invalid(context, "longrope requires original_max_position_embeddings");
    const auto* shortFactor = entry(config, "short_factor");
    if (!shortFactor || !shortFactor->asFloats()) invalid(context, "longrope requires numeric short_factor");
    const auto* longFactor = entry(config, "long_factor");
    if (!longFactor || !longFactor->asFloats()) invalid(context, "longrope requires numeric long_factor");
  } else if (*type == "mrope") {
    validateMROPESection(scalingConfig, context);
  }
}

void validateMROPESection(const std::optional<RoPEScalingConfig>& scalingConfig, const std::string& context) {
  // A missing dictionary, a missing key and a value of another kind all end in the same message,
  // so this suits only settings that must have sections.
  const StringOrNumber* section = scalingConfig ? entry(*scalingConfig, "mrope_section") : nullptr;
  if (!section || (section->kind() != StringOrNumber::Kind::int_ && section->kind() != StringOrNumber::Kind::ints))
    invalid(context, "mrope_section must be an array of integers");
  const auto values = *section->asInts();
  // An empty list leaves this true and is refused by the count instead. [16, 24, 24] passes, while
  // [16, 0, 24] has the right count but fails on its 0.
  bool positive = true;
  for (auto v : values) positive = positive && v >= 1;
  if (values.size() != 3 || !positive) invalid(context, "mrope_section must contain three positive integers");
}

arrays::Array applyRotaryPosition(const RoPELayer& layer, const arrays::Array& x,
                                  const std::optional<RoPEOffset>& offset) {
  if (offset) {
    // The batch form is tried first; the scalar is then dereferenced untested, which relies on an
    // offset holding one of the two.
    if (const auto* rows = offset->batchValue()) return layer(x, *rows);
    return layer(x, *offset->scalarValue());
  }
  // The explicit std::int64_t selects the single-offset overload rather than the one taking an
  // array.
  return layer(x, std::int64_t{0});
}

arrays::Array applyRotaryPosition(const RoPELayer& layer, const arrays::Array& x, const KVCache* cache) {
  // Wrapping the position in an optional gives both arms of the conditional one type and selects
  // the overload above, so this does not call itself.
  return applyRotaryPosition(layer, x, cache ? std::optional<RoPEOffset>(cache->positionOffset()) : std::nullopt);
}

}  // namespace LMCommon
