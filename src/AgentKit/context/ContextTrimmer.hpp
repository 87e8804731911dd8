// Keeps an agent conversation inside the model's context window: when the
// estimated size passes a budget, old tool results (oldest first, never those
// of the current turn) are replaced by one-line summaries of what the call
// did. Also the cheap token estimate that the session and compaction use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <EngineKit/ChatRequest.hpp>

namespace AgentKit::ContextTrimmer {

// Characters of each message's content and of its tool calls' names and
// arguments, divided by 4, plus 4 per message.
std::int64_t estimatedTokens(const std::vector<EngineKit::ChatMessage>& messages);

// The messages with old tool results summarised until the larger of the
// estimate and the engine's reported count fits fraction × contextLength.
std::vector<EngineKit::ChatMessage> trim(std::vector<EngineKit::ChatMessage> messages, std::int64_t contextLength,
                                         std::optional<std::int64_t> reportedTokens, double fraction);

// The one-line stand-in for a tool result, worded after the call that made it.
std::string summary(const EngineKit::ChatMessage& result, const EngineKit::ChatToolCall* call);

}  // namespace AgentKit::ContextTrimmer
