// The transcript's contents as data: which stored messages become rows, in
// which order, which final replies are folded, where a turn's summary row and
// the time dividers stand, and which sections follow the last row. The views
// draw exactly this list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include <ChatKit/records/StoredMessage.hpp>

#include <Orvane/state/AppStateTypes.hpp>

namespace Orvane {

// A divider above a row: the date with the time, or the time alone.
struct TimeDivider {
  enum class Kind { dateAndTime, timeOnly };
  Kind kind = Kind::dateAndTime;
  OrvaneCore::Date at;
  bool operator==(const TimeDivider&) const = default;
};

struct TranscriptRow {
  OrvaneCore::UUID messageID;
  std::optional<TimeDivider> divider;
  // The turn whose summary row stands above the message.
  std::optional<OrvaneCore::UUID> summaryOwner;
  // The final reply of a collapsed turn: drawn without reasoning and tool calls.
  bool folded = false;
  bool operator==(const TranscriptRow&) const = default;
};

// The calendar day of a moment in the user's time zone (any number that is
// equal exactly for moments of the same day).
using CalendarDay = std::function<std::int64_t(OrvaneCore::Date)>;

// Whether a divider stands above `message`, judged against the previous
// visible message: date and time on the first row and across a day, the
// time alone after 30 minutes or more.
std::optional<TimeDivider::Kind> dividerKind(const ChatKit::StoredMessage* previous,
                                             const ChatKit::StoredMessage& message, const CalendarDay& day);

// The rows of the messages (in thread order). Tool messages never show; a
// turn's steps show only while the turn is expanded; without grouping
// nothing is folded and there are no summary rows.
std::vector<TranscriptRow> transcriptRows(const std::vector<ChatKit::StoredMessage>& messages, bool groupActivity,
                                          const std::unordered_set<OrvaneCore::UUID>& expandedTurns,
                                          const CalendarDay& day);

// The sections after the last row, in this order: the active agent's live
// section, then the waiting messages (chat work mode only).
struct TranscriptTail {
  bool liveSection = false;
  bool waitingMessages = false;
  bool operator==(const TranscriptTail&) const = default;
};
TranscriptTail transcriptTail(bool hasActiveAgent, std::size_t waitingCount, WorkMode mode);

}  // namespace Orvane
