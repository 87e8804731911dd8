// Stand-ins for multi-token-prediction drafting over the history-rule main
// model. The main model publishes, when asked, a hidden state per position
// that says which history produced it ([sum of the tokens so far, index of
// the position]) and its first layer's keys as the shared full-attention
// entry. The drafters propose the rule's own next tokens, except at chosen
// positions, and count every inconsistency they see in what the iterator
// hands them: a seed hidden state from the wrong position, shared keys that
// hold a different history than the query offset says, or own caches that
// drifted from the main model's. So a bookkeeping fault shows as a count, not
// only as fewer accepted proposals.
#pragma once

#include "SpeculativeTestModel.hpp"

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/speculative/MTPDrafter.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Layout.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <vector>

namespace LMCommonTesting {

inline std::vector<std::int64_t> heldTokens(const LMCommon::KVCache& cache) {
  const auto state = cache.state();
  if (state.empty()) return {};
  return HistoryRuleModel::tokensOf(state.front());
}

inline std::int64_t sumOf(const std::vector<std::int64_t>& tokens) {
  return std::accumulate(tokens.begin(), tokens.end(), std::int64_t{0});
}

class HiddenRuleModel : public HistoryRuleModel {
 public:
  bool publishHidden = true;
  bool publishSharedKV = true;
  bool publishSourceIndices = true;
  // The emit flag of every call (absent when the state had none).
  std::vector<std::optional<bool>> emitFlags;

  using HistoryRuleModel::callAsFunction;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override {
    LMCommon::LMOutput output = HistoryRuleModel::callAsFunction(input, cache, state);
    const std::optional<bool> emit = state ? state->get(LMCommon::mtpEmitFlagKey) : std::nullopt;
    emitFlags.push_back(emit);

    LMCommon::LMOutput::State next = output.state.value_or(LMCommon::LMOutput::State{});
    for (const char* key : {"mtp.lastHiddenStates", "mtp.sharedKVStates", "mtp.sharedKVSourceIndices",
                            "mtp.sharedKVOffsets", "mtp.positionDeltas"})
      next.contents.erase(key);
    if (emit.value_or(false)) {
      const auto& first = *cache->front();
      const std::vector<std::int64_t> history = heldTokens(first);
      const std::int64_t length = input.tokens.dim(1);
      const std::int64_t start = static_cast<std::int64_t>(history.size()) - length;
      if (publishHidden) {
        std::vector<float> hidden;
        for (std::int64_t i = 0; i < length; ++i) {
          const auto end = history.begin() + start + i + 1;
          hidden.push_back(static_cast<float>(std::accumulate(history.begin(), end, std::int64_t{0})));
          hidden.push_back(static_cast<float>(start + i));
        }
        next.set(LMCommon::mtpLastHiddenStatesKey, std::optional(arrays::Array(hidden, {1, length, 2})));
      }
      if (publishSharedKV) {
        const arrays::Array keys = first.state().front();
        next.set(LMCommon::mtpSharedKVStatesKey, std::optional(LMCommon::SharedKV{{"full_attention", {keys, keys}}}));
        next.set(LMCommon::mtpSharedKVOffsetsKey,
                 std::optional(LMCommon::MTPLayerKindCounts{{"full_attention", first.offset()}}));
        if (publishSourceIndices)
          next.set(LMCommon::mtpSharedKVSourceIndicesKey,
                   std::optional(LMCommon::MTPLayerKindCounts{{"full_attention", 0}}));
      }
    }
    output.state = next;
    return output;
  }
};

// A main model with a state-space layer after its attention layer: the
// layer keeps the running sum of every token and checkpoints it when asked,
// so the model can undo one verified position itself. It counts the passes
// that found the running sum out of step with the attention history.
class RecurrentRuleModel : public HiddenRuleModel, public LMCommon::SpeculativeCacheRewindModel {
 public:
  std::int64_t recurrentMismatches = 0;

  std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }
  Caches newCache(const LMCommon::GenerateParameters*) override {
    return {std::make_shared<LMCommon::KVCacheSimple>(), std::make_shared<LMCommon::MambaCache>()};
  }

  using HiddenRuleModel::callAsFunction;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override {
    Caches attention;
    LMCommon::MambaCache* recurrent = nullptr;
    for (const auto& layer : *cache)
      if (auto* mamba = dynamic_cast<LMCommon::MambaCache*>(layer.get()))
        recurrent = mamba;
      else
        attention.push_back(layer);
    EXPECT_NE(recurrent, nullptr);
    auto sumIn = [&] {
      return recurrent->slot(0).valid() ? static_cast<std::int64_t>(std::lround(recurrent->slot(0).item<float>())) : 0;
    };
    if (sumIn() != sumOf(heldTokens(*attention.front()))) ++recurrentMismatches;

    const auto tokens = input.tokens.astype(arrays::Dtype::Int64).toVector<std::int64_t>();
    std::int64_t sum = sumIn();
    const std::optional<std::int64_t> checkpoint =
        state ? state->get(LMCommon::mtpCacheCheckpointIndexKey) : std::nullopt;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      sum += tokens[i];
      if (checkpoint && static_cast<std::int64_t>(i) + 1 == *checkpoint)
        recurrent->saveSpeculativeCheckpoint(arrays::Array(std::vector<float>{static_cast<float>(sum)}, {}),
                                             arrays::Array(std::vector<float>{0.0f}, {}), 0);
    }
    recurrent->setSlot(0, arrays::Array(std::vector<float>{static_cast<float>(sum)}, {}));
    recurrent->setSlot(1, arrays::Array(std::vector<float>{0.0f}, {}));
    return HiddenRuleModel::callAsFunction(input, &attention, state);
  }
};

