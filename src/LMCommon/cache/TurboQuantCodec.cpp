/*
 * Builds the tables and rotations with which vectors are coded: a unit vector is rotated so that
 * its coordinates follow a known distribution, and a scalar codebook made for that distribution
 * then quantises each one. Codebooks come from a mutex-guarded table or from Lloyd-Max iteration,
 * and the decision boundaries are derived from the same list. MSECodec bundles codebook,
 * boundaries and rotation for one dimension, bit width and seed, and sharedMSECodec() hands out
 * one instance per such triple. turboKeyCalibrationScale() measures on sample keys how unevenly
 * the rotated coordinates spread.
 */
#include <LMCommon/cache/TurboQuantCodec.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Random.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace LMCommon {
namespace {

using Codebooks = std::map<std::int64_t, std::vector<float>>;  // bits -> centroids

// The stored Lloyd-Max tables, used exactly as listed (they are not exactly
// symmetric).
std::map<std::int64_t, Codebooks> storedCodebooks() {
  return {
      {64,
       {{2, {-0.18745463f, -0.05649366f, 0.05649367f, 0.18745449f}},
        {3,
         {-0.26375133f, -0.1659947f, -0.09368263f, -0.03040462f, 0.03040464f, 0.09368261f, 0.16599482f, 0.26375186f}},
        {4,
         {-0.3291397f, -0.25096416f, -0.19681059f, -0.15295772f, -0.11478586f, -0.08000945f, -0.04726735f, -0.01563822f,
          0.01563822f, 0.04723797f, 0.07994876f, 0.11472529f, 0.15289739f, 0.19675052f, 0.25090477f, 0.329084f}}}},
      {128,
       {{2, {-0.13302007f, -0.03998107f, 0.03998102f, 0.13302033f}},
        {3,
         {-0.18828832f, -0.11801215f, -0.06648001f, -0.0215633f, 0.02156329f, 0.06648005f, 0.11801218f, 0.18828897f}},
        {4,
         {-0.23639172f, -0.17934021f, -0.14023653f, -0.10881814f, -0.08157559f, -0.05678632f, -0.03350975f,
          -0.01108178f, 0.01108178f, 0.03350975f, 0.05678631f, 0.0815756f, 0.10881804f, 0.1402365f, 0.17934017f,
          0.23639278f}}}},
      {256,
       {{2, {-0.09420358f, -0.0282719f, 0.0282719f, 0.0942033f}},
        {3, {-0.13371243f, -0.08361249f, -0.0470437f, -0.015249f, 0.01524901f, 0.04704368f, 0.08361248f, 0.1337126f}},
        {4,
         {-0.16852295f, -0.1275407f, -0.09961203f, -0.07719406f, -0.05781249f, -0.04021866f, -0.02370371f, -0.00783269f,
          0.00783269f, 0.02370371f, 0.04021868f, 0.05781246f, 0.07719407f, 0.09961203f, 0.1275409f, 0.16852276f}}}},
  };
}

// The mutex guards byDim, which starts with the stored tables and gains an entry for each kept
// dimension on first use.
struct CodebookTable {
  std::mutex mutex;
  std::map<std::int64_t, Codebooks> byDim = storedCodebooks();
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
CodebookTable& codebookTable() {
  static CodebookTable table;
  return table;
}

// Dimensions whose codebooks for 2, 3 and 4 bits are computed once and kept.
bool keptDimension(std::int64_t dim) { return dim == 80 || dim == 96; }

// Computes without holding the lock, because the iteration is slow and would block every lookup.
// Two threads may both do the work; the first to insert wins.
void fillTable(std::int64_t dim) {
  auto& table = codebookTable();
  {
    std::lock_guard lock(table.mutex);
    if (table.byDim.count(dim)) return;
  }
  Codebooks computed;
  for (std::int64_t bits : {2, 3, 4}) computed[bits] = turboLloydMaxCodebook(dim, bits);
  std::lock_guard lock(table.mutex);
  table.byDim.emplace(dim, std::move(computed));  // keeps another thread's entry
}

// Returns a copy, so the caller reads it after the lock is released.
std::optional<std::vector<float>> tableEntry(std::int64_t dim, std::int64_t bits) {
  auto& table = codebookTable();
  std::lock_guard lock(table.mutex);
  auto d = table.byDim.find(dim);
  if (d == table.byDim.end()) return std::nullopt;
  auto b = d->second.find(bits);
  if (b == d->second.end()) return std::nullopt;
  return b->second;
}

// A kept dimension with a bit width other than 2, 3 or 4 still misses after the fill and is
// computed directly. Uncached combinations run the whole iteration on each call, which is one
// reason to share codecs.
std::vector<float> codebookList(std::int64_t dim, std::int64_t bits) {
  if (auto stored = tableEntry(dim, bits)) return *stored;
  if (keptDimension(dim)) {
    fillTable(dim);
    if (auto stored = tableEntry(dim, bits)) return *stored;
  }
  return turboLloydMaxCodebook(dim, bits);
}

// A value between two neighbours is nearest to the one on its side of the midpoint, so n ascending
// centroids give n - 1 boundaries. Testing i + 1 avoids the unsigned wrap of size() - 1 on an
// empty list.
std::vector<float> midpoints(const std::vector<float>& codebook) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 1 < codebook.size(); ++i) out.push_back((codebook[i] + codebook[i + 1]) * 0.5f);
  return out;
}

