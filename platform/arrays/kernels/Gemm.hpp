// Dense matrix products with float32 accumulation over float32, float16 and
// bfloat16 operands: vector and small products run in our own SIMD kernels,
// larger ones go to OpenBLAS sgemm (16-bit operands converted in panels).
#pragma once

#include <arrays/kernels/ScalarType.hpp>

#include <cstddef>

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
void gemm(std::size_t M, std::size_t N, std::size_t K, MatrixRef a, MatrixRef b, bool transB,
          float* c, std::size_t ldc);

// Plain float32 sgemm through OpenBLAS: C = A · op(B) + beta · C, with the
// BLAS thread count kept equal to threadCount().
void blasSgemm(bool transB, std::size_t M, std::size_t N, std::size_t K, const float* a,
               std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
               std::size_t ldc);

}  // namespace arrays::kernels
