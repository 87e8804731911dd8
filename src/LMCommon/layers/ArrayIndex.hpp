// Index values that pick part of an array in one call, the way model code cuts
// token arrays: positions, ranges with a step, a new axis, an ellipsis and
// index arrays, applied left to right over the axes (Python-style).
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace LMCommon {

struct ArrayIndex {
  // start ..< stop by step; an absent bound is the axis' own end in the
  // step's direction. Bounds may be negative (counted from the end) and are
  // clamped to the axis.
  struct Slice {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> stop;
    std::int64_t step = 1;
  };
  struct NewAxis {};
  struct Ellipsis {};

  // A position removes its axis; an index array replaces its axis by the
  // index array's own axes.
  std::variant<std::int64_t, Slice, NewAxis, Ellipsis, arrays::Array> value;

  ArrayIndex(std::int64_t position) : value(position) {}
  ArrayIndex(int position) : value(static_cast<std::int64_t>(position)) {}
  ArrayIndex(Slice slice) : value(slice) {}
  ArrayIndex(arrays::Array indices) : value(std::move(indices)) {}

  static ArrayIndex slice(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::int64_t step = 1) {
    return Slice{start, stop, step};
  }
  // The whole axis.
  static ArrayIndex all() { return Slice{}; }
  static ArrayIndex newAxis() { return ArrayIndex(NewAxis{}); }
  static ArrayIndex ellipsis() { return ArrayIndex(Ellipsis{}); }

 private:
  explicit ArrayIndex(NewAxis n) : value(n) {}
  explicit ArrayIndex(Ellipsis e) : value(e) {}
};

// Applies the indices in order. Axes after the last index are taken whole;
// an ellipsis stands for as many whole axes as the other indices leave.
// Integers and one index array are combined as numpy does: when they are not
// next to each other, the index array's axes come first. Throws
// arrays::ArrayError for a position outside its axis, a step of 0, more
// indices than axes, two ellipses or more than one index array.
arrays::Array index(const arrays::Array& array, const std::vector<ArrayIndex>& indices);

}  // namespace LMCommon
