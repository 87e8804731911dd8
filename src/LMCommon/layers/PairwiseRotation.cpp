/*
 * Rotates pairs of channels within fixed-size groups over several rounds, with per-channel scales.
 * Stored angles, pairs and scales are first turned into a derived state of cosines, sines, packed
 * pair indices and flat scales; rotation then reads only that state. An input of any rank is
 * flattened to rows, checked against the state, and passed to a kernel picked by row count,
 * geometry and element type. Chosen kernels sit in a process-wide cache behind a mutex. After the
 * parameters change, the state has to be derived again before the change shows in a rotation.
 */
#include <LMCommon/layers/PairwiseRotation.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/InitialValues.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/kernels/PairwiseRotation.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;

namespace {

// Channel indices inside a group therefore stay below 2048 and fit the 16-bit halves that
// packRotationPairs writes.
constexpr std::int64_t maxRotationGroupSize = 2048;

// Turns the validator's message into an exception for callers that cannot go on with a bad
// geometry.
void requireRotationGeometry(std::int64_t dims, std::int64_t groupSize, std::int64_t krot) {
  if (auto message = validateRotationGeometry(dims, groupSize, krot)) throw RotationGeometryError(*message);
}

std::string rotationScalarTypeName(Dtype d) {
  switch (d) {
    case Dtype::Float16: return "half";
    case Dtype::BFloat16: return "bfloat16_t";
    default: return "float";
  }
}

// Orders keys field by field, in the key's order.
struct RotationKernelKeyLess {
  bool operator()(const RotationKernelKey& a, const RotationKernelKey& b) const {
    // Every field of the key takes part, because two keys that compare equal would share one
    // kernel.
    return std::tie(a.tile, a.groupSize, a.krot, a.dtype) < std::tie(b.tile, b.groupSize, b.krot, b.dtype);
  }
};

struct CachedRotationKernel {
  std::string name;
  arrays::kernels::RotationKernel kernel = nullptr;
};

// The kernels chosen so far, for the life of the process. The lock is held
// for lookup and insertion only, never while a kernel runs.
struct RotationKernelCache {
  std::mutex lock;
  std::map<RotationKernelKey, CachedRotationKernel, RotationKernelKeyLess> entries;

  static RotationKernelCache& shared() {
    static RotationKernelCache cache;
    return cache;
  }

  // Looks up and inserts under one lock, so threads asking for the same new key add a single
  // entry. The kernel pointer is returned by value and can be called after the lock is released.
  arrays::kernels::RotationKernel kernel(const RotationKernelKey& key, arrays::kernels::ScalarType type) {
    const std::lock_guard<std::mutex> guard(lock);
    auto it = entries.find(key);
    if (it == entries.end()) {
      const auto chosen =
          arrays::kernels::rotationKernel(static_cast<std::size_t>(key.tile), static_cast<std::size_t>(key.groupSize),
                                          static_cast<std::size_t>(key.krot), type);
      it = entries.emplace(key, CachedRotationKernel{rotationKernelName(key), chosen}).first;
    }
    return it->second.kernel;
  }
};

Array rotationCoefficientsAsFloat32(const Array& a) { return arrays::contiguous(arrays::astype(a, Dtype::Float32)); }

}  // namespace

// Returns the first broken rule as text, or nothing when the geometry fits. The order matters:
// groupSize is known to be at least 2 before dims is divided by it.
std::optional<std::string> validateRotationGeometry(std::int64_t dims, std::int64_t groupSize, std::int64_t krot) {
  if (krot < 1) return "krot must be >= 1 (got " + std::to_string(krot) + ")";
  if (groupSize < 2 || groupSize % 2 != 0)
    return "groupSize must be even and >= 2 (got " + std::to_string(groupSize) + ")";
  if (groupSize > maxRotationGroupSize)
    return "groupSize must be <= " + std::to_string(maxRotationGroupSize) + " (got " + std::to_string(groupSize) + ")";
  if (dims < groupSize || dims % groupSize != 0)
    return "dims must be a positive multiple of groupSize (got dims " + std::to_string(dims) + ", groupSize " +
           std::to_string(groupSize) + ")";
  return std::nullopt;
}

// Cosine 1, sine 0 and scale 1 describe a zero angle with no scaling. The zero pairs name channel
// 0 twice, which packRotationPairs would refuse, so this state is built without going through it.
RotationDerivedState identityRotationState(std::int64_t dims, std::int64_t krot) {
  return {arrays::ones({krot, dims / 2}, Dtype::Float32), arrays::zeros({krot, dims / 2}, Dtype::Float32),
          arrays::zeros({krot, dims / 2}, Dtype::Int32), arrays::ones({dims}, Dtype::Float32)};
}

