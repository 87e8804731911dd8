/*
 * Draws random arrays from explicit keys with a counter-based generator, so the same key and shape
 * give the same values. Each draw turns a key into 32-bit words, from which floats, normals,
 * categories and coin flips are derived. Without a key, one is split off the current RandomState,
 * which is the thread's installed state or else the global one.
 */
#include <arrays/Random.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Reductions.hpp>

#include <chrono>
#include <cmath>
#include <cstring>

namespace arrays::random {

namespace {

// r must lie in 1 to 31, as a shift by 32 is undefined; the rotations in kRot do.
inline std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Threefry-2x32 with 20 rounds.
void threefry(std::uint32_t k0, std::uint32_t k1, std::uint32_t c0, std::uint32_t c1, std::uint32_t& o0,
              std::uint32_t& o1) {
  static constexpr int kRot[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  const std::uint32_t ks[3] = {k0, k1, 0x1BD11BDAu ^ k0 ^ k1};
  std::uint32_t x0 = c0 + ks[0], x1 = c1 + ks[1];
  for (int r = 0; r < 20; ++r) {
    x0 += x1;
    x1 = rotl(x1, kRot[r % 8]);
    x1 ^= x0;
    // Mixes the key in after every fourth round: r = 3 adds ks[1] and ks[2] + 1, r = 19 adds ks[2]
    // and ks[0] + 5.
    if (r % 4 == 3) {
      std::uint32_t i = static_cast<std::uint32_t>(r / 4 + 1);
      x0 += ks[i % 3];
      x1 += ks[(i + 1) % 3] + i;
    }
  }
  o0 = x0;
  o1 = x1;
}

std::pair<std::uint32_t, std::uint32_t> keyWords(const Array& key) {
  if (key.size() != 2 || key.dtype() != Dtype::UInt32)
    throw ArrayError("random: a key is a uint32 array of two elements");
  std::vector<std::uint32_t> w = key.toVector<std::uint32_t>();
  return {w[0], w[1]};
}

// Only a missing key advances the shared state; draws with a key leave it alone.
Array resolveKey(const Array& key) { return key.valid() ? key : currentRandomState().nextKey(); }

// Word i depends only on the key and i. Each counter yields two words, so n = 3 uses counters 0
// and 1 and drops the last word.
std::vector<std::uint32_t> words(const Array& key, std::int64_t n) {
  auto [k0, k1] = keyWords(key);
  std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; i += 2) {
    std::uint32_t a, b;
    threefry(k0, k1, static_cast<std::uint32_t>(i / 2),
             static_cast<std::uint32_t>(static_cast<std::uint64_t>(i / 2) >> 32), a, b);
    out[i] = a;
    if (i + 1 < n) out[i + 1] = b;
  }
  return out;
}

// Floats in [0, 1) from the top 23 bits of each word.
std::vector<float> unitFloats(const Array& key, std::int64_t n) {
  std::vector<std::uint32_t> w = words(key, n);
  std::vector<float> f(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Sets the exponent for [1, 2): the word 0x80000000 becomes 0x3fc00000, which is 1.5, and so
    // 0.5 after the subtraction.
    std::uint32_t b = (w[i] >> 9) | 0x3f800000u;
    float x;
    std::memcpy(&x, &b, 4);
    f[i] = x - 1.0f;
  }
  return f;
}

}  // namespace

Array key(std::uint64_t seed) {
  return Array(std::vector<std::uint32_t>{static_cast<std::uint32_t>(seed >> 32), static_cast<std::uint32_t>(seed)},
               {2});
}

Array split(const Array& k, int num) {
  if (num < 1) throw ArrayError("random.split: num must be positive");
  return Array(words(k, 2 * static_cast<std::int64_t>(num)), {num, 2});
}

// Gives the same two keys as the rows of split(k, 2).
std::pair<Array, Array> split2(const Array& k) {
  std::vector<std::uint32_t> w = words(k, 4);
  return {Array(std::vector<std::uint32_t>{w[0], w[1]}, {2}), Array(std::vector<std::uint32_t>{w[2], w[3]}, {2})};
}

Array bits(const Shape& shape, const Array& k) { return Array(words(resolveKey(k), shapeSize(shape)), shape); }

Array uniform(const Shape& shape, Dtype dtype, const Array& k) { return uniform(0.0f, 1.0f, shape, dtype, k); }

Array uniform(float low, float high, const Shape& shape, Dtype dtype, const Array& k) {
  if (!isFloating(dtype)) throw ArrayError("random.uniform needs a floating dtype");
  std::vector<float> f = unitFloats(resolveKey(k), shapeSize(shape));
  // Rounding in the scaling can reach `high` itself, so results are capped at the next float
  // towards `low`.
  float top = std::nextafter(high, low);
  for (float& x : f) x = std::min(low + (high - low) * x, top);
  return Array(f, shape).astype(dtype);
}

Array normal(const Shape& shape, Dtype dtype, float loc, float scale, const Array& k) {
  if (!isFloating(dtype)) throw ArrayError("random.normal needs a floating dtype");
  // Starts just above -1, because erfinv is infinite there.
  Array u = uniform(std::nextafter(-1.0f, 0.0f), 1.0f, shape, Dtype::Float32, k);
  Array z = erfinv(u) * static_cast<float>(M_SQRT2);
  return (z * scale + loc).astype(dtype);
}

Array categorical(const Array& logits, int axis, const Array& k) {
  // Gumbel-max: argmax(logits + g) with g = -log(-log(u)) samples softmax(logits).
  Array u = uniform(std::numeric_limits<float>::min(), 1.0f, logits.shape(), Dtype::Float32, k);
  // The smallest normal float as lower bound keeps log(u) finite.
  Array g = negative(log(negative(log(u))));
  return argmax(add(logits.astype(Dtype::Float32), g), axis);
}

Array bernoulli(const Array& p, const Shape& shape, const Array& k) {
  // u lies in [0, 1), so p = 0 is never true and p = 1 always is.
  return less(uniform(shape, Dtype::Float32, k), p);
}

RandomState::RandomState(std::uint64_t seedValue) : key_(key(seedValue)) {}

RandomState::RandomState()
    : key_(key(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()))) {}

void RandomState::reseed(std::uint64_t seedValue) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_ = key(seedValue);
}

Array RandomState::nextKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  // One half is handed out and the other kept, under the lock, so concurrent callers get
  // successive keys.
  auto [use, carry] = split2(key_);
  key_ = carry;
  return use;
}

namespace {
RandomState& globalState() {
  // Never deleted, so it stays usable while other static objects are destroyed.
  static RandomState* state = new RandomState();
  return *state;
}
thread_local RandomState* installed = nullptr;
}  // namespace

RandomState& currentRandomState() { return installed ? *installed : globalState(); }

// Reseeds the global state even where a scoped one is installed.
void seed(std::uint64_t s) { globalState().reseed(s); }

ScopedRandomState::ScopedRandomState(std::shared_ptr<RandomState> state)
    : state_(std::move(state)), previous_(installed) {
  // Affects this thread only. Scopes must end in reverse order, on the thread that opened them,
  // since each restores the pointer it found.
  installed = state_.get();
}

ScopedRandomState::~ScopedRandomState() { installed = previous_; }

}  // namespace arrays::random
