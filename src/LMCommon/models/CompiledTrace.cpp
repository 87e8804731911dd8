/*
 * Supplies the non-template parts of the compiled traces: gathering the state arrays that a trace
 * evaluates before compiling, dropping traces across a module tree, and wrapping arrays::compile.
 */
#include <LMCommon/models/CompiledTrace.hpp>

#include <cstdio>
#include <cstdlib>

namespace LMCommon {

void stopOnCompiledTraceMisuse(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::abort();
}

std::vector<arrays::Array> compiledTraceStateArrays(const std::vector<const arrays::nn::Module*>& modules) {
  std::vector<arrays::Array> arrays;
  for (const arrays::nn::Module* module : modules) {
    // Null modules are allowed and add nothing. Arrays reached through two listed modules are not
    // deduplicated.
    if (!module) continue;
    for (auto& [name, array] : module->flattenedParameters()) arrays.push_back(array);
  }
  return arrays;
}

void invalidateCompiledTraces(arrays::nn::Module& model) {
  for (auto& [path, module] : model.namedModules()) {
    // A cross-cast: CompiledTraceHolding is no base of Module, so only a module class that also
    // derives from it is found.
    auto* holder = dynamic_cast<CompiledTraceHolding*>(module);
    if (!holder) continue;
    for (CompiledTraceInvalidating* item : holder->compiledTraceItems())
      if (item) item->invalidate();
  }
}

// The flag is ignored in all four overloads, so both values give the same function.
UnaryArrayFunction compile(bool /*shapeless*/, UnaryArrayFunction function) {
  return arrays::compile(std::move(function));
}
BinaryArrayFunction compile(bool /*shapeless*/, BinaryArrayFunction function) {
  return arrays::compile(std::move(function));
}
TernaryArrayFunction compile(bool /*shapeless*/, TernaryArrayFunction function) {
  return arrays::compile(std::move(function));
}
ArraysFunction compile(bool /*shapeless*/, ArraysFunction function) { return arrays::compile(std::move(function)); }

}  // namespace LMCommon
