/*
 * Creates arrays by allocating the output and filling it through dispatch, which picks the storage
 * type, with detail::store converting computed values to it. The remaining functions are composed
 * from these: ones and the "like" forms go through full or zeros, identity through eye, and tril
 * and triu select with a mask from tri.
 */
#include <arrays/Creation.hpp>

#include <arrays/Detail.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>

#include <cmath>

namespace arrays {

using detail::dispatch;

Array full(const Shape& shape, const Array& value, Dtype dtype) {
  // Casting first lets mapInto read and write one type T; it also broadcasts the value to the
  // output's shape.
  Array v = value.dtype() == dtype ? value : astype(value, dtype);
  Array out = Array::empty(shape, dtype);
  dispatch(dtype, [&]<class T>() {
    detail::mapInto<T, T>(
        out, [](T x) { return x; }, v);
  });
  return out;
}

Array full(const Shape& shape, const Array& value) { return full(shape, value, value.dtype()); }
Array zeros(const Shape& shape, Dtype dtype) {
  Array out = Array::empty(shape, dtype);
  // All-zero bytes mean zero in each of the dtypes, floats included, so no dispatch is needed.
  if (out.nbytes()) std::memset(out.mutableRawData(), 0, out.nbytes());
  return out;
}
Array ones(const Shape& shape, Dtype dtype) { return full(shape, Array(1), dtype); }
Array zerosLike(const Array& a) { return zeros(a.shape(), a.dtype()); }
Array onesLike(const Array& a) { return ones(a.shape(), a.dtype()); }
Array fullLike(const Array& a, const Array& value) { return full(a.shape(), value, a.dtype()); }

Array arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step))
    throw ArrayError("arange: step must be non-zero and bounds finite");
  // From 0 to 1 by 0.3 this is ceil(3.33) = 4 values. A step pointing away from stop gives a
  // negative count and so an empty array.
  double count = std::ceil((stop - start) / step);
  std::int64_t n = count > 0 ? static_cast<std::int64_t>(count) : 0;
  Array out = Array::empty({n}, dtype);
  dispatch(dtype, [&]<class T>() {
    T* p = out.mutableData<T>();
    // Multiplying by i instead of adding step repeatedly keeps rounding errors from building up.
    for (std::int64_t i = 0; i < n; ++i) p[i] = detail::store<T>(start + static_cast<double>(i) * step);
  });
  return out;
}

Array arange(std::int64_t start, std::int64_t stop, std::int64_t step, Dtype dtype) {
  if (step == 0) throw ArrayError("arange: step must be non-zero");
  std::int64_t n = 0;
  // Division rounded up in integers: 0 to 10 by 3 gives 12 / 3 = 4 values, and 10 to 0 by -4 gives
  // 13 / 4 = 3, namely 10, 6 and 2.
  if (step > 0 && stop > start) n = (stop - start + step - 1) / step;
  if (step < 0 && stop < start) n = (start - stop + (-step) - 1) / (-step);
  Array out = Array::empty({n}, dtype);
  dispatch(dtype, [&]<class T>() {
    T* p = out.mutableData<T>();
    for (std::int64_t i = 0; i < n; ++i) p[i] = detail::store<T>(start + i * step);
  });
  return out;
}

Array arange(std::int64_t stop, Dtype dtype) { return arange(std::int64_t{0}, stop, std::int64_t{1}, dtype); }

Array linspace(double start, double stop, std::int64_t num, Dtype dtype) {
  if (num < 0) throw ArrayError("linspace: negative count");
  Array out = Array::empty({num}, dtype);
  dispatch(dtype, [&]<class T>() {
    T* p = out.mutableData<T>();
    // One value yields just start, avoiding a division by zero. The last of several is set to stop
    // itself, so rounding cannot miss it.
    double step = num > 1 ? (stop - start) / static_cast<double>(num - 1) : 0.0;
    for (std::int64_t i = 0; i < num; ++i)
      p[i] = detail::store<T>(i == num - 1 && num > 1 ? stop : start + step * static_cast<double>(i));
  });
  return out;
}

Array eye(std::int64_t n, std::int64_t m, std::int64_t k, Dtype dtype) {
  if (m < 0) m = n;
  Array out = zeros({n, m}, dtype);
  dispatch(dtype, [&]<class T>() {
    T* p = out.mutableData<T>();
    // Row i has its one at column i + k, if that exists. In a 3 x 3 array with k = 1, rows 0 and 1
    // are set and row 2 stays zero.
    for (std::int64_t i = 0; i < n; ++i)
      if (i + k >= 0 && i + k < m) p[i * m + i + k] = detail::store<T>(1);
  });
  return out;
}

Array identity(std::int64_t n, Dtype dtype) { return eye(n, n, 0, dtype); }

Array tri(std::int64_t n, std::int64_t m, std::int64_t k, Dtype dtype) {
  Array out = Array::empty({n, m}, dtype);
  dispatch(dtype, [&]<class T>() {
    T* p = out.mutableData<T>();
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < m; ++j) p[i * m + j] = detail::store<T>(j <= i + k ? 1 : 0);
  });
  return out;
}

Array tril(const Array& a, std::int64_t k) {
  if (a.ndim() < 2) throw ArrayError("tril needs at least two dimensions");
  Array mask = tri(a.dim(-2), a.dim(-1), k, Dtype::Bool);
  // The two-axis mask broadcasts over leading axes, and the zero takes a's dtype so both choices
  // agree.
  return where(mask, a, zerosLike(Array::scalar(0, a.dtype())));
}

Array triu(const Array& a, std::int64_t k) {
  if (a.ndim() < 2) throw ArrayError("triu needs at least two dimensions");
  // Marks what lies strictly below diagonal k, hence k - 1 and the swapped arguments to where.
  Array mask = tri(a.dim(-2), a.dim(-1), k - 1, Dtype::Bool);
  return where(mask, zerosLike(Array::scalar(0, a.dtype())), a);
}

}  // namespace arrays
