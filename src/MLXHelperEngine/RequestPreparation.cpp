// MLXBackend's preparation of chat and completion requests.
#include <MLXHelperEngine/MLXBackend.hpp>

#include <MLXHelperEngine/ChatInput.hpp>

#include <MLXHelperCore/RequestError.hpp>

#include <LMCommon/reasoning/ReasoningEventEmitter.hpp>
#include <LMCommon/input/UserInput.hpp>

#include <conc/CancellationToken.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <algorithm>
#include <stdexcept>

namespace MLXHelperEngine {

using MLXHelperCore::RequestError;
using MLXHelperCore::RequestMessage;

namespace {

constexpr float defaultTemperature = 0.8f;
constexpr float defaultTopP = 0.95f;
constexpr std::int64_t defaultCompletionTokens = 256;
// How much of the prompt's end is read for an opened reasoning block.
constexpr std::size_t primingTailTokens = 32;

void checkContext(std::int64_t promptLength, std::int64_t contextLength) {
  // A prompt that exactly fills the context is refused as well, since no room is left for a reply.
  // Past this check contextLength - promptLength is at least 1, which both prepare coroutines rely
  // on.
  if (promptLength >= contextLength) throw RequestError::contextExceeded(promptLength, contextLength);
}

// The request's limit, but never more than the context leaves.
std::int64_t replyBudget(std::optional<std::int64_t> requested, std::int64_t remaining) {
  // With 96 tokens left, a request for 500 gets 96, a request for 50 gets 50, and a request
  // without a limit gets all 96.
  return requested ? std::min(*requested, remaining) : remaining;
}

void fillSettings(MLXPrepared& prepared, std::optional<double> temperature, std::optional<double> topP,
                  const MLXHelperCore::SamplingOptions& sampling, const std::optional<std::vector<std::string>>& stop) {
  // The test is whether a value was sent, not whether it is nonzero, so an explicit temperature of
  // 0 is kept.
  prepared.temperature = temperature ? static_cast<float>(*temperature) : defaultTemperature;
  prepared.topP = topP ? static_cast<float>(*topP) : defaultTopP;
  prepared.sampling = sampling;
  prepared.stops = stop.value_or(std::vector<std::string>{});
}

bool isSystemPart(const RequestMessage& message) {
  return message.role == RequestMessage::Role::system || message.role == RequestMessage::Role::developer;
}

}  // namespace

conc::Task<MLXBackend::GrammarChoice> MLXBackend::prepareGrammar(std::optional<MLXHelperCore::ResponseFormat> format) {
  // Without a JSON format both members stay empty, and prepareChat reads the empty constraint as
  // an unconstrained reply.
  if (!format || !format->isJSON()) co_return GrammarChoice{};
  GrammarChoice choice;
  choice.grammar = co_await grammarCache_->get(*container_);
  choice.constraint = buildJSONGrammar(format, *choice.grammar);
  co_return choice;
}

conc::Task<bool> MLXBackend::promptEndsInsideReasoning(const std::vector<std::int64_t>& promptTokens) {
  // Taking the smaller of the two keeps the unsigned subtraction from wrapping: 100 tokens start
  // at 68, while 10 tokens start at 0.
  const std::size_t from = promptTokens.size() - std::min(promptTokens.size(), primingTailTokens);
  const std::string tail = co_await container_->decode(
      std::vector<LMCommon::TokenID>(promptTokens.begin() + static_cast<long>(from), promptTokens.end()));
  // reasoningConfig_ is dereferenced unchecked, so the caller must first make sure that it is set,
  // as prepareChat does.
  co_return LMCommon::ReasoningEventEmitter::promptEndsInsideReasoning(tail, *reasoningConfig_);
}

conc::Task<std::optional<std::int64_t>> MLXBackend::measureSharedPrefix(
    const MLXHelperCore::ChatCompletionRequest& request, const std::vector<std::int64_t>& promptTokens) {
  const auto& messages = request.messages;
  if (!diskCache_ || !request.usesDiskCache || messages.empty() || !isSystemPart(messages.front()) ||
      request.hasImages())
    co_return std::nullopt;
  // Only the unbroken run of system and developer messages at the start counts; one that appears
  // later in the conversation is not part of the prefix.
  const auto systemEnd = std::find_if_not(messages.begin(), messages.end(), isSystemPart);

  std::vector<LMCommon::Chat::Message> chat;
  std::vector<std::int64_t> systemTokens;
  bool measured = false;
  try {
    for (auto it = messages.begin(); it != systemEnd; ++it) chat.push_back(convertMessage(*it));
    // The leading messages are rendered with the same tools and template context as the request,
    // because a template can write these into the prompt; leaving them out could move the first
    // difference forward.
    auto input = co_await container_->prepare(
        LMCommon::UserInput::fromChat(std::move(chat), {}, toolDefinitions(request), templateContext(request)));
    systemTokens = input.text.tokens.toVector<std::int64_t>();
    // Cancellation is passed on so that the catch-all below does not swallow it and let a
    // cancelled request carry on.
    measured = true;
  } catch (const conc::CancellationError&) {
    throw;
  } catch (...) {
    // The measurement is advisory: without it the prompt is not cached.
  }
  if (!measured) co_return std::nullopt;
  // The two renderings can part before the system tokens end, so only the common beginning is
  // counted: [5,6,7,9] against [5,6,7,8,4] gives 3. The search stops at the shorter sequence, and
  // a result of 0 is later ignored by both loading and saving.
  const auto firstDifference =
      std::mismatch(systemTokens.begin(), systemTokens.end(), promptTokens.begin(), promptTokens.end());
  co_return static_cast<std::int64_t>(firstDifference.first - systemTokens.begin());
}

conc::Task<MLXPrepared> MLXBackend::prepareChat(MLXHelperCore::ChatCompletionRequest request) {
  // Done first so that a request with unsupported images fails before a grammar is built or a
  // picture decoded.
  checkImageSupport(request, supportsImages_);
  auto grammar = co_await prepareGrammar(request.responseFormat);

  ChatInput chatInput = co_await prepareChatInput(request, container_, supportsImages_, pictureDecoding_);
  MLXPrepared prepared;
  prepared.promptTokens = chatInput.input.text.tokens.toVector<std::int64_t>();
  const auto promptLength = static_cast<std::int64_t>(prepared.promptTokens.size());
  checkContext(promptLength, contextLength_);

  if (reasoningConfig_ && !grammar.constraint)
    prepared.primedInsideReasoning = co_await promptEndsInsideReasoning(prepared.promptTokens);
  // Both arguments are passed by reference across a suspension; they stay valid because this
  // coroutine's frame owns them and waits for the result.
  prepared.sharedPrefixLength = co_await measureSharedPrefix(request, prepared.promptTokens);

  if (request.hasImages()) prepared.imageMessages = request.messages;
  // The constraint is moved only now because the reasoning check above still reads it.
  prepared.grammar = std::move(grammar.grammar);
  prepared.constraint = std::move(grammar.constraint);
  prepared.maxTokens = replyBudget(request.maxTokens, contextLength_ - promptLength);
  fillSettings(prepared, request.temperature, request.topP, request.sampling, request.stop);
  prepared.tools = std::move(chatInput.tools);
  prepared.templateContext = std::move(chatInput.templateContext);
  prepared.splitsReasoning = true;
  prepared.reportsProgress = request.returnProgress;
  co_return prepared;
}

conc::Task<MLXPrepared> MLXBackend::prepareCompletion(MLXHelperCore::CompletionRequest request) {
  MLXPrepared prepared;
  const auto tokens = co_await container_->encode(request.prompt);
  prepared.promptTokens.assign(tokens.begin(), tokens.end());
  // This check applies to the encoded tokens, so it also catches text that encodes to nothing.
  if (prepared.promptTokens.empty()) throw RequestError::invalid("prompt must not be empty");
  const auto promptLength = static_cast<std::int64_t>(prepared.promptTokens.size());
  checkContext(promptLength, contextLength_);

  // Unlike a chat, a completion without a limit gets the default instead of all the room left: 256
  // tokens, or 96 when a prompt of 4000 sits in a context of 4096.
  prepared.maxTokens = std::min(request.maxTokens.value_or(defaultCompletionTokens), contextLength_ - promptLength);
  fillSettings(prepared, request.temperature, request.topP, request.sampling, request.stop);
  co_return prepared;
}

MLXBackend::Prepared MLXBackend::prepare(const MLXHelperCore::ChatCompletionRequest& request) {
  // The calling thread waits here until the coroutine has finished. The coroutine takes the
  // request by value and so works on its own copy, and the result is shared as const.
  return std::make_shared<const MLXPrepared>(conc::spawn(conc::globalExecutor(), prepareChat(request)).get());
}

MLXBackend::Prepared MLXBackend::prepare(const MLXHelperCore::CompletionRequest& request) {
  return std::make_shared<const MLXPrepared>(conc::spawn(conc::globalExecutor(), prepareCompletion(request)).get());
}

}  // namespace MLXHelperEngine
