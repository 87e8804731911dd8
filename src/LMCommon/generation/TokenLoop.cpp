/*
 * Pulls tokens from an iterator until a stop token, a handler's answer, the token limit or
 * cancellation ends the generation. The runTokenLoop() overloads take iterator and handler out of
 * their boxes and share one loop, which gives tokens to the handler; the handler turns them into
 * stream events and answers with a stop reason or nothing. After the loop come iterator cleanup,
 * decoder flush, the closing info event and the end of the stream, in that order. The synchronous
 * form calls back into the caller instead and returns its result.
 */
#include <LMCommon/generation/TokenLoop.hpp>

#include <LMCommon/runtime/RuntimeLog.hpp>
#include <LMCommon/generation/TokenIteratorSupport.hpp>

#include <optional>
#include <utility>

namespace LMCommon {

namespace {

// An absent unknown id matches nothing; a present one ends the generation even when it is not in
// the stop set.
bool isStopToken(std::int64_t token, const std::set<TokenID>& stopSet, const std::optional<TokenID>& unknown) {
  return (unknown && token == *unknown) || stopSet.count(token) > 0;
}

// What the loop needs of a handler; continue is an empty answer.
class RawHandler {
 public:
  using Event = TokenGeneration;
  using Continuation = TokenGenerationContinuation;

  // The continuation is held by reference and must outlive the handler.
  RawHandler(RawTokenLoopHandler handler, const Continuation& continuation)
      : handler_(std::move(handler)), continuation_(continuation) {}

  std::set<TokenID> additionalStopTokenIDs() const { return handler_.additionalStopTokenIDs; }
  bool receivesStopTokens() const { return handler_.receivesStopTokens; }
  std::optional<GenerateStopReason> handleToken(std::int64_t token) {
    if (refused(TokenGeneration::token(token))) return GenerateStopReason::cancelled;
    return std::nullopt;
  }
  // A stop token is yielded like any other; a terminated stream turns the reason from stop into
  // cancelled.
  GenerateStopReason handleStopToken(std::int64_t token) {
    return refused(TokenGeneration::token(token)) ? GenerateStopReason::cancelled : GenerateStopReason::stop;
  }
  void finishGeneration() {}
  std::int64_t rejectedToolCallCount() const { return 0; }
  std::int64_t recoveredToolCallCount() const { return 0; }
  void yieldInfo(GenerateCompletionInfo info) { continuation_.yield(TokenGeneration::info(std::move(info))); }
  void finish() { continuation_.finish(); }

 private:
  bool refused(TokenGeneration event) { return continuation_.yield(std::move(event)) == conc::YieldResult::terminated; }
  RawTokenLoopHandler handler_;
  const Continuation& continuation_;
};

// Feeds tokens to the decoder, which answers with events through emit_. deliver() turns them into
// stream items and leaves its verdict in outcome_, which handleToken() and handleStopToken() read
// after decode() returns.
class TextHandler {
 public:
  using Continuation = GenerationContinuation;

  TextHandler(TextToolTokenLoopHandler handler, const Continuation& continuation)
      : handler_(std::move(handler)), continuation_(continuation) {
    // The lambda captures this, so the handler must stay where it was built; a copy or move would
    // leave emit_ pointing at the old object.
    emit_ = [this](const TokenStreamEvent& event) {
      outcome_ = deliver(event);
      return outcome_ == Outcome::goOn;
    };
  }