// Checks each pair and packs it into one int32, with the first channel in the low 16 bits and the
// second in the high 16. The pair (3, 5) becomes 3 + 5 * 65536 = 327683. Indices are relative to
// their group, not to the whole row. For an even group size, the repeat check means that each
// round uses every channel of a group exactly once.
Array packRotationPairs(const Array& pairs, std::int64_t groupSize) {
  if (pairs.ndim() != 2 || groupSize < 2 || pairs.dim(1) % groupSize != 0)
    throw RotationGeometryError("rotation pairs of shape " + arrays::shapeToString(pairs.shape()) +
                                " do not split into groups of " + std::to_string(groupSize));
  const std::int64_t krot = pairs.dim(0), dims = pairs.dim(1), groups = dims / groupSize, half = groupSize / 2;
  const std::vector<std::int64_t> values = pairs.toVector<std::int64_t>();
  std::vector<std::int32_t> packed(static_cast<std::size_t>(krot * dims / 2));
  std::vector<std::int64_t> usedIn(static_cast<std::size_t>(groupSize), -1);  // last round+group that used a channel
  for (std::int64_t k = 0; k < krot; ++k)
    for (std::int64_t g = 0; g < groups; ++g) {
      // The stamp is unique to a round and group, so usedIn needs no clearing between groups. With
      // 4 groups, round 1 and group 2 give 6; the initial -1 matches no stamp.
      const std::int64_t stamp = k * groups + g;
      for (std::int64_t p = 0; p < half; ++p) {
        // Pairs lie flat as i, j, i, j, so the source steps by two for each pair while the packed
        // array steps by one.
        const std::size_t at = static_cast<std::size_t>(k * dims + g * groupSize + 2 * p);
        const std::int64_t i = values[at], j = values[at + 1];
        auto fail = [&](const std::string& why) {
          throw RotationGeometryError("rotation pairs: round " + std::to_string(k) + ", group " + std::to_string(g) +
                                      ", pair " + std::to_string(p) + " (" + std::to_string(i) + ", " +
                                      std::to_string(j) + "): " + why);
        };
        if (i < 0 || i >= groupSize || j < 0 || j >= groupSize)
          fail("a channel is outside the group of " + std::to_string(groupSize));
        if (i == j) fail("both channels are the same");
        // Each channel is marked as soon as it is checked, so a later pair of the same group that
        // reuses it is caught.
        for (std::int64_t c : {i, j}) {
          if (usedIn[static_cast<std::size_t>(c)] == stamp)
            fail("channel " + std::to_string(c) + " is already rotated in this round");
          usedIn[static_cast<std::size_t>(c)] = stamp;
        }
        packed[static_cast<std::size_t>(k * dims / 2 + g * half + p)] = static_cast<std::int32_t>(i | (j << 16));
      }
    }
  return Array(packed, arrays::Shape{krot, dims / 2});
}

// Takes the channel count from the scales and the rounds from theta, then holds the other shapes
// to them. A theta that is not two-dimensional counts as 0 rounds, which the geometry check
// refuses. Scales of shape [1, dims] come out flat.
RotationDerivedState deriveRotationState(const Array& theta, const Array& pairs, const Array& channelScales,
                                         std::int64_t groupSize) {
  const std::int64_t dims = channelScales.size();
  const std::int64_t krot = theta.ndim() == 2 ? theta.dim(0) : 0;
  requireRotationGeometry(dims, groupSize, krot);
  if (theta.shape() != arrays::Shape{krot, dims / 2} || pairs.shape() != arrays::Shape{krot, dims})
    throw RotationGeometryError("rotation parameters of shapes theta " + arrays::shapeToString(theta.shape()) +
                                " and pairs " + arrays::shapeToString(pairs.shape()) + " do not fit " +
                                std::to_string(dims) + " channel scales");
  Array packed = packRotationPairs(pairs, groupSize);
  return {arrays::cos(theta), arrays::sin(theta), std::move(packed), arrays::reshape(channelScales, {dims})};
}

// Group size 128 has its own short form without the size. Tile 4, 8 rounds and float16 give
// paro_rotate_r4_k8_half, while group size 64 gives paro_rotate_generic_r4_g64_k8_half.
std::string rotationKernelName(const RotationKernelKey& key) {
  const std::string tail = "_k" + std::to_string(key.krot) + "_" + rotationScalarTypeName(key.dtype);
  if (key.groupSize == 128) return "paro_rotate_r" + std::to_string(key.tile) + tail;
  return "paro_rotate_generic_r" + std::to_string(key.tile) + "_g" + std::to_string(key.groupSize) + tail;
}

std::vector<std::string> cachedRotationKernelNames() {
  auto& cache = RotationKernelCache::shared();
  const std::lock_guard<std::mutex> guard(cache.lock);
  std::vector<std::string> names;
  for (const auto& [key, entry] : cache.entries) names.push_back(entry.name);
  // The map is ordered by key fields, not by name, so the names need their own sort.
  std::sort(names.begin(), names.end());
  return names;
}

