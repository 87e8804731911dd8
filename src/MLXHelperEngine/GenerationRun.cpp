// MLXBackend::generate: the run task behind a generation handle, its setup
// inside the model container and the driver over the runtime's stream.
#include <MLXHelperEngine/GenerationRun.hpp>

#include <MLXHelperEngine/ChatInput.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ToolCallConversion.hpp>

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMCommon/cache/PromptCacheTrim.hpp>
#include <LMCommon/toolcalls/RejectedToolCall.hpp>
#include <LMCommon/speculative/SpeculativeTokenIterator.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/input/UserInput.hpp>

#include <conc/CancellationToken.hpp>
#include <conc/Executor.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

namespace MLXHelperEngine {

using MLXHelperCore::GenerationEvent;
using MLXHelperCore::GenerationEventSink;
using MLXHelperCore::GenerationStats;
using MLXHelperCore::StopReason;
using Clock = std::chrono::steady_clock;

namespace {

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double millisecondsSince(Clock::time_point from) { return secondsBetween(from, Clock::now()) * 1000.0; }

StopReason stopReasonOf(LMCommon::GenerateStopReason reason) {
  switch (reason) {
    case LMCommon::GenerateStopReason::stop: return StopReason::stop;
    case LMCommon::GenerateStopReason::length: return StopReason::length;
    // Leaves the switch so that cancellation and any value outside the cases share the return
    // below.
    case LMCommon::GenerateStopReason::cancelled: break;
  }
  return StopReason::cancelled;
}

// Takes the list by value so that each event can be moved into the sink, in list order.
void pushAll(const GenerationEventSink& sink, std::vector<GenerationEvent> events) {
  for (auto& event : events) sink.push(std::move(event));
}

}  // namespace

LMCommon::GenerateParameters makeGenerateParameters(const MLXPrepared& prepared) {
  const auto& sampling = prepared.sampling;
  LMCommon::GenerateParameters parameters;
  parameters.maxTokens = prepared.maxTokens;
  parameters.temperature = prepared.temperature;
  parameters.topP = prepared.topP;
  parameters.topK = sampling.topK.value_or(0);
  parameters.minP = static_cast<float>(sampling.minP.value_or(0));
  parameters.seed = sampling.seed;
  // Penalties at their neutral value, 1 for the multiplying one and 0 for the two that are
  // subtracted, are left unset like missing ones.
  if (sampling.repeatPenalty && *sampling.repeatPenalty != 1)
    parameters.repetitionPenalty = static_cast<float>(*sampling.repeatPenalty);
  if (sampling.presencePenalty && *sampling.presencePenalty != 0)
    parameters.presencePenalty = static_cast<float>(*sampling.presencePenalty);
  if (sampling.frequencyPenalty && *sampling.frequencyPenalty != 0)
    parameters.frequencyPenalty = static_cast<float>(*sampling.frequencyPenalty);
  // One window serves all three penalties: a repeatLastN of 64 gives 64, while a missing, zero or
  // negative one gives 20.
  const std::int64_t window = sampling.repeatLastN && *sampling.repeatLastN > 0 ? *sampling.repeatLastN : 20;
  parameters.repetitionContextSize = window;
  parameters.presenceContextSize = window;
  parameters.frequencyContextSize = window;
  parameters.kvGroupSize = 64;
  parameters.quantizedKVStart = 0;
  parameters.toolCallPolicy = {LMCommon::ToolCallRecoveryPolicy::conservative,
                               LMCommon::ToolCallValidationPolicy::permissive};
  return parameters;
}

// The runtime counts only the tokens it has to process, so the cached ones are added back. With a
// prompt of 1000, 600 of them cached, a report of 100 out of 400 becomes 700 out of 1000.
MLXHelperCore::PromptProgress promptProgress(std::int64_t processed, std::int64_t total, std::int64_t promptLength,
                                             std::int64_t cached, double timeMs) {
  MLXHelperCore::PromptProgress progress;
  // The larger figure wins when the runtime's count plus the cached tokens exceeds the prompt
  // length; the cap on `processed` below keeps it from passing the total.
  progress.total = std::max(promptLength, total + cached);
  progress.cache = cached;
  progress.processed = std::min(processed + cached, progress.total);
  progress.timeMs = timeMs;
  return progress;
}

// Reads the runtime's stream to its end, a stop string or cancellation, and turns each value into
// events on the sink. The result has a value after a stop string or once the completion record has
// arrived; a run cancelled before that gives none. The finished event is left to the caller, which
// first has to see the runtime's task end.
conc::Task<std::optional<GenerationStats>> streamGeneration(conc::AsyncStream<LMCommon::Generation>& stream,
                                                            TextSplitter& splitter, const GenerationEventSink& sink,
                                                            std::int64_t promptTokens, std::int64_t cachedTokens,
                                                            RunLog log, bool* answered) {
  const conc::CancellationToken token = co_await conc::currentToken();
  const auto readStart = Clock::now();
  std::optional<Clock::time_point> firstChunk;
  std::int64_t chunkCount = 0;
  std::optional<GenerationStats> stats;
  auto makeStats = [&] {
    GenerationStats s;
    s.promptTokens = promptTokens;
    s.cachedPromptTokens = cachedTokens;
    return s;
  };

  while (auto value = co_await stream.next()) {
    // Tested after each value arrives, so a value that comes in after cancellation is dropped.
    // Leaving the loop does not end the runtime's task; runGeneration does that.
    if (token.isCancelled()) break;
    // Set before the value is handled and even when the splitter holds the text back, so a failure
    // from here on counts as coming after an answer and rules out a second run. Callers that do
    // not need this pass null.
    if (answered && (std::holds_alternative<LMCommon::Generation::Chunk>(value->value) ||
                     std::holds_alternative<LMCommon::ToolCall>(value->value)))
      *answered = true;
    if (auto* chunk = std::get_if<LMCommon::Generation::Chunk>(&value->value)) {
      // Marks the border between prompt time and generation time for a reply that is ended by a
      // stop string.
      if (!firstChunk) firstChunk = Clock::now();
      pushAll(sink, splitter.feed(chunk->text));
      ++chunkCount;
      // Leaving here means the runtime's completion record is not read, so the figures are taken
      // locally: completionTokens is the number of chunks received, and the times are measured
      // from the start of reading and from the first chunk.
      if (splitter.hasStopped()) {
        stats = makeStats();
        stats->completionTokens = chunkCount;
        stats->promptTime = secondsBetween(readStart, *firstChunk);
        stats->generateTime = secondsBetween(*firstChunk, Clock::now());
        stats->stopReason = StopReason::stop;
        break;
      }
    } else if (auto* call = std::get_if<LMCommon::ToolCall>(&value->value)) {
      sink.push(GenerationEvent::toolCall(convertToolCall(*call)));
    } else if (auto* rejected = std::get_if<LMCommon::RejectedToolCall>(&value->value)) {
      // Goes to the log alone: the reader gets no event for it, and it does not count as an
      // answer.
      if (log)
        log("rejected tool call (" + std::string(LMCommon::rawValue(rejected->reason)) +
            "): " + rejected->detail.value_or(""));
    } else if (auto* info = std::get_if<LMCommon::GenerateCompletionInfo>(&value->value)) {
      // Releases the text still held back as a possible stop string before the caller pushes the
      // finished event.
      pushAll(sink, splitter.finish());
      stats = makeStats();
      stats->completionTokens = info->generationTokenCount;
      stats->promptTime = info->promptTime;
      stats->generateTime = info->generateTime;
      stats->stopReason = stopReasonOf(info->stopReason);
      // Draft counts are filled in only when the runtime reports them; otherwise the stats keep
      // their defaults.
      if (const auto& telemetry = info->speculativeDecodingTelemetry) {
        stats->draftTokens = telemetry->draftTokenCount;
        stats->acceptedDraftTokens = telemetry->acceptedDraftTokenCount;
      }
    }
  }
  co_return stats;
}

namespace {

using LMCommon::ModelContainer;
using LMCommon::ModelContext;

// Everything a run needs of its backend, copied so that the run never
// reaches back into the backend while it runs.
struct RunSettings {
  std::shared_ptr<const MLXPrepared> prepared;
  std::shared_ptr<ModelContainer> container;
  // Passed to the splitter, which separates reasoning from the answer.
  std::optional<LMCommon::ReasoningConfig> reasoningConfig;
  bool supportsImages = false;
  PictureDecoding pictures;
  std::shared_ptr<PromptCacheHolder> promptCache;
  // Without a value, the run neither reads nor writes a disk prefix.
  std::optional<DiskPrefix> disk;
  // Without a value, the run uses the plain iterator.
  std::optional<DraftModel> draft;
  RunLog log;
};

// Narrows the ids to 32 bits and shapes them for the model: five tokens give a flat array of 5, or
// {1, 5} for a model loaded as a vision model.
LMCommon::LMInput promptInput(const std::vector<std::int64_t>& tokens, bool loadedAsVisionModel) {
  const std::vector<std::int32_t> values(tokens.begin(), tokens.end());
  arrays::Array array(values);
  if (loadedAsVisionModel) array = array.reshape({1, static_cast<std::int64_t>(values.size())});
  return LMCommon::LMInput(std::move(array));
}

// The draft road of a run: the draft model, its caches and its tokens a round.
struct DraftRoad {
  std::shared_ptr<LMCommon::LanguageModel> model;
  // The draft model's own caches, kept apart from those of the main model.
  LMCommon::TokenIterator::Caches caches;
  std::int64_t tokens = 2;
};

// The runtime's task over one iterator; runs inside the container.
GenerationRun startIterator(ModelContext& context, const LMCommon::LMInput& input,
                            std::optional<LMCommon::TokenIterator::Caches> caches,
                            std::optional<LMCommon::LMOutput::State> state,
                            const LMCommon::GenerateParameters& parameters, const MLXPrepared& prepared,
                            std::int64_t cachedTokens, std::optional<DraftRoad> draft = std::nullopt) {
  // A request with a JSON grammar masks every step with its constraint.
  LMCommon::GenerationComponents components;
  if (prepared.grammar && prepared.constraint) {
    // Constraint and grammar are captured by value, so the factory does not depend on the
    // `prepared` reference when it is called.
    components.logitProcessorFactory = [constraint = prepared.constraint, grammar = prepared.grammar] {
      return std::make_unique<GrammarLogitProcessor>(constraint, grammar->grammarEOS(), grammar->stopTokenIDs());
    };
  }
  std::unique_ptr<LMCommon::TokenIteratorProtocol> iterator;
  if (draft)
    iterator = std::make_unique<LMCommon::SpeculativeTokenIterator>(
        input, context.model, draft->model, std::move(caches), std::move(draft->caches), std::move(state), parameters,
        draft->tokens, components);
  else
    iterator = std::make_unique<LMCommon::TokenIterator>(input, context.model, std::move(caches), std::move(state),
                                                         parameters, components);
  // The count given here is that of the input passed in, which on the text road is just the part
  // of the prompt the caches lack.
  auto task = LMCommon::generateTask(input.text.tokens.size(), context.configuration, context.tokenizer,
                                     std::move(iterator), prepared.tools, parameters.toolCallPolicy);
  // The entry starts out null; the text road fills it in afterwards, and the image road leaves it
  // so.
  return GenerationRun{std::move(task.stream), std::move(task.task), cachedTokens, nullptr};
}

// Runs inside the container: the entry the run generates into, chosen from
// the holder's entry (taken out of the holder), the disk prefix (unless
// `readsDisk` is false) and fresh caches, and how many leading prompt tokens
// it already holds.
StartingCache takeStartingCaches(const RunSettings& settings, ModelContext& context,
                                 const LMCommon::GenerateParameters& parameters, bool readsDisk) {
  const MLXPrepared& prepared = *settings.prepared;
  // Taking the entry out keeps a second run from working on the same caches. If this run fails,
  // nothing puts it back, so caches left in an unknown state are not used again.
  return chooseStartingCache(settings.promptCache->take(), prepared.promptTokens, parameters, *context.model,
                             readsDisk ? settings.disk : std::nullopt, prepared.sharedPrefixLength, settings.log);
}

// After the run's runtime task has ended: the entry, cut back to the prompt,
// goes back to the holder; the shared prefix goes to the disk cache unless
// the run was cancelled. An entry that cannot be cut back is dropped.
void keepPromptCaches(const RunSettings& settings, const GenerationRun& run, bool cancelled) {
  // A run without an entry has nothing to keep.
  if (!run.entry) return;
  const MLXPrepared& prepared = *settings.prepared;
  // Comes before both stores, so that neither disk nor holder receives the tokens generated by
  // this run.
  if (!rebaseEntry(*run.entry, prepared.promptTokens)) return;
  if (!cancelled && settings.disk)
    savePromptPrefix(*run.entry, prepared.sharedPrefixLength, *settings.disk, settings.log);
  // Put back last: once the holder has it, another run may take and change it, which must not
  // happen while the prefix is being saved. A cancelled run still returns its entry here.
  settings.promptCache->put(run.entry);
}

// Text road, inside the container: the starting caches, the first progress
// report, then the iterator over the prompt tokens the caches lack; the
// speculative one when the run has a draft model and caches that can be
// trimmed. `diskFile` names the disk prefix the run starts from, also when
// starting fails.
conc::Task<GenerationRun> startGenerationRun(const RunSettings& settings, LMCommon::GenerateParameters parameters,
                                             const GenerationEventSink& sink, Clock::time_point start, bool readsDisk,
                                             std::optional<std::filesystem::path>& diskFile) {
  const MLXPrepared& prepared = *settings.prepared;
  co_return co_await settings.container->perform([&](ModelContext& context) {
    auto starting = takeStartingCaches(settings, context, parameters, readsDisk);
    // Handed to the caller before any later step can throw; without it the caller could not tell
    // which file a failed start came from.
    diskFile = starting.diskFile;
    auto& entry = *starting.entry;
    const std::int64_t cached = starting.cachedTokens;
    const auto promptLength = static_cast<std::int64_t>(prepared.promptTokens.size());
    if (prepared.reportsProgress) {
      // The first report already counts the cached tokens: with 600 of 1000 cached it reads 600
      // out of 1000.
      sink.push(GenerationEvent::promptProgress(
          promptProgress(0, promptLength - cached, promptLength, cached, millisecondsSince(start))));
      // The callback holds copies, so it does not depend on this lambda's locals.
      parameters.prefill.progress = [sink, start, promptLength, cached](std::int64_t processed, std::int64_t total) {
        sink.push(GenerationEvent::promptProgress(
            promptProgress(processed, total, promptLength, cached, millisecondsSince(start))));
      };
    }
    std::optional<DraftRoad> draft;
    // Speculative decoding takes rejected draft tokens back out of the caches, so caches that
    // cannot be trimmed get the plain iterator even when a draft model is loaded.
    if (settings.draft && LMCommon::canTrimPromptCache(entry.cache)) {
      // Has to run before the next line, which dereferences entry.draft.
      prepareDraftCache(entry, prepared.promptTokens, cached, parameters, *settings.draft->model);
      draft = DraftRoad{settings.draft->model, *entry.draft, settings.draft->tokens};
    } else {
      // The draft caches would not advance with this run; if kept, they would no longer match the
      // main caches when the entry is used again.
      entry.draft.reset();
    }
    // Skips the tokens the caches already hold: with 1000 prompt tokens and 600 cached, the 400
    // from index 600 on are left. `cached` must not exceed the prompt length.
    const std::vector<std::int64_t> rest(prepared.promptTokens.begin() + cached, prepared.promptTokens.end());
    auto run = startIterator(context, promptInput(rest, settings.supportsImages), entry.cache, entry.state, parameters,
                             prepared, cached, std::move(draft));
    // The run carries the entry on, so that runGeneration can hand it to keepPromptCaches after
    // the runtime's task has ended.
    run.entry = std::move(starting.entry);
    return run;
  });
}

// Image road: the conversation is prepared again with its pictures; never
// a prompt cache.
conc::Task<GenerationRun> startImageRun(const RunSettings& settings, LMCommon::GenerateParameters parameters,
                                        const GenerationEventSink& sink, Clock::time_point start) {
  const MLXPrepared& prepared = *settings.prepared;
  std::vector<LMCommon::Chat::Message> chat;
  for (const auto& message : *prepared.imageMessages) chat.push_back(convertMessage(message, settings.pictures));
  auto input = co_await settings.container->prepare(
      LMCommon::UserInput::fromChat(std::move(chat), {}, prepared.tools, prepared.templateContext));
  // Counted from the freshly prepared input, not from prepared.promptTokens, and used for progress
  // alone.
  const std::int64_t total = input.text.tokens.size();
  if (prepared.reportsProgress) {
    sink.push(GenerationEvent::promptProgress(promptProgress(0, total, total, 0, millisecondsSince(start))));
    parameters.prefill.progress = [sink, start, total](std::int64_t processed, std::int64_t part) {
      sink.push(GenerationEvent::promptProgress(promptProgress(processed, part, total, 0, millisecondsSince(start))));
    };
  }
  co_return co_await settings.container->perform(
      ModelContainer::nonSendable(std::move(input)), [&](ModelContext& context, LMCommon::LMInput& taken) {
        // Passes no caches, no state and no draft, with a cached count of 0, so the whole input is
        // processed by the plain iterator.
        return startIterator(context, taken, std::nullopt, std::nullopt, parameters, prepared, 0);
      });
}

// Rethrows to learn the type, so `failure` must not be null; the caller tests that first.
bool isCancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const conc::CancellationError&) {
    return true;
  } catch (...) {}
  return false;
}

