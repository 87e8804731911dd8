/*
 * Packs floating-point arrays into group-quantised words, unpacks them again, and multiplies rows
 * of x by packed matrices. A call first checks its settings, then checkTriple verifies the packed
 * words against their scales and biases and makes them contiguous, and matrixAt turns them into
 * the raw pointers the kernels compute on. Those pointers borrow from the Triple, which must
 * outlive the kernel call. Products with several matrices, with a residual or with a gate try one
 * joint kernel pass first and fall back on quantizedMatmul for each matrix. While autodiff is
 * recording, the products and dequantize take a separate route before any of this.
 */
#include <arrays/Quantized.hpp>
#include <arrays/autodiff/Rules.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/kernels/Microscaling.hpp>
#include <arrays/kernels/QuantMatmul.hpp>
#include <arrays/kernels/Quantize.hpp>
#include <arrays/kernels/StageClock.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace arrays {
namespace {

using kernels::QuantizedMatrix;

// Half-open range; an empty one gives 1, so with no batch axes there is still one product to
// compute.
std::int64_t product(const Shape& s, std::size_t begin, std::size_t end) {
  std::int64_t n = 1;
  for (std::size_t i = begin; i < end; ++i) n *= s[i];
  return n;
}

std::string describe(const Array& a) { return shapeToString(a.shape()) + " " + std::string(dtypeName(a.dtype())); }

kernels::QuantFormat formatOf(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::affine: return kernels::QuantFormat::affine;
    case QuantizationMode::mxfp4: return kernels::QuantFormat::mxfp4;
    case QuantizationMode::mxfp8: return kernels::QuantFormat::mxfp8;
    case QuantizationMode::nvfp4: return kernels::QuantFormat::nvfp4;
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return kernels::QuantFormat::affine;
}

// Callers run this before they divide by bits or groupSize, so the shape arithmetic after it can
// rely on both being non-zero and of a supported size. `op` only names the caller in the message.
void checkSettings(const char* op, int groupSize, int bits, QuantizationMode mode) {
  const std::string prefix = std::string(op) + ": ";
  if (mode == QuantizationMode::affine) {
    if (!kernels::supportedBits(bits)) {
      throw ArrayError(prefix + std::to_string(bits) + " bits are not supported (use 2, 3, 4, 5, 6 or 8)");
    }
    if (!kernels::supportedGroupSize(groupSize)) {
      throw ArrayError(prefix + "group size " + std::to_string(groupSize) + " is not supported (use 32, 64 or 128)");
    }
    return;
  }
  const std::string name(quantizationModeName(mode));
  // The width of a microscaled mode is fixed by its format, so `bits` carries no choice here: it
  // must agree with what the kernels report.
  const int wantBits = kernels::microscalingBits(formatOf(mode));
  if (bits != wantBits) {
    throw ArrayError(prefix + "mode " + name + " stores " + std::to_string(wantBits) + "-bit values, not " +
                     std::to_string(bits) + " bits");
  }
  const bool groupFits = mode == QuantizationMode::nvfp4 ? (groupSize == 16 || groupSize == 32) : groupSize == 32;
  if (!groupFits) {
    throw ArrayError(prefix + "group size " + std::to_string(groupSize) + " is not supported in mode " + name +
                     (mode == QuantizationMode::nvfp4 ? " (use 16 or 32)" : " (use 32)"));
  }
}

// The global scale as a float: 1 when absent. Only nvfp4 takes one.
float globalScaleValue(const char* op, const Array& globalScale, QuantizationMode mode) {
  if (!globalScale.valid()) return 1.0f;
  if (mode != QuantizationMode::nvfp4) {
    throw ArrayError(std::string(op) + ": a global scale is only used in mode nvfp4, not " +
                     std::string(quantizationModeName(mode)));
  }
  if (globalScale.size() != 1 || !isFloating(globalScale.dtype())) {
    throw ArrayError(std::string(op) + ": the global scale must be one floating-point value, got " +
                     describe(globalScale));
  }
  const float g = globalScale.item<float>();
  // Written as a negated comparison so that NaN, for which g > 0 is false, is refused along with
  // zero and negative values.
  if (!(g > 0.0f) || !std::isfinite(g)) {
    throw ArrayError(std::string(op) + ": the global scale must be positive and finite, got " + std::to_string(g));
  }
  return g;
}

// The quantised triple, checked against each other, with the last two axes
// of every part made row-major. `cols` is the logical (unpacked) width.
struct Triple {
  Array w, scales, biases;
  // Rows of a single matrix, without the leading axes; matrixAt uses it to step from one matrix of
  // a batch to the next.
  std::int64_t rows = 0, cols = 0;
};

// Refuses parts that do not belong together, then copies only those that are not already
// contiguous. Callers pass a minDims of 1 where a single row is enough and 2 where a matrix is
// needed.
Triple checkTriple(const char* op, const Array& w, const Array& scales, const Array& biases, int groupSize, int bits,
                   QuantizationMode mode, std::size_t minDims) {
  if (!w.valid() || !scales.valid()) throw ArrayError(std::string(op) + ": empty array handle");
  if (w.dtype() != Dtype::UInt32)
    throw ArrayError(std::string(op) + ": packed weights must be uint32, got " + describe(w));
  if (mode == QuantizationMode::affine) {
    matrix::scalarType(scales.dtype(), op);
  } else {
    if (scales.dtype() != Dtype::UInt8) {
      throw ArrayError(std::string(op) + ": the scales of mode " + std::string(quantizationModeName(mode)) +
                       " must be uint8, got " + describe(scales));
    }
    if (biases.valid()) {
      throw ArrayError(std::string(op) + ": mode " + std::string(quantizationModeName(mode)) + " has no biases");
    }
  }
  // Has to come before the shapes are read below: taking the last axis off needs at least one axis
  // in both arrays.
  if (static_cast<std::size_t>(w.ndim()) < minDims || scales.ndim() != w.ndim()) {
    throw ArrayError(std::string(op) + ": packed weights " + describe(w) + " and scales " + describe(scales) +
                     " do not match");
  }
  Shape lead(w.shape().begin(), w.shape().end() - 1);
  Shape scaleLead(scales.shape().begin(), scales.shape().end() - 1);
  // Undoes the packing: 6 words at 3 bits hold 6 × 32 / 3 = 64 values, which with group size 64
  // calls for exactly one scale per row.
  const std::int64_t cols = w.dim(-1) * 32 / bits;
  // The remainder test catches widths the division above would round down: 5 words at 3 bits are
  // 160 bits, which leaves one bit over after 53 values.
  if (lead != scaleLead || (w.dim(-1) * 32) % bits != 0 || scales.dim(-1) * groupSize != cols) {
    throw ArrayError(std::string(op) + ": packed weights " + describe(w) + " and scales " + describe(scales) +
                     " do not fit " + std::to_string(bits) + " bits with group size " + std::to_string(groupSize));
  }
  Triple t;
  // matrixAt finds a matrix by plain pointer arithmetic, which is right only when the rows lie one
  // after another in memory.
  t.w = w.isContiguous() ? w : contiguous(w);
  t.scales = scales.isContiguous() ? scales : contiguous(scales);
  if (biases.valid()) {
    if (biases.shape() != scales.shape()) {
      throw ArrayError(std::string(op) + ": biases " + describe(biases) + " do not match scales " + describe(scales));
    }
    // matrixAt describes scales and biases to the kernels with a single scaleType, so biases of
    // another type are converted to that of the scales.
    Array b = biases.dtype() == scales.dtype() ? biases : biases.astype(scales.dtype());
    t.biases = b.isContiguous() ? b : contiguous(b);
  }
  // One-dimensional weights count as a single row.
  t.rows = w.ndim() >= 2 ? w.dim(-2) : 1;
  t.cols = cols;
  return t;
}

// The kernel view of matrix `index` (row-major over the leading axes) of a
// contiguous triple.
QuantizedMatrix matrixAt(const Triple& t, std::int64_t index, int groupSize, int bits, QuantizationMode mode,
                         float globalScale) {
  // One row takes `words` packed words but only `groups` scales, so the two offsets below differ.
  // With 3 rows of 4 words and 1 scale, matrix 2 starts at word 24 and at scale 6.
  const std::int64_t words = t.w.dim(-1), groups = t.scales.dim(-1);
  QuantizedMatrix m;
  m.packed = t.w.data<std::uint32_t>() + index * t.rows * words;
  if (mode == QuantizationMode::affine) {
    m.scales = matrix::elementPointer(t.scales, index * t.rows * groups);
    m.biases = t.biases.valid() ? matrix::elementPointer(t.biases, index * t.rows * groups) : nullptr;
    m.scaleType = matrix::scalarType(t.scales.dtype(), "quantized");
  } else {
    // Microscaled scales are single bytes and have no biases, so m.biases and m.scaleType keep the
    // values a new QuantizedMatrix has.
    m.scales = t.scales.data<std::uint8_t>() + index * t.rows * groups;
  }
  m.rows = static_cast<std::size_t>(t.rows);
  m.cols = static_cast<std::size_t>(t.cols);
  // The format travels with the layout, which is how a kernel shared by several modes can tell
  // them apart.
  m.layout = {bits, groupSize, formatOf(mode)};
  m.globalScale = globalScale;
  return m;
}

}  // namespace

