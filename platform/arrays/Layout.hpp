// Shape operations: reshape, transpose, squeeze/expand, broadcasting,
// slicing (with strides, and slice assignment), concatenate, stack, split,
// pad, repeat and tile. Reshapes of contiguous arrays, transposes, broadcasts
// and slices are views that share the buffer.
#pragma once

#include <arrays/Array.hpp>

#include <utility>
#include <vector>

namespace arrays {

// One dimension may be -1 and is then inferred.
Array reshape(const Array& a, Shape shape);
Array flatten(const Array& a, int startAxis = 0, int endAxis = -1);
Array transpose(const Array& a, std::vector<int> axes);
Array transpose(const Array& a);  // reverses the axes
Array swapaxes(const Array& a, int axis1, int axis2);
Array moveaxis(const Array& a, int source, int destination);
Array squeeze(const Array& a);  // every axis of length 1
Array squeeze(const Array& a, int axis);
Array squeeze(const Array& a, const std::vector<int>& axes);
Array expandDims(const Array& a, int axis);
Array expandDims(const Array& a, const std::vector<int>& axes);
Array broadcastTo(const Array& a, const Shape& shape);
std::vector<Array> broadcastArrays(const std::vector<Array>& arrays);
// A row-major copy that shares nothing with `a`.
Array copy(const Array& a);
// `a` when already row-major contiguous, else a copy.
Array contiguous(const Array& a);

// Python-style slicing on every axis: start/stop may be negative (counted
// from the end) and are clamped; steps may be negative but not 0. Axes not
// covered by `start` are taken whole.
Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& steps = {});
// The same on one axis.
Array sliceAxis(const Array& a, int axis, std::int64_t start, std::int64_t stop, std::int64_t step = 1);
// `src` with the region slice(src, start, stop, steps) replaced by `update`
// (broadcast to the region). Writes in place when `src` is the only holder
// of its buffer (pass it with std::move), else copies first.
Array sliceUpdate(Array src, const Array& update, const Shape& start, const Shape& stop, const Shape& steps = {});
Array sliceUpdateAxis(Array src, const Array& update, int axis, std::int64_t start, std::int64_t stop,
                      std::int64_t step = 1);

Array concatenate(const std::vector<Array>& arrays, int axis = 0);
Array stack(const std::vector<Array>& arrays, int axis = 0);
// `sections` equal parts (the axis must divide evenly).
std::vector<Array> split(const Array& a, int sections, int axis = 0);
// Parts cut at the given indices along the axis.
std::vector<Array> split(const Array& a, const std::vector<std::int64_t>& indices, int axis = 0);

// Pads each axis by (before, after) elements of `value`; widths for fewer
// axes than the array has apply to the leading axes listed in `axes`.
Array pad(const Array& a, const std::vector<std::pair<std::int64_t, std::int64_t>>& widths,
          const Array& value = Array(0));
Array pad(const Array& a, const std::vector<int>& axes,
          const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, const Array& value = Array(0));

Array repeat(const Array& a, std::int64_t repeats, int axis);
Array tile(const Array& a, const Shape& reps);

}  // namespace arrays
