// The decoder of atem generations. The protocol decoder turns each step of
// the Onyx frame parser into at most one event: reasoning text from frames
// to "self", reply text from frames to the user, a tool call (or a refused
// call) from each complete tool frame, whose payload is an ATEM block, and a
// protocol error for every grammar error. The adapter drives it from the
// token loop and applies the stop strings to reply text.
#pragma once

#include <LMCommon/toolcalls/ATEMToolCallParser.hpp>
#include <LMCommon/frames/FrameEventDelivery.hpp>
#include <LMCommon/generation/NaiveStreamingDetokenizer.hpp>
#include <LMCommon/frames/OnyxFrames.hpp>
#include <LMCommon/generation/TokenStreamDecoder.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace LMCommon {

class OnyxProtocolDecoder {
 public:
  OnyxProtocolDecoder(OnyxFrameParser parser, std::shared_ptr<const Tokenizer> tokenizer, ToolDeclarations tools,
                      ToolCallValidationPolicy validationPolicy);

  std::optional<TokenStreamEvent> decode(const OnyxParseStep& step);

  OnyxFrameParser parser;
  bool isInsideReasoning() const { return isInsideReasoning_; }

 private:
  TokenStreamEvent toolCallOf(const std::string& name, const std::vector<TokenID>& tokens) const;

  std::shared_ptr<const Tokenizer> tokenizer_;
  ATEMToolCallParser toolParser_;
  ToolDeclarations tools_;
  ToolCallValidationPolicy validationPolicy_;
  NaiveStreamingDetokenizer reasoningDetokenizer_;
  NaiveStreamingDetokenizer responseDetokenizer_;
  bool isInsideReasoning_ = false;
};

class OnyxStreamAdapter : public TokenStreamDecoder {
 public:
  // `stopStrings` ordered as orderedStopStrings gives them.
  OnyxStreamAdapter(OnyxProtocolDecoder decoder, std::vector<std::string> stopStrings,
                    std::set<TokenID> additionalStopTokenIDs);

  // The ids of "<|eot|>" and "<|end_of_text|>" the tokenizer knows; the
  // loop hands the ending token over so the last frame closes normally.
  std::set<TokenID> additionalStopTokenIDs() const override { return additionalStopTokenIDs_; }
  bool receivesStopTokens() const override { return true; }
  bool isInsideReasoning() const override { return decoder_.isInsideReasoning(); }
  std::int64_t rejectedToolCallCount() const override { return delivery_.rejectedToolCallCount; }
  std::int64_t recoveredToolCallCount() const override { return 0; }
  bool decode(TokenID token, const TokenStreamEventSink& emit) override;
  bool finish(const TokenStreamEventSink& emit) override;

  const StopStringFilter& stopStringFilter() const { return delivery_.stopStringFilter; }

 private:
  OnyxProtocolDecoder decoder_;
  FrameEventDelivery delivery_;
  std::set<TokenID> additionalStopTokenIDs_;
};

}  // namespace LMCommon
