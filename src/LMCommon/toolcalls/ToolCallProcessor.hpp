// Splits the text a model streams during one generation into text to show,
// accepted tool calls and rejected tool calls, in the order they occur. The
// format's parser supplies the syntax; the processor decides chunk by chunk
// what may be shown at once, what must be held because it may begin a call,
// when a held call is complete, and what to do with calls that are
// malformed, undeclared, too large or unfinished. One processor serves one
// generation.
#pragma once

#include <LMCommon/toolcalls/JSONLeadingObjectScanner.hpp>
#include <LMCommon/toolcalls/RejectedToolCall.hpp>
#include <LMCommon/toolcalls/TextToolCallRecoveryScanner.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/toolcalls/ToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace LMCommon {

class ToolCallProcessor {
 public:
  struct Output {
    enum class Kind { response, toolCall, rejectedToolCall };
    Kind kind = Kind::response;
    std::string text;                                  // response
    std::optional<ToolCall> toolCall;                  // toolCall
    std::optional<RejectedToolCall> rejectedToolCall;  // rejectedToolCall

    static Output response(std::string text) { return {Kind::response, std::move(text), std::nullopt, std::nullopt}; }
    static Output call(ToolCall call) { return {Kind::toolCall, {}, std::move(call), std::nullopt}; }
    static Output rejected(RejectedToolCall rejection) {
      return {Kind::rejectedToolCall, {}, std::nullopt, std::move(rejection)};
    }
    friend bool operator==(const Output&, const Output&) = default;
  };

  enum class State {
    normal,
    potentialToolCall,
    collectingToolCall,
    collectingJSONToolCall,
    quarantiningOversizedToolCall
  };

  // Why a payload that failed to parse still looks like a tool call.
  struct JSONToolIntent {
    RejectedToolCall::Reason reason = RejectedToolCall::Reason::malformedSyntax;
    std::optional<std::string> toolName;
    std::optional<std::string> callID;
    friend bool operator==(const JSONToolIntent&, const JSONToolIntent&) = default;
  };

  static constexpr std::size_t maxJSONFallbackBufferLength = 32768;     // characters
  static constexpr std::size_t maximumToolCallBufferByteCount = 65536;  // UTF-8 bytes
  static constexpr std::size_t recoveryBufferByteCount = 65536;

  ToolCallProcessor(ToolCallFormat format, ToolDeclarations tools, ToolCallPolicy policy);

  // Ordered use, as the token-stream decoder does it: the outputs one chunk
  // completes, then the last outputs at the end of the stream.
  std::vector<Output> process(std::string_view chunk);
  std::vector<Output> finish();

  // Unordered use: the text of a chunk that may be shown now; calls and
  // rejections collect in their lists until drained.
  std::optional<std::string> processText(std::string_view chunk);
  std::optional<std::string> finishText(bool emitUnparsedText);
  void finishDiscardingText() { (void)finishText(false); }
  // The end-of-stream handling of the held buffer.
  std::optional<std::string> flushPendingCall(bool emitUnparsedText);

  std::vector<ToolCall> drainToolCalls();
  std::vector<RejectedToolCall> drainRejectedToolCalls();
  std::vector<ToolCallRecoveryEvent> drainRecoveryEvents();

  // True when the start tag is "<tool_call>" and the end tag "</tool_call>".
  bool usesToolCallFramePair() const;

  ToolCallValidationPolicy validationPolicy() const { return validationPolicy_; }
  ToolCallFormat format() const { return format_; }
  const ToolCallParser& parser() const { return *parser_; }
  const ToolDeclarations& tools() const { return tools_; }
  const std::optional<std::set<std::string>>& allowedToolNames() const { return allowedToolNames_; }
  bool supportsBareJSONFallback() const { return supportsBareJSONFallback_; }
  const std::optional<TextToolCallRecoveryScanner>& recoveryScanner() const { return recoveryScanner_; }
  State state() const { return state_; }
  const std::string& toolCallBuffer() const { return toolCallBuffer_; }
  bool hasExplicitInlineMarker() const { return hasExplicitInlineMarker_; }
  const std::unordered_set<std::string>& emittedToolCallIDs() const { return emittedToolCallIDs_; }

  std::vector<ToolCall> toolCalls;
  const std::vector<RejectedToolCall>& rejectedToolCalls() const { return rejectedToolCalls_; }
  std::int64_t rejectedToolCallCount() const { return rejectedToolCallCount_; }
  const std::vector<ToolCallRecoveryEvent>& recoveryEvents() const { return recoveryEvents_; }
  std::int64_t recoveredToolCallCount() const { return recoveredToolCallCount_; }

  // Reading held text (exposed for their own tests).
  std::optional<JSONToolIntent> jsonToolIntent(std::string_view payload) const;
  RejectedToolCall::Reason failureReason(std::string_view payload) const;
  // Markup of this format removed from text about to be shown.
  std::string visibleText(std::string_view text) const;

