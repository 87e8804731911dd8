/*
 * Operations that rearrange, repeat, cut out or join elements, so each backward product is the
 * opposite movement applied to the cotangent. The closures save shapes, axes, bounds and lengths
 * and no input array, so recording these operations does not keep their inputs' buffers alive.
 */
#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/autodiff/Rules.hpp>
#include <arrays/autodiff/Tape.hpp>

#include <algorithm>

namespace arrays::autodiff::rules {

namespace {
// The cotangent back in the input's shape (views that only relabel axes).
Backward backToShape(const Shape& shape) {
  // Reshape, squeeze and expandDims keep the element order, so the saved shape is enough to undo
  // them: {1, 3, 1} squeezed to {3} goes back without knowing which axes went.
  return
      [shape](const Array& ct, const std::vector<bool>&) -> std::vector<Array> { return {arrays::reshape(ct, shape)}; };
}
}  // namespace

Array reshape(const Array& a, const Shape& shape) {
  return record(
      "reshape", {&a}, [&] { return arrays::reshape(a, shape); }, backToShape(a.shape()));
}

Array squeeze(const Array& a, const std::vector<int>& axes) {
  return record(
      "squeeze", {&a}, [&] { return arrays::squeeze(a, axes); }, backToShape(a.shape()));
}

Array squeezeAll(const Array& a) {
  return record(
      "squeeze", {&a}, [&] { return arrays::squeeze(a); }, backToShape(a.shape()));
}

Array expandDims(const Array& a, const std::vector<int>& axes) {
  return record(
      "expandDims", {&a}, [&] { return arrays::expandDims(a, axes); }, backToShape(a.shape()));
}

Array transpose(const Array& a, const std::vector<int>& axes) {
  return record(
      "transpose", {&a}, [&] { return arrays::transpose(a, axes); },
      [axes, nd = a.ndim()](const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
        // The inverse permutation: axes {2, 0, 1} gives {1, 2, 0}. An input of {2, 3, 4} becomes
        // {4, 2, 3} going forward, and its cotangent returns to {2, 3, 4}.
        std::vector<int> inverse(axes.size());
        for (std::size_t i = 0; i < axes.size(); ++i) inverse[normalizeAxis(axes[i], nd)] = static_cast<int>(i);
        return {arrays::transpose(ct, inverse)};
      });
}

Array broadcastTo(const Array& a, const Shape& shape) {
  return record(
      "broadcastTo", {&a}, [&] { return arrays::broadcastTo(a, shape); },
      [from = a.shape()](const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
        // An element that was repeated gets the sum over its copies: from {3, 1} to {3, 4}, each
        // of the three collects four cotangents.
        return {sumToShape(ct, from)};
      });
}

Array copy(const Array& a, bool onlyWhenNeeded) {
  // The values are those of a whichever branch runs, so the cotangent passes through unchanged.
  return record(
      "copy", {&a}, [&] { return onlyWhenNeeded ? arrays::contiguous(a) : arrays::copy(a); },
      [](const Array& ct, const std::vector<bool>&) -> std::vector<Array> { return {ct}; });
}

Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& steps) {
  // Elements outside the slice had no part in the result and get zero. Length 5 sliced from 1 to 5
  // in steps of 2 takes elements 1 and 3, so ct = {p, q} goes back as {0, p, 0, q, 0}.
  return record(
      "slice", {&a}, [&] { return arrays::slice(a, start, stop, steps); },
      [shape = a.shape(), dtype = a.dtype(), start, stop, steps](const Array& ct, const std::vector<bool>&)
          -> std::vector<Array> { return {arrays::sliceUpdate(arrays::zeros(shape, dtype), ct, start, stop, steps)}; });
}

Array concatenate(const std::vector<Array>& arrays, int axis) {
  std::vector<const Array*> inputs;
  for (const Array& a : arrays) inputs.push_back(&a);
  std::vector<std::int64_t> lengths;
  int ax = arrays.empty() ? 0 : normalizeAxis(axis, arrays[0].ndim());
  // This runs before the plain operation has seen the inputs, so an array with too few axes gets
  // length 0 here rather than a read past its shape.
  for (const Array& a : arrays) lengths.push_back(a.ndim() > ax ? a.shape()[ax] : 0);
  return record(
      "concatenate", inputs, [&] { return arrays::concatenate(arrays, axis); },
      [lengths, ax](const Array& ct, const std::vector<bool>& needed) -> std::vector<Array> {
        std::vector<Array> out;
        std::int64_t at = 0;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
          // Lengths {2, 3} take 0 to 2 and 2 to 5 of ct. The offset moves on for inputs that need
          // no gradient too, or later pieces would be cut from the wrong place.
          out.push_back(needed[i] ? arrays::sliceAxis(ct, ax, at, at + lengths[i]) : Array());
          at += lengths[i];
        }
        return out;
      });
}

Array pad(const Array& a, const std::vector<int>& axes,
          const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, const Array& value) {
  if (tracked(value))
    return withoutRule("pad (with respect to its value)", {&a, &value},
                       [&] { return arrays::pad(a, axes, widths, value); });
  // b and e bound the original block inside the padded result; axes not listed keep their full
  // range. Length 4 padded by 2 before and 1 after is 7 long with the block at 2 to 6. The
  // cotangent of the padding is dropped, since value is untracked here.
  Shape b(a.ndim(), 0), e = a.shape();
  for (std::size_t i = 0; i < axes.size() && i < widths.size(); ++i) {
    int ax = normalizeAxis(axes[i], a.ndim());
    b[ax] = widths[i].first;
    e[ax] = widths[i].first + a.shape()[ax];
  }
  return record(
      "pad", {&a}, [&] { return arrays::pad(a, axes, widths, value); },
      [b, e](const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
        return {arrays::contiguous(arrays::slice(ct, b, e))};
      });
}

}  // namespace arrays::autodiff::rules
