// Loads of float32, float16 and bfloat16 values as float32, for the kernels
// compiled once per SIMD target. Included after <hwy/highway.h> by each
// kernel file; the guard toggles so every target gets its own copy.
#if defined(ARRAYS_KERNELS_FLOAT_LOADS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ARRAYS_KERNELS_FLOAT_LOADS_INL_H_
#undef ARRAYS_KERNELS_FLOAT_LOADS_INL_H_
#else
#define ARRAYS_KERNELS_FLOAT_LOADS_INL_H_
#endif

#include <hwy/highway.h>

#include <arrays/kernels/ScalarType.hpp>

#include <type_traits>

HWY_BEFORE_NAMESPACE();
namespace arrays::kernels {
namespace HWY_NAMESPACE {

// One vector of floats read from `p`, widened when T is a 16-bit float.
template <class D, class T>
HWY_INLINE hwy::HWY_NAMESPACE::Vec<D> loadFloats(D df, const T* p) {
  namespace hn = hwy::HWY_NAMESPACE;
  if constexpr (std::is_same_v<T, float>) {
    return hn::LoadU(df, p);
  } else {
    return hn::PromoteTo(df, hn::LoadU(hn::Rebind<T, D>(), p));
  }
}

template <class T>
HWY_INLINE float scalarFloat(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    return *p;
  } else if constexpr (std::is_same_v<T, hwy::float16_t>) {
    return f16ToFloat(p->bits);
  } else {
    return bf16ToFloat(p->bits);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace arrays::kernels
HWY_AFTER_NAMESPACE();

#endif