std::string_view quantizationModeName(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::affine: return "affine";
    case QuantizationMode::mxfp4: return "mxfp4";
    case QuantizationMode::mxfp8: return "mxfp8";
    case QuantizationMode::nvfp4: return "nvfp4";
  }
  return "unknown";
}

// Compares against quantizationModeName itself, so the two directions cannot drift apart. A new
// mode must be added to this list as well, or its name is not recognised. The match is exact,
// including case.
std::optional<QuantizationMode> quantizationModeFromName(std::string_view name) {
  for (QuantizationMode m :
       {QuantizationMode::affine, QuantizationMode::mxfp4, QuantizationMode::mxfp8, QuantizationMode::nvfp4}) {
    if (quantizationModeName(m) == name) return m;
  }
  return std::nullopt;
}

void checkQuantization(int groupSize, int bits, QuantizationMode mode) {
  checkSettings("quantization", groupSize, bits, mode);
}

std::tuple<Array, Array, Array> quantize(const Array& w, int groupSize, int bits, QuantizationMode mode,
                                         const Array& globalScale) {
  // Runs first because the test of the last axis below takes a remainder by groupSize.
  checkSettings("quantize", groupSize, bits, mode);
  const float global = globalScaleValue("quantize", globalScale, mode);
  if (!w.valid()) throw ArrayError("quantize: empty array handle");
  const kernels::ScalarType type = matrix::scalarType(w.dtype(), "quantize");
  if (w.ndim() == 0 || w.dim(-1) % groupSize != 0) {
    throw ArrayError("quantize: the last axis of " + describe(w) + " is not a multiple of the group size " +
                     std::to_string(groupSize));
  }
  const std::int64_t cols = w.dim(-1);
  // The leading axes are flattened into rows. A zero-width last axis would make this a division by
  // zero, so it counts as no rows and the kernels are not called.
  const std::int64_t rows = cols == 0 ? 0 : w.size() / cols;
  Shape packedShape = w.shape(), scaleShape = w.shape();
  // Divides without remainder for every accepted setting, because cols is a multiple of groupSize:
  // even the smallest group, 16 values of 4 bits, fills two words. A row of 128 values at 3 bits
  // with group size 64 becomes 12 words and 2 scales.
  packedShape.back() = cols * bits / 32;
  scaleShape.back() = cols / groupSize;
  Array wq = Array::empty(packedShape, Dtype::UInt32);
  if (mode != QuantizationMode::affine) {
    Array scales = Array::empty(scaleShape, Dtype::UInt8);
    if (rows > 0) {
      Array src = w.isContiguous() ? w : contiguous(w);
      kernels::quantizeMicroscaled(src.rawData(), type, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                                   {bits, groupSize, formatOf(mode)}, wq.mutableData<std::uint32_t>(),
                                   scales.mutableData<std::uint8_t>(), global);
    }
    // The third handle stays empty because checkTriple refuses biases in these modes; the triple
    // can go straight back into dequantize or a product.
    return {wq, scales, Array()};
  }
  Array scales = Array::empty(scaleShape, w.dtype());
  Array biases = Array::empty(scaleShape, w.dtype());
  if (rows > 0) {
    Array src = w.isContiguous() ? w : contiguous(w);
    // The type is passed twice: once for the source values and once for the scales and biases,
    // which are stored in w's own dtype.
    kernels::quantizeAffine(src.rawData(), type, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                            {bits, groupSize}, wq.mutableData<std::uint32_t>(), scales.mutableRawData(),
                            biases.mutableRawData(), type);
  }
  return {wq, scales, biases};
}

