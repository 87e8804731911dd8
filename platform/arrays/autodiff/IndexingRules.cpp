/*
 * Gathers that are differentiated with respect to the table, not the indices: a call whose indices
 * are tracked goes to withoutRule, and the rest are recorded. The backward closures hold the
 * table's shape, the indices and the axis, and add the cotangent into zeros of that shape, so
 * elements that no index picked get zero.
 */
#include <arrays/Creation.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>
#include <arrays/autodiff/Rules.hpp>
#include <arrays/autodiff/Tape.hpp>

namespace arrays::autodiff::rules {

Array take(const Array& a, const Array& indices, int axis) {
  if (tracked(indices))
    return withoutRule("take (with respect to its indices)", {&a, &indices},
                       [&] { return arrays::take(a, indices, axis); });
  // The closure uses ax as an iterator offset and compares it with d, so a negative axis has to be
  // resolved before it is captured.
  const int ax = normalizeAxis(axis, a.ndim());
  return record(
      "take", {&a}, [&] { return arrays::take(a, indices, axis); },
      [shape = a.shape(), indices, ax](const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
        // Gathered rows go back to where they came from, repeated
        // indices adding up: the gathered axis first, one row per
        // index, then scattered into the table and moved back.
        Shape rows(shape.begin(), shape.begin() + ax);
        // A table of {5, 4} gathered on axis 0 by indices of {2, 3} has a ct of {2, 3, 4}; rows
        // becomes {6, 4}, matching the indices flattened to 6.
        rows.push_back(indices.size());
        rows.insert(rows.end(), shape.begin() + ax + 1, shape.end());
        Array updates = arrays::moveaxis(arrays::reshape(ct, rows), ax, 0);
        Shape table{shape[ax]};
        for (int d = 0; d < static_cast<int>(shape.size()); ++d)
          if (d != ax) table.push_back(shape[d]);
        Array summed = arrays::scatterAdd(arrays::zeros(table, ct.dtype()), arrays::reshape(indices, {-1}),
                                          arrays::contiguous(updates));
        return {arrays::contiguous(arrays::moveaxis(summed, 0, ax))};
      });
}

Array takeAlongAxis(const Array& a, const Array& indices, int axis) {
  if (tracked(indices))
    return withoutRule("takeAlongAxis (with respect to its indices)", {&a, &indices},
                       [&] { return arrays::takeAlongAxis(a, indices, axis); });
  return record(
      "takeAlongAxis", {&a}, [&] { return arrays::takeAlongAxis(a, indices, axis); },
      [shape = a.shape(), indices, axis](const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
        return {arrays::scatterAddAxis(arrays::zeros(shape, ct.dtype()), indices, ct, axis)};
      });
}

}  // namespace arrays::autodiff::rules
