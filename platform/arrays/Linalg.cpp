/*
 * Multiplies matrices held in strided arrays, batched over their leading axes, by handing raw
 * pointers and strides to a gemm kernel. The product settles dtypes and shapes first, then brings
 * both operands into a layout the kernel can read, copying when the strides do not fit, and runs
 * either one large product or one per batch entry. The batch helpers turn an entry number into an
 * element offset and expect a batch shape that already passed the broadcast check. Output is
 * written to a fresh float32 array and converted to the promoted dtype last.
 */
#include <arrays/Linalg.hpp>
#include <arrays/autodiff/Rules.hpp>

#include <arrays/Layout.hpp>
#include <arrays/kernels/Gemm.hpp>
#include <arrays/kernels/StageClock.hpp>

#include <algorithm>
#include <string>

namespace arrays {
namespace matrix {

kernels::ScalarType scalarType(Dtype d, const char* op) {
  switch (d) {
    case Dtype::Float32: return kernels::ScalarType::Float32;
    case Dtype::Float16: return kernels::ScalarType::Float16;
    case Dtype::BFloat16: return kernels::ScalarType::BFloat16;
    default:
      throw ArrayError(std::string(op) + ": only float32, float16 and bfloat16 arrays are supported, got " +
                       std::string(dtypeName(d)));
  }
}

Shape broadcastBatch(const Shape& a, const Shape& b, const char* op) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter shape is aligned to the right and its missing leading axes count as 1, so {3}
    // against {2, 3} gives {2, 3}.
    std::int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    std::int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1) {
      throw ArrayError(std::string(op) + ": batch shapes " + shapeToString(a) + " and " + shapeToString(b) +
                       " do not broadcast");
    }
    // Taking the other length when one is 1 also lets 1 against 0 give 0, which a maximum would
    // get wrong.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Shape batchShape(const Array& a) {
  const Shape& s = a.shape();
  // The minimum keeps the end iterator from running before the start for arrays with fewer than
  // two axes; they get an empty batch shape.
  return Shape(s.begin(), s.end() - std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(s.size())));
}

Strides batchStrides(const Array& a, const Shape& batch) {
  const int nb = std::max(0, a.ndim() - 2);
  Strides out(batch.size(), 0);
  for (int i = 0; i < nb; ++i) {
    // Right-aligns a's batch axes within `batch`, which must have at least as many: one axis of
    // length 3 in a {2, 3} batch lands at index 1, and index 0 keeps stride 0.
    std::size_t at = batch.size() - static_cast<std::size_t>(nb) + static_cast<std::size_t>(i);
    out[at] = a.shape()[i] == 1 ? 0 : a.strides()[i];
  }
  return out;
}

std::int64_t batchOffset(std::int64_t flat, const Shape& batch, const Strides& strides) {
  std::int64_t off = 0;
  // Peels off the index of each axis from the last to the first. For flat 4 in a {2, 3} batch, 4 %
  // 3 = 1 and 4 / 3 = 1, so the offset is strides[1] + strides[0]. No batch length may be 0, since
  // it is a divisor; matmul gets here only with a non-empty output.
  for (int d = static_cast<int>(batch.size()) - 1; d >= 0; --d) {
    off += (flat % batch[d]) * strides[d];
    flat /= batch[d];
  }
  return off;
}

bool sharedAcrossBatch(const Strides& strides) {
  return std::all_of(strides.begin(), strides.end(), [](std::int64_t s) { return s == 0; });
}

const std::byte* elementPointer(const Array& a, std::int64_t elementOffset) {
  return a.rawData() + elementOffset * static_cast<std::int64_t>(a.itemsize());
}

bool batchFoldsIntoRows(const Array& a, std::int64_t& rowStride) {
  // Axes of length 1 never move the pointer; the others must nest exactly.
  const int rowAxis = a.ndim() - 2;
  std::int64_t expect = -1;
  rowStride = 0;
  for (int d = rowAxis; d >= 0; --d) {
    if (a.shape()[d] == 1) continue;
    if (expect < 0) {
      rowStride = a.strides()[d];
    } else if (a.strides()[d] != expect) {
      return false;
    }
    // The next longer axis outwards must step exactly over this one. With shape {4, 3, 5} and
    // strides {15, 5, 1} the rows step by 5, 15 is expected next and found, so the 12 rows form
    // one run.
    expect = a.strides()[d] * a.shape()[d];
  }
  return true;
}

}  // namespace matrix

namespace {

using kernels::ScalarType;

// A matrix operand of the kernels: rows × cols with unit column stride and
// row stride `ld`, or (transposed) stored as cols × rows.
struct Operand {
  // Holding the array here keeps a temporary copy alive while the kernel reads through raw
  // pointers into it.
  Array array;
  bool transposed = false;
  std::int64_t ld = 0;
};

// Reads the last two axes of `a` (rows × cols) as a row-major or, when
// allowed, a column-major matrix; anything else is copied first.
Operand classify(const Array& a, bool allowTransposed) {
  const int nd = a.ndim();
  const std::int64_t rows = a.shape()[nd - 2], cols = a.shape()[nd - 1];
  const std::int64_t sr = a.strides()[nd - 2], sc = a.strides()[nd - 1];
  // The stride of an axis of length 1 is never used, so it may have any value. Rows must lie at
  // least `cols` apart, which sends broadcast rows with stride 0 to the copy.
  if ((cols == 1 || sc == 1) && (rows == 1 || sr >= std::max<std::int64_t>(cols, 1))) {
    return {a, false, rows == 1 ? cols : sr};
  }
  // The mirrored test: neighbours down a column are adjacent and the columns lie at least `rows`
  // apart, as in a transposed view, which is thus read without a copy.
  if (allowTransposed && (rows == 1 || sr == 1) && (cols == 1 || sc >= std::max<std::int64_t>(rows, 1))) {
    return {a, true, cols == 1 ? rows : sc};
  }
  Array copy = contiguous(a);
  return {copy, false, cols};
}

}  // namespace

