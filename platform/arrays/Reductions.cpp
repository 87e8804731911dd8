/*
 * Reduces arrays along chosen axes and computes softmax and running scans over one axis. A
 * reduction goes through makeRows, which lays the input out as one dense row per output;
 * reduceRows then runs a row kernel, on threads when there is enough work, and fromResults gives
 * the result its shape and dtype. The softmax family and the scans keep the input's shape instead:
 * they move the axis to the end, work row by row, and move it back. Functions with a recording()
 * check make it first, so under autodiff the rule or the withoutRule wrapper gets the call before
 * any kernel runs. Kernels see only float32 or int64, so the caller's dtype is restored at the
 * end.
 */
#include <arrays/Reductions.hpp>

#include <arrays/Detail.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/autodiff/Rules.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace arrays {

namespace {

// The input rearranged so that each output's elements are one contiguous
// row: kept axes first, reduced axes last, converted to float32 (floating
// inputs, or when asked) or int64. Kernels then exist for two types only.
struct Rows {
  Array x;
  // Number of rows, the product of the kept axes. It starts at 1, the empty product, so reducing
  // over the whole array gives exactly one row.
  std::int64_t outputs = 1;
  // Elements in each row, the product of the reduced axes. It is 0 when a reduced axis is empty,
  // and kernels that read x[0] must not be run then.
  std::int64_t count = 1;
  // Shape of the result. Its element count equals `outputs` with or without keepdims, since the
  // kept-dims form only adds ones.
  Shape outShape;
};

// For shape (2, 3, 4) and axes {1}, order becomes {0, 2, 1}, outputs 8 and count 3; outShape is
// (2, 4), or (2, 1, 4) with keepdims. An empty axis list leaves count at 1, so each element is its
// own row.
Rows makeRows(const Array& a, const std::vector<int>& axesIn, bool keepdims, bool asFloat) {
  int nd = a.ndim();
  std::vector<bool> reduced(nd, false);
  for (int ax : axesIn) {
    int d = normalizeAxis(ax, nd);
    // Compared after normalizing, so {1, -2} on a 3-d array is caught as the same axis twice.
    // Letting it through would hide a caller's mistake, as the flags alone can't tell one mention
    // from two.
    if (reduced[d]) throw ArrayError("reduction: repeated axis");
    reduced[d] = true;
  }
  Rows r;
  std::vector<int> order;
  for (int d = 0; d < nd; ++d)
    if (!reduced[d]) {
      order.push_back(d);
      r.outputs *= a.shape()[d];
      r.outShape.push_back(a.shape()[d]);
    } else if (keepdims) {
      r.outShape.push_back(1);
    }
  for (int d = 0; d < nd; ++d)
    if (reduced[d]) {
      order.push_back(d);
      r.count *= a.shape()[d];
    }
  if (keepdims) {
    // outShape above listed kept axes and ones in axis order already.
    r.outShape.clear();
    for (int d = 0; d < nd; ++d) r.outShape.push_back(reduced[d] ? 1 : a.shape()[d]);
  }
  // Bool and integer inputs go to int64 unless asFloat is set. The callers pick their kernel from
  // this dtype, so the two must stay in step.
  Dtype t = (asFloat || isFloating(a.dtype())) ? Dtype::Float32 : Dtype::Int64;
  Array moved = transpose(a, order);
  // contiguous comes last because the kernels find row m at x + m * count with no strides, which a
  // merely transposed array need not satisfy.
  r.x = contiguous(moved.dtype() == t ? moved : astype(moved, t));
  return r;
}

// A scalar gives an empty list, which makeRows turns into one row of one element, so reducing a
// scalar works without a special case.
std::vector<int> allAxes(const Array& a) {
  std::vector<int> v(a.ndim());
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// out[m] = fn(row m, count). When there is a single large row and `merge`
// is given, the row is cut into pieces reduced on threads and merged.
template <class C, class R, class Fn, class Merge>
std::vector<R> reduceRows(const Rows& r, Fn fn, Merge merge) {
  std::vector<R> out(static_cast<std::size_t>(r.outputs));
  const C* x = r.x.template data<C>();
  const std::int64_t n = r.count;
  // Passing nullptr as `merge` compiles the splitting out. Kernels whose row results can't be
  // combined from two partial results, such as variance, rely on this.
  if constexpr (!std::is_same_v<Merge, std::nullptr_t>) {
    if (r.outputs == 1 && n >= detail::kParallelThreshold) {
      std::size_t parts =
          std::min<std::size_t>(kernels::threadCount() * 4, static_cast<std::size_t>(n / detail::kParallelGrain) + 1);
      // Rounded up so the pieces cover the whole row. With n = 9 and 4 parts, chunk is 3 and the
      // last piece would start at 9, past the end; that is why empty pieces are skipped below.
      std::int64_t chunk = (n + static_cast<std::int64_t>(parts) - 1) / static_cast<std::int64_t>(parts);
      std::vector<R> partial(parts);
      // One char per piece, not vector<bool>, whose packed bits would make threads writing
      // neighbouring flags race on the same byte.
      std::vector<char> used(parts, 0);
      kernels::parallelFor(parts, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
          std::int64_t begin = static_cast<std::int64_t>(k) * chunk, end = std::min(n, begin + chunk);
          // An empty piece must not reach fn: the max and min kernels read x[0] without checking
          // the length.
          if (begin >= end) continue;
          partial[k] = fn(x + begin, end - begin);
          used[k] = 1;
        }
      });
      bool first = true;
      // Merged from left to right after the threads have finished, starting from the first piece
      // that ran, so no identity value is needed. For floats the grouping of additions follows the
      // piece count, so the last bits of a sum can depend on the number of threads.
      for (std::size_t k = 0; k < parts; ++k) {
        if (!used[k]) continue;
        out[0] = first ? partial[k] : merge(out[0], partial[k]);
        first = false;
      }
      return out;
    }
  }
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t m = b; m < e; ++m) out[m] = fn(x + static_cast<std::int64_t>(m) * n, n);
  };
  // Many rows are shared out whole, each still reduced by a single fn call. The grain is counted
  // in rows: the element grain divided by the row length, and at least 1, so long rows are handed
  // out singly and short ones in batches.
  if (r.outputs > 1 && r.outputs * n >= detail::kParallelThreshold) {
    kernels::parallelFor(
        static_cast<std::size_t>(r.outputs),
        static_cast<std::size_t>(std::max<std::int64_t>(1, detail::kParallelGrain / std::max<std::int64_t>(n, 1))),
        body);
  } else {
    body(0, static_cast<std::size_t>(r.outputs));
  }
  return out;
}

