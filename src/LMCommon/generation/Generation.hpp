// The events of a streaming generation: visible text, tool calls found in the
// output and, as the last event, the statistics (Generation); or raw token
// ids and the statistics (TokenGeneration). Plain values, freely copied
// between threads.
#pragma once

#include <LMCommon/generation/GenerateCompletionInfo.hpp>
#include <LMCommon/toolcalls/RejectedToolCall.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace LMCommon {

struct Generation {
  struct Chunk {
    std::string text;
  };
  // Cases in order: chunk, info, toolCall, rejectedToolCall (a call found in
  // the output but refused: malformed, incomplete, undeclared, invalid
  // arguments or over a size limit).
  std::variant<Chunk, GenerateCompletionInfo, ToolCall, RejectedToolCall> value;

  static Generation chunk(std::string text) { return {Chunk{std::move(text)}}; }
  static Generation info(GenerateCompletionInfo info) { return {std::move(info)}; }
  static Generation toolCall(ToolCall call) { return {std::move(call)}; }
  static Generation rejectedToolCall(RejectedToolCall call) { return {std::move(call)}; }

  // Each present only for its own case.
  std::optional<std::string> chunk() const;
  std::optional<GenerateCompletionInfo> info() const;
  std::optional<ToolCall> toolCall() const;
  std::optional<RejectedToolCall> rejectedToolCall() const;

  // Appends `event` to `list` (an empty list when none): a reducer that
  // gathers a whole stream.
  static std::vector<Generation> collect(std::optional<std::vector<Generation>> list, Generation event);
};

struct TokenGeneration {
  // Cases in order: token, info.
  std::variant<std::int64_t, GenerateCompletionInfo> value;

  static TokenGeneration token(std::int64_t id) { return {id}; }
  static TokenGeneration info(GenerateCompletionInfo info) { return {std::move(info)}; }

  std::optional<std::int64_t> token() const;
  std::optional<GenerateCompletionInfo> info() const;

  static std::vector<TokenGeneration> collect(std::optional<std::vector<TokenGeneration>> list, TokenGeneration event);
};

}  // namespace LMCommon
