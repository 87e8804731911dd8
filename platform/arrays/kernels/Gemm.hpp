// Dense matrix products with float32 accumulation over float32, float16 and
// bfloat16 operands: products with a transposed B (linear layers) and small
// ones run in our own SIMD kernels, which give a row the same result
// whatever the row count; larger untransposed ones go to OpenBLAS sgemm
// (16-bit operands converted in panels).
#pragma once

#include <arrays/kernels/ScalarType.hpp>

#include <cstddef>
#include <functional>
#include <vector>

namespace arrays::kernels {

// A row-major matrix operand: element (i, j) is at data[i * ld + j].
struct MatrixRef {
  const void* data = nullptr;
  ScalarType type = ScalarType::Float32;
  std::size_t ld = 0;
};

// C[M,N] = A[M,K] · B, where B is [K,N] (transB false) or B is [N,K] and used
// transposed (transB true). C is float32 with row stride ldc; it is
// overwritten.
void gemm(std::size_t M, std::size_t N, std::size_t K, MatrixRef a, MatrixRef b, bool transB, float* c,
          std::size_t ldc);

// Plain float32 sgemm through OpenBLAS: C = A · op(B) + beta · C, with the
// BLAS thread count kept equal to threadCount().
void blasSgemm(bool transB, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
               const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);

// A float32 view of part of B for panelGemm: `data` with row stride `ld`.
struct PanelRef {
  const float* data;
  std::size_t ld;
};

// Produces the part of B that gives output columns [j0, j1): rows j0..j1 of a
// transposed B (K values each), or columns j0..j1 of every one of B's K rows.
// It may fill `scratch` (reused by the calling thread) and point into it.
using PanelSource = std::function<PanelRef(std::size_t j0, std::size_t j1, std::vector<float>& scratch)>;

// C[M,N] = A · B with B delivered in panels of output columns (multiples of
// `align` wide, except the last), spread over the thread pool, each panel
// multiplied by a serial sgemm.
void panelGemm(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool transB,
               std::size_t align, const PanelSource& panel, float* c, std::size_t ldc);

}  // namespace arrays::kernels
