/*
 * Each token goes through the detokenizer, the stop-string filter and the tool-call processor, and
 * a refusal by the sink ends the work at once. Text can stay held between tokens, so finish is
 * needed after the last decode.
 */
#include <LMCommon/generation/TokenStreamDecoder.hpp>

namespace LMCommon {

bool emitOutputs(const std::vector<ToolCallProcessor::Output>& outputs, const TokenStreamEventSink& emit) {
  using Kind = ToolCallProcessor::Output::Kind;
  for (const auto& output : outputs) {
    bool goOn = true;
    switch (output.kind) {
      case Kind::response: goOn = emit(TokenStreamEvent::response(output.text)); break;
      case Kind::toolCall: goOn = emit(TokenStreamEvent::call(*output.toolCall)); break;
      case Kind::rejectedToolCall: goOn = emit(TokenStreamEvent::rejected(*output.rejectedToolCall)); break;
    }
    if (!goOn) return false;
  }
  return true;
}

bool StandardTokenStreamDecoder::decode(TokenID token, const TokenStreamEventSink& emit) {
  detokenizer.append(token);
  auto text = detokenizer.next();
  if (!text) return true;
  // Text passed along with a stop is emitted first, so the stop event comes last.
  auto [passed, stopped] = stopStringFilter.feed(*text);
  if (passed && !emitOutputs(toolCallProcessor->process(*passed), emit)) return false;
  if (!stopped) return true;
  (void)emit(TokenStreamEvent::stop());
  return false;
}

bool StandardTokenStreamDecoder::finish(const TokenStreamEventSink& emit) {
  // Flushed before the processor finishes, because the held text may still belong to a tool call.
  if (auto held = stopStringFilter.flush()) {
    if (!emitOutputs(toolCallProcessor->process(*held), emit)) return false;
  }
  return emitOutputs(toolCallProcessor->finish(), emit);
}

}  // namespace LMCommon
