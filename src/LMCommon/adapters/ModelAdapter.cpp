/*
 * Runs an adapter's load, fuse or unload on a model and then prepares the model's inference state
 * again. Load and fuse share one helper, which holds back a failure until that state is ready.
 */
#include <LMCommon/adapters/ModelAdapter.hpp>

namespace LMCommon {

// The base is initialised before the members, so the message reads `payload` before it is moved
// from.
ModelAdapterError::ModelAdapterError(Kind kind, std::string payload)
    : std::runtime_error(kind == Kind::unsupportedAdapterType ? "unsupportedAdapterType(\"" + payload + "\")"
                                                              : std::string("incompatibleModelType")),
      kind_(kind),
      payload_(std::move(payload)) {}

ModelAdapterError ModelAdapterError::unsupportedAdapterType(const std::string& type) {
  return ModelAdapterError(Kind::unsupportedAdapterType, type);
}

ModelAdapterError ModelAdapterError::incompatibleModelType() {
  return ModelAdapterError(Kind::incompatibleModelType, "");
}

namespace {

template <class Operation>
void thenPrepare(LanguageModel& model, Operation operation) {
  std::exception_ptr failure;
  try {
    operation();
  } catch (...) {
    failure = std::current_exception();
  }
  prepareInferenceState(model);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void load(LanguageModel& model, const ModelAdapter& adapter) {
  thenPrepare(model, [&] { adapter.load(model); });
}

void fuse(LanguageModel& model, const ModelAdapter& adapter) {
  thenPrepare(model, [&] { adapter.fuse(model); });
}

// Nothing is held back here: under noexcept, an exception from prepareInferenceState would end the
// program.
void unload(LanguageModel& model, const ModelAdapter& adapter) noexcept {
  adapter.unload(model);
  prepareInferenceState(model);
}

}  // namespace LMCommon
