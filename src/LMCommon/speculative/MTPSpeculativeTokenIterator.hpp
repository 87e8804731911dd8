// Speculative decoding with a multi-token-prediction drafter: a small head
// that rides on the main model proposes a block of tokens from the main
// model's last hidden state (and, for some drafters, its keys and values),
// and the main model checks the whole block in one forward pass. Whenever the
// main model does not deliver what the drafter needs, the iterator switches
// for good to plain one-token decoding ("passthrough") and records why.
#pragma once

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>
#include <LMCommon/generation/LogitSampler.hpp>
#include <LMCommon/speculative/MTPDrafter.hpp>
#include <LMCommon/speculative/SpeculativeDecodingTelemetry.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// Works in rounds of blockSize positions: the last decided token y and k =
// blockSize - 1 proposals go through the main model once; the main model's
// own sample at each position is compared with the proposal there, and the
// round keeps the agreed prefix plus the main model's token after it.
// Acceptance is exact agreement, so greedy output equals plain greedy.
//
// Rejected positions leave the main caches either by committing a staged
// round of the storage (keeping the accepted prefix) or, for main models
// with state-space layers that checkpoint themselves, by a native rewind.
//
// Between rounds the main caches hold everything decided except y. Decided
// tokens are handed out one by one from a pending list; finalizeGeneration()
// undoes the cache entries of decided tokens the loop never took.
//
// A copy goes on from the copy's state with a processor of its own; the
// storage, caches, drafter state caches and models are shared references.
class MTPSpeculativeTokenIterator : public GenerationFinalizingTokenIterator, public MTPStatsCollecting {
 public:
  using Caches = LanguageModel::Caches;

  // blockSize is at least 2 (callers guarantee it). Fails with the errors of
  // the cache plan, new caches, the compatibility check, the parameter
  // validator, the models' prompt passes and the plan's application, or with
  // KVCacheError "MTP speculative decoding requires a stageable main KV
  // cache." when the main storage can neither stage a round nor rewind
  // natively. Everything that stops speculation later is passthrough.
  MTPSpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                              std::shared_ptr<MTPDrafterModel> drafter, std::optional<Caches> mainCache,
                              const GenerateParameters& parameters, std::int64_t blockSize,
                              const GenerationComponents& components = {});

  MTPSpeculativeTokenIterator(const MTPSpeculativeTokenIterator& other);
  MTPSpeculativeTokenIterator& operator=(const MTPSpeculativeTokenIterator& other);
  MTPSpeculativeTokenIterator(MTPSpeculativeTokenIterator&&) noexcept = default;
  MTPSpeculativeTokenIterator& operator=(MTPSpeculativeTokenIterator&&) noexcept = default;

  std::optional<std::int64_t> next() override;
  std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
  std::int64_t tokenCount() const override { return telemetry_.emittedTokenCount; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
  // The main model's state is not exposed.
  std::optional<LMOutput::State> state() const override { return std::nullopt; }
  // The counters once a round was verified.
  std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const override;
  void discardGeneratedToken() override { telemetry_.discardGeneratedToken(); }
  void finalizeGeneration() override;

  std::optional<std::int64_t> proposedDraftTokens() const override { return proposedCount_; }
  std::optional<std::int64_t> acceptedDraftTokens() const override { return acceptedCount_; }
  std::optional<std::string> passthroughReason() const override { return passthroughReason_; }

  std::int64_t proposedCount() const { return proposedCount_; }
  std::int64_t acceptedCount() const { return acceptedCount_; }
  // The effective verify block length: last token plus proposals.
  std::int64_t blockSize() const { return blockSize_; }
  bool isPassthrough() const { return passthrough_; }
  const LMInput::Text& y() const { return y_; }
  const std::shared_ptr<LanguageModel>& mainModel() const { return mainModel_; }
  const std::shared_ptr<MTPDrafterModel>& drafter() const { return drafter_; }
  const std::optional<LMOutput::State>& mainState() const { return mainState_; }
  const std::shared_ptr<KVCacheStorage>& mainCacheStorage() const { return mainCacheStorage_; }
  const std::optional<MTPDrafterState>& drafterState() const { return drafterState_; }
  const std::shared_ptr<LogitSampler>& sampler() const { return sampler_; }
  const std::vector<std::int64_t>& pendingTokens() const { return pendingTokens_; }
  std::int64_t pendingIndex() const { return pendingIndex_; }
  std::int64_t committedPendingTokenCount() const { return committedPendingTokenCount_; }
  std::optional<std::int64_t> lastRoundAccepted() const { return lastRoundAccepted_; }
  const SpeculativeDecodingTelemetry& telemetry() const { return telemetry_; }

  void _setProcessorForTesting(std::unique_ptr<LogitProcessor> processor) { processor_ = std::move(processor); }
  const LogitProcessor* _processorForTesting() const { return processor_.get(); }

 private:
  struct Rebase {
    std::int64_t dropped = 0;
    // Against a round commit: its emitted length per strategy; else against
    // the storage.
    const std::vector<std::int64_t>* emittedLengths = nullptr;
  };

  void preparePrompt(const LMInput& input, const PrefillParameters& prefill);
  bool nativeRewindApplies(std::int64_t k) const;
  std::optional<std::int64_t> plainStep();
  void runRound();
  // Drops `dropped` trailing positions from the shared keys and values and
  // cuts them to what their source caches hold; false when the state cannot
  // say where its shared entries came from.
  bool rebaseSharedKV(const Rebase& rebase);
  void enterPassthrough(const std::string& reason);
  // Logits of the last position, processed, sampled, told to the processor.
  arrays::Array sampleLast(const arrays::Array& logits);

  LMInput::Text y_;
  std::shared_ptr<LanguageModel> mainModel_;
  std::shared_ptr<MTPDrafterModel> drafter_;
  std::optional<LMOutput::State> mainState_;
  std::shared_ptr<KVCacheStorage> mainCacheStorage_;
  std::optional<MTPDrafterState> drafterState_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  std::optional<std::int64_t> maxTokens_;
  std::int64_t blockSize_ = 0;
  std::vector<std::int64_t> pendingTokens_;
  std::int64_t pendingIndex_ = 0;
  std::int64_t committedPendingTokenCount_ = 0;
  bool passthrough_ = false;
  bool passthroughLoggedOnce_ = false;
  std::optional<std::int64_t> lastRoundAccepted_;
  double promptPrefillTime_ = 0;
  SpeculativeDecodingTelemetry telemetry_;
  std::int64_t acceptedCount_ = 0;
  std::int64_t proposedCount_ = 0;
  std::optional<std::string> passthroughReason_;
};

}  // namespace LMCommon
