// The sizes every decoder family needs before it can build its layers:
// positive widths and head counts, query heads that group evenly over the
// key/value heads, and products that fit in 64 bits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace LMText {

struct DecoderSizes {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t headDimensions = 0;
  std::int64_t vocabularySize = 0;

  // Throws ModelFactoryError::invalidConfiguration, the message led by
  // `family` and ": ", for the first size that cannot be built.
  void validate(const std::string& family) const;
};

// Refuses sizes no model can be built from (non-positive widths, vocabulary
// or heads, negative layer counts, heads that do not divide, an odd head,
// overflowing products) with ModelFactoryError::invalidConfiguration led by
// `family`.
void validateDecoderSizes(const std::string& family, std::int64_t hiddenSize, std::int64_t hiddenLayers,
                          std::int64_t intermediateSize, std::int64_t attentionHeads, std::int64_t kvHeads,
                          std::int64_t headDimensions, std::int64_t vocabularySize);

// Whether the product of all factors leaves the 64-bit range.
bool productOverflows(std::initializer_list<std::int64_t> factors);

// The rotary layer turns pairs of features within one head: the rotated
// count must be even, at least 2 and at most the head dimension. Throws
// ModelFactoryError::invalidConfiguration led by `family` otherwise.
void validateRotaryDimensions(const std::string& family, std::int64_t rotary, std::int64_t headDimensions);

// Layers that slide attend over the last `window` positions, which must be at
// least one. Throws ModelFactoryError::invalidConfiguration led by `family`
// when some layer slides and "sliding_window" is below 1.
void validateSlidingWindow(const std::string& family, std::optional<std::int64_t> window, bool layersSlide);

}  // namespace LMText
