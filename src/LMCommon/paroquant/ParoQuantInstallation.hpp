// Puts the rotated layers of a rotation-quantised checkpoint into a model
// built with plain layers: every SwitchGLU whose experts carry rotations
// becomes a RotateSwitchGLU, every linear layer with a ".theta" tensor a
// RotateQuantizedLinear. Candidates are read from the weight table's keys,
// checked against the model and the tensors first, and each replacement is
// verified afterwards. Expert blocks go first: their rotations then sit in
// the model as PairwiseRotation leaves, which the linear pass skips.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace LMCommon {

struct RotatedLinearShape {
  std::int64_t inputDims = 0;
  std::int64_t outputDims = 0;
  bool hasBias = false;
  std::int64_t krot = 0;
  friend bool operator==(const RotatedLinearShape&, const RotatedLinearShape&) = default;
};

using ModuleListing = std::vector<std::pair<std::string, arrays::nn::Module*>>;

// Throws ParoQuantError (or the update's error) at the first failing check.
void installRotatedExperts(arrays::nn::Module& model, const WeightMap& weights, std::int64_t groupSize);
void installRotatedLinears(arrays::nn::Module& model, const WeightMap& weights, std::int64_t bits,
                           std::int64_t groupSize);

// The checks of one linear layer at `path` among `modules`: it exists and is
// a linear layer (plain or quantised), its tensors are all there, its
// rotation geometry is usable, and every tensor has the shape the layer
// needs; a biased layer also needs ".bias".
RotatedLinearShape validateRotatedLinear(const std::string& path, const ModuleListing& modules,
                                         const WeightMap& weights, std::int64_t bits, std::int64_t groupSize);

}  // namespace LMCommon