template <class R>
Array fromResults(const std::vector<R>& v, const Shape& shape, Dtype dtype) {
  // The array first takes its dtype from R and is converted only if the caller wants another: an
  // Int16 sum is computed in int64 and leaves as Int32.
  Array a(v, shape);
  return a.dtype() == dtype ? a : astype(a, dtype);
}

// Result dtype for sums and products, running ones included. Only the types listed widen; the rest
// keep their own dtype, even though the accumulation itself is wider.
Dtype sumType(Dtype d) {
  switch (d) {
    case Dtype::Bool:
    case Dtype::Int8:
    case Dtype::Int16:
    case Dtype::UInt8:
    case Dtype::UInt16: return Dtype::Int32;
    default: return d;
  }
}

// Also used by mean and var. Accumulating in double keeps small terms: 16777216 + 1 stays 16777216
// in float32 but is 16777217 here. An empty row gives 0.
double sumFloat(const float* x, std::int64_t n) {
  double s = 0;
  for (std::int64_t i = 0; i < n; ++i) s += x[i];
  return s;
}

std::int64_t sumInt(const std::int64_t* x, std::int64_t n) {
  // Signed overflow is undefined in C++, while unsigned arithmetic is defined modulo 2^64.
  // Wrapping addition also gives the same bits in any grouping, so splitting a row can't change an
  // integer sum.
  std::uint64_t s = 0;  // wraps instead of overflowing
  for (std::int64_t i = 0; i < n; ++i) s += static_cast<std::uint64_t>(x[i]);
  return static_cast<std::int64_t>(s);
}

}  // namespace

Array sum(const Array& a, const std::vector<int>& axes, bool keepdims) {
  if (autodiff::recording()) return autodiff::rules::sum(a, axes, keepdims);
  Rows r = makeRows(a, axes, keepdims, false);
  Dtype out = sumType(a.dtype());
  if (r.x.dtype() == Dtype::Float32) {
    // Partial sums stay in double until the pieces are merged, and round to float once, on the
    // next line.
    auto v = reduceRows<float, double>(r, sumFloat, [](double x, double y) { return x + y; });
    return fromResults(std::vector<float>(v.begin(), v.end()), r.outShape, out);
  }
  auto v = reduceRows<std::int64_t, std::int64_t>(r, sumInt, [](std::int64_t x, std::int64_t y) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y));
  });
  return fromResults(v, r.outShape, out);
}
Array sum(const Array& a, int axis, bool keepdims) { return sum(a, std::vector<int>{axis}, keepdims); }
Array sum(const Array& a, bool keepdims) { return sum(a, allAxes(a), keepdims); }

