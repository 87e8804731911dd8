/*
 * Gathers, scatters and sorts arrays by index. Index arrays first pass through readIndices, which
 * wraps negative values and rejects those outside the axis, so the copy loops can use them
 * unchecked. The sorting functions build on this: indexRows produces an index array with a given
 * ordering step, and sort, partition and topk fetch the values with takeAlongAxis. The scattering
 * functions work on a copy of their input and never change the caller's array.
 */
#include <arrays/Indexing.hpp>

#include <arrays/Detail.hpp>
#include <arrays/autodiff/Rules.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace arrays {

using detail::dispatch;
using detail::load;
using detail::store;

namespace {

// Index values as int64, row-major, each checked against the axis length.
std::vector<std::int64_t> readIndices(const Array& indices, std::int64_t axisLen, const char* op) {
  if (isFloating(indices.dtype()) || indices.dtype() == Dtype::Bool)
    throw ArrayError(std::string(op) + ": indices must be integers, got " + std::string(dtypeName(indices.dtype())));
  std::vector<std::int64_t> v = indices.toVector<std::int64_t>();
  for (std::int64_t& i : v) {
    // The wrapped value goes into j so that the error can still show the index as it was given. On
    // an axis of length 5, -1 becomes 4, while -6 becomes -1 and is rejected.
    std::int64_t j = i < 0 ? i + axisLen : i;
    if (j < 0 || j >= axisLen)
      throw ArrayError(std::string(op) + ": index " + std::to_string(i) + " is out of range for an axis of length " +
                       std::to_string(axisLen));
    i = j;
  }
  return v;
}

// Strides of `a` for an iteration over `shape` where every axis but `axis`
// broadcasts; the axis itself gets stride 0 (the caller adds index * stride).
Strides alongStrides(const Array& a, const Shape& shape, int axis, const char* op) {
  if (a.ndim() != static_cast<int>(shape.size()))
    throw ArrayError(std::string(op) + ": indices need the array's number of dimensions");
  Strides s(shape.size(), 0);
  for (int d = 0; d < a.ndim(); ++d) {
    if (d == axis) continue;
    // Axes of length one get stride 0, so the walk stays on their single element however long the
    // iteration shape is.
    if (a.shape()[d] == shape[d])
      s[d] = shape[d] == 1 ? 0 : a.strides()[d];
    else if (a.shape()[d] != 1)
      throw ArrayError(std::string(op) + ": shapes " + shapeToString(a.shape()) + " and " + shapeToString(shape) +
                       " do not broadcast");
  }
  return s;
}

// The iteration shape of the *AlongAxis operations: a and indices broadcast
// on every axis but `axis`, which takes the indices' length.
Shape alongShape(const Array& a, const Array& indices, int axis, const char* op) {
  // Example: a [3, 1, 5] and indices [1, 4, 2] along axis 2 give [3, 4, 2]. On the chosen axis the
  // two lengths are free to differ, since the indices only select from it.
  if (a.ndim() != indices.ndim()) throw ArrayError(std::string(op) + ": indices need the array's number of dimensions");
  Shape shape(a.ndim());
  for (int d = 0; d < a.ndim(); ++d) {
    if (d == axis) {
      shape[d] = indices.shape()[d];
      continue;
    }
    std::int64_t x = a.shape()[d], y = indices.shape()[d];
    if (x != y && x != 1 && y != 1)
      throw ArrayError(std::string(op) + ": shapes " + shapeToString(a.shape()) + " and " +
                       shapeToString(indices.shape()) + " do not broadcast");
    shape[d] = x == 1 ? y : x;
  }
  return shape;
}

}  // namespace

