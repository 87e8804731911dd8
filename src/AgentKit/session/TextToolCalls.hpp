// Tool calls written as text, for models driven without native tool calls:
// the tool section of the system prompt, a GBNF grammar for the llama.cpp
// server, the history rewritten into the textual form, a tolerant parser of
// several call dialects, and a stream filter that keeps call text out of the
// visible reply.
#pragma once

#include <EngineKit/ChatRequest.hpp>
#include <EngineKit/JSONValue.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit::TextToolCalls {

inline constexpr std::size_t maxCallsPerReply = 8;
inline constexpr std::array<std::string_view, 1> stopSequences{"<tool_result"};

struct Parsed {
  std::string text;
  std::vector<EngineKit::ChatToolCall> calls;
  bool operator==(const Parsed&) const = default;
};

std::string promptSection(const std::vector<EngineKit::JSONValue>& tools);
std::optional<std::string> grammar(const std::vector<std::string>& toolNames);
std::vector<EngineKit::ChatMessage> textHistory(const std::vector<EngineKit::ChatMessage>& messages);
// Never fails; a pattern that runs past its match time limit matches nothing.
Parsed parse(std::string_view reply, const std::set<std::string>& toolNames, bool lenient,
             std::string_view idPrefix = "call_text");

struct StreamFilter {
  std::vector<std::string> markers;
  std::string held;
  bool holding = false;

  explicit StreamFilter(const std::set<std::string>& toolNames);
  // The part of the reply that may be shown now.
  std::string feed(std::string_view delta);
};

}  // namespace AgentKit::TextToolCalls