// Proposals by the rule, except at `disagreeAt` (positions, 0 = the first
// prompt token), where the token after the rule's choice is proposed.
struct RuleProposals {
  std::set<std::int64_t> disagreeAt;
  std::vector<std::int64_t> propose(std::vector<std::int64_t> history, std::int64_t count) const {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < count; ++i) {
      std::int64_t next = HistoryRuleModel::rule(history);
      if (disagreeAt.count(static_cast<std::int64_t>(history.size()))) next = (next + 1) % HistoryRuleModel::vocabulary;
      out.push_back(next);
      history.push_back(next);
    }
    return out;
  }
};

inline arrays::Array tokenRow(const std::vector<std::int64_t>& ids) {
  return arrays::Array(ids, {1, static_cast<std::int64_t>(ids.size())});
}

// Drafts from the main model's shared keys, like a drafter that attends to
// the main model's full-attention cache. Stateless.
class SharedKVRuleDrafter : public LMCommon::MTPDrafterModel {
 public:
  RuleProposals proposals;
  std::int64_t faults = 0;
  std::vector<std::int64_t> blockSizes;

  arrays::Array draftBlock(LMCommon::LanguageModel&, const arrays::Array& lastToken, const arrays::Array& lastHidden,
                           const LMCommon::SharedKV& sharedKV, const std::optional<arrays::Array>&,
                           std::int64_t queryOffset, std::int64_t blockSize, const LMCommon::LogitSampler&) override {
    blockSizes.push_back(blockSize);
    std::vector<std::int64_t> history = HistoryRuleModel::tokensOf(sharedKV.at("full_attention").first);
    if (static_cast<std::int64_t>(history.size()) != queryOffset) ++faults;
    const auto hidden = lastHidden.toVector<float>();
    if (lastHidden.dim(1) != 1 || std::lround(hidden[0]) != sumOf(history) ||
        std::lround(hidden[1]) != static_cast<std::int64_t>(history.size()) - 1)
      ++faults;
    history.push_back(lastToken.astype(arrays::Dtype::Int64).reshape({-1}).toVector<std::int64_t>().back());
    return tokenRow(proposals.propose(history, blockSize - 1));
  }
};

// Keeps the history in a cache of its own, filled from the prompt, like the
// prediction heads of checkpoints that carry one: needs the prompt handed
// over, greedy sampling, and no shared keys. Every proposal is appended to
// its cache; the default commit trims the rejected ones.
class OwnCacheRuleDrafter : public LMCommon::StatefulMTPDrafterModel {
 public:
  RuleProposals proposals;
  std::optional<std::int64_t> cap;
  std::int64_t faults = 0;
  std::int64_t prepared = 0;

  std::optional<std::int64_t> maximumBlockSize() const override { return cap; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }

  LMCommon::MTPDrafterState makeState(const LMCommon::GenerateParameters*) override {
    return LMCommon::MTPDrafterState({std::make_shared<LMCommon::KVCacheSimple>()}, 0, 0);
  }
  void prepareDrafterState(LMCommon::LanguageModel&, const arrays::Array& promptTokens,
                           const arrays::Array& targetHidden, const arrays::Array&, const std::optional<arrays::Array>&,
                           LMCommon::MTPDrafterState& state, const LMCommon::LogitSampler&) override {
    ++prepared;
    const auto prompt = promptTokens.astype(arrays::Dtype::Int64).toVector<std::int64_t>();
    if (targetHidden.dim(1) < static_cast<std::int64_t>(prompt.size())) ++faults;
    append(state, prompt);
  }

  // The iterator always has a state for this drafter.
  arrays::Array draftBlock(LMCommon::LanguageModel&, const arrays::Array&, const arrays::Array&,
                           const LMCommon::SharedKV&, const std::optional<arrays::Array>&, std::int64_t, std::int64_t,
                           const LMCommon::LogitSampler&) override {
    ADD_FAILURE() << "drafted without the drafter's state";
    return tokenRow({});
  }
  arrays::Array draftBlock(LMCommon::LanguageModel&, const arrays::Array& lastToken, const arrays::Array& lastHidden,
                           const LMCommon::SharedKV&, const std::optional<arrays::Array>&, std::int64_t,
                           std::int64_t blockSize, LMCommon::MTPDrafterState& state,
                           const LMCommon::LogitSampler&) override {
    std::vector<std::int64_t> history = heldTokens(*state.cache.front());
    const auto hidden = lastHidden.toVector<float>();
    if (std::lround(hidden[0]) != sumOf(history) ||
        std::lround(hidden[1]) != static_cast<std::int64_t>(history.size()) - 1)
      ++faults;
    history.push_back(lastToken.astype(arrays::Dtype::Int64).reshape({-1}).toVector<std::int64_t>().back());
    const auto proposed = proposals.propose(history, blockSize - 1);
    std::vector<std::int64_t> appended{history.back()};
    appended.insert(appended.end(), proposed.begin(), proposed.end());
    append(state, appended);
    state.proposalAppended = blockSize - 1;
    return tokenRow(proposed);
  }

 private:
  static void append(LMCommon::MTPDrafterState& state, const std::vector<std::int64_t>& tokens) {
    if (tokens.empty()) return;
    const auto length = static_cast<std::int64_t>(tokens.size());
    std::vector<float> rows(static_cast<std::size_t>(length * HistoryRuleModel::width), 0.0f);
    for (std::int64_t i = 0; i < length; ++i)
      rows[static_cast<std::size_t>(i * HistoryRuleModel::width)] =
          static_cast<float>(tokens[static_cast<std::size_t>(i)]);
    const arrays::Array keys(rows, {1, 1, length, HistoryRuleModel::width});
    state.cache.front()->update(keys, keys);
    state.nextPosition += length;
  }
};

}  // namespace LMCommonTesting
