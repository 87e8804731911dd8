// A query row's attention output must not depend on the call it was
// computed in: a whole prompt at once, its tail after a cached prefix, a
// prefill window or a single decoding step all read the same keys for that
// row and must give the very same numbers. Checked bit for bit on every SIMD
// target this CPU runs, with one thread and with several (decoding splits
// long key ranges over the threads).
#include <arrays/kernels/Attention.hpp>
#include <arrays/kernels/Parallel.hpp>

#include "Reference.hpp"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace arrays::kernels {
namespace {

struct AttentionInvarianceCase {
  const char* name;
  std::size_t Hq, Hkv, D;
  ScalarType cacheType;  // keys and values
  std::size_t S;         // keys of the whole prompt
  bool sinks;
};

void PrintTo(const AttentionInvarianceCase& c, std::ostream* os) { *os << c.name; }

// Keys and values of a cache holding room for more than the prompt, read
// through strides as the model's caches are.
struct InvarianceCache {
  testing::TypedValues k, v;
  std::size_t capacity;
};

// Causal attention of queries [a, b) (rows of `q`, laid out [Hq, S, D]) over
// keys [0, b) of the cache.
std::vector<float> attendWindow(const AttentionInvarianceCase& c, const InvarianceCache& cache,
                                const std::vector<float>& q, const std::vector<float>& sinks, std::size_t a,
                                std::size_t b) {
  const std::size_t L = b - a;
  std::vector<float> qw(c.Hq * L * c.D);
  for (std::size_t h = 0; h < c.Hq; ++h)
    std::memcpy(qw.data() + h * L * c.D, q.data() + (h * c.S + a) * c.D, L * c.D * sizeof(float));
  std::vector<float> out(c.Hq * L * c.D, -7.0f);
  AttentionProblem p;
  p.q = qw.data();
  p.k = cache.k.data();
  p.v = cache.v.data();
  p.kType = p.vType = c.cacheType;
  const auto cap = static_cast<std::int64_t>(cache.capacity), D = static_cast<std::int64_t>(c.D);
  for (std::int64_t* strides : {p.kStrides, p.vStrides}) {
    strides[0] = static_cast<std::int64_t>(c.Hkv) * cap * D;
    strides[1] = cap * D;
    strides[2] = D;
  }
  p.B = 1;
  p.Hq = c.Hq;
  p.Hkv = c.Hkv;
  p.L = L;
  p.S = b;
  p.D = p.Dv = c.D;
  p.scale = 0.3f;
  p.causal = true;
  p.sinks = c.sinks ? sinks.data() : nullptr;
  p.out = out.data();
  attention(p);
  return out;
}

std::vector<AttentionInvarianceCase> attentionInvarianceCases() {
  return {
      {"f32_grouped4_d64", 8, 2, 64, ScalarType::Float32, 150, false},
      {"f16_grouped2_d40", 4, 2, 40, ScalarType::Float16, 133, false},  // rows converted, padded to vectors
      {"bf16_mha_d32", 3, 3, 32, ScalarType::BFloat16, 97, true},
      {"f32_long_d64", 2, 1, 64, ScalarType::Float32, 530, true},  // decoding splits the keys
      {"bf16_long_grouped2_d48", 4, 2, 48, ScalarType::BFloat16, 600, false},
  };
}

class AttentionRowInvariance : public ::testing::TestWithParam<AttentionInvarianceCase> {};

TEST_P(AttentionRowInvariance, AQueryRowAloneAndInsideWindowsOverCachedKeysIsBitIdentical) {
  const AttentionInvarianceCase c = GetParam();
  std::mt19937 rng(307);
  InvarianceCache cache;
  cache.capacity = c.S + 9;
  cache.k = testing::randomValues(c.cacheType, c.Hkv * cache.capacity * c.D, rng, -2.0f, 2.0f);
  cache.v = testing::randomValues(c.cacheType, c.Hkv * cache.capacity * c.D, rng, -1.0f, 1.0f);
  const std::vector<float> q = testing::randomValues(ScalarType::Float32, c.Hq * c.S * c.D, rng, -2.0f, 2.0f).value;
  const std::vector<float> sinks = testing::randomValues(ScalarType::Float32, c.Hq, rng, -1.0f, 3.0f).value;
  // Query windows [a, b): the tail after cached prefixes of several lengths,
  // single decoding steps, and prefill windows in the middle of the prompt.
  const std::size_t S = c.S, mid = S / 2 + 5;
  const std::vector<std::pair<std::size_t, std::size_t>> windows = {
      {S - 1, S},     {S - 3, S},     {S - 16, S}, {S - 17, S}, {mid, S}, {0, mid},
      {mid - 1, mid}, {mid - 8, mid}, {0, 1},      {7, 8},      {64, 65}, {63, std::min<std::size_t>(129, S)}};
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    setThreadCount(1);
    const std::vector<float> whole = attendWindow(c, cache, q, sinks, 0, S);
    for (std::size_t threads : {1, 4}) {
      setThreadCount(threads);
      SCOPED_TRACE(std::to_string(threads) + " threads");
      for (const auto& [a, b] : windows) {
        const std::vector<float> part = attendWindow(c, cache, q, sinks, a, b);
        const std::size_t L = b - a;
        for (std::size_t h = 0; h < c.Hq; ++h)
          for (std::size_t i = 0; i < L; ++i)
            ASSERT_EQ(0, std::memcmp(part.data() + (h * L + i) * c.D, whole.data() + (h * S + a + i) * c.D,
                                     c.D * sizeof(float)))
                << "head " << h << ", query " << a + i << " in the window [" << a << ", " << b << ")";
      }
    }
  }
  setThreadCount(0);
  hwy::SetSupportedTargetsForTest(0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AttentionRowInvariance, ::testing::ValuesIn(attentionInvarianceCases()),
                         [](const ::testing::TestParamInfo<AttentionInvarianceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace arrays::kernels