 private:
  enum class Trigger { none, tagged, bareJSON };

  std::optional<std::string> applyRecoveryOutputs(std::vector<TextToolCallRecoveryScanner::Output> outputs);
  void keepRecoveryEvents(const std::vector<bool>& accepted);
  std::optional<std::string> processUntaggedText(std::string_view chunk);
  std::optional<std::size_t> untaggedDecisionEnd(std::string_view held, std::size_t after) const;
  std::optional<std::string> processTaggedText(std::string_view chunk);
  std::optional<std::string> resolvePotentialCall(const std::string& startTag, char trigger,
                                                  std::optional<std::string> prefix);
  std::optional<std::string> collectTaggedCall(std::optional<std::string> preText);
  std::optional<std::string> resolveBareJSON(const std::string& startTag, char trigger,
                                             std::optional<std::string> prefix);
  Trigger classifyTrigger(std::string_view chunk, char trigger) const;
  // Bare JSON arrays of calls, as Llama 3 writes several calls at once.
  bool readsArraysOfCalls() const;
  std::optional<std::string> resolveBareArray();
  std::optional<std::string> releaseArrayBracket();
  bool restNeedsProcessing(std::string_view rest) const;

  void enqueueResponse(std::string_view text);
  void emitRejection(RejectedToolCall::Reason reason, std::optional<std::string> toolName,
                     std::optional<std::string> callID, std::string_view rawText,
                     std::optional<std::string> detail = std::nullopt);
  bool accept(const ToolCall& call, std::string_view rawText);
  std::vector<bool> acceptAll(const std::vector<ToolCall>& calls, std::string_view rawText);
  ToolCall withUniqueID(ToolCall call);
  void reset();

  std::optional<RejectedToolCall::Reason> unfinishedReason(std::string_view buffer, State state,
                                                           bool hasExplicitMarker) const;
  void quarantineOversizedCall();
  bool rejectCompletePayload(std::string_view payload, bool hasExplicitMarker);
  bool rejectIfToolIntent(std::string_view payload);

  std::optional<std::vector<Output>> finishMistralCalls();
  std::optional<std::vector<Output>> finishPythonicCalls();
  void emitTrailingText(std::string_view text);
  std::string cutAtFirstUnterminatedStartTag(std::string_view text) const;
  std::vector<Output> drainQueue();

  ToolCallValidationPolicy validationPolicy_;
  ToolCallFormat format_;
  std::unique_ptr<ToolCallParser> parser_;
  ToolDeclarations tools_;
  std::optional<std::set<std::string>> allowedToolNames_;
  bool supportsBareJSONFallback_ = false;
  std::optional<TextToolCallRecoveryScanner> recoveryScanner_;
  JSONLeadingObjectScanner jsonObjectScanner_{'{'};
  State state_ = State::normal;
  std::string toolCallBuffer_;
  bool hasExplicitInlineMarker_ = false;
  std::unordered_set<std::string> emittedToolCallIDs_;
  std::vector<Output> orderedOutputQueue_;
  bool orderedOutputEnabled_ = false;
  std::vector<RejectedToolCall> rejectedToolCalls_;
  std::int64_t rejectedToolCallCount_ = 0;
  std::vector<ToolCallRecoveryEvent> recoveryEvents_;
  std::int64_t recoveredToolCallCount_ = 0;
};

struct MarkerSpan {
  std::size_t start = 0;
  std::size_t length = 0;
};

// A near-miss (or exact) marker in a text: from the first occurrence of the
// marker's first character, enough leading characters agree with the marker
// (its length minus 2 for markers of 4 or more characters, 1 for shorter
// ones); the span runs through the first ">" from there, else the first "]",
// else to the end of the text.
std::optional<MarkerSpan> malformedMarkerSpan(std::string_view text, std::string_view marker);
// One of the two texts is a beginning of the other.
bool sharesPrefix(std::string_view a, std::string_view b);

enum class JSONOpening { notAnObject, undecided, object };
// Whether the text from `at` (after white space) may open a JSON object.
JSONOpening classifyJSONOpening(std::string_view text, std::size_t at);
// The first "{" in [from, to) that may open a JSON object; npos when none.
std::size_t firstJSONOpening(std::string_view text, std::size_t from, std::size_t to);

// "call_" and a fresh random UUID's 32 lower-case hexadecimal digits.
std::string freshToolCallID();

// The two optional texts joined; nothing when the result is empty.
std::optional<std::string> joinText(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The tool names of a tool list: each tool's "function" map's string "name";
// nothing for no list.
std::optional<std::set<std::string>> allowedToolNames(const ToolDeclarations& tools);

// The set of tool names declared in a tool list: the non-empty string "name"
// of each tool's "function" map, else its own non-empty string "name";
// nothing for no list.
std::optional<std::set<std::string>> declaredToolNames(const ToolDeclarations& tools);

}  // namespace LMCommon
