/*
 * Changes the shape, order and extent of arrays, mostly without moving data. Transposing,
 * squeezing, expanding, broadcasting and slicing only compute new strides and an offset, and
 * viewOf wraps them around the same buffer. Functions that build new contents, such as concatenate
 * and sliceUpdate, take a view of the target region and fill it with assignInto. The functions
 * with a gradient rule of their own branch to it first while recording; the others are composed of
 * these and need no branch.
 */
#include <arrays/Layout.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Detail.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/autodiff/Rules.hpp>

#include <algorithm>
#include <numeric>

namespace arrays {

using detail::dispatch;

namespace {

// The result shares the buffer of `a`, so a write through one is seen through the other. Strides
// and offset count elements, not bytes.
Array viewOf(const Array& a, Shape shape, Strides strides, std::int64_t offset) {
  return Array::fromBuffer(a.buffer(), a.dtype(), std::move(shape), std::move(strides), offset);
}

// Writes `src` (broadcast, converted to dst's dtype) into the strided view
// `dst`, whose buffer the caller owns.
void assignInto(Array& dst, const Array& srcIn) {
  Array src = srcIn.dtype() == dst.dtype() ? srcIn : astype(srcIn, dst.dtype());
  Shape shape = dst.shape();
  std::array<Strides, 2> strides{dst.strides(), detail::broadcastStrides(src, shape)};
  // Changes shape and strides together to shorten the walk; the number of elements stays that of
  // dst.
  detail::collapseAxes<2>(shape, strides);
  std::int64_t n = dst.size();
  if (n == 0) return;
  dispatch(dst.dtype(), [&]<class T>() {
    T* pd = dst.mutableData<T>();
    const T* ps = src.data<T>();
    auto body = [&](std::int64_t b, std::int64_t e) {
      detail::walkStrided<2>(shape, strides, b, e,
                             [&](std::int64_t, const std::array<std::int64_t, 2>& o) { pd[o[0]] = ps[o[1]]; });
    };
    if (n >= detail::kParallelThreshold) {
      kernels::parallelFor(static_cast<std::size_t>(n), detail::kParallelGrain, [&](std::size_t b, std::size_t e) {
        body(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
      });
    } else {
      body(0, n);
    }
  });
}

struct SliceView {
  Shape shape;
  Strides strides;
  std::int64_t offset;
};

// Turns start, stop and step into a shape, strides and an offset without touching data. Axes after
// the given ones are kept whole. Bounds outside the axis are clamped, not rejected; only a step of
// 0 or mismatched argument lengths throw.
SliceView sliceView(const Array& a, const Shape& start, const Shape& stop, const Shape& steps) {
  int nd = a.ndim();
  if (start.size() != stop.size() || (!steps.empty() && steps.size() != start.size()))
    throw ArrayError("slice: start, stop and steps differ in length");
  if (static_cast<int>(start.size()) > nd)
    throw ArrayError("slice: " + std::to_string(start.size()) + " axes given for an array of " + std::to_string(nd) +
                     " dimensions");
  SliceView s{a.shape(), a.strides(), a.offset()};
  for (std::size_t d = 0; d < start.size(); ++d) {
    std::int64_t n = a.shape()[d];
    std::int64_t step = steps.empty() ? 1 : steps[d];
    if (step == 0) throw ArrayError("slice: step 0");
    std::int64_t b = start[d], e = stop[d];
    // Negative bounds count from the end. A backward slice that should include element 0 therefore
    // needs a stop below -n, because -1 means the last element: with n = 5, start 4, stop -6 and
    // step -2 the stop becomes -1, and the slice takes 4, 2 and 0.
    if (b < 0) b += n;
    if (e < 0) e += n;
    std::int64_t len;
    if (step > 0) {
      b = std::clamp<std::int64_t>(b, 0, n);
      e = std::clamp<std::int64_t>(e, 0, n);
      // Rounds up so that a last partial step still counts: from 1 to 8 by 3 gives (7 + 2) / 3 = 3
      // elements, at 1, 4 and 7.
      len = e > b ? (e - b + step - 1) / step : 0;
    } else {
      // Going backwards, the stop may lie one before the first element, so the range starts at -1
      // and not at 0.
      b = std::clamp<std::int64_t>(b, -1, n - 1);
      e = std::clamp<std::int64_t>(e, -1, n - 1);
      len = b > e ? (b - e + (-step) - 1) / (-step) : 0;
    }
    s.shape[d] = len;
    // For an empty slice b can be n or -1, so the offset is left alone and does not point outside
    // the array.
    if (len > 0) s.offset += b * a.strides()[d];
    s.strides[d] = a.strides()[d] * step;
  }
  return s;
}

}  // namespace

Array reshape(const Array& a, Shape shape) {
  if (autodiff::recording()) return autodiff::rules::reshape(a, shape);
  int infer = -1;
  std::int64_t known = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw ArrayError("reshape: more than one dimension is -1");
      infer = static_cast<int>(i);
    } else {
      if (shape[i] < 0) throw ArrayError("reshape: negative dimension");
      known *= shape[i];
    }
  }
  // The free dimension takes what the others leave: 24 elements as [4, -1, 2] give 24 / 8 = 3. If
  // a known dimension is 0, no single answer exists, so this throws.
  if (infer >= 0) {
    if (known == 0 || a.size() % known != 0)
      throw ArrayError("cannot reshape " + shapeToString(a.shape()) + " to " + shapeToString(shape));
    shape[infer] = a.size() / known;
  }
  if (shapeSize(shape) != a.size())
    throw ArrayError("cannot reshape " + shapeToString(a.shape()) + " to " + shapeToString(shape));
  // Row-major strides are only right for contiguous data, so a transposed or stepped view has to
  // be copied first. The view below must then use src's buffer and offset, not those of `a`.
  Array src = detail::ensureContiguous(a);
  Strides strides = rowMajorStrides(shape);
  return viewOf(src, std::move(shape), std::move(strides), src.offset());
}

