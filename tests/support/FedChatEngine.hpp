// A chat engine whose replies the test writes: every request opens a stream
// that the test yields chunks into and finishes.
#pragma once

#include <string>
#include <vector>

#include <EngineKit/ChatEngine.hpp>
#include <conc/AsyncStream.hpp>

namespace TestSupport {

class FedChatEngine final : public EngineKit::ChatEngine {
 public:
  conc::AsyncStream<EngineKit::ChatChunk> streamChat(EngineKit::ChatRequest request) const override {
    auto pair = conc::AsyncStream<EngineKit::ChatChunk>::make();
    requests.push_back(std::move(request));
    feeds.push_back(pair.continuation);
    return std::move(pair.stream);
  }
  void say(std::size_t stream, std::string text) const {
    EngineKit::ChatChunk chunk;
    chunk.content = std::move(text);
    feeds.at(stream).yield(std::move(chunk));
  }

  mutable std::vector<EngineKit::ChatRequest> requests;
  mutable std::vector<conc::AsyncStream<EngineKit::ChatChunk>::Continuation> feeds;
};

}  // namespace TestSupport
