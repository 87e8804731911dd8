// Products that pick the right-hand matrix of every row from a bank of
// matrices by index (mixture-of-experts layers): float and affine-quantised.
// Rows are grouped by matrix so every selected matrix is read once per call.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Quantized.hpp>

namespace arrays {

// a [..., M, K] with b [E, K, N] and integer `rhsIndices`: the leading axes
// of `a` broadcast with the shape of `rhsIndices` to a batch shape B, and
// entry i of the batch is a_i · b[rhsIndices_i]. Returns [B..., M, N] in the
// promotion of the two dtypes. `sortedIndices` tells that equal indices are
// adjacent (the result does not depend on it). Throws ArrayError for shapes
// that do not fit and for indices outside [0, E).
Array gatherMM(const Array& a, const Array& b, const Array& rhsIndices, bool sortedIndices = false);

// The same with a bank of quantised matrices: w [E, ...] with its scales and
// biases (biases may be an empty handle), each w[e] used as quantizedMatmul
// uses it (`transpose`: w[e] holds N rows of K values). Returns [B..., M, N]
// in x's dtype.
Array gatherQMM(const Array& x, const Array& w, const Array& scales, const Array& biases, const Array& rhsIndices,
                bool transpose = true, int groupSize = 64, int bits = 4,
                QuantizationMode mode = QuantizationMode::affine, bool sortedIndices = false);

}  // namespace arrays
