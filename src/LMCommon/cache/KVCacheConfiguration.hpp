// How the key/value cache of one generation is sized and stored: an optional
// rotating-window capacity, a storage strategy (full precision or one of the
// compressed forms) and how strictly that strategy must fit the model's layers.
// Every part checks itself when built and throws KVCacheConfigurationError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace LMCommon {

// The constructor that fills the fields is private, so errors are raised through the static
// factories. A handler can branch on kind() and read the payloads instead of parsing the message
// text.
class KVCacheConfigurationError : public std::runtime_error {
 public:
  enum class Kind {
    invalidCapacity,
    invalidSlidingWindow,
    invalidPreservedPrefix,
    invalidAffineBits,
    invalidGroupSize,
    invalidTileSize,
    invalidSinkhornIterations,
    invalidCompressionStart,
    unsupportedLegacyScheme,
    incompatibleCapacity,
    noCompatibleLayers,
    incompatibleLayers,
    conflictingLegacyConfiguration,
  };

  static KVCacheConfigurationError invalidCapacity(std::int64_t n);
  static KVCacheConfigurationError invalidSlidingWindow(std::int64_t n);
  static KVCacheConfigurationError invalidPreservedPrefix(std::int64_t prefix, std::int64_t capacity);
  static KVCacheConfigurationError invalidAffineBits(std::int64_t n);
  static KVCacheConfigurationError invalidGroupSize(std::int64_t n);
  static KVCacheConfigurationError invalidTileSize(std::int64_t n);
  static KVCacheConfigurationError invalidSinkhornIterations(std::int64_t n);
  static KVCacheConfigurationError invalidCompressionStart(std::int64_t n);
  static KVCacheConfigurationError unsupportedLegacyScheme(std::string name);
  // The validation passes the requested maxTokens as expected. The count is how many leaves clash
  // with it, not a capacity that was found.
  static KVCacheConfigurationError incompatibleCapacity(std::int64_t expected, std::int64_t count);
  static KVCacheConfigurationError noCompatibleLayers(std::string strategy);
  // Under full precision the count covers leaves that are already compressed. Under a compressed
  // strategy it covers leaves that strategy cannot serve.
  static KVCacheConfigurationError incompatibleLayers(std::string strategy, std::int64_t count);
  static KVCacheConfigurationError conflictingLegacyConfiguration();

  Kind kind() const { return kind_; }
  // The numeric payloads in the order the case lists them (0 when unused).
  std::int64_t firstValue() const { return first_; }
  std::int64_t secondValue() const { return second_; }
  // The scheme name or the strategy identifier, for the cases that carry one.
  const std::string& text() const { return text_; }
  std::string errorDescription() const { return what(); }

  // Written out because std::runtime_error has no equality operator, so a defaulted comparison
  // would be deleted. The message takes no part in the comparison.
  friend bool operator==(const KVCacheConfigurationError& a, const KVCacheConfigurationError& b) {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_ && a.text_ == b.text_;
  }

 private:
  KVCacheConfigurationError(Kind kind, std::string message, std::int64_t first, std::int64_t second, std::string text);
  Kind kind_;
  std::int64_t first_;
  std::int64_t second_;
  std::string text_;
};

// Names a storage strategy in status records and messages.
struct KVCacheStrategyIdentifier {
  std::string rawValue;

  static KVCacheStrategyIdentifier fullPrecision() { return {"full-precision"}; }
  static KVCacheStrategyIdentifier affine() { return {"affine"}; }
  static KVCacheStrategyIdentifier turboQuant() { return {"turbo-quant"}; }
  static KVCacheStrategyIdentifier varianceNormalized() { return {"variance-normalized"}; }

  // The reference points into this object, so the identifier must outlive its use. Calling this on
  // a temporary and keeping the reference would leave it dangling.
  const std::string& description() const { return rawValue; }
  friend bool operator==(const KVCacheStrategyIdentifier&, const KVCacheStrategyIdentifier&) = default;
};

// One bit width serves keys and values alike. The fields have no setters, so the limits checked by
// the constructor hold for as long as the object exists.
class AffineKVCacheConfiguration {
 public:
  // Checks bits (2, 3, 4, 5, 6 or 8), then groupSize >= 1, then compressionStart >= 0.
  AffineKVCacheConfiguration(std::int64_t bits, std::int64_t groupSize, std::int64_t compressionStart = 0);

  // The braces call the checking constructor. With a start of 0 a leaf is due for conversion as
  // soon as it holds one position, because the test is offset greater than start.
  static AffineKVCacheConfiguration bits4GroupSize64() { return {4, 64, 0}; }
  static AffineKVCacheConfiguration bits8GroupSize64() { return {8, 64, 0}; }

  std::int64_t bits() const { return bits_; }
  std::int64_t groupSize() const { return groupSize_; }
  // The boundary is exclusive: with a start of 100 a leaf at offset 100 still waits, and one at
  // offset 101 is due.
  std::int64_t compressionStart() const { return compressionStart_; }
  friend bool operator==(const AffineKVCacheConfiguration&, const AffineKVCacheConfiguration&) = default;