// Multiplies the lengths from startAxis to endAxis, both included, into one: [2, 3, 4, 5] with
// axes 1 to 2 becomes [2, 12, 5]. A scalar becomes a single-element vector.
Array flatten(const Array& a, int startAxis, int endAxis) {
  if (a.ndim() == 0) return reshape(a, {1});
  int s = normalizeAxis(startAxis, a.ndim()), e = normalizeAxis(endAxis, a.ndim());
  if (s > e) throw ArrayError("flatten: start axis after end axis");
  Shape shape(a.shape().begin(), a.shape().begin() + s);
  std::int64_t n = 1;
  for (int d = s; d <= e; ++d) n *= a.shape()[d];
  shape.push_back(n);
  shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, shape);
}

// Entry i of `axes` names the source axis that becomes result axis i, so [2, 3, 4] with {2, 0, 1}
// gives [4, 2, 3]. The length check and the test for repeats together ensure a true permutation.
Array transpose(const Array& a, std::vector<int> axes) {
  if (autodiff::recording()) return autodiff::rules::transpose(a, axes);
  int nd = a.ndim();
  if (static_cast<int>(axes.size()) != nd) throw ArrayError("transpose: axes do not match the dimensions");
  std::vector<bool> seen(nd, false);
  Shape shape(nd);
  Strides strides(nd);
  for (int i = 0; i < nd; ++i) {
    int ax = normalizeAxis(axes[i], nd);
    if (seen[ax]) throw ArrayError("transpose: repeated axis");
    seen[ax] = true;
    shape[i] = a.shape()[ax];
    strides[i] = a.strides()[ax];
  }
  return viewOf(a, std::move(shape), std::move(strides), a.offset());
}

Array transpose(const Array& a) {
  std::vector<int> axes(a.ndim());
  // Filling from the back gives {nd - 1, ..., 0}, which reverses the axes.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

Array swapaxes(const Array& a, int axis1, int axis2) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[normalizeAxis(axis1, a.ndim())], axes[normalizeAxis(axis2, a.ndim())]);
  return transpose(a, axes);
}

Array moveaxis(const Array& a, int source, int destination) {
  int s = normalizeAxis(source, a.ndim()), d = normalizeAxis(destination, a.ndim());
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i)
    if (i != s) axes.push_back(i);
  // The source axis was left out above, so inserting at d puts it at exactly that place in the
  // result: moving 0 to 2 among four axes gives {1, 2, 0, 3}.
  axes.insert(axes.begin() + d, s);
  return transpose(a, axes);
}

