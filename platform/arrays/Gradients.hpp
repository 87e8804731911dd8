// Reverse-mode gradients. Inside valueAndGrad the differentiable operations
// record themselves on a thread-local tape; the backward pass walks it from
// the (scalar) value and frees it. Outside a scope nothing is recorded.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace arrays {

// A gradient asked through an operation that has no rule, a value that is
// not one floating element, or a scope opened inside another.
class GradientError : public ArrayError {
 public:
  using ArrayError::ArrayError;
};

// f(inputs) and its gradient with respect to each input (same shapes and
// dtypes); f must return one floating element.
struct ValueAndGradients {
  Array value;
  std::vector<Array> gradients;
};
ValueAndGradients valueAndGrad(const std::function<Array(const std::vector<Array>&)>& f,
                               const std::vector<Array>& inputs);

// loss(model) and its gradient with respect to the model's trainable
// parameters, keyed as trainableParameters() names them. Frozen parameters
// are not tracked: they get no gradient and no product is kept for them.
struct ModuleValueAndGradients {
  Array value;
  nn::FlatParameters gradients;
};
ModuleValueAndGradients valueAndGrad(nn::Module& model, const std::function<Array(nn::Module&)>& loss);

// The value with no gradient flowing back through it.
Array stopGradient(const Array& a);

// Operations on the active tape of this thread (0 outside a scope), and the
// operations recorded on this thread since it started.
std::size_t tapeSize();
std::uint64_t recordedOperations();

}  // namespace arrays
