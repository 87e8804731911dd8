// A chain of logit processors: each sees the prompt and the sampled tokens in
// list order, and the logits pass through them one after the other.
#pragma once

#include <LMCommon/generation/LogitProcessor.hpp>

#include <memory>
#include <vector>

namespace MLXGuidedGeneration {

class CompositeLogitProcessor : public LMCommon::LogitProcessor {
 public:
  explicit CompositeLogitProcessor(std::vector<std::unique_ptr<LMCommon::LogitProcessor>> processors)
      : processors_(std::move(processors)) {}

  void prompt(const arrays::Array& tokens) override;
  // The logits unchanged for an empty chain.
  arrays::Array process(const arrays::Array& logits) const override;
  void didSample(const arrays::Array& token) override;
  // A chain of every processor's copy, in the same order.
  std::unique_ptr<LMCommon::LogitProcessor> copy() const override;

  const std::vector<std::unique_ptr<LMCommon::LogitProcessor>>& processors() const { return processors_; }

 private:
  std::vector<std::unique_ptr<LMCommon::LogitProcessor>> processors_;
};

}  // namespace MLXGuidedGeneration