Array applyPairwiseRotation(const Array& x, const Array& cosTheta, const Array& sinTheta, const Array& packedPairs,
                            const Array& scalesFlat, std::int64_t groupSize, std::int64_t krot) {
  if (x.ndim() != 2)
    throw arrays::ArrayError("applyPairwiseRotation: x must be [rows, channels], got shape " +
                             arrays::shapeToString(x.shape()));
  const std::int64_t rows = x.dim(0);
  // An empty input comes back before the state is checked, so a mismatch goes unreported for zero
  // rows.
  if (rows == 0) return x;
  const std::int64_t hidden = scalesFlat.size();
  requireRotationGeometry(hidden, groupSize, krot);
  const arrays::kernels::ScalarType type = arrays::matrix::scalarType(x.dtype(), "applyPairwiseRotation");
  constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
  if (rows > int32Max || hidden > int32Max)
    throw arrays::ArrayError("applyPairwiseRotation: " + std::to_string(rows) + " rows of " + std::to_string(hidden) +
                             " channels do not fit 32-bit counts");
  const arrays::Shape coefficients{krot, hidden / 2};
  // Coefficients are compared by element count, not by shape, so flat arrays pass as well. The
  // kernel reads the pairs as int32 through a pointer, hence the dtype check.
  if (x.dim(1) != hidden || cosTheta.size() != krot * (hidden / 2) || sinTheta.size() != cosTheta.size() ||
      packedPairs.size() != cosTheta.size() || packedPairs.dtype() != Dtype::Int32)
    throw arrays::ArrayError("applyPairwiseRotation: x " + arrays::shapeToString(x.shape()) +
                             " and a rotation state of " + std::to_string(hidden) + " channels and " +
                             std::to_string(krot) + " rounds do not fit together");
  // The tile is 4 for several rows and 1 for a single row, so one geometry and dtype can occupy
  // two cache entries.
  const RotationKernelKey key{rows > 1 ? 4 : 1, groupSize, krot, x.dtype()};
  const arrays::kernels::RotationKernel kernel = RotationKernelCache::shared().kernel(key, type);

  // These named arrays own the buffers whose bare pointers go to the kernel, so they have to live
  // until it returns.
  const Array input = arrays::contiguous(x);
  const Array c = rotationCoefficientsAsFloat32(cosTheta), s = rotationCoefficientsAsFloat32(sinTheta),
              scales = rotationCoefficientsAsFloat32(scalesFlat);
  const Array pairs = arrays::contiguous(packedPairs);
  Array out = Array::empty(x.shape(), x.dtype());
  arrays::kernels::RotationShape shape{static_cast<std::size_t>(rows), static_cast<std::size_t>(hidden),
                                       static_cast<std::size_t>(groupSize), static_cast<std::size_t>(krot)};
  kernel(input.rawData(), out.mutableRawData(), shape,
         {c.data<float>(), s.data<float>(), pairs.data<std::int32_t>(), scales.data<float>()});
  return out;
}

// Folds all leading axes into rows and unfolds them afterwards, so an input of [2, 5, dims] is
// rotated as 10 rows. The last axis has to match the state's scales.
Array rotateWithState(const Array& x, const RotationDerivedState& state, std::int64_t groupSize) {
  const std::int64_t dims = state.scalesFlat.size();
  if (x.ndim() < 1 || x.dim(-1) != dims)
    throw arrays::ArrayError("rotation over " + std::to_string(dims) + " channels got an input of shape " +
                             arrays::shapeToString(x.shape()));
  const std::int64_t krot = state.cosTheta.ndim() == 2 ? state.cosTheta.dim(0) : 0;
  const Array y = applyPairwiseRotation(arrays::reshape(x, {-1, dims}), state.cosTheta, state.sinTheta,
                                        state.packedPairs, state.scalesFlat, groupSize, krot);
  return arrays::reshape(y, x.shape());
}

// Sets up parameters of the right shapes and an identity state, so rotate has a state to work with
// before any is derived. The initial pairs are all zero and would be refused as equal channels, so
// real pairs have to be in place before prepareDerivedRotationState is called.
PairwiseRotation::PairwiseRotation(std::int64_t dims, std::int64_t groupSize, std::int64_t krot)
    : groupSize_(groupSize) {
  requireRotationGeometry(dims, groupSize, krot);
  setParameter("theta", arrays::nn::initialZeros({krot, dims / 2}, Dtype::Float32));
  setParameter("pairs", arrays::nn::initialZeros({krot, dims}, Dtype::Int16));
  setParameter("channel_scales", arrays::nn::initialOnes({1, dims}, Dtype::Float32));
  rotation_ = identityRotationState(dims, krot);
  freeze();
}

std::vector<Array> PairwiseRotation::prepareDerivedRotationState() {
  // If the derivation throws, the assignment does not happen and rotation_ keeps its previous
  // state.
  rotation_ = deriveRotationState(theta(), pairs(), channelScales(), groupSize_);
  return {rotation_.cosTheta, rotation_.sinTheta, rotation_.packedPairs, rotation_.scalesFlat};
}

// Reads the derived state only, never the parameters themselves.
Array PairwiseRotation::rotate(const Array& x) const { return rotateWithState(x, rotation_, groupSize_); }

}  // namespace LMCommon
