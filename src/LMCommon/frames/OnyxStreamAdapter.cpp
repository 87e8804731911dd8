/*
 * Turns Onyx parse steps into stream events and drives them from the token loop. The adapter feeds
 * each token to the parser held by the decoder, passes the resulting step back to the decoder, and
 * delivers the event if there is one. User and reasoning text stream at once through separate
 * detokenizers, whereas a tool frame yields its event only when it closes. Finish has to follow
 * the last token to report a frame left open.
 */
#include <LMCommon/frames/OnyxStreamAdapter.hpp>

#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolCallProcessor.hpp>

namespace LMCommon {

OnyxProtocolDecoder::OnyxProtocolDecoder(OnyxFrameParser parser, std::shared_ptr<const Tokenizer> tokenizer,
                                         ToolDeclarations tools, ToolCallValidationPolicy validationPolicy)
    : parser(std::move(parser)),
      tokenizer_(tokenizer),
      tools_(std::move(tools)),
      validationPolicy_(validationPolicy),
      reasoningDetokenizer_(tokenizer),
      responseDetokenizer_(tokenizer) {}

std::optional<TokenStreamEvent> OnyxProtocolDecoder::decode(const OnyxParseStep& step) {
  using Kind = OnyxParseStep::Kind;
  using Recipient = OnyxRecipient::Kind;
  const auto recipient = step.header.recipient.kind;
  // Cleared for every step and set again only when a reasoning frame opens or brings payload, so a
  // close or an error always leaves reasoning.
  isInsideReasoning_ = false;
  switch (step.kind) {
    case Kind::opened: isInsideReasoning_ = recipient == Recipient::reasoning; return std::nullopt;
    case Kind::payload: {
      // Tool payloads wait for the closed step, which carries all their tokens. An empty recipient
      // is likewise silent until its frame closes, and is then rejected.
      if (recipient != Recipient::user && recipient != Recipient::reasoning) return std::nullopt;
      bool reasoning = recipient == Recipient::reasoning;
      isInsideReasoning_ = reasoning;
      auto& detokenizer = reasoning ? reasoningDetokenizer_ : responseDetokenizer_;
      detokenizer.append(step.token);
      auto text = detokenizer.next();
      if (!text || text->empty()) return std::nullopt;
      return reasoning ? TokenStreamEvent::reasoning(std::move(*text)) : TokenStreamEvent::response(std::move(*text));
    }
    case Kind::closed:
      switch (recipient) {
        // The next reasoning frame starts with fresh detokenizer state; the user case does the
        // same for replies.
        case Recipient::reasoning: reasoningDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_); return std::nullopt;
        case Recipient::user: responseDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_); return std::nullopt;
        case Recipient::unknown: return TokenStreamEvent::protocolError("Rejected Onyx frame with an empty recipient");
        case Recipient::tool: return toolCallOf(step.header.recipient.name, step.tokens);
      }
      return std::nullopt;
    case Kind::protocolError: return TokenStreamEvent::protocolError(step.message);
    case Kind::consumed: return std::nullopt;
  }
  return std::nullopt;
}

// The frame names the tool twice, in the header and in the payload, and both must agree. A header
// "to=search" around a call of "lookup" gives a protocol error, as does a payload that cannot be
// parsed.
TokenStreamEvent OnyxProtocolDecoder::toolCallOf(const std::string& name, const std::vector<TokenID>& tokens) const {
  auto text = tokenizer_->decode(tokens, false);
  auto call = toolParser_.parse(text, tools_);
  if (!call || call->function.name != name)
    return TokenStreamEvent::protocolError("Rejected Onyx tool frame for recipient " + name);
  auto coerced = coerceToolCallArguments(*call, tools_);
  // Strict validation sees the coerced arguments. A schema failure is a rejected call with its
  // reason and text, not a protocol error, since the frame itself was well formed.
  if (validationPolicy_ == ToolCallValidationPolicy::strict) {
    auto result = ToolSchemaValidator::validate(coerced.function.arguments, name, tools_);
    if (result.isInvalid())
      return TokenStreamEvent::rejected(RejectedToolCall(RejectedToolCall::Reason::invalidArguments,
                                                         ToolCallFormat::atem, name, std::nullopt, text,
                                                         ToolSchemaValidator::summary(result.violations, 3)));
  }
  // The id is assigned last, so only a call that passed every check gets one.
  coerced.id = freshToolCallID();
  return TokenStreamEvent::call(std::move(coerced));
}

OnyxStreamAdapter::OnyxStreamAdapter(OnyxProtocolDecoder decoder, std::vector<std::string> stopStrings,
                                     std::set<TokenID> additionalStopTokenIDs)
    : decoder_(std::move(decoder)),
      delivery_(StopStringFilter(std::move(stopStrings))),
      additionalStopTokenIDs_(std::move(additionalStopTokenIDs)) {}

bool OnyxStreamAdapter::decode(TokenID token, const TokenStreamEventSink& emit) {
  auto event = decoder_.decode(decoder_.parser.consume(token));
  // No event counts as success, so the loop carries on through headers and tool payloads.
  return !event || delivery_.deliver(*event, emit);
}

bool OnyxStreamAdapter::finish(const TokenStreamEventSink& emit) {
  // The parser's last error is delivered before the delivery itself is finished. If that error is
  // turned down, the delivery's finish is skipped.
  if (auto step = decoder_.parser.finish())
    if (auto event = decoder_.decode(*step); event && !delivery_.deliver(*event, emit)) return false;
  return delivery_.finish(emit);
}

std::unique_ptr<TokenStreamDecoder> makeOnyxStreamAdapter(const OnyxControlTokens&,
                                                          FrameStreamAdapterSettings settings) {
  // Returns null when the tokenizer lacks usable control tokens. It is copied here because the
  // decoder needs it as well.
  auto parser = OnyxFrameParser::make(settings.tokenizer);
  if (!parser) return nullptr;
  OnyxProtocolDecoder decoder(std::move(*parser), settings.tokenizer, std::move(settings.tools), settings.validation);
  // The stop ids come from the settings, not from the parser.
  return std::make_unique<OnyxStreamAdapter>(std::move(decoder), std::move(settings.stopStrings),
                                             std::move(settings.additionalStopTokenIDs));
}

}  // namespace LMCommon
