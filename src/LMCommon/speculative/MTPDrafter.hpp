// What a multi-token-prediction drafter offers the speculative decoder: the
// drafter interfaces with their default answers, the state a stateful
// drafter carries from block to block, and the record a loaded drafter comes
// in. The generation engine owns the block loop and uses the flags.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/generation/LogitSampler.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace LMCommon {

// A drafter refuses a main model it cannot draft for; the speculative
// iterator then goes on without speculation.
class MTPDrafterTargetError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct GenerateParameters;

struct MTPDrafterState {
  // The drafter's own layer caches; shared, so copying the record does not
  // copy the caches.
  KVCacheList cache;
  std::int64_t nextPosition = 0;
  std::optional<arrays::Array> seedToken;
  std::optional<arrays::Array> seedHidden;
  // Proposal positions appended to the caches in the last block.
  std::int64_t proposalAppended = 0;

  MTPDrafterState(KVCacheList cache, std::int64_t nextPosition, std::optional<arrays::Array> seedToken,
                  std::optional<arrays::Array> seedHidden, std::int64_t proposalAppended)
      : cache(std::move(cache)),
        nextPosition(nextPosition),
        seedToken(std::move(seedToken)),
        seedHidden(std::move(seedHidden)),
        proposalAppended(proposalAppended) {}
  MTPDrafterState(KVCacheList cache, std::int64_t nextPosition, std::int64_t proposalAppended)
      : cache(std::move(cache)), nextPosition(nextPosition), proposalAppended(proposalAppended) {}
};

// The target's keys and values a drafter may attend over, by layer name.
using SharedKV = std::map<std::string, std::pair<arrays::Array, arrays::Array>>;

class MTPDrafterModel : public BaseLanguageModel {
 public:
  // No block-size limit of the drafter's own.
  virtual std::optional<std::int64_t> maximumBlockSize() const { return std::nullopt; }
  virtual bool requiresSharedTargetKV() const { return true; }
  virtual bool requiresPromptPrefill() const { return false; }
  virtual bool requiresGreedySampling() const { return false; }

  // The proposed tokens of one block.
  virtual arrays::Array draftBlock(LanguageModel& target, const arrays::Array& lastToken,
                                   const arrays::Array& lastHidden, const SharedKV& sharedKV,
                                   const std::optional<arrays::Array>& positionDeltas, std::int64_t queryOffset,
                                   std::int64_t blockSize, const LogitSampler& sampler) = 0;
};

class StatefulMTPDrafterModel : public MTPDrafterModel {
 public:
  using MTPDrafterModel::draftBlock;

  virtual MTPDrafterState makeState(const GenerateParameters* parameters) = 0;

  // Does nothing by default.
  virtual void prepareDrafterState(LanguageModel& target, const arrays::Array& promptTokens,
                                   const arrays::Array& targetHidden, const arrays::Array& firstBonus,
                                   const std::optional<arrays::Array>& positionDeltas, MTPDrafterState& state,
                                   const LogitSampler& sampler);

  virtual arrays::Array draftBlock(LanguageModel& target, const arrays::Array& lastToken,
                                   const arrays::Array& lastHidden, const SharedKV& sharedKV,
                                   const std::optional<arrays::Array>& positionDeltas, std::int64_t queryOffset,
                                   std::int64_t blockSize, MTPDrafterState& state, const LogitSampler& sampler) = 0;

  // By default trims the rejected draft positions (the draft length on the
  // last axis minus acceptedCount, when positive) from the drafter caches,
  // when every one of them can trim; nothing else changes.
  virtual void commitDrafterState(LanguageModel& target, const arrays::Array& targetHidden,
                                  const arrays::Array& draftTokens, std::int64_t acceptedCount,
                                  const arrays::Array& finalToken, const std::optional<arrays::Array>& positionDeltas,
                                  MTPDrafterState& state, const LogitSampler& sampler);
};

// A loaded drafter with its configuration.
struct MTPDrafterContext {
  ModelConfiguration configuration;
  std::shared_ptr<MTPDrafterModel> model;
};

}  // namespace LMCommon
