/*
 * Walks the leaf modules and sums their parameter counts, ending the process if the 64-bit sum or
 * a product overflows.
 */
#include <LMCommon/models/ModelParameterCount.hpp>

#include <cstdio>
#include <cstdlib>

namespace LMCommon {

namespace {

void checkFits(bool overflowed) {
  if (!overflowed) return;
  std::fprintf(stderr, "Fatal error: numParameters: the count does not fit in a 64-bit integer\n");
  std::abort();
}

std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  checkFits(__builtin_add_overflow(a, b, &r));
  return r;
}

// Each scale covers one group of groupSize elements, so 4 rows with 8 scales each at group size 64
// stand for 4 × 512 elements: 32 × 64 = 2048.
std::int64_t quantizedCount(const arrays::nn::Module& layer, int groupSize) {
  std::int64_t r = 0;
  checkFits(__builtin_mul_overflow(layer.parameter("scales").size(), std::int64_t{groupSize}, &r));
  return r;
}

}  // namespace

std::int64_t numParameters(arrays::nn::Module& module) {
  std::int64_t total = 0;
  for (const auto& [path, leaf] : module.leafModules()) {
    // The quantised types are tested first, since the general branch would count their stored
    // packed words, scales and biases instead.
    if (auto* linear = dynamic_cast<const arrays::nn::QuantizedLinear*>(leaf)) {
      total = add(total, quantizedCount(*linear, linear->settings().groupSize));
    } else if (auto* embedding = dynamic_cast<const arrays::nn::QuantizedEmbedding*>(leaf)) {
      total = add(total, quantizedCount(*embedding, embedding->settings().groupSize));
    } else {
      for (const auto& name : leaf->parameterNames()) total = add(total, leaf->parameter(name).size());
    }
  }
  return total;
}

}  // namespace LMCommon