// Treats the array as `pre` groups of axLen rows with postN elements each and copies whole rows.
// For a [2, 3, 4], axis 1 and five indices, there are 2 * 5 result rows; row 7 has p = 1 and j =
// 2, so it comes from source row 1 * 3 + idx[2].
Array take(const Array& a, const Array& indices, int axis) {
  if (autodiff::recording()) return autodiff::rules::take(a, indices, axis);
  int ax = normalizeAxis(axis, a.ndim());
  // The row arithmetic below holds only for a row-major layout without gaps.
  Array x = contiguous(a);
  std::int64_t axLen = x.shape()[ax];
  std::vector<std::int64_t> idx = readIndices(indices, axLen, "take");
  Shape shape(x.shape().begin(), x.shape().begin() + ax);
  std::int64_t pre = shapeSize(shape);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  Shape post(x.shape().begin() + ax + 1, x.shape().end());
  std::int64_t postN = shapeSize(post);
  shape.insert(shape.end(), post.begin(), post.end());
  Array out = Array::empty(shape, x.dtype());
  std::size_t rowBytes = static_cast<std::size_t>(postN) * x.itemsize();
  const std::byte* src = x.rawData();
  std::byte* dst = out.mutableRawData();
  std::int64_t k = static_cast<std::int64_t>(idx.size());
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      // The max keeps the divisor from being zero; with no indices `rows` is 0 and the loop body
      // does not run at all.
      std::int64_t p = static_cast<std::int64_t>(t) / std::max<std::int64_t>(k, 1),
                   j = static_cast<std::int64_t>(t) % std::max<std::int64_t>(k, 1);
      std::memcpy(dst + t * rowBytes, src + (p * axLen + idx[j]) * rowBytes, rowBytes);
    }
  };
  std::size_t rows = static_cast<std::size_t>(pre * k);
  // Each result row is written by exactly one t, so the rows can be shared out among threads. The
  // grain is counted in rows, hence the division by the row length.
  if (out.size() >= detail::kParallelThreshold)
    kernels::parallelFor(rows, std::max<std::size_t>(1, detail::kParallelGrain / std::max<std::int64_t>(postN, 1)),
                         body);
  else
    body(0, rows);
  return out;
}

// Needs no recording branch of its own, because both reshape and the three-argument take have one.
Array take(const Array& a, const Array& indices) { return take(reshape(a, {-1}), indices, 0); }

// Walks the broadcast shape with two offsets: o[0] into `a`, held at the start of the chosen axis,
// and o[1] into the indices. The selected index times axStride supplies the missing step, so the
// row {10, 20, 30} with indices {2, 0} gives {30, 10}. `a` may be any strided view, since its own
// strides are used.
Array takeAlongAxis(const Array& a, const Array& indices, int axis) {
  if (autodiff::recording()) return autodiff::rules::takeAlongAxis(a, indices, axis);
  int ax = normalizeAxis(axis, a.ndim());
  Shape shape = alongShape(a, indices, ax, "takeAlongAxis");
  std::array<Strides, 2> strides{alongStrides(a, shape, ax, "takeAlongAxis"), detail::broadcastStrides(indices, shape)};
  std::vector<std::int64_t> idx = readIndices(contiguous(indices), a.shape()[ax], "takeAlongAxis");
  // Index offsets into the contiguous copy of indices, so strides match it.
  Array ci = contiguous(indices);
  strides[1] = detail::broadcastStrides(ci, shape);
  std::int64_t axStride = a.strides()[ax];
  Array out = Array::empty(shape, a.dtype());
  dispatch(a.dtype(), [&]<class T>() {
    const T* pa = a.data<T>();
    T* po = out.mutableData<T>();
    detail::walkStrided<2>(shape, strides, 0, out.size(), [&](std::int64_t i, const std::array<std::int64_t, 2>& o) {
      // idx is row-major like ci, so an offset into ci is also a position in idx.
      po[i] = pa[o[0] + idx[o[1]] * axStride];
    });
  });
  return out;
}

