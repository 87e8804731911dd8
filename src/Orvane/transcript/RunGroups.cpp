/*
 * Finds the finished runs of a thread by walking back from each assistant message with a run
 * summary, then answers from the resulting maps where a summary row stands. For user U, assistant
 * A, a tool message and owner B, `owners` and `starts` both map A to B, and `ownerIDs` holds B.
 */
#include <Orvane/transcript/RunGroups.hpp>

namespace Orvane {

using EngineKit::ChatRole;

RunGroups runGroups(const std::vector<ChatKit::StoredMessage>& messages) {
  RunGroups groups;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& owner = messages[i];
    if (owner.role != ChatRole::assistant || !owner.runSummary) continue;
    // Begins at the owner and moves back with each step found, so a run without steps starts at
    // its owner.
    OrvaneCore::UUID start = owner.id;
    // Back to the previous user message or owner; system and tool messages
    // in between belong to no run.
    for (std::size_t j = i; j-- > 0;) {
      const auto& before = messages[j];
      if (before.role == ChatRole::user || before.runSummary) break;
      if (before.role != ChatRole::assistant) continue;
      groups.owners.insert_or_assign(before.id, owner.id);
      start = before.id;
    }
    groups.starts.insert_or_assign(start, owner.id);
    groups.ownerIDs.insert(owner.id);
  }
  return groups;
}

std::optional<OrvaneCore::UUID> runSummaryAnchor(const OrvaneCore::UUID& message,
                                                 const std::unordered_set<OrvaneCore::UUID>& expanded,
                                                 const RunGroups& groups) {
  // An expanded run without steps is answered here too, since its owner is its own start; the next
  // test is left with folded runs.
  if (const auto start = groups.starts.find(message); start != groups.starts.end() && expanded.contains(start->second))
    return start->second;
  if (groups.ownerIDs.contains(message) && !expanded.contains(message)) return message;
  return std::nullopt;
}

}  // namespace Orvane
