/*
 * Supplies the defaults a model family inherits: the convenience overloads funnel into the one
 * virtual method a family has to write, and the weight filter works on plain maps.
 */
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Module.hpp>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace LMCommon {

void BaseLanguageModel::train(bool mode) {
  training_ = mode;
  // The base class is no module itself, so this casts across to a sibling base of the concrete
  // model; without one only the flag changes.
  if (auto* tree = dynamic_cast<arrays::nn::Module*>(this)) tree->setTraining(mode);
}

PrepareResult LanguageModel::prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                                     std::optional<std::int64_t> windowSize) {
  PrefillParameters prefill;
  prefill.stepSize = windowSize;
  prefill.chunking = PrefillParameters::Chunking::balanced;
  // Passing PrefillParameters selects the family's virtual overload. An absent windowSize leaves
  // the step size unset.
  return prepare(input, cache, std::move(state), prefill);
}

LMOutput LanguageModel::callAsFunction(const LMInput::Text& input, Caches* cache,
                                       const std::optional<LMOutput::State>& /*state*/) {
  // The output carries no state, so a family that hands state from call to call must override this
  // overload.
  return LMOutput(callAsFunction(input.tokens, cache));
}

arrays::Array LanguageModel::callAsFunction(const arrays::Array& /*inputs*/, Caches* /*cache*/) {
  std::fprintf(stderr, "callAsFunction(inputs:cache:) not implemented for %s\n", typeName().c_str());
  std::abort();
}

std::string LanguageModel::typeName() const {
  int status = 0;
  char* raw = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : typeid(*this).name();
  std::free(raw);
  // Keeps what follows the last "::", so "LMCommon::Foo" gives "Foo"; a name without a namespace
  // stays whole.
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

WeightMap filterLMHeadWeights(WeightMap weights, bool tiedWordEmbeddings) {
  if (!tiedWordEmbeddings) return weights;
  for (auto it = weights.begin(); it != weights.end();) {
    bool head = false;
    std::string_view key = it->first;
    std::size_t start = 0;
    // Splits the key at its dots and compares whole pieces: "model.lm_head.weight" yields "model",
    // "lm_head" and "weight" and is dropped, while "my_lm_head.weight" stays.
    while (start <= key.size()) {
      auto dot = key.find('.', start);
      auto piece = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (piece == "lm_head") head = true;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // Erasing returns the next iterator, which keeps the walk valid. The key view points into the
    // erased entry and must not be read after this.
    it = head ? weights.erase(it) : std::next(it);
  }
  return weights;
}

}  // namespace LMCommon
