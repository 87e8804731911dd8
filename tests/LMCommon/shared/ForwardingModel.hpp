// A language model that hands every call to another one: a target of some
// other type that still reports what the wrapped model reports, for the
// drafters' refusals of targets they do not know.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace LMCommonTesting {

class ForwardingModel : public LMCommon::LanguageModel {
 public:
  explicit ForwardingModel(std::shared_ptr<LMCommon::LanguageModel> inner) : inner_(std::move(inner)) {}
  Caches newCache(const LMCommon::GenerateParameters* parameters) override { return inner_->newCache(parameters); }
  using LanguageModel::prepare;
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& parameters) override {
    return inner_->prepare(input, cache, std::move(state), parameters);
  }
  using LanguageModel::callAsFunction;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override {
    return inner_->callAsFunction(input, cache, state);
  }

 private:
  std::shared_ptr<LMCommon::LanguageModel> inner_;
};

}  // namespace LMCommonTesting
