/*
 * Advances a grouped state-space recurrence: each head's state decays, takes in the input through
 * B and is read out through C, with a direct D term added to the output. ssmUpdate chooses between
 * two ways to compute it. A single position with a carried state and a suitable state width goes
 * to a fused loop over raw float buffers, held by SSMKernelManager; anything else goes to ssmAttn,
 * which writes the recurrence as matrix products over chunks of positions. Both take their step
 * sizes from computeDt and return the state that the next call must pass back in.
 */
#include <LMText/families/ssm/SSM.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMText {

using arrays::Array;
using arrays::Dtype;

namespace {

// The loop in ssmStepRows has no tail for leftover columns, so the state width must be a multiple
// of this. ssmStepApplies enforces it: a width of 64 takes two passes, a width of 48 goes to
// ssmAttn.
constexpr std::int64_t ssmLanes = 32;

// The step loop walks plain float pointers, so its inputs must be float32 and laid out without
// gaps.
Array ssmFloats(const Array& a) { return arrays::contiguous(arrays::astype(a, Dtype::Float32)); }

// Rows [begin, end) of the step (see ssmStepFunction).
void ssmStepRows(std::int64_t begin, std::int64_t end, std::int64_t h, std::int64_t p, std::int64_t n,
                 std::int64_t perGroup, const float* px, const float* pa, const float* pb, const float* pc,
                 const float* pd, const float* pt, const float* ps, float* py, float* pn) {
  for (std::int64_t r = begin; r < end; ++r) {
    // r counts rows over batch, head and head channel. With h = 8, p = 4 and 4 heads per group, r
    // = 46 gives index 11 and d 2, so head 3 of batch row 1; groupRow is 11 / 4 = 2, which with 2
    // groups is group 0 of batch row 1.
    const std::int64_t index = r / p, d = r % p, head = index % h, groupRow = index / perGroup;
    const float step = pt[index];
    // aLog holds a logarithm, so the rate -exp(aLog) is negative whatever its value, and for a
    // step of 0 or more the decay stays at or below 1.
    const float decay = std::exp(-std::exp(pa[head]) * step);
    const float input = px[index * p + d];
    const float inject = input * step;
    const float* __restrict row = ps + index * p * n + d * n;
    float* __restrict rowOut = pn + index * p * n + d * n;
    const float* __restrict bRow = pb + groupRow * n;
    const float* __restrict cRow = pc + groupRow * n;
    float lane[ssmLanes] = {};
    for (std::int64_t base = 0; base < n; base += ssmLanes)
      for (std::int64_t l = 0; l < ssmLanes; ++l) {
        // The output reads the state after this update, so the new input already contributes to
        // its own position. ssmAttn does the same by keeping the diagonal of its lower triangle.
        const float value = decay * row[base + l] + inject * bRow[base + l];
        rowOut[base + l] = value;
        lane[l] += value * cRow[base + l];
      }
    float sum = 0.0f;
    for (float v : lane) sum += v;
    py[index * p + d] = sum + input * pd[head];
  }
}

// One new position per state row: a row of one head's state is read and
// written once, the decay, the input injection and the C product fused, and
// the output summed over 32 lanes, lane l holding columns l, l + 32, … (so
// the 32 partial sums run side by side in vector registers).
SSMResult ssmStepFunction(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                          const Array& dt, const Array& state) {
  const std::int64_t b = x.dim(0), h = x.dim(2), p = x.dim(3), g = B.dim(2), n = B.dim(3);
  const std::int64_t perGroup = h / g;
  // These arrays must stay alive until the parallel loop has finished, because the raw pointers
  // below point into their buffers.
  const Array xf = ssmFloats(x), af = ssmFloats(aLog), bf = ssmFloats(B), cf = ssmFloats(C), df = ssmFloats(D);
  const Array tf = ssmFloats(dt), sf = ssmFloats(state);
  Array y = Array::empty({b, 1, h, p}, Dtype::Float32);
  Array next = Array::empty(state.shape(), Dtype::Float32);
  const float *px = xf.data<float>(), *pa = af.data<float>(), *pb = bf.data<float>(), *pc = cf.data<float>();
  const float *pd = df.data<float>(), *pt = tf.data<float>(), *ps = sf.data<float>();
  float* py = y.mutableData<float>();
  float* pn = next.mutableData<float>();
  // Each r writes one element of y and its own n values of next, and only reads the inputs, so the
  // ranges can run side by side without locks.
  arrays::kernels::parallelFor(static_cast<std::size_t>(b * h * p),
                               static_cast<std::size_t>(std::max<std::int64_t>(1, p)),
                               [&](std::size_t begin, std::size_t end) {
                                 ssmStepRows(static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end), h, p, n,
                                             perGroup, px, pa, pb, pc, pd, pt, ps, py, pn);
                               });
  // The arithmetic is float32 throughout; the results go back to the callers' types so that a
  // carried state keeps its type from step to step.
  return {arrays::astype(y, x.dtype()), arrays::astype(next, state.dtype())};
}