Array dequantize(const Array& wq, const Array& scales, const Array& biases, int groupSize, int bits,
                 QuantizationMode mode, std::optional<Dtype> dtype, const Array& globalScale) {
  // The closure calls dequantize again with the same arguments, so it gets past this test only
  // once recording is off. The packed words are not among the listed arrays, only the parts that
  // can be floating-point.
  if (autodiff::recording())
    return autodiff::rules::withoutRule("dequantize", {&scales, &biases, &globalScale}, [&] {
      return dequantize(wq, scales, biases, groupSize, bits, mode, dtype, globalScale);
    });
  checkSettings("dequantize", groupSize, bits, mode);
  const float global = globalScaleValue("dequantize", globalScale, mode);
  Triple t = checkTriple("dequantize", wq, scales, biases, groupSize, bits, mode, 1);
  // Microscaled scales are uint8, which is no type for the result, so those modes default to
  // float32.
  const Dtype outType = dtype.value_or(mode == QuantizationMode::affine ? scales.dtype() : Dtype::Float32);
  const kernels::ScalarType outKernel = matrix::scalarType(outType, "dequantize");
  Shape outShape = wq.shape();
  outShape.back() = t.cols;
  Array out = Array::empty(outShape, outType);
  const std::int64_t rows = t.cols == 0 ? 0 : out.size() / t.cols;
  if (rows > 0) {
    // Every row is independent, so the whole array is one tall matrix.
    Triple flat = t;
    // Widens the view over the leading axes: packed weights of shape [2, 3, W] give t.rows 3 but 6
    // rows here. This works because checkTriple left all parts contiguous.
    flat.rows = rows;
    // Serves the microscaled modes too; the format that matrixAt puts in the layout tells them
    // apart.
    kernels::dequantizeAffine(matrixAt(flat, 0, groupSize, bits, mode, global), out.mutableRawData(), outKernel);
  }
  return out;
}

