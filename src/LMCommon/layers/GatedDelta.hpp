// The gated delta rule of linear-attention layers: a recurrent state per
// value head, decayed, corrected towards the new value and read out with the
// query at every step. Two paths compute it: a fused step function that
// walks all time steps per state row (used at inference when the key head
// size is a multiple of 32), and a reference path of array operations run in
// chunks of 16 steps.
//
// Shapes: q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv] with Hv a multiple of Hk
// (value head h reads key head h / (Hv / Hk)); a, b [B, T, Hv]; aLog and
// dtBias [Hv]; state [B, Hv, Dv, Dk] in float32.
#pragma once

#include <arrays/Array.hpp>

#include <optional>
#include <utility>

namespace LMCommon {

// (y [B, T, Hv, Dv] in q's dtype, the state after the last step, float32).
using GatedDeltaResult = std::pair<arrays::Array, arrays::Array>;

// The decay per step: exp(−exp(aLog) · softplus(a + dtBias)), float32.
arrays::Array gatedDeltaDecay(const arrays::Array& aLog, const arrays::Array& a, const arrays::Array& dtBias);

// The layers' entry: beta = sigmoid(b), g = gatedDeltaDecay(aLog, a, dtBias),
// a zero state when `state` is an empty handle, then the fused step function
// when `useKernel` (the layer is not training) and Dk % 32 == 0, else the
// reference path. `mask` ([B, T], true where a step is real) may be empty;
// the reference path also takes [B, T, Hv] and [B, T, Hv, Dv] masks.
GatedDeltaResult gatedDeltaUpdate(const arrays::Array& q, const arrays::Array& k, const arrays::Array& v,
                                  const arrays::Array& a, const arrays::Array& b, const arrays::Array& aLog,
                                  const arrays::Array& dtBias, const arrays::Array& state = arrays::Array(),
                                  const arrays::Array& mask = arrays::Array(), bool useKernel = true);

// The reference path with the decay g ([B, T, Hv], or per key column
// [B, T, Hv, Dk]) and write strength beta [B, T, Hv] given. Masked steps keep
// the state but still return the computed y.
GatedDeltaResult gatedDeltaReferenceUpdate(const arrays::Array& q, const arrays::Array& k, const arrays::Array& v,
                                           const arrays::Array& g, const arrays::Array& beta,
                                           const arrays::Array& state, const arrays::Array& mask = arrays::Array());

// The fused step functions, made once per process. Each walks every time
// step for one state row at a time: the row stays in local memory, the key
// product is summed with Kahan compensation in 32 interleaved partial sums,
// and masked steps write y = 0 and leave the state (and its decay) alone.
class GatedDeltaKernelManager {
 public:
  // q, k, v, g [B, T, Hv], beta [B, T, Hv], state float32 and, for the
  // masked form, mask [B, T]. Dk must be a multiple of 32.
  using Kernel = GatedDeltaResult (*)(const arrays::Array& q, const arrays::Array& k, const arrays::Array& v,
                                      const arrays::Array& g, const arrays::Array& beta, const arrays::Array& state,
                                      const arrays::Array& mask);

  static const GatedDeltaKernelManager& shared();
  const std::optional<Kernel>& kernel() const { return kernel_; }
  const std::optional<Kernel>& kernelMasked() const { return kernelMasked_; }

 private:
  GatedDeltaKernelManager();
  std::optional<Kernel> kernel_;
  std::optional<Kernel> kernelMasked_;
};

}  // namespace LMCommon
