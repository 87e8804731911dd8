/*
 * Multiplies batches of left matrices by right-hand matrices picked by index from a bank, either
 * plain or quantised. Both public functions check their operands, work out the column count and
 * hand gatherProduct a callback that multiplies stacked rows by one expert's matrix. gatherProduct
 * groups the batch entries by expert, calls back once per expert in use and copies each result
 * block to its entry, so the output follows batch order whatever the grouping was. While gradients
 * are recorded, both public functions go through withoutRule instead.
 */
#include <arrays/GatherMatmul.hpp>

#include <arrays/autodiff/Rules.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>

#include <cstring>
#include <functional>
#include <string>

namespace arrays {
namespace {

// Runs `product(rows, e)` once for every expert e that some batch entry
// selects, on the stacked [count × M, K] rows of those entries, and places
// each result row block back at its entry. `product` returns [count × M, N].
Array gatherProduct(const Array& a, const Array& rhsIndices, std::int64_t experts, std::int64_t n, Dtype outDtype,
                    const char* op, const std::function<Array(const Array& rows, std::int64_t expert)>& product) {
  if (a.ndim() < 2) throw ArrayError(std::string(op) + ": the left operand needs at least two axes");
  if (!rhsIndices.valid() || !isInteger(rhsIndices.dtype()))
    throw ArrayError(std::string(op) + ": the indices must be an integer array");
  const std::int64_t m = a.dim(-2);
  const std::int64_t k = a.dim(-1);
  // The leading axes of `a` and the index shape broadcast together: a [2, 1, M, K] with indices
  // [3] gives the batch [2, 3], which is six entries.
  const Shape batch = matrix::broadcastBatch(matrix::batchShape(a), rhsIndices.shape(), op);
  std::int64_t entries = 1;
  for (auto d : batch) entries *= d;

  Shape outShape = batch;
  outShape.push_back(m);
  outShape.push_back(n);
  Array out = Array::empty(outShape, outDtype);
  if (entries == 0 || m == 0 || n == 0) return out;

  // The left matrices as one stack [count, M, K] and, per batch entry, which
  // of them it uses (broadcast entries share one).
  const Array aContiguous = contiguous(a);
  const Shape aBatch = matrix::batchShape(aContiguous);
  std::int64_t aCount = 1;
  for (auto d : aBatch) aCount *= d;
  const Array aStack = aContiguous.reshape({aCount, m, k});
  const Strides aStrides = matrix::batchStrides(aContiguous, batch);
  // One expert number per batch entry in row-major order, so position i here is also result block
  // i.
  const std::vector<std::int64_t> expertOf =
      contiguous(broadcastTo(rhsIndices, batch)).astype(Dtype::Int64).toVector<std::int64_t>();

  // Counting sort of the entries by expert (stable, so sorted input stays in
  // order and every expert's rows form one block).
  std::vector<std::int64_t> counts(static_cast<std::size_t>(experts) + 1, 0);
  // Each tally goes one slot up, so that the prefix sums leave expert e's block at [counts[e],
  // counts[e + 1]). For the experts {2, 0, 2} out of three, the tallies {0, 1, 0, 2} become {0, 1,
  // 1, 3}, and byExpert becomes {1, 0, 2}.
  for (auto e : expertOf) {
    // Must come before the value is used as a subscript. Negative indices are rejected here; they
    // do not count from the end.
    if (e < 0 || e >= experts)
      throw ArrayError(std::string(op) + ": index " + std::to_string(e) + " outside [0, " + std::to_string(experts) +
                       ")");
    ++counts[static_cast<std::size_t>(e) + 1];
  }
  for (std::size_t e = 1; e < counts.size(); ++e) counts[e] += counts[e - 1];
  std::vector<std::int64_t> byExpert(static_cast<std::size_t>(entries));
  {
    // The cursors are a copy because the loop advances them, while counts must keep the block
    // limits for the product loop below.
    std::vector<std::int64_t> next(counts.begin(), counts.end() - 1);
    for (std::int64_t i = 0; i < entries; ++i)
      byExpert[static_cast<std::size_t>(next[static_cast<std::size_t>(expertOf[static_cast<std::size_t>(i)])]++)] = i;
  }

  const std::size_t blockBytes = static_cast<std::size_t>(m * n) * sizeOf(outDtype);
  std::byte* outData = out.mutableRawData();
  for (std::int64_t e = 0; e < experts; ++e) {
    const std::int64_t begin = counts[static_cast<std::size_t>(e)];
    const std::int64_t end = counts[static_cast<std::size_t>(e) + 1];
    if (begin == end) continue;
    const std::int64_t count = end - begin;
    std::vector<std::int64_t> source(static_cast<std::size_t>(count));
    for (std::int64_t j = 0; j < count; ++j) {
      const std::int64_t entry = byExpert[static_cast<std::size_t>(begin + j)];
      // Dividing the element offset of the entry's left matrix by the m * k elements of one matrix
      // gives its number in aStack. Entries that share a broadcast matrix get the same number, and
      // take repeats it.
      source[static_cast<std::size_t>(j)] = matrix::batchOffset(entry, batch, aStrides) / (m * k);
    }
    // Merging count and M into one row axis lets a single product serve all entries of this
    // expert.
    const Array rows = take(aStack, Array(source, Shape{count}), 0).reshape({count * m, k});
    Array result = contiguous(product(rows, e));
    // The copy below moves raw bytes in blocks sized for outDtype, so the result must have that
    // dtype first.
    if (result.dtype() != outDtype) result = contiguous(result.astype(outDtype));
    // Has to stay ahead of the copy, which reads count blocks of M × N elements from the result.
    if (result.shape() != Shape{count * m, n})
      throw ArrayError(std::string(op) + ": the matrices of the bank do not give " + std::to_string(n) + " columns");
    const std::byte* src = result.rawData();
    for (std::int64_t j = 0; j < count; ++j) {
      const std::int64_t entry = byExpert[static_cast<std::size_t>(begin + j)];
      std::memcpy(outData + static_cast<std::size_t>(entry) * blockBytes,
                  src + static_cast<std::size_t>(j) * blockBytes, blockBytes);
    }
  }
  return out;
}

// Cuts a length-one slice out of the bank and drops only axis 0, so a matrix with a single row or
// column keeps both of its axes. Slice and squeeze return views, so no matrix is copied here.
Array expertSlice(const Array& bank, std::int64_t expert) { return squeeze(sliceAxis(bank, 0, expert, expert + 1), 0); }

}  // namespace

Array gatherMM(const Array& a, const Array& b, const Array& rhsIndices, bool sortedIndices) {
  // The closure calls this same function again, so recording must be off by the time it runs, or
  // the call would never end.
  if (autodiff::recording())
    return autodiff::rules::withoutRule("gatherMM", {&a, &b},
                                        [&] { return gatherMM(a, b, rhsIndices, sortedIndices); });
  const char* op = "gatherMM";
  matrix::scalarType(a.dtype(), op);
  matrix::scalarType(b.dtype(), op);
  if (b.ndim() != 3) throw ArrayError("gatherMM: the matrix bank must be [E, K, N]");
  if (a.ndim() < 2 || a.dim(-1) != b.dim(1))
    throw ArrayError("gatherMM: the rows have " + std::to_string(a.ndim() < 1 ? 0 : a.dim(-1)) +
                     " columns but the bank's matrices " + std::to_string(b.dim(1)) + " rows");
  return gatherProduct(a, rhsIndices, b.dim(0), b.dim(2), promoteTypes(a.dtype(), b.dtype()), op,
                       [&](const Array& rows, std::int64_t e) { return matmul(rows, expertSlice(b, e)); });
}

Array gatherQMM(const Array& x, const Array& w, const Array& scales, const Array& biases, const Array& rhsIndices,
                bool transpose, int groupSize, int bits, QuantizationMode mode, bool sortedIndices) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("gatherQMM", {&x, &scales, &biases}, [&] {
      return gatherQMM(x, w, scales, biases, rhsIndices, transpose, groupSize, bits, mode, sortedIndices);
    });
  const char* op = "gatherQMM";
  matrix::scalarType(x.dtype(), op);
  checkQuantization(groupSize, bits, mode);
  if (w.ndim() != 3 || scales.ndim() != 3 || scales.dim(0) != w.dim(0) ||
      (biases.valid() && biases.shape() != scales.shape()))
    throw ArrayError("gatherQMM: the quantised bank must be [E, rows, words] with matching scales and biases");
  // Without transpose the packed axis gives the columns, at 32 bits per word: 16 words of 4-bit
  // values make 16 * 32 / 4 = 128 columns.
  const std::int64_t n = transpose ? w.dim(1) : w.dim(2) * 32 / bits;
  return gatherProduct(x, rhsIndices, w.dim(0), n, x.dtype(), op, [&](const Array& rows, std::int64_t e) {
    return quantizedMatmul(rows, expertSlice(w, e), expertSlice(scales, e),
                           biases.valid() ? expertSlice(biases, e) : Array(), transpose, groupSize, bits, mode);
  });
}

}  // namespace arrays
