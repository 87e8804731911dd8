/*
 * Connects the ways of starting a generation to two loops. The synchronous overloads build an
 * iterator, run the loop to its end before returning and shape its result. The streaming ones
 * create an unbounded stream, wrap the token loop in a task with a worker of its own, and return
 * the stream, some with the task's handle. Text and raw-token streams differ in the handler given
 * to the loop and in the event type. What the loop needs is moved, copied or shared into the task,
 * so the task can outlast the call that started it.
 */
#include <LMCommon/generation/GenerationEntryPoints.hpp>

#include <LMCommon/generation/GenerationWorker.hpp>
#include <LMCommon/input/StandInUserInputProcessor.hpp>

#include <utility>

namespace LMCommon {

namespace {

std::int64_t promptTokenCountOf(const LMInput& input) { return input.text.tokens.size(); }

GenerateResult resultOf(const LMInput::Text& inputText, const SynchronousGenerationLoopResult& loop,
                        const Tokenizer& tokenizer) {
  // The ids are decoded together after the loop, not piece by piece. The reported prompt time is a
  // sum: 0.2 s of promptTime and 0.3 s of promptPrefillTime give 0.5 s.
  return GenerateResult(inputText, loop.generatedTokenIds, tokenizer.decode(loop.generatedTokenIds),
                        loop.promptTime + loop.promptPrefillTime, loop.generateTime);
}

GenerateCompletionInfo infoOf(const LMInput& input, const SynchronousGenerationLoopResult& loop) {
  // Fields not assigned below keep their defaults, so the cached prompt count and the tool-call
  // counts stay 0 and the drafting figures stay empty.
  GenerateCompletionInfo info;
  info.promptTokenCount = promptTokenCountOf(input);
  info.generationTokenCount = static_cast<std::int64_t>(loop.generatedTokenIds.size());
  info.promptTime = loop.promptTime + loop.promptPrefillTime;
  info.generateTime = loop.generateTime;
  info.stopReason = loop.stopReason;
  return info;
}

// The task of one streaming generation: a new worker (and queue) for it, the
// loop run there to its end, the stream finished by the loop.
template <class Handler, class Continuation, class Collector>
auto loopTask(std::unique_ptr<TokenIteratorProtocol> iterator, Handler handler, ModelConfiguration configuration,
              std::shared_ptr<Tokenizer> tokenizer, bool includeStopToken, Continuation continuation,
              std::int64_t promptTokenCount, Collector collector)
    -> conc::Task<decltype(runTokenLoop(std::declval<IteratorBox&>(), std::declval<SendableBox<Handler>&>(),
                                        configuration, *tokenizer, includeStopToken, continuation, promptTokenCount,
                                        std::move(collector), conc::CancellationToken{}))> {
  IteratorBox iteratorBox(std::move(iterator));
  SendableBox<Handler> handlerBox(std::move(handler));
  const conc::CancellationToken cancellation = co_await conc::currentToken();
  auto worker = std::make_unique<GenerationWorker>();
  co_return co_await worker->run([&] {
    // The lambda refers to parameters and locals of this coroutine. That holds because the
    // co_await keeps the coroutine frame, and the worker in it, alive until the run is over. The
    // cancellation token was taken before the switch to the worker, so it is the one of this task.
    // The collector is moved away here, so the lambda can run only once.
    return runTokenLoop(iteratorBox, handlerBox, configuration, *tokenizer, includeStopToken, continuation,
                        promptTokenCount, std::move(collector), cancellation);
  });
}

// Starts the task and cancels it when the consumer's side of the stream ends
// before the stream finished.
template <class Event>
GenerationTask<Event> start(conc::AsyncStream<Event> stream,
                            const typename conc::AsyncStream<Event>::Continuation& continuation,
                            conc::Task<void> body) {
  // The task is spawned before the termination handler is registered because the handler has to
  // capture the handle. It may therefore already be producing events when the handler is set.
  auto handle = conc::spawn(conc::globalExecutor(), std::move(body));
  continuation.onTermination([handle](conc::Termination why) {
    // An ordinary finish carries a different reason and leaves the task alone.
    if (why == conc::Termination::cancelled) handle.cancel();
  });
  // The handler keeps its own copy of the handle, so moving this one out does not disarm it.
  return {std::move(stream), std::move(handle)};
}

// The raw-token entry points all end here, so the stream set-up and the cancellation rule are the
// same for them.
GenerationTask<TokenGeneration> startRaw(std::int64_t promptTokenCount, const ModelConfiguration& configuration,
                                         std::shared_ptr<Tokenizer> tokenizer,
                                         std::unique_ptr<TokenIteratorProtocol> iterator, RawTokenLoopHandler handler,
                                         bool includeStopToken) {
  // An unbounded buffer lets the loop run ahead of a slow consumer without losing events; the
  // price is memory that grows with the unread ones.
  auto [stream, continuation] = conc::AsyncStream<TokenGeneration>::make(conc::Buffering::unbounded());
  // The continuation is copied into the task, since start still needs it to register the
  // termination handler.
  auto body = loopTask(std::move(iterator), std::move(handler), configuration, std::move(tokenizer), includeStopToken,
                       continuation, promptTokenCount, IgnoringGeneratedTokens{});
  return start(std::move(stream), continuation, std::move(body));
}

}  // namespace

TextToolTokenLoopHandler makeTextLoopHandler(const ModelConfiguration& configuration,
                                             std::shared_ptr<const Tokenizer> tokenizer, const ToolDeclarations& tools,
                                             ToolCallPolicy policy) {
  // The configuration's effective stop strings are used, and they are copied into a vector because
  // the handler's factory takes one.
  const auto stopStrings = configuration.effectiveStopStrings();
  return TextToolTokenLoopHandler::make(std::move(tokenizer), configuration.toolCallFormat, tools,
                                        std::vector<std::string>(stopStrings.begin(), stopStrings.end()), policy);
}

GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const TokenListCallback& didGenerate) {
  // The two empty arguments are the cache and the model state, in the order the streaming overload
  // passes them, so this run continues no earlier one.
  return generate(input, context, TokenIterator(input, context.model, std::nullopt, std::nullopt, parameters),
                  didGenerate);
}

