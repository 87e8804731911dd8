/*
 * Holds the memory and indexing rules behind the array type. Constructors from values go through
 * empty(), which allocates a row-major buffer, and then fill it by a dispatch on the dtype;
 * fromBuffer() instead lays a checked view over an existing buffer. Handles share their Buffer by
 * shared pointer, and the last one to go releases it. Single elements are read by turning a
 * row-major index into a buffer offset through the strides, and the detail functions compute
 * shapes and strides for broadcasting.
 */
#include <arrays/Array.hpp>

#include <arrays/Detail.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Memory.hpp>

#include <sstream>

namespace arrays {

std::shared_ptr<Buffer> Buffer::allocate(std::size_t bytes) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Buffer> b(new Buffer());
  b->data_ = static_cast<std::byte*>(detail::allocate(bytes));
  b->size_ = bytes;
  // Tells the destructor that this memory must go back to the array allocator, with the size it
  // was asked for.
  b->allocated_ = true;
  return b;
}

// Leaves allocated_ false, so the destructor frees nothing itself; dropping owner_ is what lets
// the memory go.
std::shared_ptr<Buffer> Buffer::wrap(void* data, std::size_t bytes, std::shared_ptr<const void> owner, bool readOnly) {
  std::shared_ptr<Buffer> b(new Buffer());
  b->data_ = static_cast<std::byte*>(data);
  b->size_ = bytes;
  b->readOnly_ = readOnly;
  b->owner_ = std::move(owner);
  return b;
}

Buffer::~Buffer() {
  if (allocated_) detail::release(data_, size_);
}

// Works from the last axis back: (2,3,4) gives (12,4,1). A zero length counts as 1, so no stride
// becomes 0: (2,0,3) gives (3,3,1).
Strides rowMajorStrides(const Shape& shape) {
  Strides s(shape.size());
  std::int64_t acc = 1;
  for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
    s[d] = acc;
    acc *= std::max<std::int64_t>(shape[d], 1);
  }
  return s;
}

std::int64_t shapeSize(const Shape& shape) {
  std::int64_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) throw ArrayError("negative dimension in shape " + shapeToString(shape));
    // Tested before multiplying, because signed overflow is undefined behaviour; d != 0 guards the
    // division.
    if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / d)
      throw ArrayError("shape " + shapeToString(shape) + " has too many elements");
    n *= d;
  }
  return n;
}

std::string shapeToString(const Shape& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

// With 3 dimensions, -1 becomes 2, while -4 becomes -1 and throws. A zero-dimensional array has no
// valid axis.
int normalizeAxis(int axis, int ndim) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim)
    throw ArrayError("axis " + std::to_string(axis) + " is out of range for " + std::to_string(ndim) + " dimensions");
  return a;
}

Array::Array(float v) { initScalar(v, Dtype::Float32, true); }
Array::Array(double v) { initScalar(v, Dtype::Float32, true); }
Array::Array(int v) { initScalar(v, Dtype::Int32, true); }
Array::Array(std::int64_t v) {
  // The value is written directly afterwards, since initScalar takes a double, which cannot hold
  // every integer beyond 2^53.
  initScalar(0, Dtype::Int64, true);
  *mutableData<std::int64_t>() = v;
}
Array::Array(bool v) { initScalar(v ? 1 : 0, Dtype::Bool, true); }

Array Array::scalar(double v, Dtype dtype) {
  Array a;
  a.initScalar(v, dtype, false);
  return a;
}

void Array::initScalar(double v, Dtype dtype, bool weak) {
  *this = empty({}, dtype);
  // Must follow the assignment above, which replaces the whole handle and so resets the flag.
  weak_ = weak;
  detail::dispatch(dtype, [&]<class T>() { *mutableData<T>() = detail::store<T>(v); });
}

// Exactly one of `values` and `ints` is given, the other being null. Integers have their own path
// so that large int64 values are not rounded through a double. The count must match the shape, as
// the fill loop runs over `count`.
void Array::initFromDoubles(const double* values, const std::int64_t* ints, std::size_t count, Shape shape,
                            Dtype dtype) {
  if (shapeSize(shape) != static_cast<std::int64_t>(count))
    throw ArrayError(std::to_string(count) + " values do not fill shape " + shapeToString(shape));
  *this = empty(std::move(shape), dtype);
  detail::dispatch(dtype, [&]<class T>() {
    T* p = mutableData<T>();
    for (std::size_t i = 0; i < count; ++i) p[i] = values ? detail::store<T>(values[i]) : detail::store<T>(ints[i]);
  });
}

