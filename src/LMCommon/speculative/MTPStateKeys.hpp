// The entries through which a main model hands a multi-token-prediction
// drafter what it needs (its hidden states, its keys and values and where
// they came from) and through which the speculative iterator asks for them.
// All travel in the model's output state under these keys.
#pragma once

#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/speculative/MTPDrafter.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace LMCommon {

// Per layer kind, an index or an offset.
using MTPLayerKindCounts = std::map<std::string, std::int64_t>;

// Set by the iterator: true asks the main model to publish the entries below
// on this pass; false once speculation is given up.
inline const LMOutput::Key<bool> mtpEmitFlagKey{"mtp.emitDrafterState"};
// Final hidden states of every position of the pass, [batch, positions, hidden].
inline const LMOutput::Key<arrays::Array> mtpLastHiddenStatesKey{"mtp.lastHiddenStates"};
// Keys and values per layer kind, sequence on axis -2; "full_attention" is
// the entry full-attention drafters need.
inline const LMOutput::Key<SharedKV> mtpSharedKVStatesKey{"mtp.sharedKVStates"};
// For every shared entry, the index of the main cache it was read from.
inline const LMOutput::Key<MTPLayerKindCounts> mtpSharedKVSourceIndicesKey{"mtp.sharedKVSourceIndices"};
// Per layer kind, the positions processed by the cache behind the shared
// entry; "full_attention" gives the drafter's query offset.
inline const LMOutput::Key<MTPLayerKindCounts> mtpSharedKVOffsetsKey{"mtp.sharedKVOffsets"};
// Position deltas of multi-modal rotary embeddings, passed on to the drafter.
inline const LMOutput::Key<arrays::Array> mtpPositionDeltasKey{"mtp.positionDeltas"};
// Set by the iterator: a model that can undo its recurrent state checkpoints
// it after this many positions of the pass.
inline const LMOutput::Key<std::int64_t> mtpCacheCheckpointIndexKey{"mtp.cacheCheckpointIndex"};

// Adopted by main models whose recurrent layers can undo the last positions
// of a pass themselves.
class SpeculativeCacheRewindModel {
 public:
  virtual ~SpeculativeCacheRewindModel() = default;
  // How many trailing verify positions the model can undo.
  virtual std::int64_t maximumNativeTargetCacheRewind() const = 0;
};

}  // namespace LMCommon