GenerateResult generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                        const TokenListCallback& didGenerate) {
  // The iterator belongs to this call and is used up by the loop; a caller who moved it in cannot
  // resume from it afterwards.
  const auto loop = runSynchronousGenerationLoop(context, iterator, didGenerate);
  return resultOf(input.text, loop, *context.tokenizer);
}

GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                                const TokenCallback& didGenerate) {
  return generate(input, context, TokenIterator(input, context.model, std::nullopt, std::nullopt, parameters),
                  didGenerate);
}

GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                                const TokenCallback& didGenerate) {
  // Only counts, times and the stop reason survive. A caller who wants the ids has to gather them
  // in the callback.
  return infoOf(input, runSynchronousGenerationLoop(context, iterator, didGenerate));
}

GenerateResult generate(const std::vector<std::int64_t>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const TokenListCallback& didGenerate) {
  const arrays::Array prompt(promptTokens);
  TokenIterator iterator(prompt, model, std::nullopt, parameters);
  model->train(false);
  // The loop takes a whole ModelContext, so one is assembled around the bare model and tokenizer.
  // Of this configuration, only the extra end-of-sequence tokens come from the caller.
  ModelConfiguration configuration("stand-in", "main");
  // No set and an empty set mean the same here.
  configuration.extraEOSTokens = extraEOSTokens.value_or(std::set<std::string>{});
  // The model and tokenizer pointers are empty after this statement, so their earlier uses must
  // stay above it and later code has to go through the context.
  const ModelContext context(std::move(configuration), std::move(model), std::make_shared<StandInUserInputProcessor>(),
                             std::move(tokenizer));
  const auto loop = runSynchronousGenerationLoop(context, iterator, didGenerate);
  return resultOf(LMInput::Text(prompt), loop, *context.tokenizer);
}

conc::AsyncStream<Generation> generate(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                       std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                                       const ModelContext& context, const GenerationComponents& components,
                                       const ToolDeclarations& tools) {
  // The iterator is constructed in the caller's context, before a task exists, so an exception
  // from its constructor reaches the caller directly and not through the stream.
  auto iterator =
      std::make_unique<TokenIterator>(input, context.model, std::move(cache), std::move(state), parameters, components);
  // The task's handle is dropped here. Ending the stream early is then the caller's way to cancel,
  // through the copy of the handle that the termination handler holds.
  return generateTask(promptTokenCountOf(input), context.configuration, context.tokenizer, std::move(iterator), tools)
      .stream;
}

conc::AsyncStream<Generation> generate(const LMInput& input, const ModelContext& context, TokenIterator iterator) {
  // No tool declarations or policy are passed, so the defaults of generateTask apply.
  return generateTask(promptTokenCountOf(input), context.configuration, context.tokenizer,
                      std::make_unique<TokenIterator>(std::move(iterator)))
      .stream;
}

