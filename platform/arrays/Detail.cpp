/*
 * Supplies the pieces mapChunked runs on: makeOperand describes an input in terms of the output's
 * shape, forChunks splits the flat range, and within it loadChunk converts elements to the compute
 * type and storeChunk converts results back. Positions are flat row-major indices into the output
 * throughout.
 */
#include <arrays/Detail.hpp>

#include <arrays/kernels/ScalarType.hpp>
#include <arrays/kernels/StageClock.hpp>

namespace arrays::detail {

Operand makeOperand(const Array& a, const Shape& outShape) {
  Operand op;
  op.base = a.rawData();
  op.dtype = a.dtype();
  op.shape = outShape;
  std::array<Strides, 1> st{broadcastStrides(a, outShape)};
  // Merging axes leaves the flat order unchanged, so positions in the output still address the
  // same elements.
  collapseAxes<1>(op.shape, st);
  op.strides = std::move(st[0]);
  // Stays true when no axis is left, as for a one-element output, and when every axis is
  // broadcast.
  op.scalar = true;
  for (std::int64_t s : op.strides)
    if (s != 0) op.scalar = false;
  op.contiguous = op.shape.size() <= 1 && (op.shape.empty() || op.strides[0] == 1);
  return op;
}

template <class C>
void loadChunk(const Operand& op, std::int64_t begin, std::int64_t n, C* dst) {
  dispatch(op.dtype, [&]<class T>() {
    const T* p = reinterpret_cast<const T*>(op.base);
    // Tested before contiguous, since an operand without axes sets both flags and must repeat p[0]
    // rather than read on from begin.
    if (op.scalar) {
      C v = store<C>(load(p[0]));
      for (std::int64_t i = 0; i < n; ++i) dst[i] = v;
    } else if (op.contiguous) {
      const T* q = p + begin;
      if constexpr (std::is_same_v<T, Float16> && std::is_same_v<C, float>) {
        float16ToFloat(reinterpret_cast<const std::uint16_t*>(q), reinterpret_cast<float*>(dst),
                       static_cast<std::size_t>(n));
      } else if constexpr (std::is_same_v<T, BFloat16> && std::is_same_v<C, float>) {
        kernels::toFloat32(q, kernels::ScalarType::BFloat16, static_cast<std::size_t>(n), dst);
      } else {
        for (std::int64_t i = 0; i < n; ++i) dst[i] = store<C>(load(q[i]));
      }
    } else if (op.shape.size() == 1) {
      std::int64_t s = op.strides[0];
      for (std::int64_t i = 0; i < n; ++i) dst[i] = store<C>(load(p[(begin + i) * s]));
    } else {
      std::array<Strides, 1> st{op.strides};
      // walkStrided reports absolute positions, while dst starts at begin, hence the subtraction.
      walkStrided<1>(op.shape, st, begin, begin + n, [&](std::int64_t i, const std::array<std::int64_t, 1>& o) {
        dst[i - begin] = store<C>(load(p[o[0]]));
      });
    }
  });
}

template <class C>
void storeChunk(std::byte* out, Dtype dtype, std::int64_t begin, std::int64_t n, const C* src) {
  dispatch(dtype, [&]<class T>() {
    // The offset counts elements of T, so chunks with separate ranges write separate parts of the
    // output.
    T* q = reinterpret_cast<T*>(out) + begin;
    if constexpr (std::is_same_v<T, Float16> && std::is_same_v<C, float>) {
      floatToFloat16(reinterpret_cast<const float*>(src), reinterpret_cast<std::uint16_t*>(q),
                     static_cast<std::size_t>(n));
    } else if constexpr (std::is_same_v<T, BFloat16> && std::is_same_v<C, float>) {
      // Rounded to nearest even in SIMD registers (a prompt converts millions
      // of values per layer).
      kernels::fromFloat32(src, static_cast<std::size_t>(n), q, kernels::ScalarType::BFloat16);
    } else {
      for (std::int64_t i = 0; i < n; ++i) q[i] = store<T>(src[i]);
    }
  });
}

// The bodies are visible only here, so another compute type needs its instantiation added here and
// its extern declaration in the header.
template void loadChunk<float>(const Operand&, std::int64_t, std::int64_t, float*);
template void loadChunk<std::int64_t>(const Operand&, std::int64_t, std::int64_t, std::int64_t*);
template void storeChunk<float>(std::byte*, Dtype, std::int64_t, std::int64_t, const float*);
template void storeChunk<std::int64_t>(std::byte*, Dtype, std::int64_t, std::int64_t, const std::int64_t*);

void forChunks(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& body) {
  if (n <= 0) return;
  const kernels::StageScope stage(kernels::Stage::elementwise);
  // From 32768 elements on, the body may run on several threads at once and must not share scratch
  // buffers between calls.
  if (n >= kParallelThreshold) {
    kernels::parallelFor(static_cast<std::size_t>(n), kParallelGrain, [&](std::size_t b, std::size_t e) {
      body(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    });
  } else {
    body(0, n);
  }
}

}  // namespace arrays::detail
