// Turns the token ids a generation produces, one at a time, into events:
// visible text, reasoning, tool calls, rejected tool calls, protocol errors
// and a final stop. The standard decoder serves every format whose calls are
// written as text: detokenizer, then stop strings, then the tool-call
// processor.
#pragma once

#include <LMCommon/generation/NaiveStreamingDetokenizer.hpp>
#include <LMCommon/toolcalls/RejectedToolCall.hpp>
#include <LMCommon/generation/StopStringFilter.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolCallProcessor.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace LMCommon {

struct TokenStreamEvent {
  enum class Kind { reasoning, response, toolCall, protocolError, rejectedToolCall, stop };
  Kind kind = Kind::response;
  std::string text;  // reasoning, response, protocolError
  std::optional<ToolCall> toolCall;
  std::optional<RejectedToolCall> rejectedToolCall;

  static TokenStreamEvent reasoning(std::string text) { return {Kind::reasoning, std::move(text), {}, {}}; }
  static TokenStreamEvent response(std::string text) { return {Kind::response, std::move(text), {}, {}}; }
  static TokenStreamEvent call(ToolCall call) { return {Kind::toolCall, {}, std::move(call), {}}; }
  static TokenStreamEvent protocolError(std::string text) { return {Kind::protocolError, std::move(text), {}, {}}; }
  static TokenStreamEvent rejected(RejectedToolCall rejection) {
    return {Kind::rejectedToolCall, {}, {}, std::move(rejection)};
  }
  static TokenStreamEvent stop() { return {Kind::stop, {}, {}, {}}; }

  friend bool operator==(const TokenStreamEvent&, const TokenStreamEvent&) = default;
};

// Takes one event; answers true to go on, false to stop.
using TokenStreamEventSink = std::function<bool(const TokenStreamEvent&)>;

class TokenStreamDecoder {
 public:
  virtual ~TokenStreamDecoder() = default;

  // Token ids that end generation besides the model's own stop tokens.
  virtual std::set<TokenID> additionalStopTokenIDs() const = 0;
  // Whether the token loop hands stop tokens to the decoder.
  virtual bool receivesStopTokens() const = 0;
  virtual bool isInsideReasoning() const = 0;
  virtual std::int64_t rejectedToolCallCount() const = 0;
  virtual std::int64_t recoveredToolCallCount() const = 0;
  // Consumes one generated token; false means generation must end.
  virtual bool decode(TokenID token, const TokenStreamEventSink& emit) = 0;
  // Flushes everything still held; false when the sink refused an event.
  virtual bool finish(const TokenStreamEventSink& emit) = 0;
};

class StandardTokenStreamDecoder : public TokenStreamDecoder {
 public:
  StandardTokenStreamDecoder(NaiveStreamingDetokenizer detokenizer,
                             std::shared_ptr<ToolCallProcessor> toolCallProcessor, StopStringFilter stopStringFilter)
      : detokenizer(std::move(detokenizer)),
        toolCallProcessor(std::move(toolCallProcessor)),
        stopStringFilter(std::move(stopStringFilter)) {}

  std::set<TokenID> additionalStopTokenIDs() const override { return {}; }
  bool receivesStopTokens() const override { return false; }
  bool isInsideReasoning() const override { return false; }
  std::int64_t rejectedToolCallCount() const override { return toolCallProcessor->rejectedToolCallCount(); }
  std::int64_t recoveredToolCallCount() const override { return toolCallProcessor->recoveredToolCallCount(); }
  bool decode(TokenID token, const TokenStreamEventSink& emit) override;
  bool finish(const TokenStreamEventSink& emit) override;

  NaiveStreamingDetokenizer detokenizer;
  const std::shared_ptr<ToolCallProcessor> toolCallProcessor;
  StopStringFilter stopStringFilter;
};

// Hands each processor output to the sink as the event of the same name;
// false at the first refusal.
bool emitOutputs(const std::vector<ToolCallProcessor::Output>& outputs, const TokenStreamEventSink& emit);

}  // namespace LMCommon