Array matmul(const Array& a0, const Array& b0) {
  // While recording, the whole product is left to the autodiff rule, before any check below.
  if (autodiff::recording()) return autodiff::rules::matmul(a0, b0);
  const char* op = "matmul";
  const kernels::StageScope stage(kernels::Stage::projection);
  if (!a0.valid() || !b0.valid()) throw ArrayError("matmul: empty array handle");
  if (a0.ndim() == 0 || b0.ndim() == 0) {
    throw ArrayError("matmul: operands need at least one dimension, got shapes " + shapeToString(a0.shape()) + " and " +
                     shapeToString(b0.shape()));
  }
  const ScalarType at = matrix::scalarType(a0.dtype(), op);
  const ScalarType bt = matrix::scalarType(b0.dtype(), op);
  // A 1-D operand becomes a matrix with one row or one column, so that everything below deals with
  // at least two axes. The added axis is dropped again at the end.
  Array a = a0.ndim() == 1 ? a0.reshape({1, a0.dim(0)}) : a0;
  Array b = b0.ndim() == 1 ? b0.reshape({b0.dim(0), 1}) : b0;
  const std::int64_t M = a.dim(-2), K = a.dim(-1), N = b.dim(-1);
  if (b.dim(-2) != K) {
    throw ArrayError("matmul: inner dimensions differ: shapes " + shapeToString(a0.shape()) + " and " +
                     shapeToString(b0.shape()));
  }
  const Shape batch = matrix::broadcastBatch(matrix::batchShape(a), matrix::batchShape(b), op);
  Shape outShape = batch;
  outShape.push_back(M);
  outShape.push_back(N);
  Array out = Array::empty(outShape, Dtype::Float32);

  if (out.size() > 0) {
    float* c = out.mutableData<float>();
    std::int64_t count = 1;
    for (std::int64_t d : batch) count *= d;
    // With an inner length of 0 each output element is an empty sum, so it is 0 and must be
    // written explicitly.
    if (K == 0) {
      std::fill(c, c + out.size(), 0.0f);
    } else {
      // Only the right operand may stay transposed, because the kernel calls below pass a
      // transposed flag for that side alone.
      Operand oa = classify(a, false);
      Operand ob = classify(b, true);
      const Strides sa = matrix::batchStrides(oa.array, batch);
      const Strides sb = matrix::batchStrides(ob.array, batch);
      const kernels::MatrixRef rb0{matrix::elementPointer(ob.array, 0), bt, static_cast<std::size_t>(ob.ld)};
      std::int64_t foldStride = 0;
      std::int64_t aCount = 1;
      for (std::int64_t d : matrix::batchShape(oa.array)) aCount *= d;
      // Folding needs one right matrix for the whole batch and a left operand that supplies every
      // entry itself, not by broadcasting. A left shape of [8, 16, 32] times [32, 64] then runs as
      // one product of 128 rows instead of eight of 16.
      if (count > 1 && matrix::sharedAcrossBatch(sb) && aCount == count &&
          matrix::batchFoldsIntoRows(oa.array, foldStride) && foldStride >= K) {
        // One product with the whole batch as rows: the weights are read once.
        kernels::gemm(static_cast<std::size_t>(count * M), static_cast<std::size_t>(N), static_cast<std::size_t>(K),
                      {matrix::elementPointer(oa.array, 0), at, static_cast<std::size_t>(foldStride)}, rb0,
                      ob.transposed, c, static_cast<std::size_t>(N));
      } else {
        for (std::int64_t i = 0; i < count; ++i) {
          kernels::MatrixRef ra{matrix::elementPointer(oa.array, matrix::batchOffset(i, batch, sa)), at,
                                static_cast<std::size_t>(oa.ld)};
          kernels::MatrixRef rb{matrix::elementPointer(ob.array, matrix::batchOffset(i, batch, sb)), bt,
                                static_cast<std::size_t>(ob.ld)};
          // The output is packed, so entry i starts i * M * N floats in and its rows are N apart.
          kernels::gemm(static_cast<std::size_t>(M), static_cast<std::size_t>(N), static_cast<std::size_t>(K), ra, rb,
                        ob.transposed, c + i * M * N, static_cast<std::size_t>(N));
        }
      }
    }
  }

  const Dtype outType = promoteTypes(a0.dtype(), b0.dtype());
  Array result = outType == Dtype::Float32 ? out : out.astype(outType);
  if (a0.ndim() == 1 || b0.ndim() == 1) {
    // Leaves out the axis added for each 1-D operand: [K] times [5, K, N] gives [5, N], and two
    // vectors give a shape with no axes.
    Shape finalShape = batch;
    if (a0.ndim() != 1) finalShape.push_back(M);
    if (b0.ndim() != 1) finalShape.push_back(N);
    result = result.reshape(finalShape);
  }
  return result;
}

}  // namespace arrays
