// Small array helpers that many runtime tests share: reading values back and
// building arrays whose entries name their positions.
#pragma once

#include <arrays/Arrays.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TestArrays {

// Every element as a float, whatever the array's type and layout.
inline std::vector<float> floatsOf(const arrays::Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
}

// start, start + 1, ..., stop - 1.
inline std::vector<int> intRange(int start, int stop) {
  std::vector<int> out;
  for (int i = start; i < stop; ++i) out.push_back(i);
  return out;
}

// A [1, 1, n, dim] array whose row p holds start + p in every column, so a
// cache's contents read back as the positions it kept.
inline arrays::Array positionRows(std::int64_t start, std::int64_t n, std::int64_t dim = 1) {
  std::vector<float> data;
  for (std::int64_t p = 0; p < n; ++p) data.insert(data.end(), static_cast<std::size_t>(dim), float(start + p));
  return arrays::Array(data, {1, 1, n, dim});
}

// The positions a [.., .., n, dim] array made by positionRows holds, one per row.
inline std::vector<int> rowPositions(const arrays::Array& a) {
  auto all = a.toVector<float>();
  std::vector<int> out;
  for (std::int64_t p = 0; p < a.dim(2); ++p) out.push_back(int(all[static_cast<std::size_t>(p * a.dim(3))]));
  return out;
}

// Every element as an integer, in order.
inline std::vector<int> flatInts(const arrays::Array& a) {
  std::vector<int> out;
  for (float x : a.toVector<float>()) out.push_back(int(x));
  return out;
}

}  // namespace TestArrays
