/*
 * Runs a model's one-off prepare() behind a catch-all and turns a throw into one report entry,
 * which keeps the exception itself so that a caller can still rethrow it.
 */
#include <LMCommon/models/InferenceStatePreparation.hpp>

#include <LMCommon/runtime/RuntimeLog.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace LMCommon {

namespace {
std::string qualifiedTypeName(const BaseLanguageModel& model) {
  int status = 0;
  // The demangler allocates its result with malloc, hence the copy into a string before the free.
  // Freeing null after a failure is harmless.
  char* raw = abi::__cxa_demangle(typeid(model).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : typeid(model).name();
  std::free(raw);
  return name;
}
}  // namespace

InferenceStatePreparationReport prepareInferenceState(BaseLanguageModel& model) {
  auto* languageModel = dynamic_cast<LanguageModel*>(&model);
  // A model that is not a LanguageModel has nothing to prepare; its empty report counts as
  // success.
  if (!languageModel) return {};
  try {
    languageModel->prepare();
    return {};
  } catch (...) {
    auto error = std::current_exception();
    std::string description = "unknown error";
    try {
      // A catch-all gives no access to the exception object, so it is rethrown here just to read
      // what(). Anything not derived from std::exception keeps "unknown error".
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {}
    auto modelType = qualifiedTypeName(model);
    runtimeLog(LogLevel::error, "inference-state",
               "Failed to prepare inference state for " + modelType + ": " + description);
    return {{InferenceStatePreparationFailure{modelType, error}}};
  }
}

InferenceStatePreparationReport materializeModelForInference(BaseLanguageModel& model) {
  return prepareInferenceState(model);
}

}  // namespace LMCommon
