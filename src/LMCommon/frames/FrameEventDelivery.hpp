// How the stream adapters of the token-framed formats hand their events to
// the token loop: answer text passes the request's stop strings (reasoning
// never does), text held back for a possible stop string goes out before a
// tool call or a refused call, and refused calls are counted.
#pragma once

#include <LMCommon/generation/StopStringFilter.hpp>
#include <LMCommon/generation/TokenStreamDecoder.hpp>

#include <cstdint>

namespace LMCommon {

class FrameEventDelivery {
 public:
  explicit FrameEventDelivery(StopStringFilter stopStringFilter) : stopStringFilter(std::move(stopStringFilter)) {}

  // False ends the generation: the sink refused an event, or a stop string
  // was found in answer text (then "stop" follows the text before it).
  bool deliver(const TokenStreamEvent& event, const TokenStreamEventSink& emit);
  // Emits the answer text still held back; the sink's answer, or true.
  bool finish(const TokenStreamEventSink& emit);

  StopStringFilter stopStringFilter;
  std::int64_t rejectedToolCallCount = 0;

 private:
  bool flushHeldText(const TokenStreamEventSink& emit);
};

}  // namespace LMCommon
