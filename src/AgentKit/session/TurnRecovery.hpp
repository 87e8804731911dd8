// Fixed texts and pure helpers with which an agent turn recovers when a reply
// went wrong or a tool result is too large: the nudges the turn loop sends as
// user messages, and the cutting of an over-long tool result.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace AgentKit::TurnRecovery {

// The kind of a failed step, as a retry reports it.
enum class Failure { contextOverflow, transient, fatal };

inline constexpr std::string_view promiseNudge =
    "You said what you would do next but made no tool call. Do it now with a tool call. If everything is already "
    "done, say so in one sentence.";
inline constexpr std::string_view emptyReplyNudge =
    "Your reply was empty, so nothing happened. Reading a file changes nothing. If the task asks for a change that "
    "has not been made yet, make it now with a tool call. Only when the whole task is already done, say so in one "
    "sentence.";
inline constexpr std::string_view commitNudge =
    "You wrote that the change was committed, but no commit was made in this turn. Call git_commit now with a short "
    "message. If you do not want to commit, say clearly that nothing was committed.";

inline constexpr std::array<std::string_view, 3> nudges{promiseNudge, emptyReplyNudge, commitNudge};

// True when the text is exactly one of the nudges: such a user message is the
// loop's own, not the user's.
bool isNudge(std::string_view text);

// The text cut to `limit` characters (grapheme clusters): four fifths from the
// start and one fifth from the end around a note that says how many were left
// out. A limit of 0 or less, or a text that fits, comes back unchanged.
std::string truncated(std::string_view text, std::int64_t limit);

}  // namespace AgentKit::TurnRecovery
