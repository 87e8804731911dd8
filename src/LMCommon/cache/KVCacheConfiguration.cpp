/*
 * Checks the settings of each cache strategy, words the errors for bad ones, and lets a finished
 * configuration be identified and hashed. The constructors test their arguments in the body and
 * throw through the error factories, so construction with a refused value never completes. The
 * TurboQuant precisions differ: their make() functions return nothing for an unsupported width
 * instead of throwing. The strategy is a variant, and identifier(), compressionStart() and hash()
 * all branch on the alternative it holds.
 */
#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>

#include <functional>

namespace LMCommon {

namespace {
using Error = KVCacheConfigurationError;

std::string num(std::int64_t n) { return std::to_string(n); }

// The accepted widths have a gap: 7 is refused although 6 and 8 pass. Affine and
// variance-normalized settings share this test, so a change here affects both.
bool isAffineBitWidth(std::int64_t bits) {
  return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}
}  // namespace

// The factories below return braced lists that call this constructor implicitly, so it must not
// become explicit. The numbers and text are kept beside the message so that code can read the
// offending values without parsing it; unused slots hold 0 or an empty text.
KVCacheConfigurationError::KVCacheConfigurationError(Kind kind, std::string message, std::int64_t first,
                                                     std::int64_t second, std::string text)
    : std::runtime_error(std::move(message)), kind_(kind), first_(first), second_(second), text_(std::move(text)) {}

Error Error::invalidCapacity(std::int64_t n) {
  return {Kind::invalidCapacity, "KV-cache capacity must be positive; received " + num(n) + ".", n, 0, ""};
}
Error Error::invalidSlidingWindow(std::int64_t n) {
  return {Kind::invalidSlidingWindow, "Model sliding-window size must be positive; received " + num(n) + ".", n, 0, ""};
}
// The prefix goes into the first number and the capacity into the second.
Error Error::invalidPreservedPrefix(std::int64_t prefix, std::int64_t capacity) {
  return {Kind::invalidPreservedPrefix,
          "Preserved prefix " + num(prefix) + " must be non-negative and smaller than capacity " + num(capacity) + ".",
          prefix, capacity, ""};
}
Error Error::invalidAffineBits(std::int64_t n) {
  return {Kind::invalidAffineBits,
          "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received " + num(n) + ".", n, 0, ""};
}
Error Error::invalidGroupSize(std::int64_t n) {
  return {Kind::invalidGroupSize, "KV-cache group size must be positive; received " + num(n) + ".", n, 0, ""};
}
Error Error::invalidTileSize(std::int64_t n) {
  return {Kind::invalidTileSize,
          "Variance-normalized KV-cache tile size must be 32, 64, or 128; received " + num(n) + ".", n, 0, ""};
}
Error Error::invalidSinkhornIterations(std::int64_t n) {
  return {Kind::invalidSinkhornIterations,
          "Variance-normalized Sinkhorn iterations must be positive; received " + num(n) + ".", n, 0, ""};
}
Error Error::invalidCompressionStart(std::int64_t n) {
  return {Kind::invalidCompressionStart, "KV-cache compression start must be non-negative; received " + num(n) + ".", n,
          0, ""};
}
Error Error::unsupportedLegacyScheme(std::string name) {
  // The message is completed before the name is moved into the error's text.
  std::string message = "Unsupported legacy KV-cache scheme: " + name + ".";
  return {Kind::unsupportedLegacyScheme, std::move(message), 0, 0, std::move(name)};
}
Error Error::incompatibleCapacity(std::int64_t expected, std::int64_t count) {
  return {Kind::incompatibleCapacity,
          "KV-cache capacity " + num(expected) + " is not realized by " + num(count) + " attention layer(s).", expected,
          count, ""};
}
Error Error::noCompatibleLayers(std::string strategy) {
  std::string message = "KV-cache strategy " + strategy + " is not supported by any attention layer.";
  return {Kind::noCompatibleLayers, std::move(message), 0, 0, std::move(strategy)};
}
// The layer count sits in the first number here, whereas incompatibleCapacity() puts its count in
// the second.
Error Error::incompatibleLayers(std::string strategy, std::int64_t count) {
  std::string message = "KV-cache strategy " + strategy + " is unsupported by " + num(count) + " attention layer(s).";
  return {Kind::incompatibleLayers, std::move(message), count, 0, std::move(strategy)};
}
Error Error::conflictingLegacyConfiguration() {
  return {Kind::conflictingLegacyConfiguration,
          "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both.", 0, 0, ""};
}

AffineKVCacheConfiguration::AffineKVCacheConfiguration(std::int64_t bits, std::int64_t groupSize,
                                                       std::int64_t compressionStart)
    : bits_(bits), groupSize_(groupSize), compressionStart_(compressionStart) {
  // The checks run in order and the first failure is the one reported: bits 7 with group size 0
  // throws invalidAffineBits. A compression start of 0 is allowed.
  if (!isAffineBitWidth(bits)) throw Error::invalidAffineBits(bits);
  if (groupSize < 1) throw Error::invalidGroupSize(groupSize);
  if (compressionStart < 0) throw Error::invalidCompressionStart(compressionStart);
}

std::optional<TurboQuantKVCacheConfiguration::KeyPrecision> TurboQuantKVCacheConfiguration::KeyPrecision::make(
    std::int64_t bitWidth) {
  // Keys accept 0 and 8, which values do not; 1 is refused for both.
  if (bitWidth == 0 || bitWidth == 2 || bitWidth == 3 || bitWidth == 4 || bitWidth == 8) return KeyPrecision(bitWidth);
  return std::nullopt;
}

std::optional<TurboQuantKVCacheConfiguration::ValuePrecision> TurboQuantKVCacheConfiguration::ValuePrecision::make(
    std::int64_t bitWidth) {
  if (bitWidth >= 2 && bitWidth <= 4) return ValuePrecision(bitWidth);
  return std::nullopt;
}

TurboQuantKVCacheConfiguration::TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision, ValuePrecision valuePrecision,
                                                               std::int64_t compressionStart)
    : keyPrecision_(keyPrecision), valuePrecision_(valuePrecision), compressionStart_(compressionStart) {
  // The widths are checked by the make() functions of their own types, which leaves only the start
  // to check here.
  if (compressionStart < 0) throw Error::invalidCompressionStart(compressionStart);
}

