/*
 * Swaps plain layers of a model for their rotated counterparts, guided by the keys of the weight
 * table. Both passes work alike: they derive module paths from key suffixes, check each candidate
 * while collecting new layers in a list, apply the list in one go, then list the modules again to
 * confirm the new types. A check that fails while the list is being collected therefore leaves
 * that pass's layers untouched. The new layers get their sizes here and their values later, from
 * the same table.
 */
#include <LMCommon/paroquant/ParoQuantInstallation.hpp>

#include <LMCommon/layers/RotatedQuantizedLayers.hpp>
#include <LMCommon/models/CompiledTrace.hpp>
#include <LMCommon/paroquant/ParoQuantError.hpp>

#include <arrays/InitialValues.hpp>

#include <algorithm>
#include <map>
#include <memory>

namespace LMCommon {

using arrays::nn::Module;

namespace {

// A linear search by exact name that gives null when the path is absent; callers turn that into
// their own error or let a dynamic_cast of null fail.
Module* paroModuleAt(const ModuleListing& modules, const std::string& path) {
  for (const auto& [name, module] : modules)
    if (name == path) return module;
  return nullptr;
}

// Cuts the suffix off, so "a.mlp.gate_up_rot.theta" with ".gate_up_rot.theta" yields "a.mlp".
// Sorting makes the order of checks, and so which error is raised first, independent of the
// table's iteration order.
std::vector<std::string> paroPathsEndingWith(const WeightMap& weights, std::string_view suffix) {
  std::vector<std::string> paths;
  for (const auto& [key, value] : weights)
    if (key.ends_with(suffix)) paths.push_back(key.substr(0, key.size() - suffix.size()));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The returned reference points into the table and holds only as long as that entry stays there.
const arrays::Array& requiredTensor(const WeightMap& weights, const std::string& key) {
  auto it = weights.find(key);
  if (it == weights.end()) throw ParoQuantError::missingTensor(key);
  return it->second;
}

// The rounds are the first dimension of theta. A scalar has none and counts as 0, which the
// callers hand to the geometry check rather than reading a dimension that does not exist.
std::int64_t paroRounds(const arrays::Array& theta) { return theta.ndim() >= 1 ? theta.dim(0) : 0; }

// Every path must name a module of the tree before anything is replaced, so
// that a refused update changes nothing.
void applyParoReplacements(Module& model, const std::vector<std::pair<std::string, std::shared_ptr<Module>>>& list) {
  // One listing serves the whole check; the second loop starts only after every path has been
  // found in it.
  const ModuleListing all = model.namedModules();
  for (const auto& [path, module] : list)
    if (path.empty() || !paroModuleAt(all, path))
      throw arrays::nn::UpdateError("the module update names no module at \"" + path + "\"");
  for (const auto& [path, module] : list) model.replaceModule(path, module);
}

}  // namespace

void installRotatedExperts(Module& model, const WeightMap& weights, std::int64_t groupSize) {
  const std::vector<std::string> paths = paroPathsEndingWith(weights, ".gate_up_rot.theta");
  if (paths.empty()) return;
  const ModuleListing all = model.namedModules();
  // The new blocks are filled from the table next: they hold shapes only.
  arrays::nn::CheckpointBuild shapesOnly;
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> replacements;
  for (const std::string& path : paths) {
    Module* module = paroModuleAt(all, path);
    if (!module) throw ParoQuantError::rotationLayerNotFound(path);
    auto* block = dynamic_cast<SwitchGLU*>(module);
    if (!block) throw ParoQuantError::rotationLayerTypeMismatch(path, module->typeName());
    requiredTensor(weights, path + ".gate_up_rot.theta");
    // All six tensors must be present before any of them is measured, so a missing one is reported
    // by its full key.
    for (const char* rotation : {"gate_up_rot", "down_rot"})
      for (const char* parameter : {"theta", "pairs", "channel_scales"})
        requiredTensor(weights, path + "." + rotation + "." + parameter);
    // The round count is read from gate_up_rot alone and used for both rotations of the block; the
    // geometry is then checked once against the input width and once against the hidden width.
    const std::int64_t krot = paroRounds(weights.at(path + ".gate_up_rot.theta"));
    if (auto message = validateRotationGeometry(block->inputDims(), groupSize, krot))
      throw ParoQuantError::unsupportedRotationGeometry(path + ".gate_up_rot", *message);
    if (auto message = validateRotationGeometry(block->hiddenDims(), groupSize, krot))
      throw ParoQuantError::unsupportedRotationGeometry(path + ".down_rot", *message);
    replacements.emplace_back(path, std::make_shared<RotateSwitchGLU>(block->inputDims(), block->hiddenDims(),
                                                                      block->numExperts(), groupSize, krot));
  }
  applyParoReplacements(model, replacements);
  // The earlier listing holds raw pointers to modules that have just been replaced, so a fresh one
  // is taken. A path that has vanished gives null, fails the cast and is reported like a wrong
  // type.
  const ModuleListing after = model.namedModules();
  for (const auto& [path, module] : replacements)
    if (!dynamic_cast<RotateSwitchGLU*>(paroModuleAt(after, path)))
      throw ParoQuantError::rotationLayerPatchFailed(path);
}

// Sizes come from the module already in the model, the round count from the table. The order
// matters: presence is tested before shapes are read, and geometry and bit width before the
// expected shapes are calculated from them.
RotatedLinearShape validateRotatedLinear(const std::string& path, const ModuleListing& modules,
                                         const WeightMap& weights, std::int64_t bits, std::int64_t groupSize) {
  Module* module = paroModuleAt(modules, path);
  if (!module) throw ParoQuantError::rotationLayerNotFound(path);
  RotatedLinearShape shape;
  if (auto* linear = dynamic_cast<arrays::nn::Linear*>(module)) {
    const arrays::Shape& w = linear->parameter("weight").shape();
    shape.outputDims = w.at(0);
    shape.inputDims = w.at(1);
  } else if (auto* quantized = dynamic_cast<arrays::nn::QuantizedLinear*>(module)) {
    const arrays::Shape& w = quantized->parameter("weight").shape();
    shape.outputDims = w.at(0);
    // A quantised weight stores its inputs packed into 32-bit words, so the width is worked back
    // from the word count. At 3 bits, 96 words give 96 * 32 / 3 = 1024 inputs; dividing 32 by 3
    // first would lose the remainder.
    shape.inputDims = w.at(1) * 32 / quantized->settings().bits;
  } else {
    throw ParoQuantError::rotationLayerTypeMismatch(path, module->typeName());
  }
  // Taken from the module, not the table: a ".bias" tensor for a layer built without one does not
  // make it biased.
  shape.hasBias = module->hasParameter("bias");

  for (const char* suffix : {".theta", ".pairs", ".channel_scales", ".weight", ".scales", ".biases"})
    requiredTensor(weights, path + suffix);
  shape.krot = paroRounds(weights.at(path + ".theta"));
  if (auto message = validateRotationGeometry(shape.inputDims, groupSize, shape.krot))
    throw ParoQuantError::unsupportedRotationGeometry(path, *message);
  // The width comes from config.json: checked before it sizes anything.
  if (bits < 2 || bits > 8 || bits == 7)
    throw ParoQuantError::unsupportedRotationGeometry(
        path, "bits must be 2, 3, 4, 5, 6 or 8 (got " + std::to_string(bits) + ")");

  // With 1024 inputs, 2048 outputs, 4 bits, groups of 64 and 8 rounds, theta is {8, 512}, pairs
  // {8, 1024}, channel_scales {1, 1024}, weight {2048, 128}, and scales and biases {2048, 16}.
  const std::int64_t in = shape.inputDims, out = shape.outputDims;
  const std::vector<std::pair<const char*, arrays::Shape>> expected = {
      {".theta", {shape.krot, in / 2}},   {".pairs", {shape.krot, in}},       {".channel_scales", {1, in}},
      {".weight", {out, bits * in / 32}}, {".scales", {out, in / groupSize}}, {".biases", {out, in / groupSize}},
  };
  for (const auto& [suffix, wanted] : expected) {
    const arrays::Array& actual = weights.at(path + suffix);
    if (actual.shape() != wanted) throw ParoQuantError::invalidTensorShape(path + suffix, wanted, actual.shape());
  }
  if (shape.hasBias) requiredTensor(weights, path + ".bias");
  return shape;
}

void installRotatedLinears(Module& model, const WeightMap& weights, std::int64_t bits, std::int64_t groupSize) {
  const std::vector<std::string> paths = paroPathsEndingWith(weights, ".theta");
  if (paths.empty()) return;
  const ModuleListing leaves = model.leafModules();
  arrays::nn::CheckpointBuild shapesOnly;
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> replacements;
  for (const std::string& path : paths) {
    // The ".theta" suffix also matches the rotations inside expert blocks. Once the expert pass
    // has run, these are leaves of their own and have no linear layer to replace; a path that is
    // absent passes this test and is refused by the validation.
    if (dynamic_cast<PairwiseRotation*>(paroModuleAt(leaves, path))) continue;
    const RotatedLinearShape shape = validateRotatedLinear(path, leaves, weights, bits, groupSize);
    replacements.emplace_back(
        path, std::make_shared<RotateQuantizedLinear>(shape.inputDims, shape.outputDims, shape.hasBias,
                                                      static_cast<int>(groupSize), static_cast<int>(bits), shape.krot));
  }
  if (replacements.empty()) return;
  applyParoReplacements(model, replacements);
  // Comes after the swap, and is reached only when at least one linear layer was replaced.
  invalidateCompiledTraces(model);
  const ModuleListing after = model.leafModules();
  for (const auto& [path, module] : replacements)
    if (!dynamic_cast<RotateQuantizedLinear*>(paroModuleAt(after, path)))
      throw ParoQuantError::rotationLayerPatchFailed(path);
}

}  // namespace LMCommon