Array prod(const Array& a, const std::vector<int>& axes, bool keepdims) {
  // The callback calls prod again with the same arguments. It reaches the kernel below only if
  // recording() is false by then; otherwise it would come straight back to this line. The other
  // withoutRule calls here depend on the same thing.
  if (autodiff::recording()) return autodiff::rules::withoutRule("prod", {&a}, [&] { return prod(a, axes, keepdims); });
  Rows r = makeRows(a, axes, keepdims, false);
  Dtype out = sumType(a.dtype());
  if (r.x.dtype() == Dtype::Float32) {
    auto v = reduceRows<float, double>(
        r,
        [](const float* x, std::int64_t n) {
          double p = 1;
          for (std::int64_t i = 0; i < n; ++i) p *= x[i];
          return p;
        },
        [](double x, double y) { return x * y; });
    return fromResults(std::vector<float>(v.begin(), v.end()), r.outShape, out);
  }
  // Multiplies through unsigned for the same reason as sumInt, and serves both as the kernel's
  // step and as the merge of pieces.
  auto mul = [](std::int64_t x, std::int64_t y) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y));
  };
  auto v = reduceRows<std::int64_t, std::int64_t>(
      r,
      [&](const std::int64_t* x, std::int64_t n) {
        std::int64_t p = 1;
        for (std::int64_t i = 0; i < n; ++i) p = mul(p, x[i]);
        return p;
      },
      mul);
  return fromResults(v, r.outShape, out);
}
Array prod(const Array& a, int axis, bool keepdims) { return prod(a, std::vector<int>{axis}, keepdims); }
Array prod(const Array& a, bool keepdims) { return prod(a, allAxes(a), keepdims); }

Array mean(const Array& a, const std::vector<int>& axes, bool keepdims) {
  if (autodiff::recording()) return autodiff::rules::mean(a, axes, keepdims);
  // asFloat makes integers float32 before summing, so one kernel serves every input dtype.
  Rows r = makeRows(a, axes, keepdims, true);
  auto v = reduceRows<float, double>(r, sumFloat, [](double x, double y) { return x + y; });
  std::vector<float> m(v.size());
  // Divides in double and rounds once. Integers {1, 2} give 3 / 2 = 1.5 as Float32, and an empty
  // row gives 0 / 0, which is NaN.
  for (std::size_t i = 0; i < v.size(); ++i) m[i] = static_cast<float>(v[i] / static_cast<double>(r.count));
  return fromResults(m, r.outShape, isFloating(a.dtype()) ? a.dtype() : Dtype::Float32);
}
Array mean(const Array& a, int axis, bool keepdims) { return mean(a, std::vector<int>{axis}, keepdims); }
Array mean(const Array& a, bool keepdims) { return mean(a, allAxes(a), keepdims); }