// The rank test comes first because the later lines read dimensions 2 and 3, and the group test
// comes before the remainder, which would otherwise divide by zero.
void ssmCheckGroups(const SSMInputs& in) {
  if (in.B.ndim() != 4 || in.C.ndim() != 4 || in.x.ndim() != 4)
    throw std::invalid_argument("the SSM step takes x [b, l, h, p] and B, C [b, l, g, n]");
  const std::int64_t h = in.x.dim(2), g = in.B.dim(2);
  if (g < 1) throw std::invalid_argument("the SSM step needs at least one group (got " + std::to_string(g) + ")");
  if (h % g != 0)
    throw std::invalid_argument("the SSM step needs heads (" + std::to_string(h) + ") that are a multiple of groups (" +
                                std::to_string(g) + ")");
}

}  // namespace

SSMKernelManager::SSMKernelManager() : kernel_(&ssmStepFunction) {}

// A function-local static is built once, on first use, and C++ makes that safe when several
// threads arrive together.
const SSMKernelManager& SSMKernelManager::shared() {
  static const SSMKernelManager manager;
  return manager;
}

Array computeDt(const Array& dt, const Array& dtBias, SSMTimeStepLimit limit) {
  // Softplus in this form does not overflow: for v = 100 it gives 100 + log1p(exp(-100)), about
  // 100, where exp(100) alone is beyond float32. For v = 0 it gives log 2, about 0.693.
  const Array v = arrays::add(arrays::astype(dt, Dtype::Float32), arrays::astype(dtBias, Dtype::Float32));
  // logaddexp(v, 0) = max(v, 0) + log1p(exp(−|v|)).
  const Array softplus =
      arrays::add(arrays::maximum(v, Array(0.0f)), arrays::log1p(arrays::exp(arrays::negative(arrays::abs(v)))));
  return arrays::clip(softplus, Array(limit.low), Array(limit.high));
}

// Entry [i, j] of the result is the sum of x over positions j + 1 to i, and 0 for i <= j. For x =
// [a, b, c], entry [2, 0] is b + c. After exp this is how much of an input at j is left at
// position i.
Array segsum(const Array& x, const std::optional<Array>& mask) {
  const std::int64_t s = x.dim(-1);
  Array values = x;
  if (mask) values = arrays::multiply(values, arrays::expandDims(arrays::astype(*mask, x.dtype()), 1));
  const Array repeated = arrays::repeat(arrays::expandDims(values, -1), s, -1);  // [..., i, j] = x[i]
  // Dropping the diagonal leaves x[j] out of column j, so an input is not decayed by its own step;
  // the running sum down the rows then builds the totals.
  Array sums = arrays::cumsum(arrays::tril(repeated, -1), -2);
  if (mask) {
    const Array valid = arrays::astype(*mask, Dtype::Bool);
    const Array both = arrays::logicalAnd(arrays::expandDims(valid, {1, 3}), arrays::expandDims(valid, {1, 2}));
    // exp turns minus infinity into 0, so a pair with a padded position on either side contributes
    // nothing to the output or the state.
    sums = arrays::where(both, sums, Array::scalar(-INFINITY, sums.dtype()));
  }
  return sums;
}