// Runs the whole life of one reply: start, stream, wait for the runtime's task, then either report
// the failure or keep the caches and finish. Settings and sink are taken by value so that they
// live in the coroutine, which goes on after generate has returned.
conc::Task<void> runGeneration(RunSettings settings, GenerationEventSink sink) {
  const conc::CancellationToken token = co_await conc::currentToken();
  // A run cancelled before it starts ends here and leaves the holder's entry where it is.
  if (token.isCancelled()) {
    sink.fail(std::make_exception_ptr(conc::CancellationError()));
    co_return;
  }
  const auto start = Clock::now();
  const MLXPrepared& prepared = *settings.prepared;
  const auto parameters = makeGenerateParameters(prepared);

  // A run that fails after starting from a disk prefix drops that file and,
  // when it has answered nothing yet, runs once more without the disk.
  bool readsDisk = true;
  // The variables of an attempt are declared inside the loop, so a second one starts without the
  // failed run, its entry or its error. With readsDisk false no disk prefix is offered to that
  // second attempt.
  while (true) {
    std::optional<GenerationRun> run;
    std::optional<std::filesystem::path> diskFile;
    bool answered = false;
    std::optional<GenerationStats> stats;
    std::exception_ptr failure;
    try {
      // The image road does not set diskFile, so its failures are reported without a second
      // attempt.
      if (prepared.imageMessages)
        run.emplace(co_await startImageRun(settings, parameters, sink, start));
      else
        run.emplace(co_await startGenerationRun(settings, parameters, sink, start, readsDisk, diskFile));
    } catch (...) {
      failure = std::current_exception();
    }

    if (!failure) {
      // Made anew for each attempt, so that no held-back text of a failed one reaches the next.
      auto splitter = TextSplitter::make(settings.reasoningConfig, prepared.splitsReasoning,
                                         prepared.primedInsideReasoning, prepared.stops, prepared.grammar != nullptr);
      try {
        stats = co_await streamGeneration(run->stream, splitter, sink,
                                          static_cast<std::int64_t>(prepared.promptTokens.size()), run->cachedTokens,
                                          settings.log, &answered);
      } catch (...) {
        failure = std::current_exception();
      }
      // Nothing may use the caches once the run has ended.
      if (run->task) {
        // After a stop string or a cancellation the runtime may still be generating. Cancelling
        // asks it to stop, and the await below holds this run until it has, because
        // keepPromptCaches goes on to cut and store the same caches.
        run->task->cancel();
        try {
          co_await *run->task;
        } catch (...) {
          // The loop's own failure has already reached its stream.
        }
      }
    }

    if (failure) {
      // A cancellation says nothing about the file, so the file is dropped only for other
      // failures. This happens even after an answer has begun, but then the failure is reported,
      // since a second run would repeat text already sent.
      if (diskFile && !token.isCancelled() && !isCancellation(failure)) {
        dropPromptPrefix(*diskFile, failure, settings.log);
        if (!answered) {
          readsDisk = false;
          continue;
        }
      }
      sink.fail(failure);
      co_return;
    }
    // Without stats, as after a cancellation, the stream ends with no finished event.
    if (stats) sink.push(GenerationEvent::finished(*stats));
    // Done before sink.finish(), so a reader that waits for the end of the stream before sending
    // its next request finds the entry back in the holder.
    if (!prepared.imageMessages) keepPromptCaches(settings, *run, token.isCancelled());
    sink.finish();
    co_return;
  }
}

}  // namespace