namespace {

// A NaN on either side wins. The explicit tests are needed because comparisons with NaN are false,
// so a NaN in y would otherwise be dropped. Ties return x, the earlier value.
template <bool IsMax, class C>
C extremeOf(C x, C y) {
  if constexpr (std::is_floating_point_v<C>) {
    if (std::isnan(x)) return x;
    if (std::isnan(y)) return y;
  }
  return IsMax ? (y > x ? y : x) : (y < x ? y : x);
}

template <bool IsMax>
Array extreme(const Array& a, const std::vector<int>& axes, bool keepdims) {
  Rows r = makeRows(a, axes, keepdims, false);
  // The kernels start from x[0], so a row needs an element. With shape (0, 3), reducing axis 0
  // leaves 3 outputs of count 0 and throws; reducing axis 1 leaves no outputs, so no kernel runs
  // and the result is empty.
  if (r.count == 0 && r.outputs > 0) throw ArrayError(std::string(IsMax ? "max" : "min") + " of an empty axis");
  if (r.x.dtype() == Dtype::Float32) {
    auto v = reduceRows<float, float>(
        r,
        [](const float* x, std::int64_t n) {
          float m = x[0];
          for (std::int64_t i = 1; i < n; ++i) m = extremeOf<IsMax>(m, x[i]);
          return m;
        },
        [](float x, float y) { return extremeOf<IsMax>(x, y); });
    return fromResults(v, r.outShape, a.dtype());
  }
  auto v = reduceRows<std::int64_t, std::int64_t>(
      r,
      [](const std::int64_t* x, std::int64_t n) {
        std::int64_t m = x[0];
        for (std::int64_t i = 1; i < n; ++i) m = extremeOf<IsMax>(m, x[i]);
        return m;
      },
      [](std::int64_t x, std::int64_t y) { return extremeOf<IsMax>(x, y); });
  return fromResults(v, r.outShape, a.dtype());
}

template <bool IsAll>
Array allAny(const Array& a, const std::vector<int>& axes, bool keepdims) {
  // Converting to Bool first turns each element into a truth value and makes makeRows choose
  // int64, the only type the kernel below reads. Float input passed directly would produce float32
  // rows.
  Rows r = makeRows(astype(a, Dtype::Bool), axes, keepdims, false);
  auto v = reduceRows<std::int64_t, std::int64_t>(
      r,
      [](const std::int64_t* x, std::int64_t n) -> std::int64_t {
        // Stops at the first element that settles the answer: a zero for all, a non-zero for any.
        // An empty row settles nothing, so all gives true and any gives false.
        for (std::int64_t i = 0; i < n; ++i)
          if ((x[i] != 0) != IsAll) return IsAll ? 0 : 1;
        return IsAll ? 1 : 0;
      },
      [](std::int64_t x, std::int64_t y) -> std::int64_t { return IsAll ? (x && y) : (x || y); });
  return fromResults(v, r.outShape, Dtype::Bool);
}

}  // namespace

Array max(const Array& a, const std::vector<int>& axes, bool keepdims) {
  if (autodiff::recording()) return autodiff::rules::max(a, axes, keepdims);
  return extreme<true>(a, axes, keepdims);
}
Array max(const Array& a, int axis, bool keepdims) { return max(a, std::vector<int>{axis}, keepdims); }
Array max(const Array& a, bool keepdims) { return max(a, allAxes(a), keepdims); }
Array min(const Array& a, const std::vector<int>& axes, bool keepdims) {
  if (autodiff::recording()) return autodiff::rules::min(a, axes, keepdims);
  return extreme<false>(a, axes, keepdims);
}
Array min(const Array& a, int axis, bool keepdims) { return min(a, std::vector<int>{axis}, keepdims); }
Array min(const Array& a, bool keepdims) { return min(a, allAxes(a), keepdims); }
Array all(const Array& a, const std::vector<int>& axes, bool keepdims) { return allAny<true>(a, axes, keepdims); }
Array all(const Array& a, int axis, bool keepdims) { return all(a, std::vector<int>{axis}, keepdims); }
Array all(const Array& a, bool keepdims) { return all(a, allAxes(a), keepdims); }
Array any(const Array& a, const std::vector<int>& axes, bool keepdims) { return allAny<false>(a, axes, keepdims); }
Array any(const Array& a, int axis, bool keepdims) { return any(a, std::vector<int>{axis}, keepdims); }
Array any(const Array& a, bool keepdims) { return any(a, allAxes(a), keepdims); }

Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims) {
  if (autodiff::recording()) return autodiff::rules::logsumexp(a, axes, keepdims);
  Rows r = makeRows(a, axes, keepdims, true);
  auto v = reduceRows<float, float>(
      r,
      [](const float* x, std::int64_t n) -> float {
        // extremeOf rather than std::max, because std::max(mx, NaN) returns mx and would lose the
        // NaN. An empty row leaves -inf, which is the log of an empty sum.
        float mx = -INFINITY;
        for (std::int64_t i = 0; i < n; ++i) mx = extremeOf<true>(mx, x[i]);
        // All -inf gives -inf; +inf or NaN are the answer themselves.
        if (std::isnan(mx) || std::isinf(mx)) return mx;
        // Subtracting the maximum makes the largest term exp(0) = 1, so the sum can't overflow and
        // its log is never taken of 0. For {1000, 1000}, s is 2 and the result is 1000 + log 2,
        // about 1000.693, where exp(1000) itself is infinite even in double.
        double s = 0;
        for (std::int64_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(x[i] - mx));
        return static_cast<float>(mx + std::log(s));
      },
      nullptr);
  return fromResults(v, r.outShape, isFloating(a.dtype()) ? a.dtype() : Dtype::Float32);
}
Array logsumexp(const Array& a, int axis, bool keepdims) { return logsumexp(a, std::vector<int>{axis}, keepdims); }
Array logsumexp(const Array& a, bool keepdims) { return logsumexp(a, allAxes(a), keepdims); }

