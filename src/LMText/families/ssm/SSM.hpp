// The state-space step of every Mamba2-style mixer. Per head and position t,
// with A = −exp(A_log) and dt_t the effective step size:
//   state ← exp(A·dt_t)·state + dt_t·x_t ⊗ B_t,   y_t = state·C_t + D·x_t,
// B and C being shared by the heads of a group. Two paths compute it: a step
// function for one new position with a state (each state row walked once,
// its output summed over 32 lanes in float32), and a chunked matrix form for
// everything else (prompts, and a first step without a state), whose
// quadratic work is bounded by the chunk length.
//
// Letters: b batch, l positions, h heads, p head dimension, g groups, n state
// size.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace LMText {

// The clamp of the effective step size.
struct SSMTimeStepLimit {
  float low = 0.0f;
  float high = std::numeric_limits<float>::infinity();
};

struct SSMInputs {
  arrays::Array x;       // [b, l, h, p]; its dtype is the output's
  arrays::Array aLog;    // [h]
  arrays::Array B;       // [b, l, g, n]
  arrays::Array C;       // [b, l, g, n]
  arrays::Array D;       // [h]
  arrays::Array dt;      // [b, l, h], before bias and softplus
  arrays::Array dtBias;  // [h]
  // [b, h, p, n]; keeps its own dtype. Without one the chunked path starts
  // from zeros and the new state takes x's dtype.
  std::optional<arrays::Array> state;
  SSMTimeStepLimit timeStepLimit;
  // [b, l], nonzero at valid positions.
  std::optional<arrays::Array> mask;
  // [b] integers: per row, the valid positions counted from this call's
  // first position.
  std::optional<arrays::Array> lengths;
  // The chunk length of the matrix path.
  std::int64_t step = 256;
};

struct SSMResult {
  arrays::Array y;      // [b, l, h, p]
  arrays::Array state;  // [b, h, p, n]
};

// clip(softplus(float32(dt) + dtBias), low, high), softplus as
// logaddexp(v, 0). [b, l, h] float32.
arrays::Array computeDt(const arrays::Array& dt, const arrays::Array& dtBias, SSMTimeStepLimit limit);

// Segment sums of x [b, h, s] along its last axis: S[..., i, j] =
// x[j+1] + … + x[i] for i > j, 0 for i ≤ j. With a mask [b, s], masked
// positions add nothing and S is −∞ wherever row i or column j is masked.
arrays::Array segsum(const arrays::Array& x, const std::optional<arrays::Array>& mask = std::nullopt);

// The chunked path. A masked position takes part in no decay: the state a
// row holds after its last valid position equals that of the row without
// its padding. Throws std::invalid_argument for a group count or chunk
// length below 1 and for heads that the groups do not divide, and
// std::runtime_error ("SSM update did not produce a state") for zero
// positions without a state.
SSMResult ssmAttn(const SSMInputs& inputs);

// Whether the step function serves these inputs: one position, a state, a
// state size that is a multiple of 32 and groups that divide the heads.
bool ssmStepApplies(const SSMInputs& inputs);

// The mixers' entry: the step function when it applies, else ssmAttn.
SSMResult ssmUpdate(const SSMInputs& inputs);

// The process-wide owner of the step function, made once on first use.
class SSMKernelManager {
 public:
  // x [b, 1, h, p], aLog [h], B and C [b, 1, g, n], D [h], the effective step
  // size [b, 1, h] and the state [b, h, p, n]: (y in x's dtype, the new state
  // in the state's dtype).
  using Kernel = SSMResult (*)(const arrays::Array& x, const arrays::Array& aLog, const arrays::Array& B,
                               const arrays::Array& C, const arrays::Array& D, const arrays::Array& dt,
                               const arrays::Array& state);

  static const SSMKernelManager& shared();
  const std::optional<Kernel>& kernel() const { return kernel_; }

 private:
  SSMKernelManager();
  std::optional<Kernel> kernel_;
};

}  // namespace LMText
