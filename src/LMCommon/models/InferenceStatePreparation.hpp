// Gives a freshly loaded (converted, adapted) model one chance to build its
// derived inference state. Failures are reported and logged, never thrown:
// a model that cannot prepare still runs unprepared.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <exception>
#include <string>
#include <vector>

namespace LMCommon {

struct InferenceStatePreparationFailure {
  std::string modelType;
  std::exception_ptr error;
};

struct InferenceStatePreparationReport {
  std::vector<InferenceStatePreparationFailure> failures;
  bool succeeded() const { return failures.empty(); }
};

// Calls prepare() on a language model; logs a failure at error level in the
// "inference-state" category.
InferenceStatePreparationReport prepareInferenceState(BaseLanguageModel& model);

// prepareInferenceState; arrays are evaluated eagerly here, so nothing more
// has to be forced.
InferenceStatePreparationReport materializeModelForInference(BaseLanguageModel& model);

}  // namespace LMCommon