Array var(const Array& a, const std::vector<int>& axes, bool keepdims, int ddof) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("var", {&a}, [&] { return var(a, axes, keepdims, ddof); });
  Rows r = makeRows(a, axes, keepdims, true);
  // Shared by all rows, since they have equal length. When ddof reaches the count this is 0 or
  // less and the kernel returns NaN, for example one element with ddof 1.
  double denom = static_cast<double>(r.count - ddof);
  auto v = reduceRows<float, float>(
      r,
      [denom](const float* x, std::int64_t n) -> float {
        // Two passes per row: the mean, then the squared distances from it. {1, 2, 3, 4} has mean
        // 2.5 and ss 5, giving 1.25 with ddof 0 and about 1.667 with ddof 1. Both passes need the
        // whole row, hence no merge.
        double mu = sumFloat(x, n) / static_cast<double>(n);
        double ss = 0;
        for (std::int64_t i = 0; i < n; ++i) ss += (x[i] - mu) * (x[i] - mu);
        return denom > 0 ? static_cast<float>(ss / denom) : NAN;
      },
      nullptr);
  return fromResults(v, r.outShape, isFloating(a.dtype()) ? a.dtype() : Dtype::Float32);
}
Array var(const Array& a, int axis, bool keepdims, int ddof) { return var(a, std::vector<int>{axis}, keepdims, ddof); }
Array std(const Array& a, const std::vector<int>& axes, bool keepdims, int ddof) {
  return sqrt(var(a, axes, keepdims, ddof));
}
Array std(const Array& a, int axis, bool keepdims, int ddof) { return std(a, std::vector<int>{axis}, keepdims, ddof); }

namespace {
// The first position of the row's largest (smallest) value, or of its first
// NaN. A greedy decoding step runs this over the whole vocabulary: eight
// running extremes side by side with no dependence between them (and a NaN
// test in the same pass), then the first element equal to the extreme.
template <bool IsMax, class C>
std::uint32_t argExtremeRow(const C* x, std::int64_t n) {
  constexpr std::int64_t kLanes = 8;
  C lanes[kLanes];
  // Seeding every lane with x[0] keeps the final comparison valid when some lanes get no elements.
  // For max over {2, 7, 7, 1} no block of eight fits, lane 0 ends at 7 and the others stay 2, so
  // best is 7 and the search returns position 1.
  std::fill(lanes, lanes + kLanes, x[0]);
  bool nan = false;
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::int64_t k = 0; k < kLanes; ++k) {
      const C v = x[i + k];
      // Only NaN differs from itself. The flag is needed because a NaN in the data loses each
      // comparison and would leave no mark in the lanes.
      if constexpr (std::is_floating_point_v<C>) nan |= v != v;
      lanes[k] = (IsMax ? v > lanes[k] : v < lanes[k]) ? v : lanes[k];
    }
  for (; i < n; ++i) {
    if constexpr (std::is_floating_point_v<C>) nan |= x[i] != x[i];
    lanes[0] = (IsMax ? x[i] > lanes[0] : x[i] < lanes[0]) ? x[i] : lanes[0];
  }
  if (nan) {
    // Has no bounds check: it ends because the flag says the row holds a NaN.
    std::int64_t at = 0;
    while (!std::isnan(static_cast<double>(x[at]))) ++at;
    return static_cast<std::uint32_t>(at);
  }
  C best = lanes[0];
  for (std::int64_t k = 1; k < kLanes; ++k) best = (IsMax ? lanes[k] > best : lanes[k] < best) ? lanes[k] : best;
  // The lanes remember values, not positions, so the position is found here. The search ends
  // because best was copied from this row, and going from the left gives the first of equal
  // values.
  std::int64_t at = 0;
  while (!(x[at] == best)) ++at;
  return static_cast<std::uint32_t>(at);
}

