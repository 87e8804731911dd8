/*
 * Rejects impossible layer sizes before anything is built from them, reporting the first rule
 * broken as a configuration error that names the family. The basic check covers signs,
 * divisibility and overflow; the wider entry point runs it and then adds the even head that rotary
 * embeddings need. Rotary and sliding-window limits are separate checks that a family calls when
 * it has such settings.
 */
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <initializer_list>
#include <limits>

namespace LMText {

// Stops at the first partial product that overflows, so a zero placed after that point does not
// undo the result. The callers in validate pass positive factors only, where order makes no
// difference. An empty list gives false.
bool productOverflows(std::initializer_list<std::int64_t> factors) {
  std::int64_t product = 1;
  for (std::int64_t factor : factors)
    if (__builtin_mul_overflow(product, factor, &product)) return true;
  return false;
}

void DecoderSizes::validate(const std::string& family) const {
  auto refuse = [&](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": " + what);
  };
  if (hiddenSize <= 0) refuse("hidden_size must be positive");
  if (hiddenLayers < 0) refuse("num_hidden_layers must not be negative");
  if (intermediateSize <= 0) refuse("intermediate_size must be positive");
  if (attentionHeads <= 0) refuse("num_attention_heads must be positive");
  if (kvHeads <= 0) refuse("num_key_value_heads must be positive");
  // The sign check on kvHeads has to come first, since a remainder by zero is undefined. 32 heads
  // over 8 pass, 32 over 6 do not, and fewer query heads than key/value heads always leave a
  // remainder.
  if (attentionHeads % kvHeads != 0) refuse("num_attention_heads must be a multiple of num_key_value_heads");
  if (vocabularySize <= 0) refuse("vocab_size must be positive");
  if (headDimensions <= 0) refuse("the head dimension must be positive");
  // The widest layers: a fused query/key/value projection (kvHeads is at
  // most attentionHeads), a fused gate/up projection and the embedding.
  if (productOverflows({3, attentionHeads, headDimensions, hiddenSize}) ||
      productOverflows({2, intermediateSize, hiddenSize}) || productOverflows({vocabularySize, hiddenSize}))
    refuse("layer sizes overflow");
  // DecoderFields::ropeMaker casts the head dimension to int, which would change a larger value.
  if (headDimensions > std::numeric_limits<int>::max()) refuse("the head dimension is too large");
}

void validateDecoderSizes(const std::string& family, std::int64_t hiddenSize, std::int64_t hiddenLayers,
                          std::int64_t intermediateSize, std::int64_t attentionHeads, std::int64_t kvHeads,
                          std::int64_t headDimensions, std::int64_t vocabularySize) {
  // The values are matched to the struct by position and share one type, so the compiler would not
  // notice two of them swapped.
  DecoderSizes{hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDimensions, vocabularySize}
      .validate(family);
  if (headDimensions % 2 != 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(family +
                                                            ": the head dimension must be even for rotary embeddings");
}

void validateRotaryDimensions(const std::string& family, std::int64_t rotary, std::int64_t headDimensions) {
  // With a head dimension of 64, a factor of 0.25 gives 16 and passes; with 50, a factor of 0.5
  // gives 25 and is refused as odd.
  if (rotary < 2 || rotary > headDimensions || rotary % 2 != 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        family + ": the rotary dimensions (partial_rotary_factor x head dimension = " + std::to_string(rotary) +
        ") must be even and between 2 and the head dimension " + std::to_string(headDimensions));
}

// An absent window is accepted, and a value below 1 is ignored as long as no layer slides.
void validateSlidingWindow(const std::string& family, std::optional<std::int64_t> window, bool layersSlide) {
  if (layersSlide && window && *window < 1)
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": sliding_window must be positive, got " +
                                                            std::to_string(*window));
}

}  // namespace LMText