GenerationTask<Generation> generateTask(std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
                                        std::shared_ptr<Tokenizer> tokenizer,
                                        std::unique_ptr<TokenIteratorProtocol> iterator, const ToolDeclarations& tools,
                                        ToolCallPolicy toolCallPolicy) {
  // The handler takes its share of the tokenizer first, because the pointer is moved into the task
  // two statements later.
  auto handler = makeTextLoopHandler(modelConfiguration, tokenizer, tools, toolCallPolicy);
  auto [stream, continuation] = conc::AsyncStream<Generation>::make(conc::Buffering::unbounded());
  // The false argument is includeStopToken; text generation offers its callers no choice in this,
  // unlike the raw-token functions.
  auto body = loopTask(std::move(iterator), std::move(handler), modelConfiguration, std::move(tokenizer), false,
                       continuation, promptTokenCount, IgnoringGeneratedTokens{});
  return start(std::move(stream), continuation, std::move(body));
}

// Differs from generateTask in two ways. It neither creates a stream nor spawns anything: the
// caller supplies the continuation, runs the returned task and has to arrange cancellation when
// the consumer leaves. It also uses a recording collector seeded with initialTokens, and the
// task's result is a vector of ids.
conc::Task<std::vector<std::int64_t>> runTokenLoopTask(
    std::unique_ptr<TokenIteratorProtocol> iterator, TextToolTokenLoopHandler handler, ModelConfiguration configuration,
    std::shared_ptr<Tokenizer> tokenizer, GenerationContinuation continuation, std::int64_t promptTokenCount,
    std::vector<std::int64_t> initialTokens) {
  co_return co_await loopTask(std::move(iterator), std::move(handler), std::move(configuration), std::move(tokenizer),
                              false, std::move(continuation), promptTokenCount,
                              RecordingGeneratedTokens{std::move(initialTokens)});
}

conc::AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                                  std::optional<LMOutput::State> state,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  bool includeStopToken, const GenerationComponents& components) {
  // Same generation as generateTokensTask, for callers that need only the events and not the
  // handle.
  return generateTokensTask(input, std::move(cache), std::move(state), parameters, context, includeStopToken,
                            components)
      .stream;
}

GenerationTask<TokenGeneration> generateTokensTask(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                                   std::optional<LMOutput::State> state,
                                                   const GenerateParameters& parameters, const ModelContext& context,
                                                   bool includeStopToken, const GenerationComponents& components) {
  auto iterator =
      std::make_unique<TokenIterator>(input, context.model, std::move(cache), std::move(state), parameters, components);
  // The empty braces give a default-built handler; generateProtocolTokensTask is the variant that
  // fills it from a decoder.
  return startRaw(promptTokenCountOf(input), context.configuration, context.tokenizer, std::move(iterator), {},
                  includeStopToken);
}

GenerationTask<TokenGeneration> generateTokenTask(std::int64_t promptTokenCount,
                                                  const ModelConfiguration& modelConfiguration,
                                                  std::shared_ptr<Tokenizer> tokenizer, TokenIterator iterator,
                                                  bool includeStopToken) {
  // The iterator is moved to the heap because the shared path works on the TokenIteratorProtocol
  // interface. The prompt count is passed separately, as the iterator is not asked for it.
  return startRaw(promptTokenCount, modelConfiguration, std::move(tokenizer),
                  std::make_unique<TokenIterator>(std::move(iterator)), {}, includeStopToken);
}

GenerationTask<TokenGeneration> generateTokenTask(std::int64_t promptTokenCount,
                                                  const ModelConfiguration& modelConfiguration,
                                                  std::shared_ptr<Tokenizer> tokenizer,
                                                  std::unique_ptr<TokenIteratorProtocol> iterator,
                                                  RawTokenLoopHandler handler, bool includeStopToken) {
  // Takes any iterator and a handler chosen by the caller, and forwards both unchanged.
  return startRaw(promptTokenCount, modelConfiguration, std::move(tokenizer), std::move(iterator), std::move(handler),
                  includeStopToken);
}

GenerationTask<TokenGeneration> generateProtocolTokensTask(
    const LMInput& input, std::optional<TokenIterator::Caches> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context, const TokenStreamDecoder* decoder,
    const GenerationComponents& components) {
  auto iterator =
      std::make_unique<TokenIterator>(input, context.model, std::move(cache), std::move(state), parameters, components);
  RawTokenLoopHandler handler;
  // The decoder is asked for these two facts before the task starts and is not kept, so the
  // pointer need not outlive this call. A null decoder leaves the default handler, as in
  // generateTokensTask. Whether the decoder receives stop tokens is a separate setting from
  // includeStopToken, which is false below.
  if (decoder) handler = {decoder->additionalStopTokenIDs(), decoder->receivesStopTokens()};
  return startRaw(promptTokenCountOf(input), context.configuration, context.tokenizer, std::move(iterator),
                  std::move(handler), false);
}

}  // namespace LMCommon
