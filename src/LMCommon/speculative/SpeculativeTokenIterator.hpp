// Speculative decoding with a draft model: a small model guesses several
// tokens ahead, the main model checks all the guesses in one forward pass,
// and the tokens handed out are exactly the ones the main model samples.
#pragma once

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>
#include <LMCommon/generation/LogitSampler.hpp>
#include <LMCommon/speculative/SpeculativeDecodingTelemetry.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace LMCommon {

// Works in rounds. A round lets the draft model propose N tokens one call at
// a time, runs the main model once over the last decided token followed by
// the N proposals, samples the main model's own choice at each of the N + 1
// positions, keeps the proposals up to the first disagreement and adds the
// main model's token after them (so 1 to N + 1 tokens per round). The
// positions of rejected proposals are trimmed off both cache lists, which
// therefore must be trimmable and start at the same processed position.
// Acceptance is exact agreement of sampled tokens: with greedy sampling the
// output equals plain greedy decoding of the main model.
//
// Between rounds the main caches hold the prompt and every token handed out
// except the newest (which is y()); the draft caches hold the same, except
// that after a fully accepted round the last proposal is also missing (it
// leads draftY()). Decided tokens are handed out one by one from a pending
// list; finalizeGeneration() trims the cache entries of decided tokens the
// loop never took. (This holds when both models prepare the prompt the same
// way; when only one of them runs it whole, the draft caches stay one
// position off and fewer proposals agree, but the tokens are still the main
// model's.)
//
// A copy goes on from the copy's state with processors of its own; the
// storages and caches are shared references and must not be used by anyone
// else while an iterator runs.
class SpeculativeTokenIterator : public GenerationFinalizingTokenIterator {
 public:
  using Caches = LanguageModel::Caches;

  // The parameters' cache plan over the given caches (or each model's
  // newCache(parameters)), then as the storage form below.
  SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                           std::shared_ptr<LanguageModel> draftModel, std::optional<Caches> mainCache,
                           std::optional<Caches> draftCache, std::optional<LMOutput::State> mainState,
                           const GenerateParameters& parameters, std::int64_t numDraftTokens,
                           const GenerationComponents& components = {});
  // Over two ready storages with equal plans (else std::invalid_argument).
  // Validates both against the plan, then throws KVCacheError when their
  // processed positions differ, then when either list cannot be trimmed;
  // then runs the parameter validator, builds processor and sampler and
  // prepares the prompt in both models. Every other error of these steps
  // propagates unchanged.
  SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                           std::shared_ptr<LanguageModel> draftModel, std::shared_ptr<KVCacheStorage> mainCacheStorage,
                           std::shared_ptr<KVCacheStorage> draftCacheStorage, std::optional<LMOutput::State> mainState,
                           const GenerateParameters& parameters, std::int64_t numDraftTokens,
                           const GenerationComponents& components = {});

  SpeculativeTokenIterator(const SpeculativeTokenIterator& other);
  SpeculativeTokenIterator& operator=(const SpeculativeTokenIterator& other);
  SpeculativeTokenIterator(SpeculativeTokenIterator&&) noexcept = default;
  SpeculativeTokenIterator& operator=(SpeculativeTokenIterator&&) noexcept = default;

  // The next decided token, running a round when none is pending; nothing
  // once maxTokens tokens count as handed out or a round has no budget.
  std::optional<std::int64_t> next() override;
  std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
  std::int64_t tokenCount() const override { return telemetry_.emittedTokenCount; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
  std::optional<LMOutput::State> state() const override { return state_; }
  // The counters once at least one round ran.
  std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const override;
  // The last token no longer counts as handed out; nothing else changes.
  void discardGeneratedToken() override { telemetry_.discardGeneratedToken(); }
  void finalizeGeneration() override;

  const LMInput::Text& y() const { return y_; }
  const LMInput::Text& draftY() const { return draftY_; }
  const std::shared_ptr<LanguageModel>& mainModel() const { return mainModel_; }
  const std::shared_ptr<LanguageModel>& draftModel() const { return draftModel_; }
  const std::shared_ptr<KVCacheStorage>& mainCacheStorage() const { return mainCacheStorage_; }
  const std::shared_ptr<KVCacheStorage>& draftCacheStorage() const { return draftCacheStorage_; }
  const LogitProcessor* processor() const { return processor_.get(); }
  const std::shared_ptr<LogitSampler>& sampler() const { return sampler_; }
  std::int64_t numDraftTokens() const { return numDraftTokens_; }
  const std::vector<std::int64_t>& pendingTokens() const { return pendingTokens_; }
  std::int64_t pendingIndex() const { return pendingIndex_; }
  std::int64_t mainCommittedPendingTokenCount() const { return mainCommittedPendingTokenCount_; }
  std::int64_t draftCommittedPendingTokenCount() const { return draftCommittedPendingTokenCount_; }
  const SpeculativeDecodingTelemetry& telemetry() const { return telemetry_; }

 private:
  void start(const LMInput& input, const GenerateParameters& parameters, const GenerationComponents& components);
  void preparePrompt(const LMInput& input, const PrefillParameters& prefill);
  void runRound();

  LMInput::Text y_;
  LMInput::Text draftY_;
  std::shared_ptr<LanguageModel> mainModel_;
  std::shared_ptr<LanguageModel> draftModel_;
  std::optional<LMOutput::State> state_;
  std::shared_ptr<KVCacheStorage> mainCacheStorage_;
  std::shared_ptr<KVCacheStorage> draftCacheStorage_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  std::optional<std::int64_t> maxTokens_;
  std::int64_t numDraftTokens_ = 0;
  std::vector<std::int64_t> pendingTokens_;
  std::int64_t pendingIndex_ = 0;
  std::int64_t mainCommittedPendingTokenCount_ = 0;
  std::int64_t draftCommittedPendingTokenCount_ = 0;
  double promptPrefillTime_ = 0;
  SpeculativeDecodingTelemetry telemetry_;
};

}  // namespace LMCommon
