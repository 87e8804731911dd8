// Fixed texts and pure helpers with which an agent turn recovers when a reply
// went wrong or a tool result is too large: the nudges the turn loop sends as
// user messages, and the cutting of an over-long tool result.
#pragma once

#include <EngineKit/ChatRequest.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// True when the last sentence of a reply without tool calls announces what
// the model will do next ("I will now run the tests.").
bool announcesAction(std::string_view reply);

// True when the reply claims a commit that none of the turn's messages made.
bool claimsCommit(std::string_view reply, const std::vector<EngineKit::ChatMessage>& messages);

// The default character limit of one tool result: the context length within
// 4,000 … 60,000.
std::int64_t toolResultLimit(std::int64_t contextLength);
// The reply token limit when none is configured: 2,048 below a context of
// 4,096, else half the context but at most 32,768.
std::int64_t replyTokenLimit(std::int64_t contextLength);
// The engine's last reported prompt size plus the scaled estimate of the
// messages added since; nothing without a reported size.
std::optional<std::int64_t> projectedPromptTokens(std::optional<std::int64_t> measured,
                                                  const std::vector<EngineKit::ChatMessage>& added, double scale);

Failure classify(const std::exception_ptr& error);
// The sentence shown to the user for a failed step.
std::string message(const std::exception_ptr& error);
// Whether the engine says it could not read a tool call in the model's output.
bool isToolCallParseFailure(const std::exception_ptr& error);

// The text cut to `limit` characters (grapheme clusters): four fifths from the
// start and one fifth from the end around a note that says how many were left
// out. A limit of 0 or less, or a text that fits, comes back unchanged.
std::string truncated(std::string_view text, std::int64_t limit);

}  // namespace AgentKit::TurnRecovery
