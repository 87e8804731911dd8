// Creating arrays: filled arrays, ranges, identity and triangular masks.
#pragma once

#include <arrays/Array.hpp>

namespace arrays {

Array zeros(const Shape& shape, Dtype dtype = Dtype::Float32);
Array ones(const Shape& shape, Dtype dtype = Dtype::Float32);
// `value` broadcast to `shape`; in its own dtype unless one is given.
Array full(const Shape& shape, const Array& value);
Array full(const Shape& shape, const Array& value, Dtype dtype);
Array zerosLike(const Array& a);
Array onesLike(const Array& a);
Array fullLike(const Array& a, const Array& value);

// start, start + step, ... below stop (above it for a negative step).
Array arange(double start, double stop, double step = 1.0, Dtype dtype = Dtype::Float32);
Array arange(std::int64_t start, std::int64_t stop, std::int64_t step = 1, Dtype dtype = Dtype::Int32);
Array arange(std::int64_t stop, Dtype dtype = Dtype::Int32);
Array linspace(double start, double stop, std::int64_t num, Dtype dtype = Dtype::Float32);
Array eye(std::int64_t n, std::int64_t m = -1, std::int64_t k = 0, Dtype dtype = Dtype::Float32);
Array identity(std::int64_t n, Dtype dtype = Dtype::Float32);
// Ones on and below diagonal k of an n x m matrix.
Array tri(std::int64_t n, std::int64_t m, std::int64_t k = 0, Dtype dtype = Dtype::Float32);
// The last two axes with elements above (tril) or below (triu) diagonal k zeroed.
Array tril(const Array& a, std::int64_t k = 0);
Array triu(const Array& a, std::int64_t k = 0);

}  // namespace arrays
