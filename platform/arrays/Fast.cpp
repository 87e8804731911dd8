/*
 * Computes RMS norm, layer norm, rotary position embedding and scaled dot-product attention
 * directly on raw float32 rows. While autodiff is recording, a public function hands the call to
 * its rule in autodiff::rules; otherwise it checks shapes, brings inputs to float32 and computes.
 * The norms and the rotation work one last-axis row at a time through forRows, which may spread
 * rows over threads, and for narrower floating inputs they convert row by row instead of copying
 * whole arrays. Attention only prepares strides, masks and pointers, then leaves the arithmetic to
 * kernels::attention. The one state kept between calls is a per-thread table of rotary angles.
 */
#include <arrays/Fast.hpp>
#include <arrays/autodiff/Rules.hpp>

#include <arrays/Detail.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/kernels/Attention.hpp>
#include <arrays/kernels/StageClock.hpp>

#include <cmath>
#include <optional>
#include <vector>

namespace arrays::fast {

namespace {

// The result is contiguous as well as float32, so callers can reach row r at data + r * d whatever
// strides the input had.
Array asFloat32(const Array& a) { return contiguous(a.dtype() == Dtype::Float32 ? a : astype(a, Dtype::Float32)); }

// Rounds a float32 result to the dtype the caller should see; a float32 target returns the same
// array with no conversion.
Array back(const Array& out, Dtype dtype) { return dtype == Dtype::Float32 ? out : astype(out, dtype); }

// Result dtype for an input of dtype d: integer and bool inputs give float32, since rounding a
// norm or rotation back to integers would lose it.
Dtype floatingOf(Dtype d) { return isFloating(d) ? d : Dtype::Float32; }

// Runs fn over [0, rows), either in one call or as disjoint ranges on several threads, so fn must
// write only to its own rows and keep scratch memory local. rowWork is the rough cost of one row
// and decides whether splitting pays. With no rows, fn still runs once with the empty range (0,
// 0).
void forRows(std::int64_t rows, std::int64_t rowWork, const std::function<void(std::int64_t, std::int64_t)>& fn) {
  if (rows > 1 && rows * rowWork >= detail::kParallelThreshold) {
    // A grain is as many rows as make up kParallelGrain units of work. A row costlier than that
    // divides to 0, which the outer max lifts to one row; the inner max keeps a zero rowWork from
    // dividing by zero.
    std::size_t grain = static_cast<std::size_t>(
        std::max<std::int64_t>(1, detail::kParallelGrain / std::max<std::int64_t>(rowWork, 1)));
    kernels::parallelFor(static_cast<std::size_t>(rows), grain, [&](std::size_t b, std::size_t e) {
      fn(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    });
  } else {
    fn(0, rows);
  }
}

// Eight independent partial sums so the compiler can keep them in one
// vector register without reassociating a single accumulator.
inline float dot(const float* a, const float* b, std::int64_t n) {
  // With n = 19, the blocks cover elements 0 to 15 and the tail loop adds 16 to 18. The pairwise
  // sum of the eight lanes fixes the order of additions, so the rounding depends only on the data
  // and n, not on how rows are split over threads.
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

void checkVectorShape(const Array& w, std::int64_t n, const char* what) {
  if (w.ndim() != 1 || w.dim(0) != n)
    throw ArrayError(std::string(what) + " must have shape (" + std::to_string(n) + "), got " +
                     shapeToString(w.shape()));
}

// An empty array passes through unchecked, so valid() on the result still tells whether the caller
// gave a vector. The callers keep the returned array in a local because they read it through a raw
// pointer.
Array checkedVector(const Array& w, std::int64_t n, const char* what) {
  if (!w.valid()) return w;
  checkVectorShape(w, n, what);
  return asFloat32(w);
}

}  // namespace

// Divides a row by the root of its mean square, with eps inside the root, then multiplies by the
// weight if there is one. Rows are independent, and the two branches below differ only in how
// values are loaded and stored.
Array rmsNorm(const Array& x, const Array& weight, float eps) {
  if (autodiff::recording()) return autodiff::rules::rmsNorm(x, weight, eps);
  if (x.ndim() < 1) throw ArrayError("rmsNorm needs at least one dimension");
  const kernels::StageScope stage(kernels::Stage::elementwise);
  std::int64_t d = x.dim(-1);
  // A zero-length last axis gives zero rows instead of a division by zero; the result is then an
  // empty array of x's shape.
  std::int64_t rows = d ? x.size() / d : 0;
  if (isFloating(x.dtype()) && x.dtype() != Dtype::Float32) {
    // Half-width rows are widened, normed and rounded back a row at a time,
    // with no float32 copy of the whole input or output: the same values as
    // converting before and after. A half-width weight (the usual case) is
    // widened once per chunk of rows beside the row, with no array made for
    // it: a decode step norms one row dozens of times.
    if (weight.valid()) checkVectorShape(weight, d, "rmsNorm weight");
    // A contiguous float32 weight is read in place, and another kind is widened into the chunk's
    // buffer. With no weight both flags are false, pw stays null and the factor is 1.
    const bool asGiven = weight.valid() && weight.dtype() == Dtype::Float32 && weight.isContiguous();
    const bool widen = weight.valid() && !asGiven;
    const detail::Operand wide = widen ? detail::makeOperand(weight, weight.shape()) : detail::Operand{};
    Array out = Array::empty(x.shape(), x.dtype());
    const detail::Operand in = detail::makeOperand(x, x.shape());
    std::byte* po = out.mutableRawData();
    forRows(rows, d, [&](std::int64_t b, std::int64_t e) {
      // The buffer belongs to one chunk, so threads never share it. Its first d floats hold the
      // current row and, when widening, the next d hold the weight.
      std::vector<float> buffer(static_cast<std::size_t>(widen ? 2 * d : d));
      float* row = buffer.data();
      const float* pw = asGiven ? weight.data<float>() : nullptr;
      if (widen) {
        detail::loadChunk<float>(wide, 0, d, row + d);
        pw = row + d;
      }
      for (std::int64_t r = b; r < e; ++r) {
        detail::loadChunk<float>(in, r * d, d, row);
        float ss = dot(row, row, d);
        // For the row (3, 4) with eps 0, ss is 25, the mean square 12.5 and inv about 0.283,
        // giving about (0.849, 1.131) before the weight. A positive eps keeps an all-zero row from
        // dividing by zero.
        float inv = 1.0f / std::sqrt(ss / static_cast<float>(d) + eps);
        for (std::int64_t i = 0; i < d; ++i) row[i] = row[i] * inv * (pw ? pw[i] : 1.0f);
        detail::storeChunk<float>(po, x.dtype(), r * d, d, row);
      }
    });
    return out;
  }
  Array w = checkedVector(weight, d, "rmsNorm weight");
  const float* pw = w.valid() ? w.data<float>() : nullptr;
  // xf must outlive the loop: px points into its storage, which may be a converted copy that
  // nothing else holds.
  Array xf = asFloat32(x);
  Array out = Array::empty(x.shape(), Dtype::Float32);
  const float* px = xf.data<float>();
  float* po = out.mutableData<float>();
  forRows(rows, d, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) {
      const float* row = px + r * d;
      float ss = dot(row, row, d);
      float inv = 1.0f / std::sqrt(ss / static_cast<float>(d) + eps);
      float* o = po + r * d;
      for (std::int64_t i = 0; i < d; ++i) o[i] = row[i] * inv * (pw ? pw[i] : 1.0f);
    }
  });
  return back(out, floatingOf(x.dtype()));
}

// Makes two passes over a row, first for the mean and then for the variance about it, before
// scaling and shifting. Unlike rmsNorm, it converts the whole input up front, whatever its dtype.
Array layerNorm(const Array& x, const Array& weight, const Array& bias, float eps) {
  if (autodiff::recording()) return autodiff::rules::layerNorm(x, weight, bias, eps);
  if (x.ndim() < 1) throw ArrayError("layerNorm needs at least one dimension");
  const kernels::StageScope stage(kernels::Stage::elementwise);
  std::int64_t d = x.dim(-1);
  Array xf = asFloat32(x);
  Array w = checkedVector(weight, d, "layerNorm weight");
  Array bi = checkedVector(bias, d, "layerNorm bias");
  Array out = Array::empty(x.shape(), Dtype::Float32);
  const float* px = xf.data<float>();
  const float* pw = w.valid() ? w.data<float>() : nullptr;
  const float* pb = bi.valid() ? bi.data<float>() : nullptr;
  float* po = out.mutableData<float>();
  std::int64_t rows = d ? x.size() / d : 0;
  forRows(rows, d, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) {
      const float* row = px + r * d;
      // The sums are held in double so that long rows do not lose small terms; the mean and
      // variance are narrowed to float afterwards.
      double s = 0;
      for (std::int64_t i = 0; i < d; ++i) s += row[i];
      float mean = static_cast<float>(s / static_cast<double>(d));
      double v = 0;
      for (std::int64_t i = 0; i < d; ++i) v += (row[i] - mean) * (row[i] - mean);
      // The variance divides by d, not d - 1. The row (1, 3) has mean 2 and variance 1, so with
      // eps 0 it becomes (-1, 1) before weight and bias.
      float inv = 1.0f / std::sqrt(static_cast<float>(v / static_cast<double>(d)) + eps);
      float* o = po + r * d;
      for (std::int64_t i = 0; i < d; ++i) o[i] = (row[i] - mean) * inv * (pw ? pw[i] : 1.0f) + (pb ? pb[i] : 0.0f);
    }
  });
  return back(out, floatingOf(x.dtype()));
}

