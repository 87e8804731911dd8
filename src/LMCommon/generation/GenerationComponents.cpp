/*
 * Merges the penalty processor with the registered one, and new registrations with earlier ones.
 * The appending methods work on a copy and leave the receiver unchanged; the functions they store
 * call the earlier function, then the added one, each time they are invoked.
 */
#include <LMCommon/generation/GenerationComponents.hpp>

#include <vector>

namespace LMCommon {

namespace {
std::unique_ptr<LogitProcessor> chain(std::unique_ptr<LogitProcessor> first, std::unique_ptr<LogitProcessor> second) {
  // Filled with push_back because an initializer list would have to copy its elements, which
  // unique_ptr forbids.
  std::vector<std::unique_ptr<LogitProcessor>> list;
  list.push_back(std::move(first));
  list.push_back(std::move(second));
  return std::make_unique<ChainedLogitProcessor>(std::move(list));
}
}  // namespace

std::unique_ptr<LogitProcessor> GenerationComponents::logitProcessor(const GenerateParameters& parameters) const {
  std::unique_ptr<LogitProcessor> penalties = parameters.processor();
  std::unique_ptr<LogitProcessor> extra = logitProcessorFactory ? logitProcessorFactory() : nullptr;
  if (penalties && extra) return chain(std::move(penalties), std::move(extra));
  // A single processor is returned without a chain around it; the result is null when both are
  // missing.
  return penalties ? std::move(penalties) : std::move(extra);
}

GenerationComponents GenerationComponents::appendingLogitProcessor(LogitProcessorFactory factory) const {
  GenerationComponents result = *this;
  if (!logitProcessorFactory) {
    result.logitProcessorFactory = std::move(factory);
    return result;
  }
  result.logitProcessorFactory = [existing = logitProcessorFactory, added = std::move(factory)] {
    // A statement of its own makes the existing factory run first; as two arguments of one call
    // their order would be unspecified.
    auto first = existing();
    return chain(std::move(first), added());
  };
  return result;
}

GenerationComponents GenerationComponents::appendingParameterValidator(ParameterValidator validator) const {
  GenerationComponents result = *this;
  if (!parameterValidator) {
    result.parameterValidator = std::move(validator);
    return result;
  }
  result.parameterValidator = [existing = parameterValidator,
                               added = std::move(validator)](const GenerateParameters& p) {
    existing(p);
    added(p);
  };
  return result;
}

}  // namespace LMCommon