// n & (n - 1) clears the lowest set bit: 64 & 63 is 0, while 96 & 95 leaves 64.
bool isPowerOfTwo(std::int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

// Rounds up to whole 32-bit words: 80 codes of 3 bits are 240 bits, and (240 + 31) / 32 gives 8.
std::int64_t turboPackedWidth(std::int64_t dim, std::int64_t bits) { return (dim * bits + 31) / 32; }

// Runs Lloyd's iteration on a grid over [-1, 1], weighted by (1 - x²)^((dim - 3) / 2), the density
// of one coordinate of a uniformly random unit vector. Each pass assigns the grid points to their
// nearest centroid and moves each centroid to the weighted mean of its points.
std::vector<float> turboLloydMaxCodebook(std::int64_t dim, std::int64_t bits) {
  constexpr int kGrid = 32768;
  const std::int64_t levels = std::int64_t{1} << bits;
  std::vector<float> x(kGrid), w(kGrid);
  const float exponent = static_cast<float>(dim - 3) / 2.0f;
  float total = 0.0f;
  for (int k = 0; k < kGrid; ++k) {
    x[k] = static_cast<float>(k) * 2.0f / 32767.0f - 1.0f;
    // The floor keeps the base positive at the ends of the grid, where 1 - x² is zero or may round
    // below it; pow would give NaN for a negative base with a fractional exponent.
    w[k] = std::pow(std::max(1.0f - x[k] * x[k], 1e-30f), exponent);
    total += w[k];
  }
  std::vector<float> c(static_cast<std::size_t>(levels), 0.0f);
  std::int64_t i = 0;
  float running = 0.0f;
  for (int k = 0; k < kGrid; ++k) {
    running += w[k];
    // Starts the centroids at evenly spaced quantiles; for 4 levels these are 0.125, 0.375, 0.625
    // and 0.875 of the total weight. At most one centroid is placed per grid point.
    if (i < levels && total * ((static_cast<float>(i) + 0.5f) / static_cast<float>(levels)) <= running) c[i++] = x[k];
  }
  // Levels whose quantile was not reached on the grid are spaced out by 1/√dim, the typical size
  // of a coordinate, so that they start apart.
  for (; i < levels; ++i) c[i] = c[i - 1] + 1.0f / std::sqrt(static_cast<float>(dim));

  std::vector<float> a(c.size()), b(c.size());
  for (int pass = 0; pass < 100; ++pass) {
    std::fill(a.begin(), a.end(), 0.0f);
    std::fill(b.begin(), b.end(), 0.0f);
    for (int k = 0; k < kGrid; ++k) {
      std::size_t nearest = 0;
      float best = std::numeric_limits<float>::infinity();
      for (std::size_t l = 0; l < c.size(); ++l) {
        const float distance = std::fabs(x[k] - c[l]);
        // The strict comparison gives a tie to the lower index.
        if (distance < best) {
          best = distance;
          nearest = l;
        }
      }
      a[nearest] += x[k] * w[k];
      b[nearest] += w[k];
    }
    // A centroid that attracted no weight stays where it is, which avoids a division by zero.
    for (std::size_t l = 0; l < c.size(); ++l)
      if (b[l] > 0.0f) c[l] = a[l] / b[l];
  }
  // Ascending order is what makes the midpoints of neighbours valid boundaries.
  std::sort(c.begin(), c.end());
  return c;
}

arrays::Array turboCodebook(std::int64_t dim, std::int64_t bits) { return arrays::Array(codebookList(dim, bits)); }

arrays::Array turboBoundaries(std::int64_t dim, std::int64_t bits) {
  return arrays::Array(midpoints(codebookList(dim, bits)));
}

// The signs depend only on dim and seed, so the same rotation can be rebuilt later; a draw of
// exactly 0.5 counts as -1.
arrays::Array turboWHTSigns(std::int64_t dim, std::uint64_t seed) {
  auto u = arrays::random::uniform({dim}, arrays::Dtype::Float32, arrays::random::key(seed)).toVector<float>();
  std::vector<float> signs(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) signs[i] = u[i] > 0.5f ? 1.0f : -1.0f;
  return arrays::Array(signs);
}

// The sign of entry (i, j) is the parity of the bits i and j share: (3, 1) shares one bit and
// gives -1, (3, 3) shares two and gives 1. The rows are orthogonal only when dim is a power of
// two, and they are not scaled to unit length here.
arrays::Array hadamardMatrix(std::int64_t dim) {
  std::vector<float> h(static_cast<std::size_t>(dim * dim));
  for (std::int64_t i = 0; i < dim; ++i)
    for (std::int64_t j = 0; j < dim; ++j)
      h[static_cast<std::size_t>(i * dim + j)] =
          (__builtin_popcountll(static_cast<unsigned long long>(i & j)) & 1) ? -1.0f : 1.0f;
  return arrays::Array(h, {dim, dim});
}

// QR of a Gaussian matrix, with the columns of Q multiplied by the signs of R's diagonal, gives a
// uniformly distributed orthogonal matrix; without that sign step the result would depend on the
// reflector convention.
arrays::Array randomOrthogonalMatrix(std::int64_t dim, std::uint64_t seed) {
  const auto n = static_cast<std::size_t>(dim);
  auto sample = arrays::random::normal({dim, dim}, arrays::Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed))
                    .toVector<float>();
  // Householder QR in double: R overwrites a, the reflectors build Q.
  std::vector<double> a(sample.begin(), sample.end());
  std::vector<double> q(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) q[i * n + i] = 1.0;
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) {
    double norm = 0.0;
    for (std::size_t i = k; i < n; ++i) norm += a[i * n + k] * a[i * n + k];
    norm = std::sqrt(norm);
    // A column that is already zero needs no reflector, and building one would divide by zero.
    if (norm == 0.0) continue;
    // Taking alpha with the opposite sign makes the subtraction below add magnitudes, so no digits
    // cancel.
    const double alpha = a[k * n + k] > 0 ? -norm : norm;
    double vnorm = 0.0;
    for (std::size_t i = k; i < n; ++i) {
      v[i] = a[i * n + k] - (i == k ? alpha : 0.0);
      vnorm += v[i] * v[i];
    }
    if (vnorm == 0.0) continue;
    // a = (I − 2vvᵀ/vᵀv) a on rows k.., and q = q (I − 2vvᵀ/vᵀv).
    for (std::size_t j = k; j < n; ++j) {
      double dot = 0.0;
      for (std::size_t i = k; i < n; ++i) dot += v[i] * a[i * n + j];
      const double f = 2.0 * dot / vnorm;
      for (std::size_t i = k; i < n; ++i) a[i * n + j] -= f * v[i];
    }
    for (std::size_t r = 0; r < n; ++r) {
      double dot = 0.0;
      for (std::size_t i = k; i < n; ++i) dot += q[r * n + i] * v[i];
      const double f = 2.0 * dot / vnorm;
      for (std::size_t i = k; i < n; ++i) q[r * n + i] -= f * v[i];
    }
  }
  // Q · sign(diag R); a zero diagonal entry (probability zero) keeps its
  // column as it is, so the result stays orthogonal.
  std::vector<float> out(n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c)
      out[r * n + c] = static_cast<float>(q[r * n + c] * (a[c * n + c] < 0 ? -1.0 : 1.0));
  return arrays::Array(out, {dim, dim});
}

