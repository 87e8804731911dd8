// The one interface through which every chat reaches an engine, whether an
// engine process over HTTP or the on-device model.
#pragma once

#include "EngineKit/ChatChunk.hpp"
#include "EngineKit/ChatRequest.hpp"

#include <conc/AsyncStream.hpp>

namespace EngineKit {

class ChatEngine {
 public:
  virtual ~ChatEngine() = default;

  // Returns at once and never throws; the work runs on a task of its own
  // (conc::producerStream is the usual way to build it). Chunks arrive in
  // the order produced, each with only what is new, buffered without bound.
  // The stream ends normally after the last chunk, or with the failure:
  // an EngineClientError for what the engine reported, else the failing
  // layer's error. Ending the stream from the consumer's side cancels the
  // producing task.
  virtual conc::AsyncStream<ChatChunk> streamChat(ChatRequest request) const = 0;
};

}  // namespace EngineKit
