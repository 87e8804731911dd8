/*
 * Passes parser events on to a sink, running answer text through the stop string filter first.
 * Text the filter holds back is flushed before a tool call and by finish(), which keeps the output
 * in order.
 */
#include <LMCommon/frames/FrameEventDelivery.hpp>

namespace LMCommon {

bool FrameEventDelivery::flushHeldText(const TokenStreamEventSink& emit) {
  auto held = stopStringFilter.flush();
  return !held || emit(TokenStreamEvent::response(std::move(*held)));
}

bool FrameEventDelivery::deliver(const TokenStreamEvent& event, const TokenStreamEventSink& emit) {
  using Kind = TokenStreamEvent::Kind;
  switch (event.kind) {
    case Kind::response: {
      auto [shown, stopped] = stopStringFilter.feed(event.text);
      // Text before the stop string goes out first; if the sink refuses it, no stop event follows.
      if (shown && !shown->empty() && !emit(TokenStreamEvent::response(std::move(*shown)))) return false;
      if (!stopped) return true;
      (void)emit(TokenStreamEvent::stop());
      return false;
    }
    // Counted before anything is emitted, so a refusal by the sink does not lose the count.
    case Kind::rejectedToolCall: ++rejectedToolCallCount; [[fallthrough]];
    case Kind::toolCall: return flushHeldText(emit) && emit(event);
    case Kind::reasoning:
    case Kind::protocolError:
    case Kind::stop: return emit(event);
  }
  return emit(event);
}

bool FrameEventDelivery::finish(const TokenStreamEventSink& emit) { return flushHeldText(emit); }

}  // namespace LMCommon