Array Array::fromBuffer(std::shared_ptr<Buffer> buffer, Dtype dtype, Shape shape, Strides strides,
                        std::int64_t offset) {
  if (!buffer) throw ArrayError("array view without a buffer");
  if (strides.size() != shape.size()) throw ArrayError("strides and shape differ in length");
  std::int64_t n = shapeSize(shape);
  // Lowest and highest element touched must lie inside the buffer.
  std::int64_t lo = offset, hi = offset;
  // A view without elements touches no memory, so its offset is not checked.
  if (n > 0) {
    for (std::size_t d = 0; d < shape.size(); ++d) {
      // Distance from the first to the last element along this axis; a negative stride extends the
      // range downwards. Shape (3) with stride -2 and offset 4 touches elements 4, 2 and 0, so lo
      // is 0 and hi is 4, and the buffer must hold at least 5.
      std::int64_t span = (shape[d] - 1) * strides[d];
      if (span < 0)
        lo += span;
      else
        hi += span;
    }
  }
  // Counts whole elements only: 10 bytes hold 2 of float32.
  std::int64_t capacity = static_cast<std::int64_t>(buffer->size() / sizeOf(dtype));
  if (n > 0 && (lo < 0 || hi >= capacity)) throw ArrayError("array view reaches outside its buffer");
  Array a;
  a.buffer_ = std::move(buffer);
  a.dtype_ = dtype;
  a.shape_ = std::move(shape);
  a.strides_ = std::move(strides);
  a.offset_ = offset;
  a.size_ = n;
  return a;
}

Array Array::empty(Shape shape, Dtype dtype) {
  std::int64_t n = shapeSize(shape);
  Array a;
  a.buffer_ = Buffer::allocate(static_cast<std::size_t>(n) * sizeOf(dtype));
  a.dtype_ = dtype;
  // Computed before the shape is moved away on the next line.
  a.strides_ = rowMajorStrides(shape);
  a.shape_ = std::move(shape);
  a.size_ = n;
  return a;
}

// Size and strides are filled in so that shape queries work, but without a buffer valid() is
// false.
Array Array::placeholder(Shape shape, Dtype dtype) {
  Array a;
  a.size_ = shapeSize(shape);
  a.strides_ = rowMajorStrides(shape);
  a.shape_ = std::move(shape);
  a.dtype_ = dtype;
  a.placeholder_ = true;
  return a;
}

std::int64_t Array::dim(int axis) const { return shape_[normalizeAxis(axis, ndim())]; }

bool Array::isContiguous() const {
  std::int64_t expect = 1;
  for (int d = ndim() - 1; d >= 0; --d) {
    // The stride of an axis of length 1 is never stepped along, so its value does not matter:
    // (3,1) with strides (1,0) is contiguous.
    if (shape_[d] != 1 && strides_[d] != expect) return false;
    expect *= shape_[d];
  }
  return true;
}

void Array::checkType(Dtype requested) const {
  // Comes before the buffer test because a placeholder has no buffer either and would get the less
  // helpful message.
  if (placeholder_) throw ArrayError("array " + shapeToString(shape_) + " is a placeholder without values");
  if (!buffer_) throw ArrayError("use of an empty array");
  if (requested != dtype_)
    throw ArrayError("array of dtype " + std::string(dtypeName(dtype_)) + " read as " +
                     std::string(dtypeName(requested)));
}

void Array::checkWritable() const {
  if (!buffer_) throw ArrayError("use of an empty array");
  if (buffer_->readOnly()) throw ArrayError("array is read-only (mapped from a file)");
}

namespace {
// Peels off the index of each axis from the last one back. For shape (2,3) with strides (1,2),
// flat index 4 is row 1, column 1, at offset 1*2 + 1*1 = 3. `flat` must lie in [0, size), which
// also means no axis is zero and the remainder is defined.
std::int64_t flatToOffset(const Shape& shape, const Strides& strides, std::int64_t offset, std::int64_t flat) {
  std::int64_t off = offset;
  for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
    off += (flat % shape[d]) * strides[d];
    flat /= shape[d];
  }
  return off;
}
}  // namespace