// An axis of length one contributes nothing to an element's position, so its stride can be
// dropped. If every axis has length one, the result is a scalar.
Array squeeze(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::squeezeAll(a);
  Shape shape;
  Strides strides;
  for (int d = 0; d < a.ndim(); ++d) {
    if (a.shape()[d] == 1) continue;
    shape.push_back(a.shape()[d]);
    strides.push_back(a.strides()[d]);
  }
  return viewOf(a, std::move(shape), std::move(strides), a.offset());
}

Array squeeze(const Array& a, int axis) { return squeeze(a, std::vector<int>{axis}); }

// Unlike the overload without axes, this throws when a named axis is longer than one. Naming an
// axis twice has no further effect.
Array squeeze(const Array& a, const std::vector<int>& axes) {
  if (autodiff::recording()) return autodiff::rules::squeeze(a, axes);
  std::vector<bool> drop(a.ndim(), false);
  for (int ax : axes) {
    int d = normalizeAxis(ax, a.ndim());
    if (a.shape()[d] != 1)
      throw ArrayError("squeeze: axis " + std::to_string(ax) + " has length " + std::to_string(a.shape()[d]));
    drop[d] = true;
  }
  Shape shape;
  Strides strides;
  for (int d = 0; d < a.ndim(); ++d) {
    if (drop[d]) continue;
    shape.push_back(a.shape()[d]);
    strides.push_back(a.strides()[d]);
  }
  return viewOf(a, std::move(shape), std::move(strides), a.offset());
}

Array expandDims(const Array& a, int axis) { return expandDims(a, std::vector<int>{axis}); }

// The axes are positions in the result, not in the input, so they are normalised against the
// larger dimension count: [3, 4] with {0, 2} gives [1, 3, 1, 4].
Array expandDims(const Array& a, const std::vector<int>& axes) {
  if (autodiff::recording()) return autodiff::rules::expandDims(a, axes);
  int nd = a.ndim() + static_cast<int>(axes.size());
  std::vector<bool> isNew(nd, false);
  for (int ax : axes) {
    int d = normalizeAxis(ax, nd);
    if (isNew[d]) throw ArrayError("expandDims: repeated axis");
    isNew[d] = true;
  }
  Shape shape;
  Strides strides;
  int src = 0;
  for (int d = 0; d < nd; ++d) {
    if (isNew[d]) {
      shape.push_back(1);
      strides.push_back(0);
    } else {
      shape.push_back(a.shape()[src]);
      strides.push_back(a.strides()[src]);
      ++src;
    }
  }
  return viewOf(a, std::move(shape), std::move(strides), a.offset());
}

// Repeated elements share one place in memory, so the result is meant for reading. repeat and tile
// copy it before they merge axes.
Array broadcastTo(const Array& a, const Shape& shape) {
  if (autodiff::recording()) return autodiff::rules::broadcastTo(a, shape);
  Strides strides = detail::broadcastStrides(a, shape);
  return viewOf(a, shape, std::move(strides), a.offset());
}

std::vector<Array> broadcastArrays(const std::vector<Array>& arrays) {
  Shape shape;
  // Starts from the empty shape, a scalar's, and widens it with each array in turn.
  for (const Array& a : arrays) shape = detail::broadcastShapes(shape, a.shape());
  std::vector<Array> out;
  for (const Array& a : arrays) out.push_back(broadcastTo(a, shape));
  return out;
}

Array copy(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::copy(a, false);
  return detail::contiguousCopy(a);
}
// Unlike copy, this does not promise a buffer of its own; the flag passed to the shared rule tells
// the two apart.
Array contiguous(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::copy(a, true);
  return detail::ensureContiguous(a);
}

Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& steps) {
  if (autodiff::recording()) return autodiff::rules::slice(a, start, stop, steps);
  SliceView s = sliceView(a, start, stop, steps);
  return viewOf(a, std::move(s.shape), std::move(s.strides), s.offset);
}

Array sliceAxis(const Array& a, int axis, std::int64_t start, std::int64_t stop, std::int64_t step) {
  int ax = normalizeAxis(axis, a.ndim());
  // Axes after ax are kept whole by slice, so the bounds need to reach only that far. For [2, 3,
  // 4] and axis 1 from 1 to 3, they are {0, 1} and {2, 3}.
  Shape b(ax + 1, 0), e(ax + 1), st(ax + 1, 1);
  for (int d = 0; d < ax; ++d) e[d] = a.shape()[d];
  b[ax] = start;
  e[ax] = stop;
  st[ax] = step;
  return slice(a, b, e, st);
}

