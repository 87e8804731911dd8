// The calls of the chat flow into work that other areas of the application
// own: the wait for a stopped coding agent and the embedder of memory writes.
// An unset call does nothing (or gives nothing), so that the chat flow runs
// on its own until the owning area fills it in.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <ChatKit/memory/MemoryEmbedder.hpp>
#include <conc/Task.hpp>

namespace Orvane {

class AgentController;

// The wait of deleting for a stopped controller: returns once its turn task
// and event consumer have ended (unset: deleting does not wait).
struct AgentCalls {
  std::function<conc::Task<void>(std::shared_ptr<AgentController>)> waitUntilStopped;
};

struct ChatFlowCalls {
  AgentCalls agent;
  // The embedder that memory writes use now; unset: the root state's own
  // choice (see memory/MemoryEmbedderNow.hpp).
  std::function<std::optional<ChatKit::MemoryEmbedder>()> memoryEmbedder;
};

}  // namespace Orvane