  std::set<TokenID> additionalStopTokenIDs() const { return handler_.decoder->additionalStopTokenIDs(); }
  bool receivesStopTokens() const { return handler_.decoder->receivesStopTokens(); }
  std::optional<GenerateStopReason> handleToken(std::int64_t token) {
    // outcome_ tells why decoding ended: a terminated stream gives cancelled and a stop event
    // gives stop. A decoder that returns false with neither also counts as cancelled.
    const bool more = consume(token);
    if (outcome_ == Outcome::terminated) return GenerateStopReason::cancelled;
    if (outcome_ == Outcome::stop) return GenerateStopReason::stop;
    if (more) return std::nullopt;
    return GenerateStopReason::cancelled;
  }
  GenerateStopReason handleStopToken(std::int64_t token) {
    if (!handler_.decoder->receivesStopTokens()) return GenerateStopReason::stop;
    const bool more = consume(token);
    if (outcome_ == Outcome::terminated) return GenerateStopReason::cancelled;
    // Here a decoder that is willing to go on still means stop, because the token itself ends the
    // generation.
    if (outcome_ == Outcome::stop || more) return GenerateStopReason::stop;
    return GenerateStopReason::cancelled;
  }
  void finishGeneration() {
    // The flush may deliver events again; its verdict is not read, since the loop has already
    // fixed the stop reason.
    outcome_ = Outcome::goOn;
    handler_.decoder->finish(emit_);
  }
  std::int64_t rejectedToolCallCount() const { return handler_.decoder->rejectedToolCallCount(); }
  std::int64_t recoveredToolCallCount() const { return handler_.decoder->recoveredToolCallCount(); }
  void yieldInfo(GenerateCompletionInfo info) { continuation_.yield(Generation::info(std::move(info))); }
  void finish() { continuation_.finish(); }

 private:
  enum class Outcome { goOn, stop, terminated };

  bool consume(std::int64_t token) {
    // Reset for each token so that an earlier verdict is not taken for this one.
    outcome_ = Outcome::goOn;
    return handler_.decoder->decode(token, emit_);
  }

  Outcome deliver(const TokenStreamEvent& event) {
    std::optional<Generation> generation;
    switch (event.kind) {
      // Reasoning text is dropped, not sent to the stream.
      case TokenStreamEvent::Kind::reasoning: return Outcome::goOn;
      case TokenStreamEvent::Kind::protocolError:
        runtimeLog(LogLevel::error, "TokenStreamProtocol", event.text);
        return Outcome::goOn;
      case TokenStreamEvent::Kind::stop: return Outcome::stop;
      case TokenStreamEvent::Kind::response: generation = Generation::chunk(event.text); break;
      case TokenStreamEvent::Kind::toolCall: generation = Generation::toolCall(*event.toolCall); break;
      case TokenStreamEvent::Kind::rejectedToolCall:
        generation = Generation::rejectedToolCall(*event.rejectedToolCall);
        break;
    }
    return continuation_.yield(std::move(*generation)) == conc::YieldResult::terminated ? Outcome::terminated
                                                                                        : Outcome::goOn;
  }

