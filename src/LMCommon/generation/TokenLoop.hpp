// The loops that drive a token iterator from its first generated token to the
// end of a generation: they decide when it stops, turn tokens into events or
// callbacks and fill the completion statistics.
#pragma once

#include <LMCommon/generation/GenerateCompletionInfo.hpp>
#include <LMCommon/generation/Generation.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>
#include <LMCommon/models/ModelContext.hpp>
#include <LMCommon/runtime/SendableBox.hpp>
#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <conc/AsyncStream.hpp>
#include <conc/CancellationToken.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace LMCommon {

struct SynchronousGenerationLoopResult {
  // The tokens handed to the callback, in order.
  std::vector<std::int64_t> generatedTokenIds;
  // Seconds from the start of the loop to the first token (0 without one).
  double promptTime = 0;
  // Seconds from the first token (or the start, without one) to the end.
  double generateTime = 0;
  // The iterator's prefill time, read after the loop.
  double promptPrefillTime = 0;
  GenerateStopReason stopReason = GenerateStopReason::stop;
};

// Passes token ids on as TokenGeneration events.
struct RawTokenLoopHandler {
  // Ids that end the generation besides the model's own.
  std::set<TokenID> additionalStopTokenIDs;
  // A stop token of the set is delivered as a token event before the end.
  bool receivesStopTokens = false;
};

// Token collectors: the public entry points keep nothing; the chat session
// records every token the iterator returns (a final stop token included).
struct IgnoringGeneratedTokens {};
struct RecordingGeneratedTokens {
  std::vector<std::int64_t> tokens;
};

using IteratorBox = SendableBox<std::unique_ptr<TokenIteratorProtocol>>;
using GenerationContinuation = conc::AsyncStream<Generation>::Continuation;
using TokenGenerationContinuation = conc::AsyncStream<TokenGeneration>::Continuation;

// The configuration's end-of-sequence ids, the tokenizer's end token and the
// ids of those extra end texts that are single tokens of the vocabulary.
std::set<TokenID> buildStopTokenIDs(const ModelConfiguration& configuration, const Tokenizer& tokenizer);

// Drives `iterator` on the caller's thread, calling `didGenerate` after every
// token with all tokens so far (or, in the second form, the new token). Stops
// on a stop or unknown token (stop), at the iterator's limit (length), when
// the callback answers stop or the iterator runs dry first (cancelled).
SynchronousGenerationLoopResult runSynchronousGenerationLoop(
    const ModelContext& context, TokenIteratorProtocol& iterator,
    const std::function<GenerateDisposition(const std::vector<std::int64_t>&)>& didGenerate);
SynchronousGenerationLoopResult runSynchronousGenerationLoop(
    const ModelContext& context, TokenIteratorProtocol& iterator,
    const std::function<GenerateDisposition(std::int64_t)>& didGenerate);

// The loop of a streaming generation: empties both boxes, runs to the end
// (stop token or string, limit, the iterator running dry, cancellation of
// `cancellation` or the consumer going away), finalises the iterator,
// flushes the handler, yields one info event, then finishes the stream.
// Cannot fail.
void runTokenLoop(IteratorBox& iterator, SendableBox<TextToolTokenLoopHandler>& handler,
                  const ModelConfiguration& configuration, const Tokenizer& tokenizer, bool includeStopToken,
                  const GenerationContinuation& continuation, std::int64_t promptTokenCount,
                  IgnoringGeneratedTokens collector, const conc::CancellationToken& cancellation);
std::vector<std::int64_t> runTokenLoop(IteratorBox& iterator, SendableBox<TextToolTokenLoopHandler>& handler,
                                       const ModelConfiguration& configuration, const Tokenizer& tokenizer,
                                       bool includeStopToken, const GenerationContinuation& continuation,
                                       std::int64_t promptTokenCount, RecordingGeneratedTokens collector,
                                       const conc::CancellationToken& cancellation);
void runTokenLoop(IteratorBox& iterator, SendableBox<RawTokenLoopHandler>& handler,
                  const ModelConfiguration& configuration, const Tokenizer& tokenizer, bool includeStopToken,
                  const TokenGenerationContinuation& continuation, std::int64_t promptTokenCount,
                  IgnoringGeneratedTokens collector, const conc::CancellationToken& cancellation);

}  // namespace LMCommon