// Writes into src's own buffer when nothing else holds it, and into a copy otherwise. A caller
// gets the in-place path only by moving its array in; a handle it keeps raises the use count and
// forces the copy.
Array sliceUpdate(Array src, const Array& update, const Shape& start, const Shape& stop, const Shape& steps) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("sliceUpdate", {&src, &update},
                                        [&] { return sliceUpdate(src, update, start, stop, steps); });
  // A count of one also shows that `update` is not a view of the same buffer, so the write cannot
  // disturb what it reads. Read-only buffers are never written.
  bool owned = src.buffer() && src.buffer().use_count() == 1 && !src.buffer()->readOnly();
  Array target = owned ? std::move(src) : detail::contiguousCopy(src);
  SliceView s = sliceView(target, start, stop, steps);
  Array region = viewOf(target, std::move(s.shape), std::move(s.strides), s.offset);
  assignInto(region, update);
  return target;
}

Array sliceUpdateAxis(Array src, const Array& update, int axis, std::int64_t start, std::int64_t stop,
                      std::int64_t step) {
  int ax = normalizeAxis(axis, src.ndim());
  Shape b(ax + 1, 0), e(ax + 1), st(ax + 1, 1);
  for (int d = 0; d < ax; ++d) e[d] = src.shape()[d];
  b[ax] = start;
  e[ax] = stop;
  st[ax] = step;
  // Moving src on is what keeps the use count at one; passing it by value would make sliceUpdate
  // copy every time. Its shape has to be read before this point.
  return sliceUpdate(std::move(src), update, b, e, st);
}

// Checks all shapes and settles the total length and the common dtype before allocating. Each
// array is then written to its own stretch of the axis: lengths 2 and 3 fill [0, 2) and [2, 5).
// assignInto converts the arrays whose dtype differs from the promoted one.
Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (autodiff::recording()) return autodiff::rules::concatenate(arrays, axis);
  if (arrays.empty()) throw ArrayError("concatenate: no arrays");
  int nd = arrays[0].ndim();
  int ax = normalizeAxis(axis, nd);
  Shape shape = arrays[0].shape();
  Dtype dtype = arrays[0].dtype();
  std::int64_t total = 0;
  for (const Array& a : arrays) {
    if (a.ndim() != nd) throw ArrayError("concatenate: arrays differ in dimensions");
    for (int d = 0; d < nd; ++d)
      if (d != ax && a.shape()[d] != shape[d])
        throw ArrayError("concatenate: shapes " + shapeToString(arrays[0].shape()) + " and " +
                         shapeToString(a.shape()) + " differ outside axis " + std::to_string(axis));
    total += a.shape()[ax];
    dtype = promoteTypes(dtype, a.dtype());
  }
  shape[ax] = total;
  Array out = Array::empty(shape, dtype);
  std::int64_t at = 0;
  for (const Array& a : arrays) {
    std::int64_t len = a.shape()[ax];
    if (len > 0) {
      Shape b(nd, 0), e = shape;
      b[ax] = at;
      e[ax] = at + len;
      SliceView s = sliceView(out, b, e, {});
      Array region = viewOf(out, std::move(s.shape), std::move(s.strides), s.offset);
      assignInto(region, a);
    }
    at += len;
  }
  return out;
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw ArrayError("stack: no arrays");
  // The result has one axis more than the inputs, so the new axis may also come after the last
  // one.
  int ax = normalizeAxis(axis, arrays[0].ndim() + 1);
  std::vector<Array> expanded;
  for (const Array& a : arrays) {
    if (a.shape() != arrays[0].shape()) throw ArrayError("stack: arrays differ in shape");
    expanded.push_back(expandDims(a, ax));
  }
  return concatenate(expanded, ax);
}

std::vector<Array> split(const Array& a, int sections, int axis) {
  int ax = normalizeAxis(axis, a.ndim());
  if (sections <= 0 || a.shape()[ax] % sections != 0)
    throw ArrayError("split: axis of length " + std::to_string(a.shape()[ax]) + " does not divide into " +
                     std::to_string(sections) + " equal parts");
  std::vector<std::int64_t> idx;
  std::int64_t part = a.shape()[ax] / sections;
  // Only the inner cut points are listed: length 6 in 3 parts gives {2, 4}, and the other overload
  // adds the final part.
  for (int i = 1; i < sections; ++i) idx.push_back(part * i);
  return split(a, idx, ax);
}