// The general product: it broadcasts leading axes of x and w, computes in float32 and converts the
// result back to x's dtype. The joint products below fall back on it, so it also raises the errors
// for shapes they do not handle.
Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const Array& biases, bool transpose,
                      int groupSize, int bits, QuantizationMode mode, const Array& globalScale) {
  if (autodiff::recording())
    return autodiff::rules::quantizedMatmul(x, w, scales, biases, transpose, groupSize, bits, mode, globalScale);
  const char* op = "quantizedMatmul";
  const kernels::StageScope stage(kernels::Stage::projection);
  checkSettings(op, groupSize, bits, mode);
  const float global = globalScaleValue(op, globalScale, mode);
  if (!x.valid()) throw ArrayError("quantizedMatmul: empty array handle");
  matrix::scalarType(x.dtype(), op);
  if (x.ndim() == 0) throw ArrayError("quantizedMatmul: x needs at least one dimension");
  Triple t = checkTriple(op, w, scales, biases, groupSize, bits, mode, 2);
  // K is the length summed over and N the width of the result. A packed matrix of 8 rows and 64
  // columns takes x of width 64 and gives 8 values when transposed, and the reverse otherwise.
  const std::int64_t K = transpose ? t.cols : t.rows;
  const std::int64_t N = transpose ? t.rows : t.cols;
  if (x.dim(-1) != K) {
    throw ArrayError("quantizedMatmul: x " + describe(x) + " does not fit the quantised matrix " + describe(w) +
                     (transpose ? " (transposed)" : "") + " with " + std::to_string(bits) + " bits");
  }
  // A vector is treated as one row, so that M and the batch shape exist; the added axis is dropped
  // again at the end.
  Array x2 = x.ndim() == 1 ? x.reshape({1, x.dim(0)}) : x;
  Array xf = x2.dtype() == Dtype::Float32 ? x2 : x2.astype(Dtype::Float32);
  if (!xf.isContiguous()) xf = contiguous(xf);
  const std::int64_t M = xf.dim(-2);

  const Shape batch = matrix::broadcastBatch(matrix::batchShape(xf), matrix::batchShape(t.w), op);
  Shape outShape = batch;
  outShape.push_back(M);
  outShape.push_back(N);
  Array out = Array::empty(outShape, Dtype::Float32);

  if (out.size() > 0) {
    float* y = out.mutableData<float>();
    const float* xp = xf.data<float>();
    const Strides xs = matrix::batchStrides(xf, batch);
    const Strides ws = matrix::batchStrides(t.w, batch);
    // Trailing batch axes over which the matrix is shared and x is not
    // broadcast join the rows of one product, so the matrix is read once for
    // all of them (grouped attention heads, a batch of sequences).
    const std::size_t nb = batch.size();
    std::size_t fold = 0;
    // Counts, from the last batch axis backwards, those that can join. For batch [2, 8] with one
    // plain matrix both axes fold, giving inner 16 and outer 1. With w of batch shape [2, 1] only
    // the last one does, giving inner 8 and outer 2. An x that is broadcast along an axis stops
    // the fold, since its rows are not repeated in memory. Axes of size 1 never stop it.
    while (fold < nb) {
      const std::size_t d = nb - 1 - fold;
      if (batch[d] != 1 && (ws[d] != 0 || xs[d] == 0)) break;
      ++fold;
    }
    const std::int64_t inner = product(batch, nb - fold, nb);
    const std::int64_t outer = product(batch, 0, nb - fold);
    const std::int64_t matrixStride = t.rows * t.w.dim(-1);
    for (std::int64_t o = 0; o < outer; ++o) {
      // Flat index of the first batch entry in this fold; x and w each map it through their own
      // strides, in which broadcast axes count as 0.
      const std::int64_t first = o * inner;
      const float* xo = xp + matrix::batchOffset(first, batch, xs);
      const std::int64_t wIndex = matrix::batchOffset(first, batch, ws) / matrixStride;
      const QuantizedMatrix m = matrixAt(t, wIndex, groupSize, bits, mode, global);
      float* yo = y + first * M * N;
      if (K == 0) {
        std::fill(yo, yo + inner * M * N, 0.0f);
      } else if (transpose) {
        // The folded entries lie next to each other in the contiguous x, so the kernel sees them
        // as one matrix of inner × M rows.
        kernels::quantizedMatmulTransposed(xo, static_cast<std::size_t>(inner * M), m, yo);
      } else {
        kernels::quantizedMatmul(xo, static_cast<std::size_t>(inner * M), m, yo);
      }
    }
  }

  Array result = x.dtype() == Dtype::Float32 ? out : out.astype(x.dtype());
  // Builds the final shape from the batch and N alone, leaving out the row axis added for a
  // vector.
  if (x.ndim() == 1) {
    Shape finalShape = batch;
    finalShape.push_back(N);
    result = result.reshape(finalShape);
  }
  return result;
}

