/*
 * Forwards each call to the owned processors in turn; process threads one result through them, so
 * swapping two entries can change the logits, and no entry may be null.
 */
#include <MLXGuidedGeneration/CompositeLogitProcessor.hpp>

namespace MLXGuidedGeneration {

void CompositeLogitProcessor::prompt(const arrays::Array& tokens) {
  for (auto& processor : processors_) processor->prompt(tokens);
}

arrays::Array CompositeLogitProcessor::process(const arrays::Array& logits) const {
  arrays::Array result = logits;
  for (const auto& processor : processors_) result = processor->process(result);
  return result;
}

void CompositeLogitProcessor::didSample(const arrays::Array& token) {
  for (auto& processor : processors_) processor->didSample(token);
}

// Each element copies itself through its virtual copy(), since a unique_ptr cannot be duplicated
// and the chain knows its elements only by base type.
std::unique_ptr<LMCommon::LogitProcessor> CompositeLogitProcessor::copy() const {
  std::vector<std::unique_ptr<LMCommon::LogitProcessor>> copies;
  for (const auto& processor : processors_) copies.push_back(processor->copy());
  return std::make_unique<CompositeLogitProcessor>(std::move(copies));
}

}  // namespace MLXGuidedGeneration
