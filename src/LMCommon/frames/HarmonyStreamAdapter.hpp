// The decoder of gpt_oss generations. The router turns the frame parser's
// steps into events by channel: analysis payload is reasoning text, final
// payload and commentary without a recipient are answer text, and a
// commentary frame addressed to "functions.<name>" is read as a tool call
// when it closes (or refused with a reason). The adapter drives parser and
// router from the token loop and applies the stop strings to answer text.
#pragma once

#include <LMCommon/frames/FrameEventDelivery.hpp>
#include <LMCommon/frames/HarmonyFrames.hpp>
#include <LMCommon/generation/NaiveStreamingDetokenizer.hpp>
#include <LMCommon/generation/TokenStreamDecoder.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace LMCommon {

class HarmonyOutputRouter {
 public:
  // The router's events are stream events of the kinds reasoning, response,
  // toolCall and rejectedToolCall.
  using Event = TokenStreamEvent;

  // The allowed names come from the tools; only the policy's validation is used.
  HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer, ToolDeclarations tools,
                      ToolCallPolicy toolCallPolicy = {});
  // Those names, no tools, permissive validation.
  static HarmonyOutputRouter withAllowedToolNames(std::shared_ptr<const Tokenizer> tokenizer,
                                                  std::optional<std::set<std::string>> allowedToolNames);

  // Each tool's "function" map's non-empty "name", else its own non-empty
  // "name"; nothing when no name is found.
  static std::optional<std::set<std::string>> allowedToolNames(const ToolDeclarations& tools);

  // At most one event per step.
  std::vector<Event> route(const HarmonyParseStep& step);
  std::vector<Event> finish() const { return {}; }

  const std::optional<std::set<std::string>>& allowedNames() const { return allowedToolNames_; }
  ToolCallValidationPolicy validationPolicy() const { return validationPolicy_; }

 private:
  std::optional<Event> toolCallOf(const HarmonyFrame& frame);
  static std::optional<Event> appendTo(NaiveStreamingDetokenizer& detokenizer, TokenID token, bool reasoning);

  std::optional<std::set<std::string>> allowedToolNames_;
  ToolDeclarations tools_;
  ToolCallValidationPolicy validationPolicy_ = ToolCallValidationPolicy::permissive;
  bool hasEmittedToolCall_ = false;
  std::shared_ptr<const Tokenizer> tokenizer_;
  NaiveStreamingDetokenizer reasoningDetokenizer_;
  NaiveStreamingDetokenizer responseDetokenizer_;
};

class HarmonyStreamAdapter : public TokenStreamDecoder {
 public:
  // `stopStrings` ordered as orderedStopStrings gives them.
  HarmonyStreamAdapter(HarmonyFrameParser parser, HarmonyOutputRouter router, std::vector<std::string> stopStrings);

  // The ids of "<|call|>" and "<|return|>": the loop ends there and hands the
  // token over, so the last frame closes with its real terminator.
  std::set<TokenID> additionalStopTokenIDs() const override { return additionalStopTokenIDs_; }
  bool receivesStopTokens() const override { return true; }
  bool isInsideReasoning() const override { return parser_.isInsideReasoning(); }
  std::int64_t rejectedToolCallCount() const override { return delivery_.rejectedToolCallCount; }
  std::int64_t recoveredToolCallCount() const override { return 0; }
  bool decode(TokenID token, const TokenStreamEventSink& emit) override;
  bool finish(const TokenStreamEventSink& emit) override;

  const HarmonyOutputRouter& router() const { return router_; }
  const StopStringFilter& stopStringFilter() const { return delivery_.stopStringFilter; }

 private:
  bool handle(const std::vector<HarmonyParseStep>& steps, const TokenStreamEventSink& emit);

  HarmonyFrameParser parser_;
  HarmonyOutputRouter router_;
  FrameEventDelivery delivery_;
  std::set<TokenID> additionalStopTokenIDs_;
};

}  // namespace LMCommon