// One long row (a vocabulary's logits) cut into pieces scanned on the pool,
// then the pieces' answers taken from the left: the first NaN piece decides,
// else a piece's extreme replaces the one so far only when strictly beyond
// it, so the answer is the position one scan of the whole row finds.
template <bool IsMax, class C>
std::uint32_t argExtremeLongRow(const C* x, std::int64_t n) {
  const std::size_t parts =
      std::min<std::size_t>(kernels::threadCount() * 4, static_cast<std::size_t>(n / detail::kParallelGrain) + 1);
  const std::int64_t chunk = (n + static_cast<std::int64_t>(parts) - 1) / static_cast<std::int64_t>(parts);
  // -1 marks a piece that got no elements. The others store positions in the whole row, which is
  // why begin is added to the piece's own answer.
  std::vector<std::int64_t> found(parts, -1);
  kernels::parallelFor(parts, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::int64_t begin = static_cast<std::int64_t>(k) * chunk, end = std::min(n, begin + chunk);
      if (begin < end) found[k] = begin + argExtremeRow<IsMax, C>(x + begin, end - begin);
    }
  });
  std::int64_t best = -1;
  // With pieces {3, 9} and {9, 4}, found is {1, 2}; for max the second 9 is not greater than the
  // first, so the answer stays 1. Visiting the pieces out of order would break this tie rule.
  for (const std::int64_t at : found) {
    if (at < 0) continue;
    const C v = x[at];
    if constexpr (std::is_floating_point_v<C>)
      if (v != v) return static_cast<std::uint32_t>(at);
    if (best < 0 || (IsMax ? v > x[best] : v < x[best])) best = at;
  }
  return static_cast<std::uint32_t>(best);
}

template <bool IsMax>
Array argExtreme(const Array& a, int axis, bool keepdims) {
  int ax = normalizeAxis(axis, a.ndim());
  Rows r = makeRows(a, {ax}, keepdims, false);
  // Throws whenever the axis is empty, even if there are no outputs, unlike max and min. The row
  // scans below need at least one element.
  if (r.count == 0) throw ArrayError("argmax/argmin of an empty axis");
  const bool floats = r.x.dtype() == Dtype::Float32;
  // Long single rows take their own path because a merge in reduceRows sees only two results, not
  // where their pieces began, and so could not turn piece positions into row positions.
  if (r.outputs == 1 && r.count >= detail::kParallelThreshold && kernels::threadCount() > 1) {
    const std::uint32_t at = floats ? argExtremeLongRow<IsMax>(r.x.data<float>(), r.count)
                                    : argExtremeLongRow<IsMax>(r.x.data<std::int64_t>(), r.count);
    return Array(std::vector<std::uint32_t>{at}, r.outShape);
  }
  std::vector<std::uint32_t> v =
      floats ? reduceRows<float, std::uint32_t>(r, argExtremeRow<IsMax, float>, nullptr)
             : reduceRows<std::int64_t, std::uint32_t>(r, argExtremeRow<IsMax, std::int64_t>, nullptr);
  return Array(v, r.outShape);
}
}  // namespace

Array argmax(const Array& a, int axis, bool keepdims) { return argExtreme<true>(a, axis, keepdims); }
Array argmax(const Array& a, bool keepdims) {
  // The index counts through the flattened array in row-major order: the element at [1, 0] of a
  // (2, 3) array is index 3. With keepdims the single result is reshaped to one 1 per input axis.
  Array r = argExtreme<true>(reshape(a, {-1}), 0, false);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
Array argmin(const Array& a, int axis, bool keepdims) { return argExtreme<false>(a, axis, keepdims); }
Array argmin(const Array& a, bool keepdims) {
  Array r = argExtreme<false>(reshape(a, {-1}), 0, false);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}

namespace {

// Applies fn(in, out, n) to each float32 row along `axis` and returns the
// result in `outType` with a's shape.
template <class Fn>
Array rowwise(const Array& a, int axis, Dtype outType, Fn fn) {
  int ax = normalizeAxis(axis, a.ndim());
  // The axis goes last so that its elements lie next to each other once contiguous has run; the
  // moveaxis on return undoes this. Needs at least one axis, since shape().back() is read below.
  Array moved = ax == a.ndim() - 1 ? a : moveaxis(a, ax, -1);
  Array x = contiguous(moved.dtype() == Dtype::Float32 ? moved : astype(moved, Dtype::Float32));
  std::int64_t n = x.shape().back();
  // A zero-length axis gives zero rows, which avoids the division and returns an empty result
  // without calling fn.
  std::int64_t rows = n ? x.size() / n : 0;
  Array out = Array::empty(x.shape(), Dtype::Float32);
  const float* in = x.data<float>();
  float* po = out.mutableData<float>();
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) fn(in + r * n, po + r * n, n);
  };
  // Work is shared by whole rows only, as fn needs its full row, so a single row runs on the
  // calling thread however long it is.
  if (x.size() >= detail::kParallelThreshold && rows > 1)
    kernels::parallelFor(
        static_cast<std::size_t>(rows),
        static_cast<std::size_t>(std::max<std::int64_t>(1, detail::kParallelGrain / std::max<std::int64_t>(n, 1))),
        body);
  else
    body(0, static_cast<std::size_t>(rows));
  Array result = outType == Dtype::Float32 ? out : astype(out, outType);
  return ax == a.ndim() - 1 ? result : moveaxis(result, -1, ax);
}