// Output i is the sum over j <= i of (C_i · B_j) × decay[i, j] × dt_j × x_j, plus what the
// incoming state still adds and the D term. All positions of a chunk are computed at once, with
// the state handed from chunk to chunk.
SSMResult ssmAttn(const SSMInputs& in) {
  ssmCheckGroups(in);
  if (in.step < 1)
    throw std::invalid_argument("the SSM chunk length must be positive (got " + std::to_string(in.step) + ")");
  const Array& x = in.x;
  const std::int64_t b = x.dim(0), l = x.dim(1), h = x.dim(2), p = x.dim(3);
  const std::int64_t g = in.B.dim(2), n = in.B.dim(3), repeats = h / g;

  const Array dtc = computeDt(in.dt, in.dtBias, in.timeStepLimit);
  const Array A = arrays::reshape(arrays::negative(arrays::astype(arrays::exp(in.aLog), dtc.dtype())), {1, 1, -1});
  Array dtA = arrays::multiply(dtc, A);  // [b, l, h]
  // Padded positions neither decay the state nor feed it, so a row's state
  // after its last valid position is what the unpadded row gives.
  if (in.mask) dtA = arrays::multiply(dtA, arrays::expandDims(arrays::astype(*in.mask, dtA.dtype()), -1));
  const Array dtx = arrays::multiply(arrays::reshape(dtc, {b, l, h, 1}), x);  // [b, l, h, p]
  // Fixed once so the state keeps one type over all chunks; without an incoming state it takes the
  // type of x.
  const Dtype stateDtype = in.state ? in.state->dtype() : x.dtype();

  std::optional<Array> state = in.state;
  std::optional<Array> lengths = in.lengths;
  std::vector<Array> chunks;
  // The pairwise matrices are s by s per head, so chunking keeps memory from growing with the
  // square of l. With l = 600 and step = 256 the chunks are 256, 256 and 88 long.
  for (std::int64_t i = 0; i < l; i += in.step) {
    const std::int64_t end = std::min(i + in.step, l), s = end - i;
    auto part = [&](const Array& a) { return arrays::sliceAxis(a, 1, i, end); };
    const std::optional<Array> maskC = in.mask ? std::optional<Array>(part(*in.mask)) : std::nullopt;
    const Array dtxC = part(dtx), dtAC = part(dtA), bC = part(in.B), cC = part(in.C);

    const Array bT = arrays::transpose(bC, {0, 2, 3, 1});  // [b, g, n, s]
    // Entry [i, j] is the product of C at position i and B at position j, worked out per group and
    // then repeated for the heads of that group.
    Array CB = arrays::matmul(arrays::swapaxes(cC, 1, 2), bT);
    if (repeats > 1) CB = arrays::repeat(CB, repeats, 1);  // [b, h, s, s]
    const Array decay = arrays::exp(segsum(arrays::swapaxes(dtAC, 1, 2), maskC));
    Array yC =
        arrays::swapaxes(arrays::matmul(arrays::tril(arrays::multiply(CB, decay), 0), arrays::swapaxes(dtxC, 1, 2)), 1,
                         2);  // [b, s, h, p]

    Array last;
    // Picks the decay row of each sequence's last valid position in this chunk. For length 5 and
    // step 4 the row is 3 in the first chunk; 4 is then subtracted, so the second chunk uses row
    // 0. The lower bound of 0 keeps the index valid once a sequence has ended.
    if (lengths) {
      const Array idx = arrays::reshape(
          arrays::maximum(
              arrays::subtract(arrays::minimum(*lengths, Array::scalar(static_cast<double>(in.step), lengths->dtype())),
                               Array::scalar(1, lengths->dtype())),
              Array::scalar(0, lengths->dtype())),
          {b, 1, 1, 1});
      last = arrays::takeAlongAxis(decay, arrays::astype(idx, Dtype::Int32), 2);
    } else {
      last = arrays::sliceAxis(decay, 2, s - 1, s);
    }
    last = arrays::transpose(last, {0, 3, 1, 2});  // [b, s, h, 1]

    Array bH = repeats > 1 ? arrays::repeat(bT, repeats, 1) : bT;
    bH = arrays::swapaxes(bH, 2, 3);  // [b, h, s, n]
    // Sums the inputs, each decayed up to the last position, against B, which gives the state [b,
    // h, p, n] that this chunk alone contributes.
    Array next = arrays::matmul(arrays::swapaxes(arrays::swapaxes(arrays::multiply(dtxC, last), 1, 2), 2, 3), bH);

    if (state) {
      // Unlike segsum, this running sum includes the chunk's first step, because the incoming
      // state belongs to the position before the chunk and must decay through all of it.
      const Array E = arrays::exp(arrays::cumsum(dtAC, -2));  // [b, s, h]
      const Array lastE = arrays::reshape(arrays::sliceAxis(E, 1, s - 1, s), {b, h, 1, 1});
      next = arrays::add(next, arrays::multiply(lastE, *state));
      const Array yPrev =
          arrays::flatten(arrays::squeeze(arrays::matmul(arrays::reshape(*state, {b, 1, g, repeats, p, n}),
                                                         arrays::reshape(cC, {b, s, g, 1, n, 1})),
                                          -1),
                          2, 3);  // [b, s, h, p]
      yC = arrays::add(yC, arrays::multiply(arrays::expandDims(E, -1), yPrev));
      // A negative remaining length means the sequence ended in an earlier chunk, so its state is
      // carried over untouched.
      if (lengths)
        next = arrays::where(arrays::expandDims(arrays::less(*lengths, Array::scalar(0, lengths->dtype())), {1, 2, 3}),
                             *state, next);
    }
    chunks.push_back(arrays::astype(yC, x.dtype()));
    state = arrays::astype(next, stateDtype);
    if (lengths) lengths = arrays::subtract(*lengths, Array::scalar(static_cast<double>(in.step), lengths->dtype()));
  }
  // Reached without a state only when l is 0 and none was passed in. With l = 0 and a given state,
  // that state comes back unchanged.
  if (!state) throw std::runtime_error("SSM update did not produce a state");
  const Array skip = arrays::multiply(x, arrays::reshape(in.D, {1, 1, h, 1}));
  const Array y =
      chunks.empty() ? skip : arrays::add(chunks.size() == 1 ? chunks.front() : arrays::concatenate(chunks, 1), skip);
  return {y, *state};
}