// Powers of two up to 1024 use a sign-flipped Hadamard matrix; other sizes, such as 96 or 2048,
// use a random orthogonal one. The plain float vectors are kept beside the arrays because
// normalizedRotation() loops over them directly.
MSECodec::MSECodec(std::int64_t dim, std::int64_t bits, std::uint64_t seed) : dim_(dim), bits_(bits), seed_(seed) {
  codebookValues_ = codebookList(dim, bits);
  boundaryValues_ = midpoints(codebookValues_);
  codebook_ = arrays::Array(codebookValues_);
  boundaries_ = arrays::Array(boundaryValues_);
  useWHT_ = isPowerOfTwo(dim) && dim <= 1024;
  const auto n = static_cast<std::size_t>(dim);
  if (useWHT_) {
    whtSigns_ = turboWHTSigns(dim, seed);
    signValues_ = whtSigns_->toVector<float>();
    auto h = hadamardMatrix(dim).toVector<float>();
    // Each Hadamard row has squared length dim, so dividing by √dim makes the rotation
    // orthonormal.
    const float root = std::sqrt(static_cast<float>(dim));
    rotationValues_.resize(n * n);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c) rotationValues_[r * n + c] = h[r * n + c] * signValues_[c] / root;
    rotation_ = arrays::Array(rotationValues_, {dim, dim});
  } else {
    rotation_ = randomOrthogonalMatrix(dim, seed);
    rotationValues_ = rotation_.toVector<float>();
  }
  // The transpose is the inverse of an orthogonal matrix. Compressed attention multiplies queries
  // by rotationT() to enter the coded space and decoded values by rotation() to leave it.
  std::vector<float> transposed(n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) transposed[c * n + r] = rotationValues_[r * n + c];
  rotationT_ = arrays::Array(transposed, {dim, dim});
}

