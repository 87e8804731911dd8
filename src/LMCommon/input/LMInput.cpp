/*
 * Shape and slicing helpers for model input.
 */
#include <LMCommon/input/LMInput.hpp>

#include <arrays/Reductions.hpp>

#include <cstdio>
#include <cstdlib>

namespace LMCommon {

std::int64_t THW::product() const {
  std::int64_t th = 0, thw = 0;
  // The first product is checked before it is used in the second; overflow aborts instead of
  // returning a wrapped size.
  if (__builtin_mul_overflow(t, h, &th) || __builtin_mul_overflow(th, w, &thw)) {
    std::fprintf(stderr, "THW.product overflows\n");
    std::abort();
  }
  return thw;
}

std::int64_t LMInput::Text::cacheSequenceLength() const { return tokens.ndim() == 0 ? 0 : tokens.shape().back(); }

std::optional<std::vector<std::int64_t>> LMInput::Text::sequenceLengths() const {
  // With a mask, a row's length is the sum of its entries, so padding marked 0 is not counted.
  if (mask) return arrays::sum(mask->astype(arrays::Dtype::Int32), -1).toVector<std::int64_t>();
  if (tokens.ndim() != 2) return std::nullopt;
  // Without one, each row counts in full: shape 2 by 5 gives {5, 5}.
  return std::vector<std::int64_t>(static_cast<std::size_t>(tokens.shape()[0]), tokens.shape()[1]);
}

LMInput::Text LMInput::Text::operator[](const std::vector<ArrayIndex>& indices) const {
  std::optional<arrays::Array> cutMask;
  if (mask) cutMask = index(*mask, indices);
  return Text(index(tokens, indices), std::move(cutMask));
}

// Unlike operator[], this cuts only the tokens and passes the mask on whole.
LMInput::Text LMInput::Text::text(const std::vector<ArrayIndex>& indices) const {
  return Text(index(tokens, indices), mask);
}

}  // namespace LMCommon
