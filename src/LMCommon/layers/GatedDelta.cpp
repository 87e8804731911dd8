/*
 * Runs a recurrent linear-attention update over a sequence and returns the outputs with the final
 * state. The entry function derives the write strength and decay, supplies a zero state if none is
 * given, and picks a path. The fused path copies its inputs to flat float32 buffers and carries
 * each state row through all steps in parallel. The reference path expresses the same recurrence
 * as array operations, passing the state from chunk to chunk. Both read the output after the state
 * has been corrected, so the order decay, correct, read must be kept.
 */
#include <LMCommon/layers/GatedDelta.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Reductions.hpp>
#include <arrays/Transforms.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;
using arrays::Shape;

namespace {

constexpr std::int64_t chunkLength = 16;
// Fixes the number of partial sums, and with it the rule that the fused path needs a key size
// divisible by 32.
constexpr std::int64_t lanes = 32;

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "Fatal error: %s\n", message.c_str());
  std::abort();
}

std::string bracketed(const Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Takes step t and drops the time axis: [B, T, ...] becomes [B, ...].
Array step(const Array& a, std::int64_t t) { return arrays::squeeze(arrays::sliceAxis(a, 1, t, t + 1), 1); }

// One chunk of steps through array operations; q and k already have Hv heads.
GatedDeltaResult referenceChunk(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                                Array state, const Array& mask) {
  std::vector<Array> ys;
  for (std::int64_t t = 0; t < q.dim(1); ++t) {
    Array gt = step(g, t);
    // The gate must broadcast over the state [B, Hv, Dv, Dk]: [B, Hv] becomes [B, Hv, 1, 1], and a
    // gate per key column [B, Hv, Dk] becomes [B, Hv, 1, Dk].
    if (gt.ndim() == 2)
      gt = arrays::expandDims(gt, {2, 3});
    else if (gt.ndim() == 3)
      gt = arrays::expandDims(gt, -2);
    else
      stop("Unsupported gating shape " + bracketed(gt.shape()));
    const Array kt = arrays::expandDims(step(k, t), -2);
    const Array decayed = arrays::multiply(state, gt);
    const Array kv = arrays::sum(arrays::multiply(decayed, kt), -1);
    // The correction is the gap between the new value and what the decayed state returns for this
    // key, scaled by beta. With one key column, state 2, gate 0.5, key 1, value 3 and beta 0.5:
    // decayed is 1, kv is 1, delta is (3 - 1) * 0.5 = 1 and next is 2.
    const Array delta = arrays::multiply(arrays::subtract(step(v, t), kv), arrays::expandDims(step(beta, t), -1));
    const Array next = arrays::add(decayed, arrays::multiply(kt, arrays::expandDims(delta, -1)));
    ys.push_back(
        arrays::astype(arrays::sum(arrays::multiply(next, arrays::expandDims(step(q, t), -2)), -1), q.dtype()));
    if (!mask.valid()) {
      state = next;
      continue;
    }
    Array mt = arrays::astype(step(mask, t), Dtype::Bool);
    // Trailing axes are added until the mask lines up with the state, so one flag can cover a
    // batch entry, a value head or a single state row.
    if (mt.ndim() == 1)
      mt = arrays::expandDims(mt, {1, 2, 3});
    else if (mt.ndim() == 2)
      mt = arrays::expandDims(mt, {2, 3});
    else if (mt.ndim() == 3)
      mt = arrays::expandDims(mt, -1);
    else
      stop("Unsupported mask shape " + bracketed(mt.shape()));
    // Where the mask is false the state from before the decay is kept, not the decayed one.
    state = arrays::where(mt, next, state);
  }
  return {arrays::stack(ys, 1), state};
}

float laneSum(const float (&lane)[lanes]) {
  float s = 0.0f;
  for (float x : lane) s += x;
  return s;
}

// The fused step: every state row [Dv row of one batch and value head] walks
// all T steps on its own, since the rule never mixes rows. Key columns are
// split over 32 lanes as a SIMD group would hold them.
GatedDeltaResult stepKernel(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                            const Array& state, const Array& mask) {
  const std::int64_t B = q.dim(0), T = q.dim(1), Hk = q.dim(2), Dk = q.dim(3);
  // Zero stands in for the missing axes when v is not 4-dimensional, so the shape check can reject
  // it without reading them.
  const std::int64_t Hv = v.ndim() == 4 ? v.dim(2) : 0, Dv = v.ndim() == 4 ? v.dim(3) : 0;
  // The order of the tests matters: Hk > 0 comes before the remainder by Hk, which would otherwise
  // divide by zero.
  const bool shapesFit = q.ndim() == 4 && k.shape() == q.shape() && v.ndim() == 4 && v.dim(0) == B && v.dim(1) == T &&
                         Hk > 0 && Hv % Hk == 0 && Dk % lanes == 0 && g.shape() == Shape{B, T, Hv} &&
                         beta.shape() == Shape{B, T, Hv} && state.shape() == Shape{B, Hv, Dv, Dk} &&
                         (!mask.valid() || mask.shape() == Shape{B, T});
  if (!shapesFit) stop("gated delta step: inputs of mismatched shapes");

  auto floats = [](const Array& a) { return arrays::contiguous(arrays::astype(a, Dtype::Float32)); };
  // The flat index arithmetic below needs contiguous float32 data. These arrays must stay alive
  // until the loop ends, since the raw pointers point into them.
  const Array qf = floats(q), kf = floats(k), vf = floats(v), gf = floats(g), bf = floats(beta), sf = floats(state);
  const Array mf = mask.valid() ? arrays::contiguous(arrays::astype(mask, Dtype::Bool)) : Array();
  Array y = Array::empty({B, T, Hv, Dv}, Dtype::Float32);
  Array out = Array::empty(state.shape(), Dtype::Float32);
  const float *pq = qf.data<float>(), *pk = kf.data<float>(), *pv = vf.data<float>();
  const float *pg = gf.data<float>(), *pb = bf.data<float>(), *ps = sf.data<float>();
  const bool* pm = mf.valid() ? mf.data<bool>() : nullptr;
  float* py = y.mutableData<float>();
  float* po = out.mutableData<float>();
  // With Dk 128 each lane covers 4 neighbouring columns; with Hv 4 and Hk 2 two value heads share
  // each key head.
  const std::int64_t perLane = Dk / lanes, group = Hv / Hk;

  // Each row writes only its own elements of y and out, so the workers need no locking. The lower
  // limit of 1 covers a Dv of zero.
  arrays::kernels::parallelFor(
      static_cast<std::size_t>(B * Hv * Dv), static_cast<std::size_t>(std::max<std::int64_t>(1, Dv)),
      [&](std::size_t begin, std::size_t end) {
        std::vector<float> row(static_cast<std::size_t>(Dk));
        float lane[lanes];
        for (auto r = static_cast<std::int64_t>(begin); r < static_cast<std::int64_t>(end); ++r) {
          // Unpacks the flat row number. With Dv 8, Hv 4 and group 2, row 85 gives bh 10 and dv 5,
          // then batch 2, value head 2 and key head 1.
          const std::int64_t bh = r / Dv, dv = r % Dv, b = bh / Hv, h = bh % Hv, hk = h / group;
          std::copy(ps + r * Dk, ps + (r + 1) * Dk, row.begin());
          for (std::int64_t t = 0; t < T; ++t) {
            const std::int64_t bt = b * T + t;
            float* yOut = py + (bt * Hv + h) * Dv + dv;
            if (pm && !pm[bt]) {
              *yOut = 0.0f;
              continue;
            }
            const float* qt = pq + (bt * Hk + hk) * Dk;
            const float* kt = pk + (bt * Hk + hk) * Dk;
            const float decay = pg[bt * Hv + h], strength = pb[bt * Hv + h];
            // This pass decays the row in place while summing the key product. It must finish for
            // all lanes before delta is known, so the correction needs a second pass.
            for (std::int64_t x = 0; x < lanes; ++x) {
              // Kahan-compensated: the key product decides the correction, so
              // its rounding error would otherwise build up over long prompts.
              float sum = 0.0f, carry = 0.0f;
              for (std::int64_t j = x * perLane; j < (x + 1) * perLane; ++j) {
                row[j] *= decay;
                const float term = row[j] * kt[j] - carry;
                const float next = sum + term;
                // Recovers the rounding error of the addition just made. In exact arithmetic it is
                // zero, so compiling with floating-point reordering allowed could remove the
                // compensation.
                carry = (next - sum) - term;
                sum = next;
              }
              lane[x] = sum;
            }
            const float delta = (pv[(bt * Hv + h) * Dv + dv] - laneSum(lane)) * strength;
            for (std::int64_t x = 0; x < lanes; ++x) {
              float acc = 0.0f;
              for (std::int64_t j = x * perLane; j < (x + 1) * perLane; ++j) {
                // The row is corrected before it is read, so y reflects the current step's value.
                row[j] += kt[j] * delta;
                acc += row[j] * qt[j];
              }
              lane[x] = acc;
            }
            *yOut = laneSum(lane);
          }
          // The row reaches the output state only after the last step; with no steps the incoming
          // state is copied through unchanged.
          std::copy(row.begin(), row.end(), po + r * Dk);
        }
      });
  return {arrays::astype(y, q.dtype()), out};
}

// Has the masked form's signature so that both fit the Kernel type; its mask argument is ignored.
GatedDeltaResult stepUnmasked(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                              const Array& state, const Array&) {
  return stepKernel(q, k, v, g, beta, state, Array());
}

}  // namespace

