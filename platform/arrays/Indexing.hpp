// Gathering and scattering by index arrays, sorting and partial sorting.
// Index arrays may hold any integer dtype; negative indices count from the
// end of the axis; an index outside the axis is an error.
#pragma once

#include <arrays/Array.hpp>

namespace arrays {

// Elements of `a` at `indices` along `axis`: the result's shape is
// a.shape[:axis] + indices.shape + a.shape[axis+1:]. Without an axis the
// array is flattened first.
Array take(const Array& a, const Array& indices, int axis);
Array take(const Array& a, const Array& indices);
// indices has a's number of dimensions and broadcasts with a on every axis
// but `axis`; the result has the broadcast shape.
Array takeAlongAxis(const Array& a, const Array& indices, int axis);
// `a` with values written at indices along the axis (last write wins).
Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis);
// `a` with values added at indices along the axis (repeated indices add up).
Array scatterAddAxis(const Array& a, const Array& indices, const Array& values, int axis);
// `a` with updates added at a[indices[i], ...] along axis 0; updates has the
// shape indices.shape + a.shape[1:] (or broadcasts to it).
Array scatterAdd(const Array& a, const Array& indices, const Array& updates);
// The same, overwriting (last write wins).
Array scatter(const Array& a, const Array& indices, const Array& updates);

// Ascending and stable; NaN sorts last. Indices are uint32.
Array sort(const Array& a, int axis = -1);
Array argsort(const Array& a, int axis = -1);
// Along the axis, position kth holds the element that a full sort puts
// there, smaller-or-equal ones before it and larger-or-equal ones after.
Array partition(const Array& a, int kth, int axis = -1);
Array argpartition(const Array& a, int kth, int axis = -1);
// The k largest elements along the axis, in descending order.
Array topk(const Array& a, int k, int axis = -1);

}  // namespace arrays
