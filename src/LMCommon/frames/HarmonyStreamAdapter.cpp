/*
 * Turns gpt_oss tokens into stream events, one token at a time. The parser explains the token as
 * steps, the router makes at most one event from each step, and the delivery passes events to the
 * sink. Reasoning and answer text stream through two separate detokenizers, while a tool call
 * waits until its frame closes, because its JSON can only be judged whole. A false from the
 * delivery travels straight up and ends the work on the remaining steps. The finish call belongs
 * after the last token, as it closes whatever payload is still open.
 */
#include <LMCommon/frames/HarmonyStreamAdapter.hpp>

#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolCallProcessor.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

namespace {

constexpr std::string_view functionsPrefix = "functions.";

}  // namespace

// The member for the names is declared ahead of tools_, so they are read from the parameter before
// it is moved away. Reversing the two declarations would read a moved-from value.
HarmonyOutputRouter::HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer, ToolDeclarations tools,
                                         ToolCallPolicy toolCallPolicy)
    : allowedToolNames_(allowedToolNames(tools)),
      tools_(std::move(tools)),
      validationPolicy_(toolCallPolicy.validation),
      tokenizer_(tokenizer),
      reasoningDetokenizer_(tokenizer),
      responseDetokenizer_(tokenizer) {}

HarmonyOutputRouter HarmonyOutputRouter::withAllowedToolNames(std::shared_ptr<const Tokenizer> tokenizer,
                                                              std::optional<std::set<std::string>> names) {
  // Built without tools, then given its names directly. Calls are therefore checked by name, while
  // coercion runs with no declarations. If the names are nothing, no call is accepted.
  HarmonyOutputRouter router(std::move(tokenizer), std::nullopt);
  router.allowedToolNames_ = std::move(names);
  return router;
}

std::optional<std::set<std::string>> HarmonyOutputRouter::allowedToolNames(const ToolDeclarations& tools) {
  auto names = declaredToolNames(tools);
  // An empty set is turned into nothing; toolCallOf refuses a call in both cases.
  if (!names || names->empty()) return std::nullopt;
  return names;
}

std::optional<HarmonyOutputRouter::Event> HarmonyOutputRouter::appendTo(NaiveStreamingDetokenizer& detokenizer,
                                                                        TokenID token, bool reasoning) {
  detokenizer.append(token);
  auto text = detokenizer.next();
  // A token may bring no text. It stays appended to the detokenizer, but no empty event is sent.
  if (!text || text->empty()) return std::nullopt;
  return reasoning ? Event::reasoning(std::move(*text)) : Event::response(std::move(*text));
}

std::vector<HarmonyOutputRouter::Event> HarmonyOutputRouter::route(const HarmonyParseStep& step) {
  // Commentary counts as an answer only without a recipient. Payload tokens of addressed
  // commentary and of unknown channels produce no event.
  auto isAnswer = [](const HarmonyHeader& h) {
    return h.channel == HarmonyChannel::final || (h.channel == HarmonyChannel::commentary && !h.recipient);
  };
  std::optional<Event> event;
  if (const auto* payload = std::get_if<HarmonyParseStep::Payload>(&step.value)) {
    if (payload->header.channel == HarmonyChannel::analysis)
      event = appendTo(reasoningDetokenizer_, payload->token, true);
    else if (isAnswer(payload->header))
      event = appendTo(responseDetokenizer_, payload->token, false);
  } else if (const auto* closed = std::get_if<HarmonyParseStep::Closed>(&step.value)) {
    // A closed text frame gets a fresh detokenizer, so the next frame of that channel does not
    // continue its state. Commentary that reaches the last branch must have a recipient, since
    // isAnswer has taken the rest.
    const auto& header = closed->frame.header;
    if (header.channel == HarmonyChannel::analysis)
      reasoningDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_);
    else if (isAnswer(header))
      responseDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_);
    else if (header.channel == HarmonyChannel::commentary)
      event = toolCallOf(closed->frame);
  }
  if (!event) return {};
  return {std::move(*event)};
}

