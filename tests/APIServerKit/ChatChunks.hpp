// Engine chat chunks built for the tests of the dialects' reply states.
#pragma once

#include <EngineKit/ChatChunk.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ChatChunks {

inline EngineKit::ChatChunk textChunk(std::string content, std::string reasoning = {}) {
  EngineKit::ChatChunk c;
  c.content = std::move(content);
  c.reasoning = std::move(reasoning);
  return c;
}

inline EngineKit::ChatChunk toolChunk(std::optional<std::int64_t> index, std::optional<std::string> id,
                                      std::optional<std::string> name, std::optional<std::string> arguments) {
  EngineKit::ChatChunk c;
  EngineKit::ChatToolCallDelta d;
  d.index = index;
  d.id = std::move(id);
  d.function = EngineKit::ChatToolCallDelta::Function{std::move(name), std::move(arguments)};
  c.toolCalls.push_back(std::move(d));
  return c;
}

// A finish reason, with usage when either count is not 0.
inline EngineKit::ChatChunk finishChunk(std::optional<std::string> reason, std::int64_t in = 0, std::int64_t out = 0) {
  EngineKit::ChatChunk c;
  c.finishReason = std::move(reason);
  if (in || out) c.usage = EngineKit::ChatUsage{in, out, in + out};
  return c;
}

}  // namespace ChatChunks
