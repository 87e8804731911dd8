// The n-dimensional array: a shape, strides and an offset over a shared
// buffer (memory this library allocated, or a read-only map of a file).
// Arrays are values: operations return new arrays and never change their
// inputs; views (reshape, transpose, slice) share the buffer without copying.
#pragma once

#include <arrays/Dtype.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace arrays {

using Shape = std::vector<std::int64_t>;
using Strides = std::vector<std::int64_t>;  // in elements, not bytes

// Thrown for invalid arguments: shapes that do not broadcast, axes out of
// range, malformed files, ...
class ArrayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A block of bytes that arrays look into.
class Buffer {
 public:
  // Fresh memory from the array allocator (counted as active memory).
  static std::shared_ptr<Buffer> allocate(std::size_t bytes);
  // Memory owned by someone else (a file map); `owner` keeps it alive.
  static std::shared_ptr<Buffer> wrap(void* data, std::size_t bytes, std::shared_ptr<const void> owner, bool readOnly);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool readOnly() const { return readOnly_; }

 private:
  Buffer() = default;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  bool readOnly_ = false;
  bool allocated_ = false;
  std::shared_ptr<const void> owner_;
};

// The C++ storage type of each dtype and back.
template <class T>
constexpr Dtype dtypeOf() {
  if constexpr (std::is_same_v<T, bool>)
    return Dtype::Bool;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return Dtype::UInt8;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return Dtype::UInt16;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return Dtype::UInt32;
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return Dtype::Int8;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return Dtype::Int16;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return Dtype::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>)
    return Dtype::Int64;
  else if constexpr (std::is_same_v<T, Float16>)
    return Dtype::Float16;
  else if constexpr (std::is_same_v<T, BFloat16>)
    return Dtype::BFloat16;
  else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
    return Dtype::Float32;
  else
    static_assert(sizeof(T) == 0, "type without an array dtype");
}

class Array {
 public:
  // An empty handle (no buffer); valid() is false. Useful as "no array".
  Array() = default;

  // Scalars written in code are "weak": in a mixed operation they take the
  // other operand's dtype (x * 0.5f keeps bfloat16 x bfloat16), as long as
  // that does not lose the kind (an int array times 0.5 gives float32).
  Array(float v);
  Array(double v);
  Array(int v);
  Array(std::int64_t v);
  Array(bool v);

  // A zero-dimensional array of the given dtype (not weak).
  static Array scalar(double v, Dtype dtype);

  // Copies `values` into a new array of `shape` (one dimension when absent),
  // stored as `dtype` (the natural dtype of T when absent).
  template <class T>
  Array(const std::vector<T>& values, Shape shape);
  template <class T>
  explicit Array(const std::vector<T>& values) : Array(values, Shape{static_cast<std::int64_t>(values.size())}) {}
  template <class T>
  Array(std::initializer_list<T> values, Shape shape) : Array(std::vector<T>(values), std::move(shape)) {}
  template <class T>
  Array(const std::vector<T>& values, Shape shape, Dtype dtype);

  // A view over `buffer`; checks that every element lies inside it.
  static Array fromBuffer(std::shared_ptr<Buffer> buffer, Dtype dtype, Shape shape, Strides strides,
                          std::int64_t offset);
  // A new row-major array whose contents are not initialised.
  static Array empty(Shape shape, Dtype dtype);
  // An array with a shape and dtype but no memory: model parameters before
  // their weights are loaded. valid() is false; reading it throws.
  static Array placeholder(Shape shape, Dtype dtype);