namespace {

// The cosines and sines of one rotation's positions, each pair's angle
// position · scale / period. Every head of a position turns by the same
// angles, a layer's keys by its queries' and every layer of a decoding step
// by the same ones, so the last table made on a thread is kept and reused
// while the periods, scale and positions stay the same.
struct RotaryAngles {
  int dims = 0;
  // Stays empty when periods are given, so a table made from a base never matches one made from
  // periods.
  std::optional<float> base;
  std::vector<float> periods;  // the given periods, when no base
  float scale = 0.0f;
  std::vector<std::int64_t> starts;  // each batch row's start, or the one shared start
  std::int64_t len = 0;
  std::vector<float> cosines, sines;  // [starts × len, dims / 2]

  // Compares the inputs that determine the angles, not the tables, so a key can be tested before
  // its cosines and sines exist. A fresh object has dims 0, which ropeImpl rejects, so it matches
  // no real key. An input that changes the angles must be added here too, or stale tables would be
  // reused.
  bool same(const RotaryAngles& o) const {
    return dims == o.dims && base == o.base && periods == o.periods && scale == o.scale && starts == o.starts &&
           len == o.len;
  }
};

// Tables up to this many angles are kept; longer ones (long prompts) are
// made for the call alone.
constexpr std::size_t kKeptAngles = std::size_t(1) << 16;

// Builds a key from the arguments, finds or makes the matching angle table, then rotates the rows
// with it. A null offsets means that all batch rows start at offset; otherwise offsets supplies
// the starts.
Array ropeImpl(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, std::int64_t offset,
               const Array* offsets, const Array& freqs) {
  if (x.ndim() < 2) throw ArrayError("rope needs at least two dimensions");
  const kernels::StageScope stage(kernels::Stage::elementwise);
  std::int64_t d = x.dim(-1), len = x.dim(-2);
  // Features are rotated in pairs, hence the even count. dims may be smaller than d, and the
  // features past it are copied unchanged.
  if (dims <= 0 || dims > d || dims % 2 != 0)
    throw ArrayError("rope: dims " + std::to_string(dims) + " must be even and at most " + std::to_string(d));
  int half = dims / 2;
  RotaryAngles key;
  key.dims = dims;
  key.scale = scale;
  key.len = len;
  if (freqs.valid()) {
    if (base) throw ArrayError("rope: give either base or freqs");
    if (freqs.size() != half) throw ArrayError("rope: freqs must hold dims/2 values");
    key.periods = freqs.toVector<float>();
  } else {
    if (!base) throw ArrayError("rope: base or freqs is required");
    key.base = base;
  }
  // Counts the rows under one index of the first axis, heads included: x of shape [2, 4, 3, 8]
  // gives 192 / 2 / 8 = 12. The max calls avoid dividing by an empty axis.
  std::int64_t rowsPerBatch = x.size() / std::max<std::int64_t>(x.dim(0), 1) / std::max<std::int64_t>(d, 1);
  if (offsets) {
    // A single offset is treated as the shared one, so the table holds len positions only once.
    // Clearing offsets also tells rotate below not to look for a batch row.
    if (offsets->size() == 1) {
      offset = offsets->item<std::int64_t>();
      offsets = nullptr;
    } else {
      if (x.ndim() < 3 || offsets->size() != x.dim(0)) throw ArrayError("rope: offsets need one value per batch row");
      key.starts = offsets->toVector<std::int64_t>();
    }
  }
  if (!offsets) key.starts = {offset};
  std::int64_t rows = d ? x.size() / d : 0;
  // Copied out now because key may be moved from further down.
  const std::int64_t starts = static_cast<std::int64_t>(key.starts.size());
  thread_local RotaryAngles kept;
  RotaryAngles made;
  const RotaryAngles* angles = &kept;
  // A miss fills the tables inside key, whose other fields already describe them, so the inputs
  // and tables move into kept together.
  if (!kept.same(key)) {
    std::vector<float> invFreq(half);
    if (!key.periods.empty()) {
      for (int i = 0; i < half; ++i) invFreq[i] = 1.0f / key.periods[i];
    } else {
      double lb = std::log(static_cast<double>(*base));
      // This is base^(-2i/dims), worked out in double through the logarithm. With dims 4 and base
      // 10000, the two frequencies are 1 and 0.01.
      for (int i = 0; i < half; ++i) invFreq[i] = static_cast<float>(std::exp(-2.0 * i / dims * lb));
    }
    key.cosines.resize(static_cast<std::size_t>(starts * len * half));
    key.sines.resize(key.cosines.size());
    // An angle is weighted as 16 units of work, as a sine and cosine cost far more than a
    // multiply-add.
    forRows(starts * len, half * 16, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t p = b; p < e; ++p) {
        // Table rows run through the positions of one start before the next. With starts (5, 9)
        // and len 3, p = 4 is position 1 of the second start, so 9 + 1 = 10 before scaling.
        const float pos = scale * static_cast<float>(key.starts[static_cast<std::size_t>(p / len)] + p % len);
        for (int i = 0; i < half; ++i) {
          const float theta = pos * invFreq[i];
          key.cosines[static_cast<std::size_t>(p * half + i)] = std::cos(theta);
          key.sines[static_cast<std::size_t>(p * half + i)] = std::sin(theta);
        }
      }
    });
    // The limit is 65536 angles: with dims 128, a shared start is kept up to 1024 positions. A
    // larger table goes to made and leaves the earlier kept one in place for later calls.
    if (key.cosines.size() <= kKeptAngles) {
      kept = std::move(key);
    } else {
      made = std::move(key);
      angles = &made;
    }
  }
  // These pointers are taken on the calling thread on purpose. Naming kept inside rotate would
  // reach the worker thread's own copy, not the table chosen here.
  const float* cosines = angles->cosines.data();
  const float* sines = angles->sines.data();
  // Turns row r from in to o. The position axis is the second last, so r % len is the position
  // whatever the head, and r / rowsPerBatch picks the batch row's start. For x of shape [2, 4, 3,
  // 8] with separate offsets and dims 8, r = 16 is batch row 1, position 1, so at = (3 + 1) * 4 =
  // 16.
  auto rotate = [&](std::int64_t r, const float* in, float* o) {
    const std::int64_t at = ((offsets ? r / rowsPerBatch * len : 0) + r % len) * half;
    const float* cs = cosines + at;
    const float* sn = sines + at;
    for (int i = 0; i < half; ++i) {
      const float c = cs[i], s = sn[i];
      // With dims 8, pair 1 is features 2 and 3 when traditional, and features 1 and 5 otherwise.
      int i1 = traditional ? 2 * i : i, i2 = traditional ? 2 * i + 1 : i + half;
      float x1 = in[i1], x2 = in[i2];
      o[i1] = x1 * c - x2 * s;
      o[i2] = x1 * s + x2 * c;
    }
    for (std::int64_t i = dims; i < d; ++i) o[i] = in[i];
  };
  if (isFloating(x.dtype()) && x.dtype() != Dtype::Float32) {
    // Half-width rows (often a strided view of heads) are widened, turned and
    // rounded back a row at a time: the same values as converting the whole
    // array before and after.
    Array out = Array::empty(x.shape(), x.dtype());
    const detail::Operand source = detail::makeOperand(x, x.shape());
    std::byte* po = out.mutableRawData();
    forRows(rows, d, [&](std::int64_t b, std::int64_t e) {
      // One allocation per chunk holds the widened input row in its first half and the rotated row
      // in its second.
      std::vector<float> in(static_cast<std::size_t>(2 * d));
      float* o = in.data() + d;
      for (std::int64_t r = b; r < e; ++r) {
        detail::loadChunk<float>(source, r * d, d, in.data());
        rotate(r, in.data(), o);
        detail::storeChunk<float>(po, x.dtype(), r * d, d, o);
      }
    });
    return out;
  }
  Array xf = asFloat32(x);
  Array out = Array::empty(x.shape(), Dtype::Float32);
  const float* px = xf.data<float>();
  float* po = out.mutableData<float>();
  forRows(rows, d, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) rotate(r, px + r * d, po + r * d);
  });
  return back(out, floatingOf(x.dtype()));
}

}  // namespace

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, std::int64_t offset,
           const Array& freqs) {
  if (autodiff::recording()) return autodiff::rules::rope(x, dims, traditional, base, scale, offset, freqs);
  return ropeImpl(x, dims, traditional, base, scale, offset, nullptr, freqs);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offsets,
           const Array& freqs) {
  if (autodiff::recording()) return autodiff::rules::ropeOffsets(x, dims, traditional, base, scale, offsets, freqs);
  // The 0 is a placeholder: a single-element offsets replaces it, and a longer one supplies the
  // starts itself.
  return ropeImpl(x, dims, traditional, base, scale, 0, &offsets, freqs);
}

