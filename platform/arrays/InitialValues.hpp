// Initial values of model parameters, and the scope in which a model is built
// only to be filled from a checkpoint. Layers that start from values (random
// expert weights, norm scales of one, zero biases) make them through
// initialValue(); while a CheckpointBuild is open on the thread, it gives a
// placeholder of the same shape and dtype instead, so loading never holds the
// start values (for a large mixture-of-experts model they would be many times
// the checkpoint's size). The verified update that installs the checkpoint
// still names every parameter it does not provide.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Creation.hpp>

#include <utility>

namespace arrays::nn {

// Open while a model whose weights are loaded next is being built; scopes nest
// and belong to the thread that opened them.
class CheckpointBuild {
 public:
  CheckpointBuild() : previous_(open()) { open() = true; }
  ~CheckpointBuild() { open() = previous_; }
  CheckpointBuild(const CheckpointBuild&) = delete;
  CheckpointBuild& operator=(const CheckpointBuild&) = delete;

  // Whether a scope is open on this thread.
  static bool active() { return open(); }

 private:
  static bool& open() {
    static thread_local bool building = false;
    return building;
  }
  bool previous_;
};

// make() (an array of `shape` and `dtype`), or a placeholder of that shape
// and dtype while a CheckpointBuild is open on this thread.
template <class Make>
Array initialValue(Shape shape, Dtype dtype, Make&& make) {
  if (CheckpointBuild::active()) return Array::placeholder(std::move(shape), dtype);
  return std::forward<Make>(make)();
}

// The constant starts most layers use.
inline Array initialZeros(const Shape& shape, Dtype dtype = Dtype::Float32) {
  return initialValue(shape, dtype, [&] { return zeros(shape, dtype); });
}
inline Array initialOnes(const Shape& shape, Dtype dtype = Dtype::Float32) {
  return initialValue(shape, dtype, [&] { return ones(shape, dtype); });
}
inline Array initialFull(const Shape& shape, float value, Dtype dtype = Dtype::Float32) {
  return initialValue(shape, dtype, [&] { return full(shape, Array(value), dtype); });
}

}  // namespace arrays::nn