  TextToolTokenLoopHandler handler_;
  const Continuation& continuation_;
  Outcome outcome_ = Outcome::goOn;
  TokenStreamEventSink emit_;
};

template <class Handler, class Record>
void runLoop(TokenIteratorProtocol& iterator, Handler& handler, const ModelConfiguration& configuration,
             const Tokenizer& tokenizer, bool includeStopToken, std::int64_t promptTokenCount, Record&& record,
             const conc::CancellationToken& cancellation) {
  double start = wallClockSeconds();
  std::set<TokenID> stopSet = buildStopTokenIDs(configuration, tokenizer);
  // The handler's own ids join the set, so they end the generation like the configured ones.
  stopSet.merge(handler.additionalStopTokenIDs());
  const auto unknown = tokenizer.unknownTokenId();
  std::int64_t count = 0;
  double promptTime = 0;
  std::optional<GenerateStopReason> reason;

  // Cancellation is checked between steps, so cancelling during next() takes effect after its
  // token has been handled.
  while (!reason && !cancellation.isCancelled()) {
    const auto token = iterator.next();
    if (!token) break;
    // Records every token the iterator returns, the stop token included, even when it is not
    // counted below.
    record(*token);
    // The first token splits the clock: time up to it is prompt time, and the restarted clock
    // measures generation.
    if (promptTime == 0) {
      promptTime = wallClockSeconds() - start;
      start = wallClockSeconds();
    }
    if (isStopToken(*token, stopSet, unknown)) {
      // A stop token that is not to be included is left out of the count, and the iterator is told
      // to discard it. One that is included counts and goes to the handler whatever
      // receivesStopTokens() says.
      if (!includeStopToken) {
        iterator.discardGeneratedToken();
        // Only a stop token of the set reaches a handler that asks for them;
        // the unknown token always ends the generation silently.
        if (!(handler.receivesStopTokens() && stopSet.count(*token))) {
          reason = GenerateStopReason::stop;
          break;
        }
      } else {
        ++count;
      }
      reason = handler.handleStopToken(*token);
      break;
    }
    ++count;
    reason = handler.handleToken(*token);
  }
  if (!reason) {
    // No reason yet means the iterator ran dry or the loop was cancelled. Without cancellation, a
    // limit of 100 gives length after 100 returned tokens but cancelled after 40; an iterator
    // without a limit also gives cancelled.
    const auto limit = iterator.maxTokens();
    reason = cancellation.isCancelled() || !limit || iterator.tokenCount() < *limit ? GenerateStopReason::cancelled
                                                                                    : GenerateStopReason::length;
  }

  if (auto* finalizing = dynamic_cast<GenerationFinalizingTokenIterator*>(&iterator)) finalizing->finalizeGeneration();
  // Runs before the tool call counts are read, so that whatever the flush finds is in them.
  handler.finishGeneration();
  GenerateCompletionInfo info;
  info.generateTime = wallClockSeconds() - start;
  info.promptTokenCount = promptTokenCount;
  info.cachedPromptTokenCount = 0;
  info.generationTokenCount = count;
  // For TokenIterator the prefill ran in its constructor, before this clock started, so its time
  // is added.
  info.promptTime = promptTime + iterator.promptPrefillTime();
  info.stopReason = *reason;
  // The statistics interface is unrelated to the iterator base class, so a cast finds out whether
  // this iterator has it.
  if (const auto* mtp = dynamic_cast<const MTPStatsCollecting*>(&iterator)) {
    info.proposedDraftTokens = mtp->proposedDraftTokens();
    info.acceptedDraftTokens = mtp->acceptedDraftTokens();
    info.passthroughReason = mtp->passthroughReason();
  }
  info.speculativeDecodingTelemetry = iterator.speculativeDecodingTelemetry();
  info.rejectedToolCallCount = handler.rejectedToolCallCount();
  info.recoveredToolCallCount = handler.recoveredToolCallCount();
  handler.yieldInfo(std::move(info));
  // Arrays evaluate eagerly, so no queued work is left to wait for here.
  handler.finish();
}

// Unlike runLoop(), takes no cancellation token and yields no events. Stop tokens never enter the
// result, and the callback sees the whole list after each appended token.
template <class Callback>
SynchronousGenerationLoopResult runSynchronous(const ModelContext& context, TokenIteratorProtocol& iterator,
                                               const Callback& call) {
  double start = wallClockSeconds();
  const std::set<TokenID> stopSet = buildStopTokenIDs(context.configuration, *context.tokenizer);
  const auto unknown = context.tokenizer->unknownTokenId();
  SynchronousGenerationLoopResult result;
  std::optional<GenerateStopReason> reason;
  while (!reason) {
    const auto limit = iterator.maxTokens();
    // The limit is checked before next(), so an iterator already at its limit is not asked again.
    if (limit && iterator.tokenCount() >= *limit) break;
    const auto token = iterator.next();
    if (!token) break;
    if (result.promptTime == 0) {
      result.promptTime = wallClockSeconds() - start;
      start = wallClockSeconds();
    }
    if (isStopToken(*token, stopSet, unknown)) {
      reason = GenerateStopReason::stop;
      break;
    }
    result.generatedTokenIds.push_back(*token);
    // The token is already in the result when the callback asks to stop, so it stays there and the
    // reason is cancelled.
    if (call(result.generatedTokenIds) == GenerateDisposition::stop) reason = GenerateStopReason::cancelled;
  }
  if (!reason) {
    const auto limit = iterator.maxTokens();
    reason = limit && iterator.tokenCount() >= *limit ? GenerateStopReason::length : GenerateStopReason::cancelled;
  }
  result.generateTime = wallClockSeconds() - start;
  // Reported apart from promptTime, whereas runLoop() adds the two.
  result.promptPrefillTime = iterator.promptPrefillTime();
  result.stopReason = *reason;
  return result;
}

}  // namespace

std::set<TokenID> buildStopTokenIDs(const ModelConfiguration& configuration, const Tokenizer& tokenizer) {
  std::set<TokenID> ids = configuration.eosTokenIds;
  if (auto eos = tokenizer.eosTokenId()) ids.insert(*eos);
  // Texts the tokenizer has no id for are skipped.
  for (const auto& text : configuration.extraEOSTokens)
    if (auto id = tokenizer.convertTokenToId(text)) ids.insert(*id);
  return ids;
}

SynchronousGenerationLoopResult runSynchronousGenerationLoop(
    const ModelContext& context, TokenIteratorProtocol& iterator,
    const std::function<GenerateDisposition(const std::vector<std::int64_t>&)>& didGenerate) {
  return runSynchronous(context, iterator, didGenerate);
}

SynchronousGenerationLoopResult runSynchronousGenerationLoop(
    const ModelContext& context, TokenIteratorProtocol& iterator,
    const std::function<GenerateDisposition(std::int64_t)>& didGenerate) {
  // back() is valid because the callback runs only after a token was appended.
  return runSynchronous(context, iterator,
                        [&](const std::vector<std::int64_t>& tokens) { return didGenerate(tokens.back()); });
}

void runTokenLoop(IteratorBox& iterator, SendableBox<TextToolTokenLoopHandler>& handler,
                  const ModelConfiguration& configuration, const Tokenizer& tokenizer, bool includeStopToken,
                  const GenerationContinuation& continuation, std::int64_t promptTokenCount, IgnoringGeneratedTokens,
                  const conc::CancellationToken& cancellation) {
  auto steps = iterator.consume();
  TextHandler text(handler.consume(), continuation);
  runLoop(
      *steps, text, configuration, tokenizer, includeStopToken, promptTokenCount, [](std::int64_t) {}, cancellation);
}

std::vector<std::int64_t> runTokenLoop(IteratorBox& iterator, SendableBox<TextToolTokenLoopHandler>& handler,
                                       const ModelConfiguration& configuration, const Tokenizer& tokenizer,
                                       bool includeStopToken, const GenerationContinuation& continuation,
                                       std::int64_t promptTokenCount, RecordingGeneratedTokens collector,
                                       const conc::CancellationToken& cancellation) {
  auto steps = iterator.consume();
  TextHandler text(handler.consume(), continuation);
  runLoop(
      *steps, text, configuration, tokenizer, includeStopToken, promptTokenCount,
      [&](std::int64_t token) { collector.tokens.push_back(token); }, cancellation);
  // A member of a parameter is not moved implicitly, so without std::move the vector would be
  // copied.
  return std::move(collector.tokens);
}

void runTokenLoop(IteratorBox& iterator, SendableBox<RawTokenLoopHandler>& handler,
                  const ModelConfiguration& configuration, const Tokenizer& tokenizer, bool includeStopToken,
                  const TokenGenerationContinuation& continuation, std::int64_t promptTokenCount,
                  IgnoringGeneratedTokens, const conc::CancellationToken& cancellation) {
  auto steps = iterator.consume();
  // This handler yields bare token ids and never decodes text.
  RawHandler raw(handler.consume(), continuation);
  runLoop(
      *steps, raw, configuration, tokenizer, includeStopToken, promptTokenCount, [](std::int64_t) {}, cancellation);
}

}  // namespace LMCommon
