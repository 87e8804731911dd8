// The call of the chat flow into work that another area of the application
// owns: the embedder of memory writes. Unset, it gives the root state's own
// choice.
#pragma once

#include <functional>
#include <optional>

#include <ChatKit/memory/MemoryEmbedder.hpp>

namespace Orvane {

struct ChatFlowCalls {
  // The embedder that memory writes use now; unset: the root state's own
  // choice (see memory/MemoryEmbedderNow.hpp).
  std::function<std::optional<ChatKit::MemoryEmbedder>()> memoryEmbedder;
};

}  // namespace Orvane