// Validates shapes, turns masks into additive terms and describes the arrays to the kernel by
// pointer and stride. The arrays behind those pointers are locals here, so they must stay in scope
// until kernels::attention returns.
Array scaledDotProductAttention(const Array& queries, const Array& keys, const Array& values, float scale,
                                const AttentionMask& mask, const Array& sinks) {
  if (autodiff::recording())
    return autodiff::rules::scaledDotProductAttention(queries, keys, values, scale, mask, sinks);
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4)
    throw ArrayError("attention needs 4-dimensional queries, keys and values");
  const kernels::StageScope stage(kernels::Stage::attention);
  const std::int64_t B = queries.dim(0), Hq = queries.dim(1), L = queries.dim(2), D = queries.dim(3);
  const std::int64_t Hkv = keys.dim(1), S = keys.dim(2), Dv = values.dim(3);
  // Keys must match the queries in batch size and feature width, and the values in heads and
  // length. The width of the values is free and becomes the width of the output.
  if (keys.dim(0) != B || values.dim(0) != B || keys.dim(3) != D || values.dim(1) != Hkv || values.dim(2) != S)
    throw ArrayError("attention: shapes " + shapeToString(queries.shape()) + ", " + shapeToString(keys.shape()) +
                     " and " + shapeToString(values.shape()) + " do not match");
  // Testing for zero heads first keeps the remainder from dividing by zero.
  if (Hkv == 0 || Hq % Hkv != 0)
    throw ArrayError("attention: " + std::to_string(Hq) + " query heads do not divide into " + std::to_string(Hkv) +
                     " key/value heads");
  const Shape scoreShape = {B, Hq, L, S};

  // Masks as float32 additive terms read through broadcast strides.
  std::vector<Array> masks;
  // Entry m belongs to masks[m]; the two vectors are filled together and read by the same index
  // below.
  std::vector<Strides> maskStrides;
  if (mask.kind == AttentionMask::Kind::Array || mask.kind == AttentionMask::Kind::Arrays) {
    for (const Array& m : mask.arrays) {
      // A visible key adds 0 to its score and a hidden one adds minus infinity, which softmax
      // turns into a weight of 0.
      Array add = m.dtype() == Dtype::Bool ? where(m, Array(0.0f), Array(-INFINITY)) : asFloat32(m);
      // Brings the result of where to the same contiguous float32 form as the other branch, since
      // the kernel reads the mask through a float pointer.
      add = asFloat32(add);
      maskStrides.push_back(detail::broadcastStrides(add, scoreShape));
      masks.push_back(add);
    }
  }
  // A causal mask travels as a flag, with no L by S array built for it.
  const bool causal = mask.kind == AttentionMask::Kind::Causal;
  Array sinkF = sinks.valid() ? checkedVector(sinks, Hq, "attention sinks") : Array();
  const float* ps = sinkF.valid() ? sinkF.data<float>() : nullptr;

  // Keys and values stay where they are (a cache view included) when they
  // hold float32, float16 or bfloat16 with contiguous rows; the kernel
  // converts them block by block.
  auto readable = [](const Array& a) {
    const Dtype d = a.dtype();
    const bool typed = d == Dtype::Float32 || d == Dtype::Float16 || d == Dtype::BFloat16;
    const Strides& st = a.strides();
    // The kernel is given strides for the three outer axes only, so elements along the last must
    // be adjacent; an axis of length 0 or 1 qualifies whatever its stride. Arrays with a negative
    // outer stride are copied as well.
    const bool rows = (a.dim(3) <= 1 || st[3] == 1) && st[0] >= 0 && st[1] >= 0 && st[2] >= 0;
    return typed && rows ? a : asFloat32(a);
  };
  // Falling back to Float32 is right only because readable returns one of these three dtypes; a
  // new dtype accepted there needs a case here.
  auto scalarType = [](Dtype d) {
    return d == Dtype::Float16    ? kernels::ScalarType::Float16
           : d == Dtype::BFloat16 ? kernels::ScalarType::BFloat16
                                  : kernels::ScalarType::Float32;
  };
  Array q = asFloat32(queries), k = readable(keys), v = readable(values);
  Array out = Array::empty({B, Hq, L, Dv}, Dtype::Float32);

  kernels::AttentionProblem p;
  p.q = q.data<float>();
  p.k = k.rawData();
  p.v = v.rawData();
  p.kType = scalarType(k.dtype());
  p.vType = scalarType(v.dtype());
  for (int a = 0; a < 3; ++a) {
    p.kStrides[a] = k.strides()[a];
    p.vStrides[a] = v.strides()[a];
  }
  auto size = [](std::int64_t n) { return static_cast<std::size_t>(n); };
  p.B = size(B);
  p.Hq = size(Hq);
  p.Hkv = size(Hkv);
  p.L = size(L);
  p.S = size(S);
  p.D = size(D);
  p.Dv = size(Dv);
  p.scale = scale;
  p.causal = causal;
  p.sinks = ps;
  for (std::size_t m = 0; m < masks.size(); ++m) {
    kernels::AttentionMaskTerm t;
    t.data = masks[m].data<float>();
    for (int a = 0; a < 4; ++a) t.strides[a] = maskStrides[m][a];
    p.masks.push_back(t);
  }
  p.out = out.mutableData<float>();
  kernels::attention(p);
  // The result follows the dtype of the queries, even when keys and values have another.
  return back(out, floatingOf(queries.dtype()));
}

}  // namespace arrays::fast