 private:
  std::int64_t bits_, groupSize_, compressionStart_;
};

// Both precisions are types that can hold only supported widths, which is why the constructor has
// nothing but the start left to check.
class TurboQuantKVCacheConfiguration {
 public:
  // Width 0 keeps keys unquantised, 8 selects 8-bit affine keys, 2 to 4 the
  // codebook quantiser; other widths make no precision.
  class KeyPrecision {
   public:
    // A width known only at run time has to come through here, since the constructor is private.
    // The caller must handle the empty result, for example for width 5, as nothing is thrown.
    static std::optional<KeyPrecision> make(std::int64_t bitWidth);
    static KeyPrecision bits0() { return KeyPrecision(0); }
    static KeyPrecision bits2() { return KeyPrecision(2); }
    static KeyPrecision bits3() { return KeyPrecision(3); }
    static KeyPrecision bits4() { return KeyPrecision(4); }
    static KeyPrecision bits8() { return KeyPrecision(8); }
    std::int64_t bitWidth() const { return bitWidth_; }
    friend bool operator==(const KeyPrecision&, const KeyPrecision&) = default;

   private:
    // Does no checking of its own, so code inside the class must pass only supported widths.
    explicit KeyPrecision(std::int64_t bitWidth) : bitWidth_(bitWidth) {}
    std::int64_t bitWidth_;
  };

  // A separate type from KeyPrecision, so swapping the two constructor arguments does not compile.
  // Its named widths are 2, 3 and 4, with no unquantised or 8-bit choice.
  class ValuePrecision {
   public:
    static std::optional<ValuePrecision> make(std::int64_t bitWidth);
    static ValuePrecision bits2() { return ValuePrecision(2); }
    static ValuePrecision bits3() { return ValuePrecision(3); }
    static ValuePrecision bits4() { return ValuePrecision(4); }
    std::int64_t bitWidth() const { return bitWidth_; }
    friend bool operator==(const ValuePrecision&, const ValuePrecision&) = default;

   private:
    explicit ValuePrecision(std::int64_t bitWidth) : bitWidth_(bitWidth) {}
    std::int64_t bitWidth_;
  };

  // Checks only compressionStart >= 0.
  TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision, ValuePrecision valuePrecision,
                                 std::int64_t compressionStart = 0);

  static TurboQuantKVCacheConfiguration keys0Values4() { return {KeyPrecision::bits0(), ValuePrecision::bits4()}; }
  static TurboQuantKVCacheConfiguration keys8Values3() { return {KeyPrecision::bits8(), ValuePrecision::bits3()}; }
  // Two-bit values switch on the protection in boundaryProtectedLeafPaths, so leaves at both ends
  // are judged by the affine rules. The two presets above have wider values and no codebook keys,
  // so they protect none.
  static TurboQuantKVCacheConfiguration keys8Values2() { return {KeyPrecision::bits8(), ValuePrecision::bits2()}; }

  KeyPrecision keyPrecision() const { return keyPrecision_; }
  ValuePrecision valuePrecision() const { return valuePrecision_; }
  std::int64_t compressionStart() const { return compressionStart_; }
  friend bool operator==(const TurboQuantKVCacheConfiguration&, const TurboQuantKVCacheConfiguration&) = default;

 private:
  KeyPrecision keyPrecision_;
  ValuePrecision valuePrecision_;
  std::int64_t compressionStart_;
};

// Keys and values have separate widths here. The permitted tile sizes are repeated in
// varianceNormalizedLayoutFits and maybeVarianceNormalizeKVCache, so a change to the list has to
// be made in all of these places.
class VarianceNormalizedKVCacheConfiguration {
 public:
  // Checks keyBits, valueBits (2, 3, 4, 5, 6 or 8), tileSize (32, 64 or 128),
  // sinkhornIterations >= 1 and compressionStart >= 0, in that order.
  VarianceNormalizedKVCacheConfiguration(std::int64_t keyBits, std::int64_t valueBits, std::int64_t tileSize,
                                         std::int64_t sinkhornIterations, std::int64_t compressionStart = 0);

  // The arguments are plain integers in the order key bits, value bits, tile size, iterations,
  // start. A swap would compile and show up only if the constructor's checks reject it.
  static VarianceNormalizedKVCacheConfiguration keys4Values2() { return {4, 2, 128, 8, 0}; }
  static VarianceNormalizedKVCacheConfiguration keys4Values4() { return {4, 4, 128, 8, 0}; }

  std::int64_t keyBits() const { return keyBits_; }
  std::int64_t valueBits() const { return valueBits_; }
  std::int64_t tileSize() const { return tileSize_; }
  std::int64_t sinkhornIterations() const { return sinkhornIterations_; }
  std::int64_t compressionStart() const { return compressionStart_; }
  friend bool operator==(const VarianceNormalizedKVCacheConfiguration&,
                         const VarianceNormalizedKVCacheConfiguration&) = default;