// The last axis of x must be dim_ long, since rows are cut by that length. The norms have the
// shape of x without its last axis.
std::pair<arrays::Array, arrays::Array> MSECodec::normalizedRotation(const arrays::Array& x) const {
  const auto values = x.toVector<float>();
  const auto n = static_cast<std::size_t>(dim_);
  const std::size_t rows = n == 0 ? 0 : values.size() / n;
  std::vector<float> rotated(values.size()), norms(rows);
  std::vector<float> unit(n);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values.data() + r * n;
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) sum += row[j] * row[j];
    norms[r] = std::sqrt(sum);
    // The floor lets an all-zero row pass as zeros with norm 0 instead of turning into NaN.
    const float divisor = std::max(norms[r], 1e-8f);
    for (std::size_t j = 0; j < n; ++j) unit[j] = row[j] / divisor;
    // y = u · Πᵀ, that is y[d] = Σ_j Π[d][j] u[j].
    for (std::size_t d = 0; d < n; ++d) {
      const float* pi = rotationValues_.data() + d * n;
      float acc = 0.0f;
      for (std::size_t j = 0; j < n; ++j) acc += pi[j] * unit[j];
      rotated[r * n + d] = acc;
    }
  }
  arrays::Shape normShape(x.shape().begin(), x.shape().end() - 1);
  return {arrays::Array(rotated, x.shape()), arrays::Array(norms, normShape)};
}

std::shared_ptr<const MSECodec> sharedMSECodec(std::int64_t dim, std::int64_t bits, std::uint64_t seed) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const MSECodec>> registry;
  // The separators keep triples apart whose digits would otherwise run together, such as 6 with 44
  // and 64 with 4.
  const std::string key = std::to_string(dim) + "_" + std::to_string(bits) + "_" + std::to_string(seed);
  {
    std::lock_guard lock(mutex);
    auto it = registry.find(key);
    if (it != registry.end()) return it->second;
  }
  // Built outside the lock: a rotation can take a while, and a concurrent
  // build of the same key makes an identical codec.
  auto codec = std::make_shared<const MSECodec>(dim, bits, seed);
  std::lock_guard lock(mutex);
  // A later build replaces an earlier one under the same key; callers holding the earlier codec
  // keep it alive through their pointer.
  registry[key] = codec;
  return codec;
}

// Gives each rotated coordinate its standard deviation relative to the average one, or nothing
// when there are fewer than 32 rows to measure. The keys' last axis must match the codec's
// dimension.
std::optional<arrays::Array> turboKeyCalibrationScale(const arrays::Array& keys, const MSECodec& codec) {
  const std::int64_t dim = keys.dim(-1);
  const std::int64_t rows = dim == 0 ? 0 : keys.size() / dim;
  if (rows < 32) return std::nullopt;
  auto [rotated, norms] = codec.normalizedRotation(keys.reshape({rows, dim}));
  const auto y = rotated.toVector<float>();
  const auto n = static_cast<std::size_t>(dim);
  std::vector<double> mean(n, 0.0), spread(n, 0.0);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::size_t d = 0; d < n; ++d) mean[d] += y[static_cast<std::size_t>(r) * n + d];
  for (auto& m : mean) m /= static_cast<double>(rows);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::size_t d = 0; d < n; ++d) {
      const double e = y[static_cast<std::size_t>(r) * n + d] - mean[d];
      spread[d] += e * e;
    }
  std::vector<float> sigma(n);
  double sigmaMean = 0.0;
  for (std::size_t d = 0; d < n; ++d) {
    sigma[d] = static_cast<float>(std::sqrt(spread[d] / static_cast<double>(rows)));
    sigmaMean += sigma[d];
  }
  const float m = static_cast<float>(sigmaMean / static_cast<double>(n));
  std::vector<float> scale(n);
  float largest = 0.0f;
  for (std::size_t d = 0; d < n; ++d) {
    // A deviation of 0.02 against an average of 0.01 gives 2. The clamp to 0.25-4 keeps a nearly
    // constant or extreme coordinate from getting a scale near zero or a huge one.
    scale[d] = std::clamp(sigma[d] / std::max(m, 1e-8f), 0.25f, 4.0f);
    largest = std::max(largest, std::fabs(scale[d] - 1.0f));
  }
  // When each scale lies within 0.1 of 1 the spread is even enough, and the caller is given no
  // scale to apply.
  if (largest < 0.1f) return std::nullopt;
  return arrays::Array(scale);
}

}  // namespace LMCommon