void softmaxRow(const float* x, float* y, std::int64_t n) {
  float mx = -INFINITY;
  for (std::int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
  double s = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    // After the shift the largest exponent is 0. {1000, 1000} becomes {0, 0}, then 1 and 1, then
    // 0.5 each, where exp(1000) would overflow float. A -inf next to a finite maximum becomes
    // exactly 0.
    y[i] = std::exp(x[i] - mx);
    s += y[i];
  }
  float inv = static_cast<float>(1.0 / s);
  for (std::int64_t i = 0; i < n; ++i) y[i] *= inv;
}

}  // namespace

Array softmax(const Array& a, int axis, bool) {
  if (autodiff::recording()) return autodiff::rules::softmax(a, axis, false);
  // Checked before rowwise, which reads the length of the last axis and so can't take a scalar.
  if (a.ndim() == 0) throw ArrayError("softmax of a scalar");
  Dtype t = isFloating(a.dtype()) ? a.dtype() : Dtype::Float32;
  return rowwise(a, axis, t, softmaxRow);
}

Array softmax(const Array& a, const std::vector<int>& axes, bool precise) {
  if (axes.size() == 1) return softmax(a, axes[0], precise);
  // Several axes: move them to the end, merge, and treat them as one row.
  std::vector<bool> sel(a.ndim(), false);
  for (int ax : axes) sel[normalizeAxis(ax, a.ndim())] = true;
  std::vector<int> order, back(a.ndim());
  // Example: shape (2, 3, 4) with axes {0, 1} gives order {2, 0, 1}, so t is (4, 2, 3) and is
  // merged to (4, 6). The softmax then normalizes each row of 6, and the reshape restores (4, 2,
  // 3).
  for (int d = 0; d < a.ndim(); ++d)
    if (!sel[d]) order.push_back(d);
  for (int d = 0; d < a.ndim(); ++d)
    if (sel[d]) order.push_back(d);
  Array t = transpose(a, order);
  Shape merged(t.shape().begin(), t.shape().end() - static_cast<std::ptrdiff_t>(axes.size()));
  merged.push_back(-1);
  Array r = reshape(softmax(reshape(t, merged), -1, precise), t.shape());
  // Builds the inverse permutation. Order {2, 0, 1} gives back {1, 2, 0}, which takes (4, 2, 3) to
  // the original (2, 3, 4).
  for (int i = 0; i < a.ndim(); ++i) back[order[i]] = i;
  return transpose(r, back);
}

Array logSoftmax(const Array& a, int axis) {
  if (autodiff::recording()) return autodiff::rules::logSoftmax(a, axis);
  if (a.ndim() == 0) throw ArrayError("logSoftmax of a scalar");
  Dtype t = isFloating(a.dtype()) ? a.dtype() : Dtype::Float32;
  return rowwise(a, axis, t, [](const float* x, float* y, std::int64_t n) {
    float mx = -INFINITY;
    for (std::int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    if (std::isinf(mx) && mx < 0) mx = 0;
    double s = 0;
    for (std::int64_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(x[i] - mx));
    // Works in logs throughout instead of taking the log of a softmax. For {0, -200}, lse is 0 and
    // the outputs are 0 and -200, whereas exp(-200) is 0 in float32 and its log would be -inf.
    float lse = mx + static_cast<float>(std::log(s));
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] - lse;
  });
}

