// Which messages of a thread belong to one finished turn ("run"): the owner
// is the assistant message that carries the turn's run summary, its steps the
// assistant messages before it back to the previous user message or owner.
// The transcript folds a run's steps behind a summary row and uses the
// anchor to place that row.
#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ChatKit/records/StoredMessage.hpp>

namespace Orvane {

struct RunGroups {
  // Each step's id to its run's owner; an owner is never a key.
  std::unordered_map<OrvaneCore::UUID, OrvaneCore::UUID> owners;
  // The first message of each run (the owner itself without steps) to its owner.
  std::unordered_map<OrvaneCore::UUID, OrvaneCore::UUID> starts;
  // The owners named in `starts`, for lookups by owner.
  std::unordered_set<OrvaneCore::UUID> ownerIDs;
};

// Messages in thread order.
RunGroups runGroups(const std::vector<ChatKit::StoredMessage>& messages);

// The owner whose summary row stands directly above the message: an expanded
// run's row above its first message, a folded run's row above its owner.
std::optional<OrvaneCore::UUID> runSummaryAnchor(const OrvaneCore::UUID& message,
                                                 const std::unordered_set<OrvaneCore::UUID>& expanded,
                                                 const RunGroups& groups);

}  // namespace Orvane
