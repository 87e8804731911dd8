// Scaled dot-product attention over float32 queries and float32, float16 or
// bfloat16 keys and values read where they lie (a view into a larger cache
// included): an online softmax over blocks of keys, each block converted to
// float32 only as it is used, split over heads, query tiles and key ranges on
// the shared pool.
#pragma once

#include <arrays/kernels/ScalarType.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace arrays::kernels {

// An additive float32 term read through strides (in elements, 0 to
// broadcast) over [batch, query head, query, key].
struct AttentionMaskTerm {
  const float* data = nullptr;
  std::int64_t strides[4] = {0, 0, 0, 0};
};

struct AttentionProblem {
  const float* q = nullptr;  // [B, Hq, L, D], contiguous
  const void* k = nullptr;   // [B, Hkv, S, D], last axis contiguous
  const void* v = nullptr;   // [B, Hkv, S, Dv], last axis contiguous
  ScalarType kType = ScalarType::Float32;
  ScalarType vType = ScalarType::Float32;
  std::int64_t kStrides[3] = {0, 0, 0};  // elements: batch, head, key
  std::int64_t vStrides[3] = {0, 0, 0};
  std::size_t B = 0, Hq = 0, Hkv = 0, L = 0, S = 0, D = 0, Dv = 0;
  float scale = 1.0f;
  bool causal = false;           // query i sees keys j <= i + S - L
  const float* sinks = nullptr;  // [Hq] extra logits of the denominator, or null
  std::vector<AttentionMaskTerm> masks;
  float* out = nullptr;  // [B, Hq, L, Dv], contiguous; a row that sees no key is zero
};

void attention(const AttentionProblem& p);

}  // namespace arrays::kernels