namespace {
// Inclusive or exclusive scans in double (floats) or wrapping int64.
template <class C, class Combine>
Array scanTyped(const Array& x, std::int64_t n, bool reverse, bool inclusive, C identity, Combine combine) {
  std::int64_t rows = n ? x.size() / n : 0;
  Array out = Array::empty(x.shape(), x.dtype());
  const C* in = x.data<C>();
  C* po = out.mutableData<C>();
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      using Acc = std::conditional_t<std::is_floating_point_v<C>, double, C>;
      // The identity shows up only as the first output of an exclusive scan, because the first
      // element replaces it rather than being combined with it.
      Acc acc = identity;
      for (std::int64_t k = 0; k < n; ++k) {
        // Reverse changes the visiting order only; results are written at the element's own index.
        // For {1, 2, 3} a sum gives 1, 3, 6, and reversed 6, 5, 3.
        std::int64_t i = reverse ? n - 1 - k : k;
        Acc v = in[r * n + i];
        if (inclusive) {
          acc = k == 0 ? v : combine(acc, v);
          po[r * n + i] = static_cast<C>(acc);
        } else {
          // Exclusive scans store before taking in the element, so each output covers only the
          // elements visited earlier: {1, 2, 3} sums to 0, 1, 3, and reversed to 5, 3, 0.
          po[r * n + i] = static_cast<C>(acc);
          acc = k == 0 ? v : combine(acc, v);
        }
      }
    }
  };
  // Threads split the rows, never one row, because each step needs the accumulator of the step
  // before it.
  if (x.size() >= detail::kParallelThreshold && rows > 1)
    kernels::parallelFor(static_cast<std::size_t>(rows), 1, body);
  else
    body(0, static_cast<std::size_t>(rows));
  return out;
}

template <class FloatOp, class IntOp>
Array scan(const Array& a, int axis, bool reverse, bool inclusive, Dtype outType, double fid, std::int64_t iid,
           FloatOp fop, IntOp iop) {
  int ax = normalizeAxis(axis, a.ndim());
  Array moved = ax == a.ndim() - 1 ? a : moveaxis(a, ax, -1);
  // Selects which operator and identity are used: fop with fid for floating input, iop with iid
  // for the rest.
  Dtype t = isFloating(a.dtype()) ? Dtype::Float32 : Dtype::Int64;
  Array x = contiguous(moved.dtype() == t ? moved : astype(moved, t));
  std::int64_t n = x.shape().back();
  Array out = t == Dtype::Float32 ? scanTyped<float>(x, n, reverse, inclusive, static_cast<float>(fid), fop)
                                  : scanTyped<std::int64_t>(x, n, reverse, inclusive, iid, iop);
  Array result = out.dtype() == outType ? out : astype(out, outType);
  return ax == a.ndim() - 1 ? result : moveaxis(result, -1, ax);
}

// Adds through unsigned so that overflow wraps, with the largest int64 plus 1 becoming the
// smallest, instead of being undefined.
std::int64_t wrapAddInt64(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y));
}
std::int64_t wrapMulInt64(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y));
}
}  // namespace

Array cumsum(const Array& a, int axis, bool reverse, bool inclusive) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("cumsum", {&a}, [&] { return cumsum(a, axis, reverse, inclusive); });
  return scan(
      a, axis, reverse, inclusive, sumType(a.dtype()), 0.0, 0, [](double x, double y) { return x + y; }, wrapAddInt64);
}
Array cumprod(const Array& a, int axis, bool reverse, bool inclusive) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("cumprod", {&a}, [&] { return cumprod(a, axis, reverse, inclusive); });
  return scan(
      a, axis, reverse, inclusive, sumType(a.dtype()), 1.0, 1, [](double x, double y) { return x * y; }, wrapMulInt64);
}
// Keeps the input dtype, as no result grows beyond the inputs. For floats extremeOf makes a NaN
// stick: once one is taken in, each later output in scan order is NaN.
Array cummax(const Array& a, int axis, bool reverse, bool inclusive) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("cummax", {&a}, [&] { return cummax(a, axis, reverse, inclusive); });
  return scan(
      a, axis, reverse, inclusive, a.dtype(), -INFINITY, std::numeric_limits<std::int64_t>::min(),
      [](double x, double y) { return extremeOf<true>(x, y); },
      [](std::int64_t x, std::int64_t y) { return std::max(x, y); });
}
// Mirrors cummax with the identities at the other end of the range. Floats {3, 1, 2} give 3, 1, 1,
// or inf, 3, 1 when exclusive.
Array cummin(const Array& a, int axis, bool reverse, bool inclusive) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("cummin", {&a}, [&] { return cummin(a, axis, reverse, inclusive); });
  return scan(
      a, axis, reverse, inclusive, a.dtype(), INFINITY, std::numeric_limits<std::int64_t>::max(),
      [](double x, double y) { return extremeOf<false>(x, y); },
      [](std::int64_t x, std::int64_t y) { return std::min(x, y); });
}

}  // namespace arrays