VarianceNormalizedKVCacheConfiguration::VarianceNormalizedKVCacheConfiguration(std::int64_t keyBits,
                                                                               std::int64_t valueBits,
                                                                               std::int64_t tileSize,
                                                                               std::int64_t sinkhornIterations,
                                                                               std::int64_t compressionStart)
    : keyBits_(keyBits),
      valueBits_(valueBits),
      tileSize_(tileSize),
      sinkhornIterations_(sinkhornIterations),
      compressionStart_(compressionStart) {
  // Both widths raise the same error kind, which carries just the number, and the key width is
  // tested first.
  if (!isAffineBitWidth(keyBits)) throw Error::invalidAffineBits(keyBits);
  if (!isAffineBitWidth(valueBits)) throw Error::invalidAffineBits(valueBits);
  if (tileSize != 32 && tileSize != 64 && tileSize != 128) throw Error::invalidTileSize(tileSize);
  if (sinkhornIterations < 1) throw Error::invalidSinkhornIterations(sinkhornIterations);
  if (compressionStart < 0) throw Error::invalidCompressionStart(compressionStart);
}

KVCacheConfiguration::Capacity::Capacity(std::int64_t maxTokens, std::int64_t preservedPrefixTokens)
    : maxTokens_(maxTokens), preservedPrefixTokens_(preservedPrefixTokens) {
  // This check must come before the unsigned comparison below: a negative capacity would convert
  // to a huge number and let nearly any prefix through. With capacity 8, prefix 7 passes and 8
  // throws; prefix -1 converts to 2^64 - 1 and throws as well.
  if (maxTokens < 1) throw Error::invalidCapacity(maxTokens);
  // One unsigned comparison covers both a negative prefix and one too large.
  if (static_cast<std::uint64_t>(preservedPrefixTokens) >= static_cast<std::uint64_t>(maxTokens))
    throw Error::invalidPreservedPrefix(preservedPrefixTokens, maxTokens);
}

KVCacheStrategyIdentifier KVCacheConfiguration::Strategy::identifier() const {
  // The case numbers follow the order of the alternatives in the storage variant. Reordering them
  // would return wrong identifiers without a compile error, and an added fifth one would fall into
  // the default.
  switch (storage.index()) {
    case 0: return KVCacheStrategyIdentifier::fullPrecision();
    case 1: return KVCacheStrategyIdentifier::affine();
    case 2: return KVCacheStrategyIdentifier::turboQuant();
    default: return KVCacheStrategyIdentifier::varianceNormalized();
  }
}

std::int64_t KVCacheConfiguration::Strategy::compressionStart() const {
  return std::visit(
      [](const auto& s) -> std::int64_t {
        // The choice is made at compile time, so FullPrecision need not offer a compressionStart()
        // of its own.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, FullPrecision>) {
          return 0;
        } else {
          return s.compressionStart();
        }
      },
      storage);
}

// Equal configurations must give equal hashes, so a field that equality ignores must not be mixed
// in here. Leaving out a compared field would only cause more collisions.
std::size_t KVCacheConfiguration::hash() const {
  std::hash<std::int64_t> h;
  std::size_t seed = h(static_cast<std::int64_t>(compatibility));
  // Without a capacity nothing is mixed in for it.
  if (capacity) {
    hashCombine(seed, h(capacity->maxTokens()));
    hashCombine(seed, h(capacity->preservedPrefixTokens()));
  }
  // The index separates strategies whose numbers coincide. Affine with 4 bits, group size 3 and
  // start 0 feeds in 4, 3, 0, and so does TurboQuant with key width 4, value width 3 and start 0;
  // only the index, 1 against 2, tells them apart.
  hashCombine(seed, h(static_cast<std::int64_t>(strategy.storage.index())));
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // FullPrecision matches no branch and adds nothing beyond its index. The values in each
        // braced list must share one type, or the loop does not compile.
        if constexpr (std::is_same_v<S, AffineKVCacheConfiguration>) {
          for (auto v : {s.bits(), s.groupSize(), s.compressionStart()}) hashCombine(seed, h(v));
        } else if constexpr (std::is_same_v<S, TurboQuantKVCacheConfiguration>) {
          for (auto v : {s.keyPrecision().bitWidth(), s.valuePrecision().bitWidth(), s.compressionStart()})
            hashCombine(seed, h(v));
        } else if constexpr (std::is_same_v<S, VarianceNormalizedKVCacheConfiguration>) {
          for (auto v : {s.keyBits(), s.valueBits(), s.tileSize(), s.sinkhornIterations(), s.compressionStart()})
            hashCombine(seed, h(v));
        }
      },
      strategy.storage);
  return seed;
}

}  // namespace LMCommon