// Returns an empty handle rather than an error for matrices it does not arrange, so callers can
// store the result in QuantizedWeights::blockScales without a test. Unusable settings or parts
// that do not fit still throw.
Array arrangeBlockScales(const QuantizedWeights& weights, int groupSize, int bits, QuantizationMode mode) {
  const char* op = "arrangeBlockScales";
  checkSettings(op, groupSize, bits, mode);
  if (mode != QuantizationMode::affine || bits != 4) return Array();
  const Triple t = checkTriple(op, weights.w, weights.scales, weights.biases, groupSize, bits, mode, 2);
  if (t.w.ndim() != 2 || t.rows == 0 || t.cols == 0) return Array();
  const QuantizedMatrix m = matrixAt(t, 0, groupSize, bits, mode, 1.0f);
  Array out =
      Array::empty({static_cast<std::int64_t>(kernels::blockScaleEntries(m.rows, m.groupsPerRow()))}, t.scales.dtype());
  kernels::arrangeBlockScales(m, out.mutableRawData());
  return out;
}

namespace {

// The kernels' matrices of `weights`, each a plain matrix over rows of x
// with its arranged block scales when it has them; `triples` holds what they
// point to. Empty where any one is not (a batch of matrices, an empty
// product): those take the general road.
std::vector<QuantizedMatrix> plainMatrices(const char* op, const Array& x, const std::vector<QuantizedWeights>& weights,
                                           int groupSize, int bits, QuantizationMode mode,
                                           std::vector<Triple>& triples) {
  for (const QuantizedWeights& q : weights) {
    Triple t = checkTriple(op, q.w, q.scales, q.biases, groupSize, bits, mode, 2);
    // A width that does not match x is not reported here. The empty result sends the caller to
    // quantizedMatmul, which throws with the full shapes.
    if (t.w.ndim() != 2 || x.ndim() == 0 || x.dim(-1) != t.cols || t.cols == 0 || t.rows == 0) return {};
    triples.push_back(std::move(t));
  }
  // Views are built only after every matrix has been accepted, so the result covers all weights or
  // none. `triples` may be partly filled after a refusal; callers test the returned list instead.
  std::vector<QuantizedMatrix> matrices;
  for (std::size_t i = 0; i < triples.size(); ++i) {
    const Triple& t = triples[i];
    // The global scale is 1 because QuantizedWeights has no field for another.
    matrices.push_back(matrixAt(t, 0, groupSize, bits, mode, 1.0f));
    const Array& arrangedScales = weights[i].blockScales;
    if (arrangedScales.valid()) {
      const auto groups = static_cast<std::size_t>(t.scales.dim(-1));
      // The kernel gets only a raw pointer to the block scales, so their type, layout and length
      // have to be checked here.
      if (arrangedScales.dtype() != t.scales.dtype() || !arrangedScales.isContiguous() ||
          static_cast<std::size_t>(arrangedScales.size()) !=
              kernels::blockScaleEntries(static_cast<std::size_t>(t.rows), groups))
        throw ArrayError(std::string(op) + ": block scales " + describe(arrangedScales) + " do not fit the scales " +
                         describe(t.scales));
      matrices.back().blockScales = arrangedScales.rawData();
    }
  }
  return matrices;
}

// x as the products read it: float32 and bfloat16 rows in place (the
// products write their results in that type), float16 ones as a float32
// copy; contiguous.
Array productInput(const Array& x) {
  // Float16 is widened because the result is allocated in this array's type; matmulsAdding
  // converts it back to x's dtype afterwards.
  const bool inPlace = x.dtype() == Dtype::Float32 || x.dtype() == Dtype::BFloat16;
  Array xf = inPlace ? x : x.astype(Dtype::Float32);
  return xf.isContiguous() ? xf : contiguous(xf);
}

// quantizedMatmuls, with `residual` (when valid) added to the one product's
// results as they are stored where the kernels can, else afterwards.
std::vector<Array> matmulsAdding(const Array& x, const std::vector<QuantizedWeights>& weights, int groupSize, int bits,
                                 QuantizationMode mode, const Array& residual) {
  const char* op = "quantizedMatmuls";
  const kernels::StageScope stage(kernels::Stage::projection);
  checkSettings(op, groupSize, bits, mode);
  // The fallback for batches of matrices, empty inputs and single matrices without block scales.
  // With an empty list of weights it returns an empty list.
  auto oneByOne = [&] {
    std::vector<Array> out;
    for (const QuantizedWeights& q : weights)
      out.push_back(quantizedMatmul(x, q.w, q.scales, q.biases, true, groupSize, bits, mode));
    if (residual.valid()) out[0] = add(residual, out[0]);
    return out;
  };
  if (!x.valid()) throw ArrayError("quantizedMatmuls: empty array handle");
  matrix::scalarType(x.dtype(), op);
  std::vector<Triple> triples;
  std::vector<QuantizedMatrix> matrices = plainMatrices(op, x, weights, groupSize, bits, mode, triples);
  const bool arranged =
      std::any_of(weights.begin(), weights.end(), [](const auto& q) { return q.blockScales.valid(); });
  // One matrix is worth the joint pass only when block scales are present; otherwise it takes at
  // least two. A refusal by plainMatrices shows up here as an empty list.
  if (matrices.empty() || matrices.size() < (arranged ? 1u : 2u) || x.size() == 0) return oneByOne();
  const Array xf = productInput(x);
  // All leading axes become rows: x of shape [2, 5, K] gives M = 10. The divisor is not zero,
  // because plainMatrices accepts only matrices whose non-zero width equals x's last axis.
  const std::int64_t M = xf.size() / x.dim(-1);
  std::vector<Array> outs;
  std::vector<void*> ys;
  for (const Triple& t : triples) {
    Shape shape = x.shape();
    shape.back() = t.rows;
    // Allocated in the type of the prepared input, which is the one the kernel writes.
    outs.push_back(Array::empty(shape, xf.dtype()));
    ys.push_back(outs.back().mutableRawData());
  }
  // The residual is added as the results are stored when it is what the
  // kernels write: of their type, one per result.
  const bool fold = residual.valid() && x.dtype() == xf.dtype() && residual.dtype() == xf.dtype() &&
                    residual.shape() == outs[0].shape() && residual.isContiguous();
  // One entry is enough: a valid residual comes only from quantizedMatmulAdd, which passes a
  // single matrix.
  const void* residuals[1] = {fold ? residual.rawData() : nullptr};
  kernels::quantizedMatmulsTransposedAs(xf.rawData(), matrix::scalarType(xf.dtype(), op), static_cast<std::size_t>(M),
                                        matrices.data(), ys.data(), matrices.size(), fold ? residuals : nullptr);
  if (x.dtype() != xf.dtype())
    for (Array& out : outs) out = out.astype(x.dtype());
  // Comes after the conversion, so that the sum sees the product in x's dtype, just as the
  // one-by-one path does.
  if (residual.valid() && !fold) outs[0] = add(residual, outs[0]);
  return outs;
}

}  // namespace