std::vector<Array> split(const Array& a, const std::vector<std::int64_t>& indices, int axis) {
  int ax = normalizeAxis(axis, a.ndim());
  std::vector<Array> out;
  std::int64_t prev = 0;
  for (std::int64_t i : indices) {
    // A cut point below an earlier one yields an empty part and does not move backwards: {4, 2} on
    // length 6 gives [0, 4), an empty part and [4, 6). Cut points past the end are clamped by the
    // slice.
    out.push_back(sliceAxis(a, ax, prev, std::max(prev, i)));
    prev = std::max(prev, i);
  }
  out.push_back(sliceAxis(a, ax, prev, a.shape()[ax]));
  return out;
}

Array pad(const Array& a, const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, const Array& value) {
  std::vector<int> axes(widths.size());
  std::iota(axes.begin(), axes.end(), 0);
  return pad(a, axes, widths, value);
}

// Fills an array of the padded shape with `value` and writes `a` into its middle. A length of 3
// with widths 1 and 2 grows to 6, and `a` takes the positions [1, 4).
Array pad(const Array& a, const std::vector<int>& axes,
          const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, const Array& value) {
  if (autodiff::recording()) return autodiff::rules::pad(a, axes, widths, value);
  if (axes.size() != widths.size()) throw ArrayError("pad: axes and widths differ in length");
  Shape shape = a.shape();
  Shape b(a.ndim(), 0), e = a.shape();
  for (std::size_t i = 0; i < axes.size(); ++i) {
    int ax = normalizeAxis(axes[i], a.ndim());
    if (widths[i].first < 0 || widths[i].second < 0) throw ArrayError("pad: negative width");
    shape[ax] += widths[i].first + widths[i].second;
    b[ax] = widths[i].first;
    e[ax] = widths[i].first + a.shape()[ax];
  }
  Array out = full(shape, value, a.dtype());
  // Moving `out` in lets sliceUpdate fill it in place when nothing else holds its buffer.
  return sliceUpdate(std::move(out), a, b, e);
}

Array repeat(const Array& a, std::int64_t repeats, int axis) {
  int ax = normalizeAxis(axis, a.ndim());
  if (repeats < 0) throw ArrayError("repeat: negative count");
  Shape shape = a.shape();
  // The new axis stands right after the repeated one, so merging the two keeps copies of an
  // element together: {1, 2} repeated 3 times becomes {1, 1, 1, 2, 2, 2}.
  shape.insert(shape.begin() + ax + 1, repeats);
  Array expanded = broadcastTo(expandDims(a, ax + 1), shape);
  Shape outShape = a.shape();
  outShape[ax] *= repeats;
  return reshape(copy(expanded), outShape);
}

Array tile(const Array& a, const Shape& reps) {
  int nd = std::max<int>(a.ndim(), static_cast<int>(reps.size()));
  // Whichever of reps and shape is shorter gets leading ones, so both describe the same nd axes.
  Shape r(nd - reps.size(), 1);
  r.insert(r.end(), reps.begin(), reps.end());
  Shape s(nd - a.ndim(), 1);
  s.insert(s.end(), a.shape().begin(), a.shape().end());
  Array x = reshape(a, s);
  // Interleave a length-reps axis before each axis, broadcast, then merge.
  Shape expandedShape, outShape;
  std::vector<int> newAxes;
  Shape withOnes;
  for (int d = 0; d < nd; ++d) {
    withOnes.push_back(1);
    withOnes.push_back(s[d]);
    expandedShape.push_back(r[d]);
    expandedShape.push_back(s[d]);
    outShape.push_back(r[d] * s[d]);
  }
  // Here the repeat axis stands before the data axis, so whole runs are repeated: {1, 2} with reps
  // {2} goes through [2, 2] to {1, 2, 1, 2}, where repeat would give {1, 1, 2, 2}.
  Array y = broadcastTo(reshape(x, withOnes), expandedShape);
  return reshape(copy(y), outShape);
}

}  // namespace arrays
