// The embedder that memory writes use now: the chat flow's call when one is
// installed (the application's, or a test's stand-in), else the root state's
// own choice.
#pragma once

#include <optional>

#include <ChatKit/memory/MemoryEmbedder.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

inline std::optional<ChatKit::MemoryEmbedder> memoryEmbedderNow(const AppState& state) {
  if (state.chatCalls.memoryEmbedder) return state.chatCalls.memoryEmbedder();
  return state.flows().memory.memoryEmbedder();
}

}  // namespace Orvane
