/*
 * Applies a list of mixed index values to an array as a chain of slices, squeezes, expansions and
 * takes. A first pass counts and checks the indices, so that the width of an ellipsis is known
 * before anything is cut. The second pass rewrites the working array one index at a time and
 * tracks the axis that comes next. A final transpose handles an index array whose axes have to
 * move to the front.
 */
#include <LMCommon/layers/ArrayIndex.hpp>

#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>

#include <string>

namespace LMCommon {

namespace {

bool consumesAxis(const ArrayIndex& index) {
  return !std::holds_alternative<ArrayIndex::NewAxis>(index.value) &&
         !std::holds_alternative<ArrayIndex::Ellipsis>(index.value);
}

bool isAdvanced(const ArrayIndex& index) {
  return std::holds_alternative<std::int64_t>(index.value) || std::holds_alternative<arrays::Array>(index.value);
}

// Whether integers and the index array are split by some other index, which
// makes numpy put the index array's axes first.
bool advancedIndicesSeparated(const std::vector<ArrayIndex>& indices) {
  // If nothing advanced is found, first stays at the size and last at 0, so the second loop does
  // not run.
  std::size_t first = indices.size(), last = 0;
  for (std::size_t i = 0; i < indices.size(); ++i)
    if (isAdvanced(indices[i])) {
      if (first == indices.size()) first = i;
      last = i;
    }
  for (std::size_t i = first + 1; i < last; ++i)
    if (!isAdvanced(indices[i])) return true;
  return false;
}

}  // namespace

arrays::Array index(const arrays::Array& array, const std::vector<ArrayIndex>& indices) {
  int consumed = 0, ellipses = 0, indexArrays = 0;
  for (const auto& index : indices) {
    if (consumesAxis(index)) ++consumed;
    if (std::holds_alternative<ArrayIndex::Ellipsis>(index.value)) ++ellipses;
    if (std::holds_alternative<arrays::Array>(index.value)) ++indexArrays;
  }
  if (ellipses > 1) throw arrays::ArrayError("index: more than one ellipsis");
  if (indexArrays > 1) throw arrays::ArrayError("index: more than one index array");
  if (consumed > array.ndim())
    throw arrays::ArrayError("index: " + std::to_string(consumed) + " indices for an array of " +
                             std::to_string(array.ndim()) + " dimensions");

  arrays::Array out = array;
  int axis = 0;  // the axis of `out` the next index applies to
  int arrayAxis = 0, arrayDims = 0;
  for (const auto& index : indices) {
    if (const auto* position = std::get_if<std::int64_t>(&index.value)) {
      std::int64_t n = out.shape()[axis];
      std::int64_t p = *position < 0 ? *position + n : *position;
      if (p < 0 || p >= n)
        throw arrays::ArrayError("index: " + std::to_string(*position) + " is outside an axis of size " +
                                 std::to_string(n));
      // The axis disappears, so `axis` is not advanced: with shape {2, 3, 4} and positions 1, 2
      // the second position applies to the size-3 axis that has moved to 0.
      out = arrays::squeeze(arrays::sliceAxis(out, axis, p, p + 1), axis);
    } else if (const auto* slice = std::get_if<ArrayIndex::Slice>(&index.value)) {
      if (slice->step == 0) throw arrays::ArrayError("index: a slice step of 0");
      std::int64_t n = out.shape()[axis];
      bool forward = slice->step > 0;
      // -n-1 lands just before the first element once the axis size is added.
      std::int64_t start = slice->start.value_or(forward ? 0 : n - 1);
      // For a size of 5 a full reversed slice runs from 4 to -6; a stop of -1 would mean element 4
      // and select nothing.
      std::int64_t stop = slice->stop.value_or(forward ? n : -n - 1);
      out = arrays::sliceAxis(out, axis, start, stop, slice->step);
      ++axis;
    } else if (std::holds_alternative<ArrayIndex::NewAxis>(index.value)) {
      out = arrays::expandDims(out, axis);
      ++axis;
    } else if (std::holds_alternative<ArrayIndex::Ellipsis>(index.value)) {
      // Uses the rank of the original array, because `out` may have lost or gained axes by now.
      // With 4 axes and two consuming indices it skips 2; when the others use up every axis it
      // skips none.
      axis += array.ndim() - consumed;
    } else {
      const auto& positions = std::get<arrays::Array>(index.value);
      out = arrays::take(out, positions, axis);
      arrayAxis = axis;
      arrayDims = positions.ndim();
      axis += arrayDims;
    }
  }

  // Example: shape {2, 3, 4} indexed by position 0, a whole axis and 5 indices gives {3, 5} with
  // arrayAxis 1. The order {1, 0} then makes it {5, 3}. With arrayAxis 0 the axes are already in
  // front.
  if (arrayDims > 0 && arrayAxis > 0 && advancedIndicesSeparated(indices)) {
    std::vector<int> order;
    for (int d = arrayAxis; d < arrayAxis + arrayDims; ++d) order.push_back(d);
    for (int d = 0; d < out.ndim(); ++d)
      if (d < arrayAxis || d >= arrayAxis + arrayDims) order.push_back(d);
    out = arrays::transpose(out, order);
  }
  return out;
}

}  // namespace LMCommon
