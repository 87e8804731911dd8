// Collects the streamed fragments of native tool calls of one reply and
// gives the complete calls once the stream has ended.
#pragma once

#include <EngineKit/ChatRequest.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace AgentKit {

struct ToolCallAssembler {
  struct Pending {
    std::optional<std::string> id;
    std::string name;
    std::string arguments;
    bool operator==(const Pending&) const = default;
  };

  std::map<std::int64_t, Pending> pending;
  std::vector<std::int64_t> order;  // slots in order of first appearance

  // Folds one chunk's fragments in, in order; a fragment without an index
  // belongs to slot 0.
  void add(const std::vector<EngineKit::ChatToolCallDelta>& deltas);
  // In slot order of first appearance; a slot without an id is "call_<slot>".
  std::vector<EngineKit::ChatToolCall> calls() const;
};

}  // namespace AgentKit