 private:
  std::int64_t keyBits_, valueBits_, tileSize_, sinkhornIterations_, compressionStart_;
};

// Each part is checked alone when built. Whether the whole suits a given list of caches is decided
// separately by validateKVCacheConfiguration.
struct KVCacheConfiguration {
  // Keeping the prefix strictly below the maximum leaves at least one position that can be
  // overwritten. A maximum of 512 accepts prefixes up to 511, and a maximum of 1 accepts only 0.
  class Capacity {
   public:
    // Throws invalidCapacity when maxTokens < 1, then invalidPreservedPrefix
    // unless 0 <= preservedPrefixTokens < maxTokens.
    Capacity(std::int64_t maxTokens, std::int64_t preservedPrefixTokens);
    std::int64_t maxTokens() const { return maxTokens_; }
    std::int64_t preservedPrefixTokens() const { return preservedPrefixTokens_; }
    friend bool operator==(const Capacity&, const Capacity&) = default;

   private:
    std::int64_t maxTokens_, preservedPrefixTokens_;
  };

  // Applies to compressed strategies only; validation of full precision ignores it. allowPartial
  // accepts any mix, requireAtLeastOneLayer fails when no leaf fits, and requireAllLayers also
  // fails on a single misfit. State-space leaves count neither way.
  enum class CompatibilityPolicy { allowPartial, requireAtLeastOneLayer, requireAllLayers };

  struct Strategy {
    // Carries no data, so two of them are equal by definition. The operator is still needed
    // because comparing the variant requires each alternative to be comparable.
    struct FullPrecision {
      friend bool operator==(const FullPrecision&, const FullPrecision&) = default;
    };
    // Cases in order: fullPrecision, affine, turboQuant, varianceNormalized.
    using Storage = std::variant<FullPrecision, AffineKVCacheConfiguration, TurboQuantKVCacheConfiguration,
                                 VarianceNormalizedKVCacheConfiguration>;
    // A variant default-constructs its first alternative, and the other three have no default
    // constructor. Moving FullPrecision from the front would make Strategy impossible to
    // default-construct.
    Storage storage;

    static Strategy fullPrecision() { return {FullPrecision{}}; }
    static Strategy affine(AffineKVCacheConfiguration c) { return {std::move(c)}; }
    static Strategy turboQuant(TurboQuantKVCacheConfiguration c) { return {std::move(c)}; }
    static Strategy varianceNormalized(VarianceNormalizedKVCacheConfiguration c) { return {std::move(c)}; }

    KVCacheStrategyIdentifier identifier() const;
    std::int64_t compressionStart() const;
    friend bool operator==(const Strategy&, const Strategy&) = default;
  };

  // When empty, validation skips the capacity check altogether, so rotating caches with a size of
  // their own are still accepted.
  std::optional<Capacity> capacity;
  Strategy strategy = Strategy::fullPrecision();
  CompatibilityPolicy compatibility = CompatibilityPolicy::allowPartial;

  friend bool operator==(const KVCacheConfiguration&, const KVCacheConfiguration&) = default;
  // Must agree with the defaulted equality above: configurations that compare equal have to hash
  // equal, or lookups in unordered containers fail.
  std::size_t hash() const;
};

// Where a resolved cache configuration came from.
enum class KVCacheRequestSource { legacy, typed };

// An empty configuration means no conversion in maybeCompressKVCache, while kvCacheLayerStatuses
// reports on it as if it were the default, full-precision configuration.
struct KVCachePlan {
  std::optional<KVCacheConfiguration> configuration;
  std::optional<KVCacheRequestSource> requestSource;
  friend bool operator==(const KVCachePlan&, const KVCachePlan&) = default;
};

}  // namespace LMCommon

template <>
struct std::hash<LMCommon::KVCacheConfiguration> {
  std::size_t operator()(const LMCommon::KVCacheConfiguration& v) const { return v.hash(); }
};
template <>
struct std::hash<LMCommon::KVCacheStrategyIdentifier> {
  // Hashing rawValue alone matches equality, since it is the only field.
  std::size_t operator()(const LMCommon::KVCacheStrategyIdentifier& v) const {
    return std::hash<std::string>()(v.rawValue);
  }
};
template <>
struct std::hash<LMCommon::KVCachePlan> {
  std::size_t operator()(const LMCommon::KVCachePlan& v) const {
    std::size_t h = v.configuration ? v.configuration->hash() : 0x9e37u;
    // The enumerators start at 0, so adding 1 keeps legacy (1) and typed (2) apart from an absent
    // source (0). The multiplication may wrap, which is well defined for an unsigned type.
    return h * 31 + (v.requestSource ? static_cast<std::size_t>(*v.requestSource) + 1 : 0);
  }
};