GatedDeltaKernelManager::GatedDeltaKernelManager() : kernel_(&stepUnmasked), kernelMasked_(&stepKernel) {}

const GatedDeltaKernelManager& GatedDeltaKernelManager::shared() {
  static const GatedDeltaKernelManager manager;
  return manager;
}

// The exponent is never positive, so the decay lies between 0 and 1. With aLog 0 and a + dtBias 0,
// the rate is 1 and softplus gives ln 2, so the decay is 0.5. The compiled function is built once
// and reused by later calls.
Array gatedDeltaDecay(const Array& aLog, const Array& a, const Array& dtBias) {
  static const auto decay = arrays::compile([](const Array& aLog, const Array& a, const Array& dtBias) {
    const Array rate = arrays::exp(arrays::astype(aLog, Dtype::Float32));
    return arrays::exp(arrays::negative(arrays::multiply(rate, arrays::softplus(arrays::add(a, dtBias)))));
  });
  return decay(aLog, a, dtBias);
}

GatedDeltaResult gatedDeltaReferenceUpdate(const Array& q, const Array& k, const Array& v, const Array& g,
                                           const Array& beta, const Array& state, const Array& mask) {
  const std::int64_t T = q.dim(1), repeats = v.dim(2) / q.dim(2);
  Array qs = q, ks = k;
  // Key heads are repeated to match the value heads: with Hk 2 and Hv 4 the order is 0, 0, 1, 1,
  // the same pairing as h / group in the fused path.
  if (repeats >= 2) {
    qs = arrays::repeat(q, repeats, 2);
    ks = arrays::repeat(k, repeats, 2);
  }
  Array current = state;
  std::vector<Array> ys;
  // Forty steps run as chunks of 16, 16 and 8. The state returned by one chunk starts the next, so
  // the chunk borders do not alter the recurrence.
  for (std::int64_t start = 0; start < T; start += chunkLength) {
    const std::int64_t end = std::min(start + chunkLength, T);
    auto part = [&](const Array& x) { return arrays::sliceAxis(x, 1, start, end); };
    auto [y, next] =
        referenceChunk(part(qs), part(ks), part(v), part(g), part(beta), current, mask.valid() ? part(mask) : Array());
    ys.push_back(std::move(y));
    current = std::move(next);
  }
  return {ys.size() == 1 ? ys.front() : arrays::concatenate(ys, 1), current};
}

GatedDeltaResult gatedDeltaUpdate(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b,
                                  const Array& aLog, const Array& dtBias, const Array& state, const Array& mask,
                                  bool useKernel) {
  const Array beta = arrays::astype(arrays::sigmoid(b), Dtype::Float32);
  const Array g = gatedDeltaDecay(aLog, a, dtBias);
  const Array start = state.valid() ? arrays::astype(state, Dtype::Float32)
                                    : arrays::zeros({q.dim(0), v.dim(2), v.dim(3), q.dim(3)}, Dtype::Float32);
  const GatedDeltaKernelManager& manager = GatedDeltaKernelManager::shared();
  // A key size that is not a multiple of 32 must take the reference path, because the fused step
  // aborts the process on it.
  if (useKernel && manager.kernel() && q.dim(3) % lanes == 0) {
    if (!mask.valid()) return (*manager.kernel())(q, k, v, g, beta, start, Array());
    if (!manager.kernelMasked()) stop("Gated delta kernel not available");
    return (*manager.kernelMasked())(q, k, v, g, beta, start, mask);
  }
  return gatedDeltaReferenceUpdate(q, k, v, g, beta, start, mask);
}

}  // namespace LMCommon
