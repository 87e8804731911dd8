// Linear algebra on arrays: the matrix product with numpy/mlx semantics
// (batched, broadcast over leading axes, 1-D operands as vectors), computed
// with float32 accumulation for float32, float16 and bfloat16.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/kernels/ScalarType.hpp>

#include <cstddef>

namespace arrays {

// a [..., M, K] · b [..., K, N] -> [..., M, N]; leading axes broadcast. A 1-D
// a is a row vector and a 1-D b a column vector; their axis is dropped from
// the result. The result dtype is the promotion of the two dtypes. Throws
// ArrayError for non-floating dtypes, scalars and mismatched shapes.
Array matmul(const Array& a, const Array& b);

// How a batch of matrices inside an array maps onto the raw kernels; shared
// by the dense and the quantised products.
namespace matrix {

// The kernel element type of a floating dtype; throws ArrayError naming `op`
// for any other dtype.
kernels::ScalarType scalarType(Dtype d, const char* op);

// The broadcast of two batch shapes; throws ArrayError naming `op`.
Shape broadcastBatch(const Shape& a, const Shape& b, const char* op);

// The leading axes of `a` (all but the last two).
Shape batchShape(const Array& a);

// The strides of a's leading axes broadcast to `batch` (0 on broadcast axes).
Strides batchStrides(const Array& a, const Shape& batch);

// Element offset of batch entry `flat` (row-major over `batch`).
std::int64_t batchOffset(std::int64_t flat, const Shape& batch, const Strides& strides);

// True when every batch stride is zero (one matrix serves every entry).
bool sharedAcrossBatch(const Strides& strides);

// Pointer to the element `elementOffset` elements past a's own offset.
const std::byte* elementPointer(const Array& a, std::int64_t elementOffset);

// True when the leading axes of `a` and its row axis together step through
// memory as one run of rows (so the batch can join the rows of one product);
// `rowStride` is then the step between consecutive rows.
bool batchFoldsIntoRows(const Array& a, std::int64_t& rowStride);

}  // namespace matrix
}  // namespace arrays