std::vector<Array> quantizedMatmuls(const Array& x, const std::vector<QuantizedWeights>& weights, int groupSize,
                                    int bits, QuantizationMode mode) {
  if (autodiff::recording()) return autodiff::rules::quantizedMatmuls(x, weights, groupSize, bits, mode);
  // The empty handle means there is no residual to add.
  return matmulsAdding(x, weights, groupSize, bits, mode, Array());
}

Array quantizedGatedMatmul(const Array& x, const QuantizedWeights& gate, const QuantizedWeights& up, int groupSize,
                           int bits, QuantizationMode mode) {
  // Inside a gradient scope the two recorded products and the recorded gate
  // keep the input's gradient.
  if (autodiff::recording()) {
    // Calls the public quantizedMatmuls rather than matmulsAdding, because only the former hands
    // over to the autodiff rules.
    const std::vector<Array> projected = quantizedMatmuls(x, {gate, up}, groupSize, bits, mode);
    return siluMultiply(projected[0], projected[1]);
  }
  const char* op = "quantizedGatedMatmul";
  const kernels::StageScope stage(kernels::Stage::projection);
  // The plain route, used whenever the combined kernel cannot take the inputs; it computes both
  // projections in full before the gate is applied.
  auto twoSteps = [&] {
    const std::vector<Array> projected = matmulsAdding(x, {gate, up}, groupSize, bits, mode, Array());
    return siluMultiply(projected[0], projected[1]);
  };
  if (!x.valid()) throw ArrayError(std::string(op) + ": empty array handle");
  checkSettings(op, groupSize, bits, mode);
  // Rows of float32 or bfloat16 (what the products write in place) against
  // two plain matrices of one shape.
  if ((x.dtype() != Dtype::Float32 && x.dtype() != Dtype::BFloat16) || x.size() == 0) return twoSteps();
  std::vector<Triple> triples;
  const std::vector<QuantizedMatrix> matrices = plainMatrices(op, x, {gate, up}, groupSize, bits, mode, triples);
  // plainMatrices returns either both matrices or none. Their widths already agree, as each equals
  // x's last axis, so only the row counts remain to be compared.
  if (matrices.size() != 2 || matrices[0].rows != matrices[1].rows) return twoSteps();
  const Array xf = productInput(x);
  Shape shape = x.shape();
  shape.back() = triples[0].rows;
  Array out = Array::empty(shape, x.dtype());
  // The kernel reports false when it does not do the product; `out` is then dropped and the result
  // computed afresh in two steps.
  if (!kernels::quantizedGatedMatmulTransposedAs(xf.rawData(), matrix::scalarType(xf.dtype(), op),
                                                 static_cast<std::size_t>(xf.size() / x.dim(-1)), matrices[0],
                                                 matrices[1], out.mutableRawData()))
    return twoSteps();
  return out;
}

Array quantizedMatmulAdd(const Array& residual, const Array& x, const QuantizedWeights& weights, int groupSize,
                         int bits, QuantizationMode mode) {
  if (autodiff::recording()) return autodiff::rules::quantizedMatmulAdd(residual, x, weights, groupSize, bits, mode);
  // Checked here because matmulsAdding takes an empty residual to mean that nothing is to be
  // added, and would return the bare product.
  if (!residual.valid()) throw ArrayError("quantizedMatmulAdd: empty array handle");
  return matmulsAdding(x, {weights}, groupSize, bits, mode, residual)[0];
}

}  // namespace arrays
