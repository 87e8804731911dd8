// Adapters that change a loaded model without touching its weight files:
// the interface every adapter implements, its error, and the operations on a
// model that put an adapter in, fold it in, take it out, or run a piece of
// work with it in place. The model must not be used by anything else while
// these run.
#pragma once

#include <LMCommon/models/InferenceStatePreparation.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <conc/Task.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace LMCommon {

// Its message names the case and, for unsupportedAdapterType, the payload.
class ModelAdapterError : public std::runtime_error {
 public:
  enum class Kind { unsupportedAdapterType, incompatibleModelType };

  static ModelAdapterError unsupportedAdapterType(const std::string& type);
  static ModelAdapterError incompatibleModelType();

  Kind kind() const { return kind_; }
  // The unsupported type (or the reason text); empty for incompatibleModelType.
  const std::string& payload() const { return payload_; }

 private:
  ModelAdapterError(Kind kind, std::string payload);
  Kind kind_;
  std::string payload_;
};

class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;
  // Installs the adapter's layers into the model and gives them its weights.
  virtual void load(LanguageModel& model) const = 0;
  // Folds the adapter into the model's own weights.
  virtual void fuse(LanguageModel& model) const = 0;
  // Gives the model back its plain layers.
  virtual void unload(LanguageModel& model) const noexcept = 0;
};

// adapter.load(model), then the model's inference state is prepared again
// for whatever it now holds (also when the load failed); the load's failure
// is passed on.
void load(LanguageModel& model, const ModelAdapter& adapter);
// The same with adapter.fuse(model).
void fuse(LanguageModel& model, const ModelAdapter& adapter);
// adapter.unload(model), then the inference state is prepared again.
void unload(LanguageModel& model, const ModelAdapter& adapter) noexcept;

// Loads the adapter, runs `body` when the load succeeded, and always unloads
// the adapter again before returning; the load's failure, else the body's,
// is passed on.
template <class Body>
auto perform(LanguageModel& model, const ModelAdapter& adapter, Body&& body) -> std::invoke_result_t<Body> {
  using Result = std::invoke_result_t<Body>;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  try {
    adapter.load(model);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    prepareInferenceState(model);
    try {
      if constexpr (std::is_void_v<Result>) {
        body();
        result = true;
      } else {
        result.emplace(body());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  adapter.unload(model);
  prepareInferenceState(model);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// The same with an asynchronous body.
template <class T>
conc::Task<T> perform(LanguageModel& model, const ModelAdapter& adapter, std::function<conc::Task<T>()> body) {
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  try {
    adapter.load(model);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    prepareInferenceState(model);
    try {
      if constexpr (std::is_void_v<T>) {
        co_await body();
        result = true;
      } else {
        result.emplace(co_await body());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  adapter.unload(model);
  prepareInferenceState(model);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace LMCommon