namespace {
// Shared by putAlongAxis and scatterAddAxis, with Add choosing between adding and overwriting. The
// walk is one sequential pass in order, which the result depends on when positions repeat: for
// indices {1, 1} and values {5, 7} on a row of zeros, element 1 ends as 12 with Add and as 7
// without.
template <bool Add>
Array putAlong(const Array& a, const Array& indices, const Array& values, int axis, const char* op) {
  int ax = normalizeAxis(axis, a.ndim());
  Shape shape = alongShape(a, indices, ax, op);
  Array out = copy(a);
  Array ci = contiguous(indices);
  std::vector<std::int64_t> idx = readIndices(ci, a.shape()[ax], op);
  Array v = values.dtype() == a.dtype() ? values : astype(values, a.dtype());
  // Where `a` has length one and the indices are longer on another axis, out's stride there is 0,
  // so several positions write to the same element.
  std::array<Strides, 3> strides{alongStrides(out, shape, ax, op), detail::broadcastStrides(ci, shape),
                                 detail::broadcastStrides(v, shape)};
  std::int64_t axStride = out.strides()[ax];
  std::int64_t n = shapeSize(shape);
  dispatch(a.dtype(), [&]<class T>() {
    T* po = out.mutableData<T>();
    const T* pv = v.data<T>();
    detail::walkStrided<3>(shape, strides, 0, n, [&](std::int64_t, const std::array<std::int64_t, 3>& o) {
      T& dst = po[o[0] + idx[o[1]] * axStride];
      if constexpr (Add)
        dst = store<T>(load(dst) + load(pv[o[2]]));
      else
        dst = pv[o[2]];
    });
  });
  return out;
}

// Adds or writes whole blocks along axis 0. For a [4, 3] and two indices, the updates are
// broadcast to [2, 3] and `row` is 3, so index 2 addresses the elements from 6 to 8. The loop over
// the indices is sequential so that repeated ones add up, or the last one wins.
template <bool Add>
Array scatterRows(const Array& a, const Array& indices, const Array& updates, const char* op) {
  if (a.ndim() < 1) throw ArrayError(std::string(op) + " needs at least one dimension");
  Array out = copy(a);
  std::vector<std::int64_t> idx = readIndices(indices, a.shape()[0], op);
  Shape ushape = indices.shape();
  ushape.insert(ushape.end(), a.shape().begin() + 1, a.shape().end());
  // Converting and broadcasting up front gives one contiguous block per index, so the loop can
  // step through both arrays with plain offsets.
  Array u = contiguous(broadcastTo(updates.dtype() == a.dtype() ? updates : astype(updates, a.dtype()), ushape));
  std::int64_t row = shapeSize(Shape(a.shape().begin() + 1, a.shape().end()));
  dispatch(a.dtype(), [&]<class T>() {
    T* po = out.mutableData<T>();
    const T* pu = u.data<T>();
    for (std::size_t k = 0; k < idx.size(); ++k) {
      T* dst = po + idx[k] * row;
      const T* src = pu + static_cast<std::int64_t>(k) * row;
      for (std::int64_t j = 0; j < row; ++j) {
        if constexpr (Add)
          dst[j] = store<T>(load(dst[j]) + load(src[j]));
        else
          dst[j] = src[j];
      }
    }
  });
  return out;
}
}  // namespace

Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("putAlongAxis", {&a, &values},
                                        [&] { return putAlongAxis(a, indices, values, axis); });
  return putAlong<false>(a, indices, values, axis, "putAlongAxis");
}
Array scatterAddAxis(const Array& a, const Array& indices, const Array& values, int axis) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("scatterAddAxis", {&a, &values},
                                        [&] { return scatterAddAxis(a, indices, values, axis); });
  return putAlong<true>(a, indices, values, axis, "scatterAddAxis");
}
Array scatterAdd(const Array& a, const Array& indices, const Array& updates) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("scatterAdd", {&a, &updates}, [&] { return scatterAdd(a, indices, updates); });
  return scatterRows<true>(a, indices, updates, "scatterAdd");
}
Array scatter(const Array& a, const Array& indices, const Array& updates) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("scatter", {&a, &updates}, [&] { return scatter(a, indices, updates); });
  return scatterRows<false>(a, indices, updates, "scatter");
}

