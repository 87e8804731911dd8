/*
 * Scales vectors to unit length along one axis: with a tiny eps, (3, 4) has norm 5 and becomes
 * (0.6, 0.8).
 */
#include <LMEmbedders/EmbeddingModel.hpp>

#include <arrays/Arrays.hpp>

namespace LMEmbedders {

arrays::Array l2Normalized(const arrays::Array& x, int axis, float eps) {
  const arrays::Array norm = arrays::sqrt(arrays::sum(arrays::square(x), axis, /*keepdims=*/true));
  return arrays::divide(x, arrays::maximum(norm, arrays::Array(eps)));
}

}  // namespace LMEmbedders