// A first call has no state and therefore goes to ssmAttn, which can create one. The g > 0 test
// must stay ahead of h % g, since short-circuiting is what prevents a division by zero.
bool ssmStepApplies(const SSMInputs& in) {
  if (in.x.ndim() != 4 || in.B.ndim() != 4 || !in.state) return false;
  const std::int64_t h = in.x.dim(2), g = in.B.dim(2), n = in.B.dim(3);
  return in.x.dim(1) == 1 && n % ssmLanes == 0 && n > 0 && g > 0 && h % g == 0;
}

SSMResult ssmUpdate(const SSMInputs& in) {
  if (!ssmStepApplies(in)) return ssmAttn(in);
  // The step function reads raw buffers, so shapes the array operations
  // would refuse are refused here.
  const std::int64_t b = in.x.dim(0), h = in.x.dim(2), p = in.x.dim(3), g = in.B.dim(2), n = in.B.dim(3);
  const arrays::Shape heads{h};
  // The kernel computes offsets from b, h, p, g and n alone, so an input of another shape would be
  // read out of bounds instead of raising an error.
  if (in.B.shape() != arrays::Shape{b, 1, g, n} || in.C.shape() != in.B.shape() ||
      in.dt.shape() != arrays::Shape{b, 1, h} || in.state->shape() != arrays::Shape{b, h, p, n} ||
      in.aLog.shape() != heads || in.D.shape() != heads || in.dtBias.shape() != heads)
    throw std::invalid_argument("the SSM step's inputs do not fit x [b, 1, h, p] and B [b, 1, g, n]");
  const auto& kernel = SSMKernelManager::shared().kernel();
  if (!kernel) throw std::runtime_error("SSM kernel not available");
  // The kernel expects finished step sizes, so softplus and clamping happen here, through the same
  // computeDt that ssmAttn uses.
  const Array dt = computeDt(in.dt, in.dtBias, in.timeStepLimit);
  return (*kernel)(in.x, in.aLog, in.B, in.C, in.D, dt, *in.state);
}

}  // namespace LMText
