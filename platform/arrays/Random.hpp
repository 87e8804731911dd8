// Random numbers from counter-based keys (Threefry-2x32): a key is a uint32
// array of shape (2); the same key always gives the same draws. Draws without
// a key take the next key of the current random state: the one installed on
// this thread with ScopedRandomState, else a process-wide state.
#pragma once

#include <arrays/Array.hpp>

#include <memory>
#include <mutex>

namespace arrays::random {

Array key(std::uint64_t seed);
// `num` independent keys, shape (num, 2).
Array split(const Array& key, int num);
// Two keys: the first to use now, the second to carry forward.
std::pair<Array, Array> split2(const Array& key);
// `count` random 32-bit words, shape `shape` (uint32).
Array bits(const Shape& shape, const Array& key = Array());

Array uniform(const Shape& shape, Dtype dtype = Dtype::Float32, const Array& key = Array());
Array uniform(float low, float high, const Shape& shape, Dtype dtype = Dtype::Float32, const Array& key = Array());
Array normal(const Shape& shape, Dtype dtype = Dtype::Float32, float loc = 0.0f, float scale = 1.0f,
             const Array& key = Array());
// One index per row along `axis`, drawn with probabilities softmax(logits);
// uint32, with `axis` removed.
Array categorical(const Array& logits, int axis = -1, const Array& key = Array());
// true with probability p (p broadcasts to shape).
Array bernoulli(const Array& p, const Shape& shape, const Array& key = Array());

// A key that advances by one split per draw, behind its own lock, so copies
// of a shared pointer to it draw one stream.
class RandomState {
 public:
  explicit RandomState(std::uint64_t seed);
  RandomState();  // keyed from the monotonic clock
  Array nextKey();
  void reseed(std::uint64_t seed);

 private:
  std::mutex mutex_;
  Array key_;
};

// The state draws without a key use on this thread.
RandomState& currentRandomState();
// Reseeds the process-wide state.
void seed(std::uint64_t seed);

// Installs `state` as this thread's current state until destroyed.
class ScopedRandomState {
 public:
  explicit ScopedRandomState(std::shared_ptr<RandomState> state);
  ~ScopedRandomState();
  ScopedRandomState(const ScopedRandomState&) = delete;
  ScopedRandomState& operator=(const ScopedRandomState&) = delete;

 private:
  std::shared_ptr<RandomState> state_;
  RandomState* previous_;
};

}  // namespace arrays::random
