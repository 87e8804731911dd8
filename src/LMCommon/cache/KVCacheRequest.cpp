/*
 * Resolves a generation's cache request into at most one configuration. A typed configuration is
 * handed back as it is; otherwise the older fields are translated, the size into a capacity first
 * and then the scheme name or bit count into a strategy. The plan and capacity queries both run
 * this same resolution, so they throw under the same conditions.
 */
#include <LMCommon/cache/KVCacheRequest.hpp>

#include <algorithm>
#include <map>

namespace LMCommon {

std::optional<std::pair<std::int64_t, std::int64_t>> turboQuantBitWidths(const std::string& scheme) {
  // Each pair is {key bits, value bits}. A name with a single number uses it for both, so "turbo3"
  // gives {3, 3} while "turbo4v2" gives {4, 2}.
  static const std::map<std::string, std::pair<std::int64_t, std::int64_t>> table = {
      {"turbo0v4", {0, 4}}, {"turbo0v3", {0, 3}}, {"turbo0v2", {0, 2}}, {"turbo8v4", {8, 4}}, {"turbo8v3", {8, 3}},
      {"turbo8v2", {8, 2}}, {"turbo4", {4, 4}},   {"turbo4v2", {4, 2}}, {"turbo3", {3, 3}},   {"turbo2", {2, 2}},
  };
  auto found = table.find(scheme);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

std::optional<VarianceNormalizedScheme> varianceNormalizedScheme(const std::string& scheme) {
  // Entries follow the field order keyBits, valueBits, tileSize, sinkhornIterations: "varn4v2t32"
  // gives 4, 2, 32, 8. Names without a t suffix get tiles of 128, and bare "varn" equals
  // "varn4v2", not "varn4".
  static const std::map<std::string, VarianceNormalizedScheme> table = {
      {"varn", {4, 2, 128, 8}},      {"varn4v2", {4, 2, 128, 8}},   {"varn4", {4, 4, 128, 8}},
      {"varn4v4", {4, 4, 128, 8}},   {"varn2", {2, 2, 128, 8}},     {"varn2v2", {2, 2, 128, 8}},
      {"varn4v2t32", {4, 2, 32, 8}}, {"varn4v2t64", {4, 2, 64, 8}}, {"varn4v2t128", {4, 2, 128, 8}},
      {"varn4v4t32", {4, 4, 32, 8}},
  };
  auto found = table.find(scheme);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

KVCacheConfiguration::Strategy legacyKVCacheStrategy(const std::string& scheme, std::int64_t quantizedKVStart) {
  using Strategy = KVCacheConfiguration::Strategy;
  if (scheme == "affine4" || scheme == "affine8")
    return Strategy::affine(AffineKVCacheConfiguration(scheme == "affine4" ? 4 : 8, 64, quantizedKVStart));
  if (auto widths = turboQuantBitWidths(scheme)) {
    if (quantizedKVStart < 0) throw KVCacheConfigurationError::invalidCompressionStart(quantizedKVStart);
    auto key = TurboQuantKVCacheConfiguration::KeyPrecision::make(widths->first);
    auto value = TurboQuantKVCacheConfiguration::ValuePrecision::make(widths->second);
    // If either width has no matching precision, control falls through; no turbo name is in the
    // table searched next, so the call ends in unsupportedLegacyScheme.
    if (key && value) return Strategy::turboQuant(TurboQuantKVCacheConfiguration(*key, *value, quantizedKVStart));
  }
  if (auto varn = varianceNormalizedScheme(scheme))
    return Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration(
        varn->keyBits, varn->valueBits, varn->tileSize, varn->sinkhornIterations, quantizedKVStart));
  throw KVCacheConfigurationError::unsupportedLegacyScheme(scheme);
}

std::optional<KVCacheConfiguration> resolvedKVCacheConfiguration(const GenerateParameters& parameters) {
  if (parameters.kvCache) {
    // Setting both forms is an error, so neither silently overrides the other.
    if (parameters.hasLegacyKVCacheFields()) throw KVCacheConfigurationError::conflictingLegacyConfiguration();
    return parameters.kvCache;
  }

  std::optional<KVCacheConfiguration::Capacity> capacity;
  if (parameters.maxKVSize) {
    const std::int64_t size = *parameters.maxKVSize;
    if (size < 1) throw KVCacheConfigurationError::invalidCapacity(size);
    // The second argument is at most 4 and stays below the capacity: size 1 gives 0, size 3 gives
    // 2, size 100 gives 4.
    capacity = KVCacheConfiguration::Capacity(size, std::min<std::int64_t>(4, size - 1));
  }

  auto strategy = KVCacheConfiguration::Strategy::fullPrecision();
  // A scheme name takes precedence over kvBits; kvBits and kvGroupSize are then not read.
  if (parameters.kvScheme) {
    strategy = legacyKVCacheStrategy(*parameters.kvScheme, parameters.quantizedKVStart);
  } else if (parameters.kvBits) {
    strategy = KVCacheConfiguration::Strategy::affine(
        AffineKVCacheConfiguration(*parameters.kvBits, parameters.kvGroupSize, parameters.quantizedKVStart));
  }

  // With no size, scheme or bits there is nothing to configure, even if quantizedKVStart was set.
  // The plan then keeps its source unset too.
  if (!capacity && strategy == KVCacheConfiguration::Strategy::fullPrecision()) return std::nullopt;
  KVCacheConfiguration configuration;
  configuration.capacity = capacity;
  configuration.strategy = strategy;
  configuration.compatibility = KVCacheConfiguration::CompatibilityPolicy::allowPartial;
  return configuration;
}

KVCachePlan kvCachePlan(const GenerateParameters& parameters) {
  KVCachePlan plan;
  plan.configuration = resolvedKVCacheConfiguration(parameters);
  if (plan.configuration)
    plan.requestSource = parameters.kvCache ? KVCacheRequestSource::typed : KVCacheRequestSource::legacy;
  return plan;
}

std::optional<KVCacheConfiguration::Capacity> requestedKVCacheCapacity(const GenerateParameters& parameters) {
  auto configuration = resolvedKVCacheConfiguration(parameters);
  if (!configuration) return std::nullopt;
  return configuration->capacity;
}

}  // namespace LMCommon
