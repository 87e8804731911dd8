// The Qwen3.5 multi-token-prediction drafter: the small "mtp." head of a
// Qwen3.5 checkpoint that, from the target's final hidden state at one
// position and the embedding of the next token, predicts the token after
// that. It keeps one plain attention cache per head layer in step with the
// accepted tokens, borrows the target's embedding (unless the checkpoint
// has its own) and the target's output head, and proposes one token per
// round: the seed it computed at the previous prefill or commit.
#pragma once

#include <LMText/families/hybrid/Qwen35.hpp>
#include <LMText/families/hybrid/Qwen35Configuration.hpp>

#include <LMCommon/speculative/MTPDrafter.hpp>
#include <LMCommon/speculative/MTPDrafterRegistries.hpp>

#include <arrays/Module.hpp>

#include <conc/Task.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

// Children "fc", "layers" (full-attention decoder layers, at least one),
// "norm", "pre_fc_norm_embedding", "pre_fc_norm_hidden" and, with dedicated
// embeddings, "embed_tokens".
class Qwen35MTPPredictor : public arrays::nn::Module {
 public:
  explicit Qwen35MTPPredictor(const Qwen35TextConfiguration& configuration);
  std::string typeName() const override { return "Qwen35MTPPredictor"; }

  // norm(layers(fc([pre_fc_norm_embedding(e), pre_fc_norm_hidden(h)]))),
  // rotary positions counted from `offset`; one cache per layer.
  arrays::Array operator()(const arrays::Array& embeddings, const arrays::Array& hidden, LMCommon::KVCacheList& cache,
                           std::int64_t offset) const;
  // The same with every layer rotating by `rotation`.
  arrays::Array operator()(const arrays::Array& embeddings, const arrays::Array& hidden, LMCommon::KVCacheList& cache,
                           const Qwen35AttentionRotation& rotation) const;
  // The rotary embedding the head's attention layers share.
  const LMCommon::RoPELayer& rope() const;
  std::size_t layerCount() const { return children("layers").size(); }
  bool hasOwnEmbedding() const { return hasOwnEmbedding_; }

 private:
  bool hasOwnEmbedding_;
};

class Qwen35MTPDraftModel : public LMCommon::StatefulMTPDrafterModel, public arrays::nn::Module {
 public:
  Qwen35MTPDraftModel(const Qwen35TextConfiguration& configuration, bool preconvertedNorms);
  Qwen35MTPDraftModel(const Qwen35Configuration& configuration, bool preconvertedNorms)
      : Qwen35MTPDraftModel(configuration.textConfig, preconvertedNorms) {}
  std::string typeName() const override { return "Qwen35MTPDraftModel"; }

  std::optional<std::int64_t> maximumBlockSize() const override { return 2; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }

  LMCommon::MTPDrafterState makeState(const LMCommon::GenerateParameters* parameters) override;

  // Each throws LMCommon::MTPDrafterTargetError for a target that is not a
  // Qwen3.5 text or vision-language model; nothing changes then.
  void prepareDrafterState(LMCommon::LanguageModel& target, const arrays::Array& promptTokens,
                           const arrays::Array& targetHidden, const arrays::Array& firstBonus,
                           const std::optional<arrays::Array>& positionDeltas, LMCommon::MTPDrafterState& state,
                           const LMCommon::LogitSampler& sampler) override;
  // A pending seed is returned alone whatever the block size; without one a
  // block size below 2 returns no tokens.
  arrays::Array draftBlock(LMCommon::LanguageModel& target, const arrays::Array& lastToken,
                           const arrays::Array& lastHidden, const LMCommon::SharedKV& sharedKV,
                           const std::optional<arrays::Array>& positionDeltas, std::int64_t queryOffset,
                           std::int64_t blockSize, LMCommon::MTPDrafterState& state,
                           const LMCommon::LogitSampler& sampler) override;
  arrays::Array draftBlock(LMCommon::LanguageModel& target, const arrays::Array& lastToken,
                           const arrays::Array& lastHidden, const LMCommon::SharedKV& sharedKV,
                           const std::optional<arrays::Array>& positionDeltas, std::int64_t queryOffset,
                           std::int64_t blockSize, const LMCommon::LogitSampler& sampler) override;
  void commitDrafterState(LMCommon::LanguageModel& target, const arrays::Array& targetHidden,
                          const arrays::Array& draftTokens, std::int64_t acceptedCount, const arrays::Array& finalToken,
                          const std::optional<arrays::Array>& positionDeltas, LMCommon::MTPDrafterState& state,
                          const LMCommon::LogitSampler& sampler) override;

  // Keeps the "mtp." weights, stacks per-expert ones, and adds 1 to the norm
  // weights unless they are preconverted.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::StatefulMTPDrafterModel::sanitize;

  const Qwen35TextConfiguration& configuration() const { return configuration_; }
  bool preconvertedNorms() const { return preconvertedNorms_; }
  const Qwen35MTPPredictor& predictor() const;

 protected:
  struct Borrowed {
    const arrays::nn::Module* targetEmbedTokens;
    const arrays::nn::Module* lmHead;  // null when the target ties its head
  };
  // The target's embedding and output head; throws
  // LMCommon::MTPDrafterTargetError for a target of another kind.
  virtual Borrowed borrow(LMCommon::LanguageModel& target) const;
  static Borrowed borrowFrom(const Qwen35TextModel& text);
  // The head over embeddings and hidden states, positions from `offset`
  // (the position deltas are not read here).
  virtual arrays::Array runHead(const arrays::Array& embeddings, const arrays::Array& hidden,
                                LMCommon::KVCacheList& cache, std::int64_t offset,
                                const std::optional<arrays::Array>& positionDeltas) const;

 private:
  const arrays::nn::Module& inputEmbedding(const Borrowed& borrowed) const;
  LMCommon::KVCacheList freshCaches() const;
  arrays::Array chain(const Borrowed& borrowed, const arrays::Array& lastToken, const arrays::Array& lastHidden,
                      std::int64_t queryOffset, std::int64_t blockSize, const std::optional<arrays::Array>& deltas,
                      const LMCommon::LogitSampler& sampler, LMCommon::KVCacheList& cache) const;
  // Runs the head over (tokens, hidden) at `offset` and keeps the seed.
  void feed(const Borrowed& borrowed, const arrays::Array& tokens, const arrays::Array& hidden, std::int64_t offset,
            const std::optional<arrays::Array>& deltas, LMCommon::MTPDrafterState& state,
            const LMCommon::LogitSampler& sampler) const;

  Qwen35TextConfiguration configuration_;
  bool preconvertedNorms_;
};

// The drafter under "qwen3_5_text" (any configuration) and "qwen3_5_mtp"
// (preconverted norms), "qwen3_5", "qwen3_5_moe" for configurations without
// a non-empty "vision_config"; the vision side registers those three keys
// for the others.
struct Qwen35TextMTPRegistration {
  static conc::Task<void> registerDrafters(LMCommon::MTPDrafterModelTypeRegistry& registry);
  static conc::Task<void> registerDrafters() { return registerDrafters(LMCommon::MTPDrafterTypeRegistry::shared()); }
};

}  // namespace LMText
