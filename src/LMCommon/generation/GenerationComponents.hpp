// Extra logit processors and parameter checks that features register for a
// generation, and the assembly of the one processor the token loop applies
// (penalties first, then the registered processors).
#pragma once

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>

#include <functional>
#include <memory>

namespace LMCommon {

struct GenerationComponents {
  using LogitProcessorFactory = std::function<std::unique_ptr<LogitProcessor>()>;
  // Throws to reject the parameters.
  using ParameterValidator = std::function<void(const GenerateParameters&)>;

  LogitProcessorFactory logitProcessorFactory;
  ParameterValidator parameterValidator;

  // Runs the validator when there is one; its error reaches the caller.
  void validate(const GenerateParameters& parameters) const {
    if (parameterValidator) parameterValidator(parameters);
  }

  // A fresh processor on every call: the penalty processor and the factory's
  // processor, chained in that order when both exist.
  std::unique_ptr<LogitProcessor> logitProcessor(const GenerateParameters& parameters) const;
  // Factories registered one after another nest chains in registration order.
  GenerationComponents appendingLogitProcessor(LogitProcessorFactory factory) const;
  // The existing validator runs first; its failure stops the new one.
  GenerationComponents appendingParameterValidator(ParameterValidator validator) const;
};

}  // namespace LMCommon
