// Turns a generation's cache request, typed (`kvCache`) or through the five
// older fields, into one validated cache configuration and the plan that
// records where it came from.
#pragma once

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>

#include <optional>
#include <string>
#include <utility>

namespace LMCommon {

// The configuration of the request, or nothing when nothing was requested.
// Throws KVCacheConfigurationError (capacity errors before strategy errors).
std::optional<KVCacheConfiguration> resolvedKVCacheConfiguration(const GenerateParameters& parameters);
// The resolved configuration with its source (typed or legacy).
KVCachePlan kvCachePlan(const GenerateParameters& parameters);
// The resolved configuration's capacity, if any.
std::optional<KVCacheConfiguration::Capacity> requestedKVCacheCapacity(const GenerateParameters& parameters);

// The strategy an older scheme name stands for ("affine4", "turbo3",
// "varn4v2t32", ...); throws unsupportedLegacyScheme for any other name.
KVCacheConfiguration::Strategy legacyKVCacheStrategy(const std::string& scheme, std::int64_t quantizedKVStart);

// Key and value bit widths of a TurboQuant scheme name, or nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> turboQuantBitWidths(const std::string& scheme);

struct VarianceNormalizedScheme {
  std::int64_t keyBits, valueBits, tileSize, sinkhornIterations;
};
// The settings of a variance-normalised scheme name, or nothing.
std::optional<VarianceNormalizedScheme> varianceNormalizedScheme(const std::string& scheme);

}  // namespace LMCommon
