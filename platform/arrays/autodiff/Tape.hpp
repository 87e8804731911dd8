// The gradient tape: the operations recorded inside a gradient scope, each
// with the arrays its vector-Jacobian product needs. Operations call
// `record` from their rules; valueAndGrad opens the scope, walks the tape
// backwards and frees it.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/autodiff/Recording.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace arrays::autodiff {

// The cotangents of an operation's inputs from the cotangent of its result;
// `needed[i]` is false for inputs that want no gradient (an empty handle
// may be returned for them, and for inputs whose gradient is zero).
using Backward = std::function<std::vector<Array>(const Array& cotangent, const std::vector<bool>& needed)>;

// Stops recording while alive (a recorded operation computing its value with
// the plain operations, or a backward pass).
class PauseRecording {
 public:
  PauseRecording();
  ~PauseRecording();
  PauseRecording(const PauseRecording&) = delete;
  PauseRecording& operator=(const PauseRecording&) = delete;
};

// True when `a` was made by (or is a parameter of) the active tape.
bool tracked(const Array& a);

// Computes `forward` with recording paused and, when any input is tracked
// and the result is floating, records the operation `name` with `backward`.
Array record(const char* name, const std::vector<const Array*>& inputs, const std::function<Array()>& forward,
             Backward backward);

// For operations without a gradient rule: the result is recorded so that a
// gradient asked through it fails with an error naming the operation.
Array recordWithoutRule(const char* name, const std::vector<const Array*>& inputs,
                        const std::function<Array()>& forward);

// Sums `cotangent` down to `shape` (the reverse of broadcasting).
Array sumToShape(const Array& cotangent, const Shape& shape);

// The scope: one per thread at a time.
void beginScope();
void endScope();  // frees the tape
// Marks a fresh handle of `a` as a tape leaf (a parameter asked a gradient).
Array leaf(const Array& a);
// The backward pass from `output` (one element): the cotangents of `leaves`,
// zeros where the output does not depend on one. Frees each node's arrays
// once its cotangent has been passed on.
std::vector<Array> backward(const Array& output, const std::vector<Array>& leaves);

}  // namespace arrays::autodiff
