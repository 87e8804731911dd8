// The optional sampling settings of a chat or text completion request, read
// from the top level of its body, with the range check that names the first
// setting out of range.
#pragma once

#include "MLXHelperCore/Hashing.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "MLXHelperCore/DecodingError.hpp"

namespace MLXHelperCore {

struct SamplingOptions {
  std::optional<std::int64_t> topK;
  std::optional<double> minP;
  std::optional<std::uint64_t> seed;
  std::optional<double> repeatPenalty;
  std::optional<std::int64_t> repeatLastN;
  std::optional<double> presencePenalty;
  std::optional<double> frequencyPenalty;

  // Reads the sampling keys of a request body; throws DecodingError.
  static SamplingOptions decode(const KeyedReader& body);

  // The first setting out of range, in words, or nothing.
  std::optional<std::string> problem() const;

  bool operator==(const SamplingOptions&) const = default;
  std::size_t hash() const {
    return hashValues(topK, minP, seed, repeatPenalty, repeatLastN, presencePenalty, frequencyPenalty);
  }
};

}  // namespace MLXHelperCore

MLXHELPERCORE_STD_HASH(MLXHelperCore::SamplingOptions);
