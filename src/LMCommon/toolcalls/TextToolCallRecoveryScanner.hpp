// Splits streamed reply text, ahead of the tool-call processor, into ordinary
// text, protected text (reasoning sections, code, JSON values, the request's
// own frames while they are open), tool calls the model wrote in another
// family's syntax or as a declared name followed by "[ARGS]", and rejected
// calls. It holds back only the shortest tail that could still change
// meaning, and never more than a fixed number of bytes.
#pragma once

#include <LMCommon/toolcalls/GemmaFunctionParser.hpp>
#include <LMCommon/toolcalls/JSONLeadingObjectScanner.hpp>
#include <LMCommon/toolcalls/JSONPrefixScanner.hpp>
#include <LMCommon/toolcalls/Qwen35ToolCallParser.hpp>
#include <LMCommon/toolcalls/RejectedToolCall.hpp>
#include <LMCommon/toolcalls/StructuredTextScanner.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <bitset>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace LMCommon {

class TextToolCallRecoveryScanner {
 public:
  // The explicit dialects, each opened by its marker: "<tool_call>",
  // "<|tool_call>", "<function=" and "[TOOL_CALLS]".
  enum class ExplicitKind { toolCallFrame, gemma4, qwenFunction, mistral };

  struct Kind {
    enum class Tag {
      nativeFrame,   // text: the end marker
      reasoning,     // text: the close marker
      explicitCall,  // explicitKind
      declaredArgs,  // text: the tool name
      nativeUntilEOS,
      nativeInlineJSON,
      opaqueJSONValue,
      codeBacktick,
      codeTilde,
    };
    Tag tag = Tag::opaqueJSONValue;
    std::string text;
    ExplicitKind explicitKind = ExplicitKind::toolCallFrame;
    friend bool operator==(const Kind&, const Kind&) = default;
  };

  struct Signal {
    std::string text;
    Kind kind;
  };

  struct Context {
    enum class Tag { response, reasoning, codeFence, codeSpan, nativeFrame, jsonValue, nativeUntilEOS, opaqueUntilEOS };
    Tag tag = Tag::response;
    std::string marker;     // reasoning: close marker; nativeFrame: end marker
    char character = 0;     // codeFence: "`" or "~"
    std::size_t count = 0;  // codeFence, codeSpan: length of the opening run
    friend bool operator==(const Context&, const Context&) = default;
  };

  struct PendingCandidate {
    bool isDeclaredArgs = false;
    ExplicitKind kind = ExplicitKind::toolCallFrame;  // when explicit
    std::string name;                                 // when declared-arguments
  };

  struct Output {
    enum class Kind { text, protectedText, toolCall, rejected };
    Kind kind = Kind::text;
    std::string text;  // the text, or the raw text a call or rejection was read from
    std::optional<ToolCall> toolCall;
    RejectedToolCall::Reason reason = RejectedToolCall::Reason::malformedSyntax;
    std::optional<std::string> toolName;

    static Output plain(std::string text) { return {Kind::text, std::move(text), std::nullopt, {}, std::nullopt}; }
    static Output protectedText(std::string text) {
      return {Kind::protectedText, std::move(text), std::nullopt, {}, std::nullopt};
    }
    static Output call(ToolCall call, std::string rawText) {
      return {Kind::toolCall, std::move(rawText), std::move(call), {}, std::nullopt};
    }
    static Output rejected(std::string rawText, RejectedToolCall::Reason reason, std::optional<std::string> toolName) {
      return {Kind::rejected, std::move(rawText), std::nullopt, reason, std::move(toolName)};
    }
    friend bool operator==(const Output&, const Output&) = default;
  };

  enum class CandidateStatus { complete, malformed, incomplete };
  struct CandidateEnd {
    std::size_t position = 0;  // just past the candidate (complete) or what belongs to it (malformed)
    CandidateStatus status = CandidateStatus::incomplete;
  };

  // Nothing when no tools, or no tool names, were declared.
  static std::optional<TextToolCallRecoveryScanner> make(ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
                                                         const ToolDeclarations& tools,
                                                         const std::optional<std::set<std::string>>& allowedToolNames,
                                                         std::size_t maximumBufferedByteCount);

  // Whether the chunk is plain prose the owner may take as text without
  // `consume`; when it is, it becomes the previous character's source.
  bool canPassThrough(std::string_view chunk);
  // The outputs the chunk completes, in text order.
  std::vector<Output> consume(std::string_view chunk);
  // The last outputs at the end of the stream; resets the scanning state.
  std::vector<Output> finish();