// Checks run in a fixed order: recipient, terminator, earlier call, JSON, name, schema. The first
// failure decides the reason, so broken JSON for an undeclared tool is reported as invalid
// arguments.
std::optional<HarmonyOutputRouter::Event> HarmonyOutputRouter::toolCallOf(const HarmonyFrame& frame) {
  using Reason = RejectedToolCall::Reason;
  std::string payload(trimWhitespace(tokenizer_->decode(frame.payloadTokenIds, false)));
  auto reject = [&](Reason reason, std::optional<std::string> name, std::string detail) {
    return Event::rejected(
        RejectedToolCall(reason, ToolCallFormat::gptOSS, std::move(name), std::nullopt, payload, std::move(detail)));
  };

  const std::string written = frame.header.recipient.value_or("");
  auto recipient = trimWhitespace(written);
  // Other recipients are dropped without an event, whatever their terminator. For
  // "functions.search" the name becomes "search"; a bare "functions." is refused for having none.
  if (!recipient.starts_with(functionsPrefix)) return std::nullopt;
  if (recipient.size() == functionsPrefix.size())
    return reject(Reason::missingToolName, std::nullopt, "The tool-call payload did not contain a function name.");
  std::string name(recipient.substr(functionsPrefix.size()));

  // Only the call terminator shows that the model finished the call. Even a payload of valid JSON
  // is refused after any other ending.
  switch (frame.terminator) {
    case HarmonyTerminator::incomplete:
      return reject(Reason::incompleteOutput, name, "Generation ended before the tool-call payload was complete.");
    case HarmonyTerminator::end:
    case HarmonyTerminator::returned:
      return reject(Reason::malformedSyntax, name, "The tool-call payload could not be parsed.");
    case HarmonyTerminator::call: break;
  }
  // Only the first call of a generation counts.
  if (hasEmittedToolCall_) return std::nullopt;

  // Stays unset for an empty payload and for a parse failure, so both share the refusal below with
  // JSON that is no object, such as [1]. An empty object {} passes.
  std::optional<JSONValue> arguments;
  try {
    if (!payload.empty()) arguments = JSONValue::parse(payload);
  } catch (const std::exception&) {
    arguments.reset();
  }
  if (!arguments || !arguments->objectValue())
    return reject(Reason::invalidArguments, name, "The function arguments were not a JSON object.");
  if (!allowedToolNames_ || !allowedToolNames_->count(name))
    return reject(Reason::undeclaredTool, name, "The function was not present in the supplied tool definitions.");

  // Coercion comes before validation, so the strict check judges the values that will be
  // delivered.
  auto call =
      coerceToolCallArguments(ToolCall{ToolCall::Function(name, *arguments->objectValue()), std::nullopt}, tools_);
  if (validationPolicy_ == ToolCallValidationPolicy::strict) {
    auto result = ToolSchemaValidator::validate(call.function.arguments, name, tools_);
    if (result.isInvalid())
      return reject(Reason::invalidArguments, name, ToolSchemaValidator::summary(result.violations, 3));
  }
  // Set only after every check has passed, so a refused call does not use up the single slot and a
  // later valid one can still get through.
  hasEmittedToolCall_ = true;
  call.id = freshToolCallID();
  return Event::call(std::move(call));
}

// The stop ids are read from the member parser_, because the parameter has already been moved
// from. This relies on parser_ being declared before additionalStopTokenIDs_.
HarmonyStreamAdapter::HarmonyStreamAdapter(HarmonyFrameParser parser, HarmonyOutputRouter router,
                                           std::vector<std::string> stopStrings)
    : parser_(std::move(parser)),
      router_(std::move(router)),
      delivery_(StopStringFilter(std::move(stopStrings))),
      additionalStopTokenIDs_(parser_.semanticStopTokenIDs()) {}

bool HarmonyStreamAdapter::handle(const std::vector<HarmonyParseStep>& steps, const TokenStreamEventSink& emit) {
  for (const auto& step : steps)
    for (const auto& event : router_.route(step))
      if (!delivery_.deliver(event, emit)) return false;
  return true;
}

bool HarmonyStreamAdapter::decode(TokenID token, const TokenStreamEventSink& emit) {
  return handle(parser_.push(token), emit);
}

bool HarmonyStreamAdapter::finish(const TokenStreamEventSink& emit) {
  // The parser goes first because closing an open payload can still produce an event, such as the
  // refusal of a cut-off tool call. The delivery is finished last, and not at all once an event
  // was turned down.
  if (!handle(parser_.finish(), emit)) return false;
  for (const auto& event : router_.finish())
    if (!delivery_.deliver(event, emit)) return false;
  return delivery_.finish(emit);
}

std::unique_ptr<TokenStreamDecoder> makeHarmonyStreamAdapter(const HarmonyControlTokens&,
                                                             FrameStreamAdapterSettings settings) {
  // A null result tells the caller that the tokenizer cannot support this format. The tokenizer is
  // copied, not moved, since the router needs it too.
  auto parser = HarmonyFrameParser::make(settings.tokenizer);
  if (!parser) return nullptr;
  HarmonyOutputRouter router(settings.tokenizer, std::move(settings.tools),
                             ToolCallPolicy{ToolCallRecoveryPolicy::conservative, settings.validation});
  return std::make_unique<HarmonyStreamAdapter>(std::move(*parser), std::move(router), std::move(settings.stopStrings));
}

}  // namespace LMCommon
