/*
 * Builds the visible rows in one pass over the messages, using the run groups to drop folded steps
 * and to place summary rows. Each divider is judged against the last message that became a row,
 * not the last one stored.
 */
#include <Orvane/transcript/TranscriptRows.hpp>

#include <Orvane/transcript/RunGroups.hpp>

namespace Orvane {

std::optional<TimeDivider::Kind> dividerKind(const ChatKit::StoredMessage* previous,
                                             const ChatKit::StoredMessage& message, const CalendarDay& day) {
  // The null test comes first because the day comparison reads the previous message. A change of
  // day wins over the gap: 23:50 to 00:25 gives date and time.
  if (!previous || day(previous->createdAt) != day(message.createdAt)) return TimeDivider::Kind::dateAndTime;
  // A gap of exactly 30 minutes counts; one of 29 minutes 59 seconds gives no divider.
  if (message.createdAt - previous->createdAt >= std::chrono::seconds(1800)) return TimeDivider::Kind::timeOnly;
  return std::nullopt;
}

std::vector<TranscriptRow> transcriptRows(const std::vector<ChatKit::StoredMessage>& messages, bool groupActivity,
                                          const std::unordered_set<OrvaneCore::UUID>& expandedTurns,
                                          const CalendarDay& day) {
  // Empty groups make the lookups below find nothing, so the ungrouped list needs no branch of its
  // own.
  const RunGroups groups = groupActivity ? runGroups(messages) : RunGroups{};
  std::vector<TranscriptRow> rows;
  rows.reserve(messages.size());
  const ChatKit::StoredMessage* previous = nullptr;
  for (const auto& message : messages) {
    if (message.role == EngineKit::ChatRole::tool) continue;
    if (const auto step = groups.owners.find(message.id);
        step != groups.owners.end() && !expandedTurns.contains(step->second))
      continue;
    TranscriptRow row{.messageID = message.id, .divider = {}, .summaryOwner = {}, .folded = false};
    if (const auto kind = dividerKind(previous, message, day)) row.divider = TimeDivider{*kind, message.createdAt};
    row.summaryOwner = runSummaryAnchor(message.id, expandedTurns, groups);
    row.folded = groups.ownerIDs.contains(message.id) && !expandedTurns.contains(message.id);
    rows.push_back(std::move(row));
    // Reached only for messages that became rows, so time spent in hidden steps counts towards the
    // next gap. The pointer stays valid because the vector is not changed here.
    previous = &message;
  }
  return rows;
}

TranscriptTail transcriptTail(bool hasActiveAgent, std::size_t waitingCount, WorkMode mode) {
  return {hasActiveAgent, waitingCount > 0 && mode == WorkMode::chat};
}

}  // namespace Orvane