  // Reading the dialects.
  CandidateEnd explicitCandidateEnd(ExplicitKind kind, std::string_view text) const;
  std::optional<std::string> candidateToolName(std::string_view text, ExplicitKind kind) const;
  std::optional<ToolCall> parseExplicitCandidate(std::string_view text, ExplicitKind kind,
                                                 bool allowMissingClose) const;
  std::optional<ToolCall> parseMistralCall(std::string_view text, const std::optional<std::string>& expectedName) const;
  std::optional<ToolCall> parseDeclaredArgsCandidate(std::string_view text, const std::string& name) const;
  // The name in the first "<function=NAME>" tag; nothing when it is empty,
  // holds white space or the tag is not closed.
  static std::optional<std::string> functionName(std::string_view text);

  // Rescue of a whole payload that the owner's own parser could not read;
  // each call found records an event.
  std::optional<ToolCall> recoverCall(std::string_view text, bool wasIncompleteAtEOS);
  std::vector<ToolCall> recoverCalls(std::string_view text);

  // One event per call handed out, oldest first; the owner drains it.
  std::vector<ToolCallRecoveryEvent> events;

  bool supportsBareJSON() const { return supportsBareJSON_; }
  ToolCallFormat primaryFormat() const { return primaryFormat_; }
  ToolCallRecoveryPolicy policy() const { return policy_; }
  const std::set<std::string>& allowedToolNames() const { return allowedToolNames_; }
  const std::vector<std::string>& allowedToolNamesByLength() const { return allowedToolNamesByLength_; }
  const std::vector<Signal>& signals() const { return signals_; }
  const std::unordered_set<std::string>& potentialSignalPrefixes() const { return potentialSignalPrefixes_; }
  std::size_t maximumPotentialSignalPrefixLength() const { return maximumPotentialSignalPrefixLength_; }
  std::size_t maximumBufferedByteCount() const { return maximumBufferedByteCount_; }
  const std::string& buffer() const { return buffer_; }
  const Context& context() const { return context_; }
  const std::optional<PendingCandidate>& pendingCandidate() const { return pendingCandidate_; }

 private:
  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    Kind kind;
  };

  TextToolCallRecoveryScanner(ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy, ToolDeclarations tools,
                              std::set<std::string> allowedToolNames, std::size_t maximumBufferedByteCount);

  bool isDeclared(const std::string& name) const { return allowedToolNames_.count(name) > 0; }
  std::size_t pendingTailLength(std::string_view text) const;
  std::optional<Match> firstSignal(std::string_view text) const;
  bool isLineStart(std::size_t position) const;
  std::string takeFront(std::size_t byteCount);
  void handOut(std::vector<Output>& outputs, Output output);
  void recordEvent(const ToolCall& call, ToolCallRecoveryEvent::Dialect dialect, ToolCallRecoveryEvent::Repair repair,
                   bool wasIncompleteAtEOS);
  std::optional<std::size_t> objectEnd(std::string_view text, std::size_t open) const;

  void scan(std::vector<Output>& outputs);
  bool handleResponse(std::vector<Output>& outputs);
  bool handleExplicit(ExplicitKind kind, std::vector<Output>& outputs);
  bool handleDeclaredArgs(const std::string& name, std::vector<Output>& outputs);
  bool handleReasoning(std::vector<Output>& outputs);
  bool handleCodeFence(std::vector<Output>& outputs);
  bool handleCodeSpan(std::vector<Output>& outputs);
  bool handleNativeFrame(std::vector<Output>& outputs);
  bool handleJSONValue(std::vector<Output>& outputs);
  void overflowToOpaque(std::vector<Output>& outputs, bool asRejection, std::optional<std::string> toolName = {});

  bool supportsBareJSON_ = false;
  JSONPrefixScanner jsonPrefixScanner_;
  ToolCallFormat primaryFormat_;
  ToolCallRecoveryPolicy policy_;
  ToolDeclarations tools_;
  std::set<std::string> allowedToolNames_;
  std::vector<std::string> allowedToolNamesByLength_;
  std::vector<Signal> signals_;
  std::unordered_set<std::string> potentialSignalPrefixes_;
  std::size_t maximumPotentialSignalPrefixLength_ = 0;  // in characters
  std::size_t maximumPotentialSignalPrefixBytes_ = 0;
  std::bitset<256> potentialPrefixEndBytes_;  // last bytes of the prefixes
  std::size_t maximumNameBytes_ = 0;
  std::size_t maximumBufferedByteCount_;
  JSONLeadingObjectScanner jsonScanner_{'{'};
  StructuredTextScanner gemmaScanner_;
  Qwen35ToolCallParser framedParser_;
  GemmaFunctionParser gemmaParser_;

  std::string buffer_;
  Context context_;
  std::optional<std::string> previousSourceCharacter_;
  std::optional<PendingCandidate> pendingCandidate_;
};

}  // namespace LMCommon
