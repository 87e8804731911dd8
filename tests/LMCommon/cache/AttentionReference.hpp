// Plain loops for attention, so cache and attention tests compare against
// something independent of the kernels they exercise.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Random.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace attention_reference {

// visible(b, h, l, s): whether query l of row b, head h sees key s.
using Visibility = std::function<bool(std::int64_t, std::int64_t, std::int64_t, std::int64_t)>;

inline Visibility all() {
  return [](std::int64_t, std::int64_t, std::int64_t, std::int64_t) { return true; };
}
// Query block at the end of the keys; optional window of the last `window`.
inline Visibility causal(std::int64_t queries, std::int64_t keys, std::int64_t window = 0) {
  return [=](std::int64_t, std::int64_t, std::int64_t l, std::int64_t s) {
    const std::int64_t position = keys - queries + l;
    return s <= position && (window == 0 || s > position - window);
  };
}

// softmax(q·kᵀ·scale) v with query head h reading key/value head h / (H / Hkv).
inline arrays::Array attend(const arrays::Array& q, const arrays::Array& k, const arrays::Array& v, float scale,
                            const Visibility& visible) {
  const auto qv = q.toVector<float>(), kv = k.toVector<float>(), vv = v.toVector<float>();
  const std::int64_t B = q.dim(0), H = q.dim(1), L = q.dim(2), D = q.dim(3);
  const std::int64_t Hkv = k.dim(1), S = k.dim(2), Dv = v.dim(3), r = H / Hkv;
  std::vector<float> out(static_cast<std::size_t>(B * H * L * Dv), 0.0f);
  std::vector<double> scores(static_cast<std::size_t>(S));
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t h = 0; h < H; ++h)
      for (std::int64_t l = 0; l < L; ++l) {
        const std::int64_t kh = h / r;
        double best = -std::numeric_limits<double>::infinity();
        for (std::int64_t s = 0; s < S; ++s) {
          if (!visible(b, h, l, s)) {
            scores[s] = -std::numeric_limits<double>::infinity();
            continue;
          }
          double dot = 0;
          for (std::int64_t d = 0; d < D; ++d)
            dot += double(qv[((b * H + h) * L + l) * D + d]) * kv[((b * Hkv + kh) * S + s) * D + d];
          scores[s] = dot * scale;
          best = std::max(best, scores[s]);
        }
        double total = 0;
        for (auto& x : scores) total += (x = std::isinf(x) ? 0.0 : std::exp(x - best));
        for (std::int64_t s = 0; s < S; ++s)
          for (std::int64_t d = 0; d < Dv; ++d)
            out[((b * H + h) * L + l) * Dv + d] += float(scores[s] / total * vv[((b * Hkv + kh) * S + s) * Dv + d]);
      }
  return arrays::Array(out, {B, H, L, Dv});
}

inline float maxAbsDiff(const arrays::Array& a, const arrays::Array& b) {
  auto x = a.toVector<float>(), y = b.toVector<float>();
  if (x.size() != y.size()) return std::numeric_limits<float>::infinity();
  float worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(x[i] - y[i]));
  return worst;
}

inline arrays::Array randomArray(const arrays::Shape& shape, std::uint64_t seed) {
  return arrays::random::normal(shape, arrays::Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed));
}

}  // namespace attention_reference