  bool valid() const { return buffer_ != nullptr; }
  bool isPlaceholder() const { return placeholder_; }
  Dtype dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  // Length of one axis; negative axes count from the end.
  std::int64_t dim(int axis) const;
  int ndim() const { return static_cast<int>(shape_.size()); }
  std::int64_t size() const { return size_; }
  std::size_t itemsize() const { return sizeOf(dtype_); }
  std::size_t nbytes() const { return static_cast<std::size_t>(size_) * itemsize(); }
  const Strides& strides() const { return strides_; }
  std::int64_t offset() const { return offset_; }
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }
  bool weak() const { return weak_; }
  // The gradient tape's node that made this array (0: none). Only the tape
  // sets it, inside a gradient scope; copies of the handle share it.
  std::uint64_t tapeNode() const { return tapeNode_; }
  void setTapeNode(std::uint64_t node) { tapeNode_ = node; }

  // Row-major with no gaps (every reshape of it is a view).
  bool isContiguous() const;

  // Pointer to the element at the array's offset; elements are found through
  // strides(). T must be the storage type of dtype().
  template <class T>
  const T* data() const {
    static_assert(!std::is_same_v<T, double>, "arrays hold no float64");
    checkType(dtypeOf<T>());
    return reinterpret_cast<const T*>(buffer_->data()) + offset_;
  }
  const std::byte* rawData() const { return buffer_->data() + offset_ * static_cast<std::int64_t>(itemsize()); }
  // Writable pointer; only for arrays made by the caller that no one else
  // holds yet (kernels filling their output).
  template <class T>
  T* mutableData() {
    static_assert(!std::is_same_v<T, double>, "arrays hold no float64");
    checkType(dtypeOf<T>());
    checkWritable();
    return reinterpret_cast<T*>(buffer_->data()) + offset_;
  }
  std::byte* mutableRawData() {
    checkWritable();
    return buffer_->data() + offset_ * static_cast<std::int64_t>(itemsize());
  }

  // The single element of a one-element array, converted to T (any
  // arithmetic type).
  template <class T>
  T item() const;
  // All elements in row-major order, converted to T.
  template <class T>
  std::vector<T> toVector() const;

  // Member forms of the most used operations, as model code writes them.
  Array astype(Dtype dtype) const;
  Array reshape(Shape shape) const;
  Array transpose(std::vector<int> axes) const;
  Array T() const;  // all axes reversed
  Array flatten() const;
  Array squeeze(int axis) const;
  Array expandDims(int axis) const;

  // Multi-line text of shape, dtype and values (for tests and debugging).
  std::string toString() const;

 private:
  void checkType(Dtype requested) const;
  void checkWritable() const;
  void initScalar(double v, Dtype dtype, bool weak);
  void initFromDoubles(const double* values, const std::int64_t* ints, std::size_t count, Shape shape, Dtype dtype);
  double elementAsDouble(std::int64_t flat) const;
  std::int64_t elementAsInt(std::int64_t flat) const;

  std::shared_ptr<Buffer> buffer_;
  Shape shape_;
  Strides strides_;
  std::int64_t offset_ = 0;
  std::int64_t size_ = 0;
  std::uint64_t tapeNode_ = 0;
  Dtype dtype_ = Dtype::Float32;
  bool weak_ = false;
  bool placeholder_ = false;
};

// Row-major strides of a shape.
Strides rowMajorStrides(const Shape& shape);
// Number of elements of a shape (1 for a scalar); throws on overflow.
std::int64_t shapeSize(const Shape& shape);
std::string shapeToString(const Shape& shape);
// Turns a possibly negative axis into an index in [0, ndim); throws when out
// of range.
int normalizeAxis(int axis, int ndim);

// ---- template definitions -------------------------------------------------

template <class E>
Array::Array(const std::vector<E>& values, Shape shape) : Array(values, std::move(shape), dtypeOf<E>()) {}

template <class E>
Array::Array(const std::vector<E>& values, Shape shape, Dtype dtype) {
  if constexpr (std::is_same_v<E, Float16>) {
    std::vector<double> d(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) d[i] = float16ToFloat(values[i].bits);
    initFromDoubles(d.data(), nullptr, d.size(), std::move(shape), dtype);
  } else if constexpr (std::is_same_v<E, BFloat16>) {
    std::vector<double> d(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) d[i] = bfloat16ToFloat(values[i].bits);
    initFromDoubles(d.data(), nullptr, d.size(), std::move(shape), dtype);
  } else if constexpr (std::is_integral_v<E>) {
    std::vector<std::int64_t> d(values.begin(), values.end());
    initFromDoubles(nullptr, d.data(), d.size(), std::move(shape), dtype);
  } else {
    std::vector<double> d(values.begin(), values.end());
    initFromDoubles(d.data(), nullptr, d.size(), std::move(shape), dtype);
  }
}

namespace detail {
// A floating value as the integer type E, as astype converts: toward zero, saturating at E's
// limits, NaN as 0. A plain cast of an out-of-range value is undefined behaviour.
template <class E>
E saturatingCast(double v) {
  if (v != v) return E{0};
  constexpr double lowest = static_cast<double>(std::numeric_limits<E>::lowest());
  // 2^bits, exactly representable, is the first value above E's maximum.
  constexpr double above = static_cast<double>(std::numeric_limits<E>::max() / 2 + 1) * 2.0;
  if (v <= lowest) return std::numeric_limits<E>::lowest();
  if (v >= above) return std::numeric_limits<E>::max();
  return static_cast<E>(v);
}
}  // namespace detail

template <class E>
E Array::item() const {
  if (size_ != 1) throw ArrayError("item() needs an array of one element, got shape " + shapeToString(shape_));
  if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool>)
    return isFloating(dtype_) ? detail::saturatingCast<E>(elementAsDouble(0)) : static_cast<E>(elementAsInt(0));
  else if constexpr (std::is_same_v<E, bool>)
    return elementAsDouble(0) != 0.0;
  else
    return static_cast<E>(elementAsDouble(0));
}

template <class E>
std::vector<E> Array::toVector() const {
  std::vector<E> out(static_cast<std::size_t>(size_));
  for (std::int64_t i = 0; i < size_; ++i) {
    if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool>) {
      out[i] = isFloating(dtype_) ? detail::saturatingCast<E>(elementAsDouble(i)) : static_cast<E>(elementAsInt(i));
    } else if constexpr (std::is_same_v<E, bool>) {
      out[i] = elementAsDouble(i) != 0.0;
    } else {
      out[i] = static_cast<E>(elementAsDouble(i));
    }
  }
  return out;
}

}  // namespace arrays
