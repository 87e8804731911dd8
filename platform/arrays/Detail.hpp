// Internal helpers of the array operations (not part of the public API):
// dtype dispatch, value conversion between storage types, and the strided
// loops that run an elementwise function over broadcast operands.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>

namespace arrays::detail {

// Calls f.template operator()<T>() with the storage type of dtype d.
template <class F>
decltype(auto) dispatch(Dtype d, F&& f) {
  switch (d) {
    case Dtype::Bool: return f.template operator()<bool>();
    case Dtype::UInt8: return f.template operator()<std::uint8_t>();
    case Dtype::UInt16: return f.template operator()<std::uint16_t>();
    case Dtype::UInt32: return f.template operator()<std::uint32_t>();
    case Dtype::Int8: return f.template operator()<std::int8_t>();
    case Dtype::Int16: return f.template operator()<std::int16_t>();
    case Dtype::Int32: return f.template operator()<std::int32_t>();
    case Dtype::Int64: return f.template operator()<std::int64_t>();
    case Dtype::Float16: return f.template operator()<Float16>();
    case Dtype::BFloat16: return f.template operator()<BFloat16>();
    case Dtype::Float32: return f.template operator()<float>();
  }
  throw ArrayError("unknown dtype");
}

// The type arithmetic is done in: float for the 16-bit floats, else the
// storage type itself.
template <class T>
struct ComputeOf {
  using type = T;
};
template <>
struct ComputeOf<Float16> {
  using type = float;
};
template <>
struct ComputeOf<BFloat16> {
  using type = float;
};
template <class T>
using Compute = typename ComputeOf<T>::type;

template <class T>
inline Compute<T> load(T v) {
  if constexpr (std::is_same_v<T, Float16>)
    return float16ToFloat(v.bits);
  else if constexpr (std::is_same_v<T, BFloat16>)
    return bfloat16ToFloat(v.bits);
  else
    return v;
}

// Converts any arithmetic value to storage type T. Floats going to integers
// saturate and NaN becomes 0, so no conversion is undefined.
template <class T, class V>
inline T store(V v) {
  if constexpr (std::is_same_v<T, Float16>)
    return Float16{floatToFloat16(static_cast<float>(v))};
  else if constexpr (std::is_same_v<T, BFloat16>)
    return BFloat16{floatToBfloat16(static_cast<float>(v))};
  else if constexpr (std::is_same_v<T, bool>)
    return v != V(0);
  else if constexpr (std::is_floating_point_v<T>)
    return static_cast<T>(v);
  else if constexpr (std::is_floating_point_v<V>) {
    if (std::isnan(v)) return T(0);
    if (v <= static_cast<V>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<V>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
  } else {
    return static_cast<T>(v);
  }
}

template <class To, class From>
inline To convert(From v) {
  return store<To>(load(v));
}

// Strides of `a` seen as an array of `shape` (broadcast axes get stride 0).
Strides broadcastStrides(const Array& a, const Shape& shape);
// The shape that a and b broadcast to; throws when they do not.
Shape broadcastShapes(const Shape& a, const Shape& b);

// Elementwise work above this many elements is split over threads.
inline constexpr std::int64_t kParallelThreshold = 1 << 15;
inline constexpr std::int64_t kParallelGrain = 1 << 13;

// Merges axes that every operand walks contiguously into one, and drops axes
// of length 1, so the strided loops have fewer, longer rows.
template <std::size_t N>
void collapseAxes(Shape& shape, std::array<Strides, N>& strides) {
  Shape s;
  std::array<Strides, N> st;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    if (!s.empty()) {
      bool merge = true;
      for (std::size_t k = 0; k < N; ++k)
        if (st[k].back() != strides[k][d] * shape[d]) merge = false;
      if (merge) {
        s.back() *= shape[d];
        for (std::size_t k = 0; k < N; ++k) st[k].back() = strides[k][d];
        continue;
      }
    }
    s.push_back(shape[d]);
    for (std::size_t k = 0; k < N; ++k) st[k].push_back(strides[k][d]);
  }
  shape = std::move(s);
  strides = std::move(st);
}

// Calls f(i, offsets) for flat positions [begin, end) of `shape`, where
// offsets[k] is the element offset of operand k at that position.
template <std::size_t N, class F>
void walkStrided(const Shape& shape, const std::array<Strides, N>& strides, std::int64_t begin, std::int64_t end,
                 F&& f) {
  const int nd = static_cast<int>(shape.size());
  std::array<std::int64_t, N> off{};
  if (begin >= end) return;
  if (nd == 0) {
    if (begin < end) f(std::int64_t{0}, off);
    return;
  }
  std::vector<std::int64_t> idx(nd);
  std::int64_t rem = begin;
  for (int d = nd - 1; d >= 0; --d) {
    idx[d] = rem % shape[d];
    rem /= shape[d];
    for (std::size_t k = 0; k < N; ++k) off[k] += idx[d] * strides[k][d];
  }
  const std::int64_t inner = shape[nd - 1];
  std::array<std::int64_t, N> innerStride;
  for (std::size_t k = 0; k < N; ++k) innerStride[k] = strides[k][nd - 1];
  std::int64_t i = begin;
  while (i < end) {
    std::int64_t run = std::min(inner - idx[nd - 1], end - i);
    std::array<std::int64_t, N> o = off;
    for (std::int64_t j = 0; j < run; ++j) {
      f(i + j, o);
      for (std::size_t k = 0; k < N; ++k) o[k] += innerStride[k];
    }
    i += run;
    if (i >= end) break;
    // Step to the start of the next row, carrying into outer axes.
    for (std::size_t k = 0; k < N; ++k) off[k] += (inner - idx[nd - 1]) * innerStride[k];
    idx[nd - 1] = 0;
    for (std::size_t k = 0; k < N; ++k) off[k] -= inner * innerStride[k];
    for (int d = nd - 2; d >= 0; --d) {
      ++idx[d];
      for (std::size_t k = 0; k < N; ++k) off[k] += strides[k][d];
      if (idx[d] < shape[d]) break;
      for (std::size_t k = 0; k < N; ++k) off[k] -= shape[d] * strides[k][d];
      idx[d] = 0;
    }
  }
}

// Fills the contiguous array `out` with f(in0[i], in1[i], ...), where the
// inputs broadcast to out's shape. TIn... are the inputs' storage types.
template <class TOut, class... TIn, class F>
void mapInto(Array& out, F f, const std::conditional_t<true, Array, TIn>&... ins) {
  constexpr std::size_t N = sizeof...(TIn);
  Shape shape = out.shape();
  std::array<Strides, N> strides{broadcastStrides(ins, shape)...};
  std::tuple<const TIn*...> ptrs{ins.template data<TIn>()...};
  TOut* po = out.template mutableData<TOut>();
  collapseAxes<N>(shape, strides);
  const std::int64_t n = out.size();
  bool flat = shape.size() <= 1;
  constexpr auto seq = std::make_index_sequence<N>{};
  auto body = [&](std::int64_t begin, std::int64_t end) {
    if (flat) {
      std::array<std::int64_t, N> st{};
      if (shape.size() == 1)
        for (std::size_t k = 0; k < N; ++k) st[k] = strides[k][0];
      bool allUnit = true;
      for (std::size_t k = 0; k < N; ++k) allUnit = allUnit && st[k] == 1;
      if (allUnit) {
        [&]<std::size_t... K>(std::index_sequence<K...>) {
          for (std::int64_t i = begin; i < end; ++i) po[i] = f(std::get<K>(ptrs)[i]...);
        }
        (seq);
      } else {
        [&]<std::size_t... K>(std::index_sequence<K...>) {
          for (std::int64_t i = begin; i < end; ++i) po[i] = f(std::get<K>(ptrs)[i * st[K]]...);
        }
        (seq);
      }
      return;
    }
    walkStrided<N>(shape, strides, begin, end, [&](std::int64_t i, const std::array<std::int64_t, N>& o) {
      [&]<std::size_t... K>(std::index_sequence<K...>) { po[i] = f(std::get<K>(ptrs)[o[K]]...); }
      (seq);
    });
  };
  if (n >= kParallelThreshold) {
    arrays::kernels::parallelFor(static_cast<std::size_t>(n), kParallelGrain, [&](std::size_t b, std::size_t e) {
      body(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    });
  } else {
    body(0, n);
  }
}

// ---- chunked elementwise engine ---------------------------------------
// Operands are read in chunks converted to one compute type C (float for
// floating results, int64 for integer and bool ones), the operation runs on
// plain contiguous buffers, and results are converted into the output. This
// keeps the number of template instances per operation at two.

inline constexpr std::int64_t kChunk = 1024;

// One input seen through the output's shape (broadcast, axes collapsed).
struct Operand {
  const std::byte* base = nullptr;  // element at the array's offset
  Dtype dtype = Dtype::Float32;
  Shape shape;
  Strides strides;
  bool scalar = false;
  bool contiguous = false;
};

Operand makeOperand(const Array& a, const Shape& outShape);

// dst[0..n) = elements [begin, begin+n) of the operand, converted to C.
template <class C>
void loadChunk(const Operand& op, std::int64_t begin, std::int64_t n, C* dst);
// Writes src[0..n) into the contiguous `out` of dtype `dtype` at `begin`.
template <class C>
void storeChunk(std::byte* out, Dtype dtype, std::int64_t begin, std::int64_t n, const C* src);

extern template void loadChunk<float>(const Operand&, std::int64_t, std::int64_t, float*);
extern template void loadChunk<std::int64_t>(const Operand&, std::int64_t, std::int64_t, std::int64_t*);
extern template void storeChunk<float>(std::byte*, Dtype, std::int64_t, std::int64_t, const float*);
extern template void storeChunk<std::int64_t>(std::byte*, Dtype, std::int64_t, std::int64_t, const std::int64_t*);

// Runs over chunks [begin, end) of n elements, on threads when large.
void forChunks(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& body);

// out[i] = f(ins[i]...) with every value converted to C; out is contiguous.
template <class C, class F, class... A>
void mapChunked(Array& out, F f, const A&... ins) {
  constexpr std::size_t N = sizeof...(A);
  std::array<Operand, N> ops{makeOperand(ins, out.shape())...};
  std::byte* po = out.mutableRawData();
  Dtype outType = out.dtype();
  forChunks(out.size(), [&](std::int64_t begin, std::int64_t end) {
    C buf[N == 0 ? 1 : N][kChunk];
    C res[kChunk];
    for (std::int64_t s = begin; s < end; s += kChunk) {
      std::int64_t m = std::min(kChunk, end - s);
      for (std::size_t k = 0; k < N; ++k) loadChunk<C>(ops[k], s, m, buf[k]);
      [&]<std::size_t... K>(std::index_sequence<K...>) {
        for (std::int64_t i = 0; i < m; ++i) res[i] = static_cast<C>(f(buf[K][i]...));
      }
      (std::make_index_sequence<N>{});
      storeChunk<C>(po, outType, s, m, res);
    }
  });
}

// A row-major copy of any array (a view is materialised), same dtype.
Array contiguousCopy(const Array& a);
// `a` itself when it is already row-major contiguous, else a copy.
Array ensureContiguous(const Array& a);

}  // namespace arrays::detail