namespace {

// Runs fn(values, order, n) on each row along `axis` (values as double, NaN
// kept) and builds a uint32 index result of the row length `outLen`.
template <class Fn>
Array indexRows(const Array& a, int axis, std::int64_t outLen, Fn fn) {
  int ax = normalizeAxis(axis, a.ndim());
  // With the chosen axis moved last and the data contiguous, row r starts at r * n.
  Array x = contiguous(ax == a.ndim() - 1 ? a : moveaxis(a, ax, -1));
  std::int64_t n = x.ndim() ? x.shape().back() : 1;
  // An axis of length zero has no rows to visit, and the test also avoids dividing by zero.
  std::int64_t rows = n ? x.size() / n : 0;
  Shape shape = x.shape();
  if (!shape.empty()) shape.back() = outLen;
  Array out = Array::empty(shape, Dtype::UInt32);
  std::uint32_t* po = out.mutableData<std::uint32_t>();
  dispatch(x.dtype(), [&]<class T>() {
    const T* in = x.data<T>();
    auto body = [&](std::size_t b, std::size_t e) {
      // Each task has its own buffers, reused from row to row. The order must be refilled every
      // time because fn permutes it.
      std::vector<double> vals(n);
      std::vector<std::uint32_t> order(n);
      for (std::size_t r = b; r < e; ++r) {
        for (std::int64_t i = 0; i < n; ++i) vals[i] = static_cast<double>(load(in[r * n + i]));
        std::iota(order.begin(), order.end(), 0u);
        fn(vals, order);
        // Only the first outLen positions are kept, so fn needs to settle no more than those; topk
        // relies on this.
        std::copy(order.begin(), order.begin() + outLen, po + r * outLen);
      }
    };
    if (x.size() >= detail::kParallelThreshold && rows > 1)
      kernels::parallelFor(static_cast<std::size_t>(rows), 1, body);
    else
      body(0, static_cast<std::size_t>(rows));
  });
  return ax == a.ndim() - 1 ? out : moveaxis(out, -1, ax);
}

// Ascending with NaN after every number.
inline bool lessNanLast(double x, double y) {
  if (std::isnan(x)) return false;
  if (std::isnan(y)) return true;
  return x < y;
}

}  // namespace

Array argsort(const Array& a, int axis) {
  std::int64_t n = a.ndim() ? a.dim(axis) : 1;
  return indexRows(a, axis, n, [](const std::vector<double>& v, std::vector<std::uint32_t>& order) {
    // The stable variant leaves equal values in index order: {2, 1, 2} gives {1, 0, 2}.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t i, std::uint32_t j) { return lessNanLast(v[i], v[j]); });
  });
}

// The values are fetched through takeAlongAxis, so during recording the result follows that
// function's rule.
Array sort(const Array& a, int axis) { return takeAlongAxis(a, argsort(a, axis), axis); }

Array argpartition(const Array& a, int kth, int axis) {
  std::int64_t n = a.ndim() ? a.dim(axis) : 1;
  // A negative kth counts from the end: -1 on a length of 5 means position 4.
  std::int64_t k = kth < 0 ? kth + n : kth;
  if (k < 0 || k >= n)
    throw ArrayError("argpartition: kth " + std::to_string(kth) + " is out of range for length " + std::to_string(n));
  return indexRows(a, axis, n, [k](const std::vector<double>& v, std::vector<std::uint32_t>& order) {
    // Only position k is settled; the order within either side of it is unspecified.
    std::nth_element(order.begin(), order.begin() + k, order.end(),
                     [&](std::uint32_t i, std::uint32_t j) { return lessNanLast(v[i], v[j]); });
  });
}

Array partition(const Array& a, int kth, int axis) { return takeAlongAxis(a, argpartition(a, kth, axis), axis); }

Array topk(const Array& a, int k, int axis) {
  std::int64_t n = a.ndim() ? a.dim(axis) : 1;
  if (k <= 0 || k > n)
    throw ArrayError("topk: k " + std::to_string(k) + " is out of range for length " + std::to_string(n));
  Array order = indexRows(a, axis, k, [k](const std::vector<double>& v, std::vector<std::uint32_t>& ord) {
    // Swapping the two arguments turns the order into a descending one, which also puts NaN ahead
    // of every number. Sorting just the first k positions is enough, as indexRows drops the rest.
    // Equal values may come out in any order.
    std::partial_sort(ord.begin(), ord.begin() + k, ord.end(),
                      [&](std::uint32_t i, std::uint32_t j) { return lessNanLast(v[j], v[i]); });
  });
  return takeAlongAxis(a, order, axis);
}

}  // namespace arrays
