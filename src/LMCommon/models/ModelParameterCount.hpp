// How many parameters a model has as if it were not quantised: a quantised
// linear or embedding layer counts the elements of the matrix it stands for,
// not the packed words, scales and biases that store it.
#pragma once

#include <arrays/Module.hpp>

#include <cstdint>

namespace LMCommon {

// Sums over the module's leaf modules: rows × columns of every quantised
// linear (subclasses included; their bias and quantisation biases are not
// counted) and quantised embedding, and every parameter's element count for
// any other leaf.
std::int64_t numParameters(arrays::nn::Module& module);

}  // namespace LMCommon