double Array::elementAsDouble(std::int64_t flat) const {
  if (!buffer_) throw ArrayError("use of an empty array");
  std::int64_t off = flatToOffset(shape_, strides_, offset_, flat);
  return detail::dispatch(dtype_, [&]<class T>() -> double {
    return static_cast<double>(detail::load(reinterpret_cast<const T*>(buffer_->data())[off]));
  });
}

// Used for the dtypes that are not floating; callers send floating ones to elementAsDouble.
std::int64_t Array::elementAsInt(std::int64_t flat) const {
  if (!buffer_) throw ArrayError("use of an empty array");
  std::int64_t off = flatToOffset(shape_, strides_, offset_, flat);
  return detail::dispatch(dtype_, [&]<class T>() -> std::int64_t {
    return detail::store<std::int64_t>(detail::load(reinterpret_cast<const T*>(buffer_->data())[off]));
  });
}

Array Array::astype(Dtype dtype) const { return arrays::astype(*this, dtype); }
Array Array::reshape(Shape shape) const { return arrays::reshape(*this, std::move(shape)); }
Array Array::transpose(std::vector<int> axes) const { return arrays::transpose(*this, std::move(axes)); }
Array Array::T() const { return arrays::transpose(*this); }
Array Array::flatten() const { return arrays::flatten(*this); }
Array Array::squeeze(int axis) const { return arrays::squeeze(*this, axis); }
Array Array::expandDims(int axis) const { return arrays::expandDims(*this, axis); }

std::string Array::toString() const {
  if (!buffer_) return "array(empty)";
  std::ostringstream os;
  os << "array(shape=" << shapeToString(shape_) << ", dtype=" << dtypeName(dtype_) << ", [";
  // Goes by row-major index, so a transposed view prints in its own order and not the buffer's. At
  // most 64 elements are shown.
  for (std::int64_t i = 0; i < size_ && i < 64; ++i) {
    if (i) os << ", ";
    if (isFloating(dtype_))
      os << elementAsDouble(i);
    else
      os << elementAsInt(i);
  }
  if (size_ > 64) os << ", ...";
  os << "])";
  return os.str();
}

namespace detail {

// Lines the shapes up at their last axes and treats missing leading axes as 1: (4,1,3) with (5,1)
// gives (4,5,3).
Shape broadcastShapes(const Shape& a, const Shape& b) {
  std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    std::int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      throw ArrayError("shapes " + shapeToString(a) + " and " + shapeToString(b) + " cannot be broadcast");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Strides that let `a` be read as if it had `shape`, without copying: stride 0 reads the same
// element again along an axis. (3,1) with strides (1,1) read as (2,3,4) gives (0,1,0). Only `a` is
// stretched, so an axis of `a` longer than 1 must match the target.
Strides broadcastStrides(const Array& a, const Shape& shape) {
  std::size_t n = shape.size();
  std::size_t an = a.shape().size();
  if (an > n) throw ArrayError("cannot broadcast " + shapeToString(a.shape()) + " to " + shapeToString(shape));
  Strides s(n, 0);
  for (std::size_t i = 0; i < an; ++i) {
    std::int64_t d = a.shape()[i];
    std::size_t j = n - an + i;
    if (d == shape[j])
      s[j] = d == 1 ? 0 : a.strides()[i];
    else if (d == 1)
      s[j] = 0;
    else
      throw ArrayError("cannot broadcast " + shapeToString(a.shape()) + " to " + shapeToString(shape));
  }
  return s;
}

Array contiguousCopy(const Array& a) {
  Array out = Array::empty(a.shape(), a.dtype());
  dispatch(a.dtype(), [&]<class T>() {
    mapInto<T, T>(
        out, [](T v) { return v; }, a);
  });
  return out;
}

// The result may share its buffer with `a`, so callers must not write to it.
Array ensureContiguous(const Array& a) { return a.isContiguous() ? a : contiguousCopy(a); }

}  // namespace detail
}  // namespace arrays