MLXHelperCore::GenerationHandle MLXBackend::generate(const Prepared& prepared) {
  // Gives null for a request prepared by another backend as well as for a null pointer; both are
  // answered with a failed handle instead of an exception.
  auto mine = std::dynamic_pointer_cast<const MLXPrepared>(prepared);
  if (!mine)
    return MLXHelperCore::GenerationHandle::failed(
        std::make_exception_ptr(std::invalid_argument("generate: the request was not prepared by this backend")));
  // What the run needs is copied on this side, before the task is spawned, so the task does not
  // touch the backend's members.
  std::optional<DiskPrefix> disk;
  if (diskCache_) disk = DiskPrefix{*diskCache_, cacheModelKey_};
  // A request with a grammar never uses the draft model.
  std::optional<DraftModel> draft;
  if (!mine->grammar) draft = draft_;
  RunSettings settings{std::move(mine), container_,       reasoningConfig_,
                       supportsImages_, pictureDecoding_, promptCache_,
                       std::move(disk), std::move(draft), log_};
  auto [events, sink] = MLXHelperCore::makeGenerationEventStream();
  // The run gets its own copy of the sink; the one kept here is used to register the abandon
  // callback.
  auto task = conc::spawn(conc::globalExecutor(), runGeneration(std::move(settings), sink));
  // Stops the run when the reader gives up the stream, so it does not go on generating for nobody.
  sink.onAbandon([task] { task.cancel(); });
  return MLXHelperCore::GenerationHandle(std::move(events), [task] {
    // Cancels first and then waits in get(), so the wait lasts only until the run notices the
    // cancellation.
    task.cancel();
    try {
      task.get();
    } catch (...) {
      // The run reports its failures on its stream.
    }
  });
}

}  // namespace MLXHelperEngine
