// Compiled once per SIMD target (foreach_target); the best one for the CPU
// is picked at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "arrays/kernels/Activation.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <arrays/kernels/Activation.hpp>

#include <cmath>

HWY_BEFORE_NAMESPACE();
namespace arrays::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Silu(const float* x, float* y, std::size_t n) {
  const hn::ScalableTag<float> df;
  const std::size_t NF = hn::Lanes(df);
  const auto one = hn::Set(df, 1.0f);
  // e^100 overflows to infinity as e^-x does for every x below -88.7 (the
  // result is then -0); the vector exponential is only defined up to 104.
  const auto top = hn::Set(df, 100.0f);
  std::size_t i = 0;
  for (; i + NF <= n; i += NF) {
    const auto v = hn::LoadU(df, x + i);
    const auto e = hn::Exp(df, hn::Min(hn::Neg(v), top));
    hn::StoreU(hn::Div(v, hn::Add(one, e)), df, y + i);
  }
  for (; i < n; ++i) y[i] = x[i] / (1.0f + std::exp(-x[i]));
}

}  // namespace HWY_NAMESPACE
}  // namespace arrays::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace arrays::kernels {

HWY_EXPORT(Silu);

void silu(const float* x, float* y, std::size_t n) { HWY_DYNAMIC_DISPATCH(Silu)(x, y, n); }

}  // namespace arrays::kernels
#endif  // HWY_ONCE
