// One reply of a chat session: starting the turn's task, bringing the
// session cache into a usable state, the passes (prompt, reuse of the cached
// prefix, generation, commit) and the tool calls dispatched between them.
#include <LMCommon/session/ChatSession.hpp>

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/models/PreparedInputSplitting.hpp>
#include <LMCommon/session/PromptCacheReuseRules.hpp>
#include <LMCommon/cache/PromptCacheTrim.hpp>
#include <LMCommon/runtime/SendableBox.hpp>
#include <LMCommon/speculative/SpeculativeTokenIterator.hpp>
#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>

#include <arrays/Module.hpp>

#include <algorithm>
#include <exception>

namespace LMCommon {

// A copy of the session's settings taken when the stream is requested, so changing the session's
// own fields while a reply runs does not alter that reply. The cache, the model and the loaded
// draft model are shared pointers, and through them turns work on the same state.
struct ChatSession::TurnSnapshot {
  ToolDispatch toolDispatch;
  ToolDeclarations tools;
  std::shared_ptr<SerialAccessContainer<Cache>> cache;
  std::shared_ptr<ModelContainer> model;
  std::shared_ptr<SerialAccessContainer<std::shared_ptr<ModelContainer>>> loadedDraftModel;
  std::optional<std::string> instructions;
  GenerateParameters parameters;
  UserInput::Processing processing;
  std::optional<PlainValue> additionalContext;
  std::optional<SpeculativeDecodingConfig> speculativeDecoding;
  GenerationComponents components;
  // `tools`, or an empty list when only a dispatcher is present.
  ToolDeclarations templateTools;
  // Whether a rejected tool call fails the stream (the text streams).
  bool rejectedCallsFail = true;
};

namespace {

using MessageBox = SendableBox<std::vector<Chat::Message>>;
// Maps an event to the stream's element and yields it; `enqueued` when the
// mapping gives nothing.
using Emit = std::function<conc::YieldResult(const Generation&)>;
using Finish = std::function<void(std::exception_ptr)>;
using Rules = std::vector<std::shared_ptr<const PromptCacheReuseRule>>;

std::vector<TokenID> tokenIds(const LMInput& input) {
  return input.text.tokens.astype(arrays::Dtype::Int64).toVector<std::int64_t>();
}

bool carriesMedia(const Chat::Message& message) {
  return !message.images.empty() || !message.videos.empty() || !message.audios.empty();
}

bool carriesPreparedMedia(const LMInput& input) { return input.image || input.video || input.audio; }

std::shared_ptr<KVCacheStorage> freshStorage(LanguageModel& model, const GenerateParameters& parameters,
                                             const KVCachePlan& plan) {
  return std::make_shared<KVCacheStorage>(model.newCache(&parameters), plan);
}

// The byte size of a model's parameter arrays; 0 for a model that is not a
// module tree.
std::int64_t byteFigure(const LanguageModel& model) {
  const auto* module = dynamic_cast<const arrays::nn::Module*>(&model);
  if (!module) return 0;
  return std::max<std::int64_t>(SpeculativeDecodingMemoryPolicy::modelWeightBytes(*module), 0);
}

// Reduces a layer report to its kinds in order, so two reports compare equal when they have the
// same number of layers with the same kind at each position.
std::vector<CacheLayerKind> layerKinds(const std::vector<KVCacheLayerStatus>& layers) {
  std::vector<CacheLayerKind> kinds;
  for (const auto& layer : layers) kinds.push_back(layer.kind);
  return kinds;
}

// What a pass learned about its messages, for the reuse rules.
struct PassFacts {
  // Index of the first message of the pass that carries media; it equals passMessageCount when
  // none does.
  std::int64_t leadingTextOnlyCount = 0;
  std::int64_t passMessageCount = 0;
  bool toolResultContinuation = false;
  std::optional<std::int64_t> structuredToolCallCount;
};

// The outcome of choosing the cached prefix and the iterator.
struct PassPlan {
  // What is still to be fed, which is shorter than the prepared prompt once a prefix is reused.
  LMInput input;
  std::shared_ptr<KVCacheStorage> main;
  std::shared_ptr<KVCacheStorage> draft;
  std::optional<LMOutput::State> state;
  // Prompt tokens already held by the cache; 0 means the whole prompt is fed.
  std::int64_t reusedPrefixLength = 0;
  std::unique_ptr<TokenIteratorProtocol> iterator;
};

SpeculativeDecodingMemoryError memoryFailure(std::int64_t mainBytes, std::int64_t draftBytes,
                                             const SpeculativeDecodingMemoryPolicy& policy) {
  SpeculativeDecodingMemoryEvaluation evaluation;
  evaluation.mainModelBytes = mainBytes;
  evaluation.draftModelBytes = draftBytes;
  evaluation.additionalBytes = policy.additionalBytes;
  evaluation.limitBytes = policy.limitBytes;
  evaluation.action = SpeculativeDecodingMemoryAction::fail;
  return SpeculativeDecodingMemoryError(evaluation);
}

// The limit itself is still allowed: with a limit of 100, sizes 60 and 30 plus 10 additional bytes
// pass, and one byte more is over. A policy without a limit is not exceeded by any size.
bool overLimit(std::int64_t mainBytes, std::int64_t draftBytes, const SpeculativeDecodingMemoryPolicy& policy) {
  return policy.limitBytes && mainBytes + draftBytes + policy.additionalBytes > *policy.limitBytes;
}

// Keeps as much of the cached prefix as the reuse rules allow and makes the
// plain or the speculative iterator over what is left to feed.
conc::Task<PassPlan> choosePrefixAndIterator(const LMInput& prepared, const ChatSession::RealizedCache& realized,
                                             const PassFacts& facts, const Rules& rules, const KVCachePlan& requested,
                                             ChatSession::TurnSnapshot& turn, std::shared_ptr<LanguageModel> model) {
  const auto& speculative = turn.speculativeDecoding;
  const auto& parameters = turn.parameters;

  // Memory pre-check of a draft model that is still to be loaded.
  std::optional<SpeculativeDecodingMemoryAction> preVerdict;
  std::int64_t preMainBytes = 0;
  std::int64_t declaredDraftBytes = 0;
  // A deferred draft is judged by its declared size before it is loaded, so a refusal or a
  // fallback costs no load. The verdict is only recorded here and acted on after the reuse
  // decision.
  if (speculative && speculative->draftModelSource().deferred() && speculative->memoryPolicy()) {
    preMainBytes = byteFigure(*model);
    declaredDraftBytes = *speculative->deferredDraftModelBytes();
    if (overLimit(preMainBytes, declaredDraftBytes, *speculative->memoryPolicy()))
      preVerdict = speculative->memoryPolicy()->action;
  }

  // Starts as a full feed of the prompt onto the caches as held; the branches below narrow the
  // input or replace the caches.
  PassPlan plan{prepared, realized.main, realized.draft, realized.state, 0, nullptr};
  // Starts over with the full prompt. Caches, model state and reused length are cleared together
  // because they describe the same position; keeping one of them would pair a fresh main cache
  // with leftovers of the old one.
  const auto reset = [&] {
    plan.input = prepared;
    plan.main = freshStorage(*model, parameters, requested);
    plan.draft = nullptr;
    plan.state = std::nullopt;
    plan.reusedPrefixLength = 0;
  };
  const std::vector<TokenID> promptTokens = tokenIds(prepared);
  // Feeds the prompt from position n on. With 10 prompt tokens and n = 7 the input is the last 3
  // tokens and the reused length is 7. The input is rebuilt from token ids alone, so media and
  // mask are not carried over, and n must lie between 0 and the prompt length.
  const auto tailFrom = [&](std::int64_t n) {
    plan.input = LMInput(arrays::Array(std::vector<std::int64_t>(promptTokens.begin() + n, promptTokens.end())));
    plan.reusedPrefixLength = n;
  };

  bool extendedWithoutDraft = false;
  // A cache without a recorded conversation has no token list to compare with, so the rules are
  // skipped and the prepared input is fed onto the cache as it stands.
  if (realized.conversation) {
    const auto& conversation = *realized.conversation;
    const auto cachedCount = static_cast<std::int64_t>(conversation.cachedTokens.size());
    PromptCacheTurn record;
    record.promptTokens = promptTokens;
    record.carriesNewMedia = facts.leadingTextOnlyCount != facts.passMessageCount;
    record.carriesPreparedMedia = carriesPreparedMedia(prepared);
    record.carriesAttentionMask = prepared.text.mask.has_value();
    record.carriesModelState = realized.state.has_value();
    record.isToolResultContinuation = facts.toolResultContinuation;
    record.previousGenerationUncommittedTokens = conversation.uncommittedTokens;
    record.structuredToolCallCount = facts.structuredToolCallCount;
    record.usesSpeculativeDecoding = speculative.has_value();
    record.canSplitPreparedMedia = dynamic_cast<const PreparedInputSplitting*>(model.get()) != nullptr;

    PromptCacheState state;
    state.cachedTokens = conversation.cachedTokens;
    state.processedTokenCount = plan.main->processedTokenCount();
    // The recorded tokens describe the cache only if it has processed exactly that many: 50
    // recorded tokens against 48 processed counts as out of sync.
    state.mainCacheInSync = state.processedTokenCount == cachedCount;
    state.hasDraftCache = plan.draft != nullptr;
    // A missing draft cache counts as in sync; hasDraftCache tells the rules the two cases apart.
    state.draftCacheInSync = !plan.draft || plan.draft->processedTokenCount() == cachedCount;
    state.cachesTrimmable =
        canTrimPromptCache(plan.main->cache()) && (!plan.draft || canTrimPromptCache(plan.draft->cache()));

    const auto decision = reuseDecision(record, state, rules);
    using Kind = PromptCacheReuseDecision::Kind;
    switch (decision.kind) {
      case Kind::extend: tailFrom(decision.cachedCount); break;
      case Kind::extendWithoutDraft:
        tailFrom(decision.cachedCount);
        plan.draft = nullptr;
        // Forces the plain iterator below. The speculative path would find no draft cache and
        // start both caches afresh, losing the prefix just kept.
        extendedWithoutDraft = true;
        break;
      case Kind::appendMedia: {
        // Only the part after the cached prefix is fed, with the media that
        // belong to it; the caches and the model state are kept.
        const auto* splitting = dynamic_cast<const PreparedInputSplitting*>(model.get());
        std::optional<LMInput> rest =
            splitting ? splitting->inputAfterPrefix(prepared, decision.cachedCount) : std::nullopt;
        if (rest) {
          plan.input = std::move(*rest);
          plan.reusedPrefixLength = decision.cachedCount;
        } else {
          // The model cannot split its input, or found no split at this position, so the prompt is
          // fed from the start into fresh caches.
          reset();
        }
        break;
      }
      case Kind::rewind: {
        // A rewind counts only if each cache dropped exactly the requested amount and now stands
        // at the kept length. With 12 cached tokens, drop 4 and keep 8, feeding resumes at prompt
        // position 8. A trim that falls short may already have changed a cache, so both are then
        // replaced.
        bool fits =
            plan.main->trim(decision.drop) == decision.drop && plan.main->processedTokenCount() == decision.keep;
        if (plan.draft)
          fits = plan.draft->trim(decision.drop) == decision.drop &&
                 plan.draft->processedTokenCount() == decision.keep && fits;
        if (fits)
          tailFrom(decision.keep);
        else
          reset();
        break;
      }
      // The held caches stay and the plan remains the full prompt, unlike a rebuild, which also
      // makes new storage.
      case Kind::coldStart: break;
      case Kind::rebuild: reset(); break;
    }
  }

  // Also reached when the kept prefix covers the entire prompt: a tail from position n of an
  // n-token prompt is empty, and the iterators would have nothing to process.
  if (plan.input.text.tokens.size() == 0) throw ChatSessionError::emptyPreparedInput();

  // Reads the plan by reference at the time of the call, so it must run after the input, cache and
  // state have been settled. The draft cache is not passed on and does not advance with the main
  // one.
  const auto plainIterator = [&] {
    plan.iterator =
        std::make_unique<TokenIterator>(plan.input, model, plan.main, plan.state, parameters, turn.components);
  };
  const bool preparedMedia = carriesPreparedMedia(prepared);
  // Prompts with media are generated without the draft model, so its cache would miss these
  // tokens; it is dropped rather than kept behind the main cache.
  if (preparedMedia) plan.draft = nullptr;
  // Tested before the fail verdict, so a turn that generates plainly anyway, for instance because
  // of media, is not refused over a draft model it would not load.
  if (!speculative || preparedMedia || extendedWithoutDraft ||
      preVerdict == SpeculativeDecodingMemoryAction::fallbackToDefault) {
    plainIterator();
    co_return plan;
  }
  if (preVerdict == SpeculativeDecodingMemoryAction::fail)
    throw memoryFailure(preMainBytes, declaredDraftBytes, *speculative->memoryPolicy());

  // Speculative: the draft model, loaded on first use and kept.
  auto held = co_await turn.loadedDraftModel->read([](std::shared_ptr<ModelContainer>& value) { return value; });
  // A container kept from an earlier turn is used again; otherwise the draft is loaded here,
  // outside the access to the shared slot.
  std::shared_ptr<ModelContainer> draftContainer = held;
  if (!draftContainer) draftContainer = co_await speculative->loadDraftModel();
  auto draftModel = co_await draftContainer->perform([](ModelContext& context) { return context.model; });
  // Checks again with the measured sizes of both models. This covers drafts that were not deferred
  // and had no check so far, and deferred ones whose parameters differ from the declared size.
  if (const auto& policy = speculative->memoryPolicy(); policy && policy->limitBytes) {
    const std::int64_t mainBytes = byteFigure(*model);
    const std::int64_t draftBytes = byteFigure(*draftModel);
    if (overLimit(mainBytes, draftBytes, *policy)) {
      if (policy->action == SpeculativeDecodingMemoryAction::fail) throw memoryFailure(mainBytes, draftBytes, *policy);
      if (policy->action == SpeculativeDecodingMemoryAction::fallbackToDefault) {
        plainIterator();
        co_return plan;
      }
    }
  }
  // Kept for later turns only after the memory check has passed, so a draft model that was turned
  // down is not held by the session.
  if (!held)
    co_await turn.loadedDraftModel->update([&](std::shared_ptr<ModelContainer>& value) {
      // Another holder of the slot may have filled it during the load; the container stored first
      // stays.
      if (!value) value = draftContainer;
    });
  // The main and the draft cache must stand at the same position. Without a draft cache, a main
  // cache that already holds tokens cannot be matched, so both start empty and the full prompt is
  // fed, with the reused length back at 0.
  if (!plan.draft) {
    plan.main = freshStorage(*model, parameters, requested);
    plan.draft = freshStorage(*draftModel, parameters, requested);
    plan.state = std::nullopt;
    plan.input = prepared;
    plan.reusedPrefixLength = 0;
  }
  plan.iterator =
      std::make_unique<SpeculativeTokenIterator>(plan.input, model, draftModel, plan.main, plan.draft, plan.state,
                                                 parameters, speculative->numDraftTokens(), turn.components);
  co_return plan;
}

// Runs passes until one ends without calls to dispatch. The caller holds the cache value for the
// whole turn; the work happens on the local realized copy, which reaches the value through
// writeBack on each return and before a rejected call is thrown.
conc::Task<void> runTurn(ChatSession::Cache& value, ChatSession::TurnSnapshot& turn, MessageBox& box,
                         const Emit& emit) {
  using Cache = ChatSession::Cache;
  using RealizedCache = ChatSession::RealizedCache;
  using Conversation = ChatSession::Conversation;

  auto processor = co_await turn.model->processor();
  auto tokenizer = co_await turn.model->tokenizer();
  const ModelConfiguration configuration = co_await turn.model->configuration();
  auto model = co_await turn.model->perform([](ModelContext& context) { return context.model; });
  std::vector<Chat::Message> instructionMessages;
  if (turn.instructions) instructionMessages.push_back(Chat::Message::system(*turn.instructions));

  const KVCachePlan requested = kvCachePlan(turn.parameters);

  RealizedCache realized;
  // History given as messages has no cached tokens yet, so the first pass feeds it in full
  // together with the new messages. The value is replaced at once, which leaves a realized cache
  // even if a later step throws.
  if (value.isEmpty() || value.historyMessages()) {
    std::vector<Chat::Message> history;
    if (const auto* messages = value.historyMessages()) history = *messages;
    realized.main = freshStorage(*model, turn.parameters, requested);
    realized.conversation = Conversation{std::move(history), {}, {}};
    value = Cache::kvcache(realized);
  } else {
    realized = *value.realized();
    bool rebuild = false;
    // Only a cache with a recorded conversation can be rebuilt, since its messages can be turned
    // into tokens again. For a bare cache a mismatch is left to ensureCachePlanMatches below.
    if (realized.conversation) {
      rebuild = !(realized.main->plan() == requested);
      // Equal plans are not enough: the layer kinds held must also match those the model reports
      // for this turn's parameters.
      if (!rebuild)
        rebuild = layerKinds(kvCacheLayerStatuses(realized.main->cache(), realized.main->plan())) !=
                  layerKinds(model->cacheStatus(&turn.parameters).layers);
    }
    if (rebuild) {
      realized.main = freshStorage(*model, turn.parameters, requested);
      realized.draft = nullptr;
      realized.state = std::nullopt;
      // The messages stay while the token lists are emptied to match the fresh storage, so the
      // next prompt replays the conversation. The dereference holds because rebuild is set only
      // when a conversation exists.
      realized.conversation->cachedTokens.clear();
      realized.conversation->uncommittedTokens.clear();
    } else {
      ChatSession::ensureCachePlanMatches(requested, *realized.main, realized.draft.get());
    }
  }
  const auto writeBack = [&] { value = Cache::kvcache(realized); };

  std::vector<Chat::Message> passMessages = box.consume();
  // A turn without messages still realizes or rebuilds the cache, but generates nothing.
  if (passMessages.empty()) {
    writeBack();
    co_return;
  }

  // The rules specific to the tool-call format are placed ahead of the default ones in the list
  // given to reuseDecision.
  Rules rules;
  if (configuration.toolCallFormat) rules = promptCacheReuseRules(*configuration.toolCallFormat, tokenizer);
  const auto& standard = PromptCacheReuseRule::defaultRules();
  rules.insert(rules.end(), standard.begin(), standard.end());

  while (true) {
    // Prompt of the pass.
    PassFacts facts;
    const bool hasToolMessage = std::any_of(passMessages.begin(), passMessages.end(),
                                            [](const Chat::Message& m) { return m.role == Chat::Message::Role::tool; });
    // Needs both a tool message in this pass and recorded tool calls in the last message of the
    // conversation; a tool message after an ordinary reply does not count as a continuation.
    if (hasToolMessage && realized.conversation && !realized.conversation->messages.empty()) {
      const auto& last = realized.conversation->messages.back();
      facts.toolResultContinuation = last.tool && last.tool->toolCalls() && !last.tool->toolCalls()->empty();
    }
    std::optional<std::vector<Chat::Message>> transcript;
    // Length of the conversation before this pass, the point to return to if the pass is not
    // committed.
    std::size_t previousMessageCount = 0;
    if (realized.conversation) {
      transcript = realized.conversation->messages;
      previousMessageCount = transcript->size();
      transcript->insert(transcript->end(), passMessages.begin(), passMessages.end());
    }
    // Instructions lead every prompt but are not part of the transcript, so they are not stored
    // with the conversation and a later turn can use different ones.
    std::vector<Chat::Message> promptMessages = instructionMessages;
    const auto& body = transcript ? *transcript : passMessages;
    promptMessages.insert(promptMessages.end(), body.begin(), body.end());
    facts.passMessageCount = static_cast<std::int64_t>(passMessages.size());
    // For text, text, image this gives 2 of 3 messages, which marks new media; for three text
    // messages the search runs to the end and gives 3 of 3.
    facts.leadingTextOnlyCount =
        std::find_if(passMessages.begin(), passMessages.end(), carriesMedia) - passMessages.begin();
    // Counted over the full prompt with its history, not just the messages of this pass.
    if (configuration.toolCallFormat)
      facts.structuredToolCallCount = toolCallFrameCount(*configuration.toolCallFormat, promptMessages);

    const LMInput prepared =
        processor->prepare(UserInput::fromChat(promptMessages, turn.processing, turn.tools, turn.additionalContext));

    PassPlan plan = co_await choosePrefixAndIterator(prepared, realized, facts, rules, requested, turn, model);
    // The iterator advances these same storage objects, so realized has to point at them before
    // the processed count is read after generation.
    realized.main = plan.main;
    realized.draft = plan.draft;
    realized.state = plan.state;

    // The prompt count is that of the tokens actually fed. For a 100-token prompt with 80 reused
    // it is 20, and the 80 are reported through cachedPromptTokenCount below.
    auto run =
        ChatSession::makeGenerationRun(plan.input.text.tokens.size(), configuration, tokenizer,
                                       std::move(plan.iterator), turn.templateTools, turn.parameters.toolCallPolicy);

    ChatSession::PassOutcome outcome;
    std::vector<ToolCall> callsToDispatch;
    while (auto next = co_await run.stream.next()) {
      Generation event = std::move(*next);
      if (auto info = event.info()) {
        if (plan.reusedPrefixLength >= 1) {
          info->cachedPromptTokenCount = plan.reusedPrefixLength;
          // The event is made anew from the amended info so that the cached count reaches the
          // consumer.
          event = Generation::info(*info);
        }
        outcome.stopReason = info->stopReason;
      } else if (auto chunk = event.chunk()) {
        outcome.text += *chunk;
      } else if (auto call = event.toolCall()) {
        outcome.toolCalls.push_back(*call);
        // With a dispatcher the call is answered within the turn, so it is recorded but not shown
        // to the consumer. Without one it goes on to emit like other events.
        if (turn.toolDispatch) {
          callsToDispatch.push_back(*call);
          continue;
        }
      } else if (auto rejected = event.rejectedToolCall()) {
        outcome.rejectedToolCalls.push_back(*rejected);
      }
      // Events the mapping leaves out report enqueued, so only a stream that has ended stops the
      // generation here.
      if (emit(event) == conc::YieldResult::terminated) {
        run.task.cancel();
        outcome.stoppedEarly = true;
        break;
      }
    }
    // The loop above can also end because this task was cancelled, without emit reporting
    // anything; the pass then counts as stopped early too.
    if (co_await conc::isCancelled()) {
      run.task.cancel();
      outcome.stoppedEarly = true;
    }
    // Awaited even after a cancel: the token loop must be finished with the caches before their
    // processed count is read for the commit.
    const std::vector<std::int64_t> generated = co_await run.task;

    if (transcript) {
      // The token record starts as the whole prepared prompt, reused part included, because the
      // cache covers that prompt from its beginning.
      Conversation conversation{*transcript, tokenIds(prepared), {}};
      // A pass that is not committed loses its messages, yet the conversation is still replaced,
      // so the token record follows what the cache went through.
      if (!ChatSession::commitTurn(outcome, generated, realized.main->processedTokenCount(), conversation))
        conversation.messages.resize(previousMessageCount);
      realized.conversation = std::move(conversation);
    }

    // The cache is written back before throwing, so the session keeps the state this pass reached.
    // An event stream without a dispatcher has already delivered the rejection as an event and
    // ends normally.
    if (!outcome.rejectedToolCalls.empty()) {
      writeBack();
      if (turn.rejectedCallsFail || turn.toolDispatch) throw RejectedToolCallError(outcome.rejectedToolCalls.front());
      co_return;
    }
    if (!turn.toolDispatch || callsToDispatch.empty() || co_await conc::isCancelled()) {
      writeBack();
      co_return;
    }
    std::vector<Chat::Message> followUp;
    // Without a transcript the next prompt holds just this list, so the assistant message with the
    // calls has to precede their results.
    if (!transcript) followUp.push_back(Chat::Message::assistant("", {}, {}, callsToDispatch));
    // Calls run one after another in the order the model made them, and each result carries its
    // call's id and function name. An exception from the dispatcher ends the turn with that error.
    for (const auto& call : callsToDispatch) {
      std::string result = co_await turn.toolDispatch(call);
      Chat::Message message;
      message.role = Chat::Message::Role::tool;
      message.content = std::move(result);
      message.tool = Chat::Message::Tool::result(call.id, call.function.name);
      followUp.push_back(std::move(message));
    }
    passMessages = std::move(followUp);
  }
}

// The body of a turn's task: holds the session cache for the whole turn and
// ends the stream, with the turn's error when it failed.
conc::Task<void> turnTask(ChatSession::TurnSnapshot turn, std::shared_ptr<MessageBox> box, Emit emit, Finish finish) {
  // A failure is reported only after the cache update has unwound, whereas a successful turn
  // finishes its stream while the cache is still held.
  std::exception_ptr failure;
  try {
    co_await turn.cache->update([&](ChatSession::Cache& value) -> conc::Task<void> {
      co_await runTurn(value, turn, *box, emit);
      finish(nullptr);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) finish(failure);
}

// Spawns the turn and returns its stream at once. The mapping picks what the consumer sees, and
// the unbounded buffer means a slow reader does not hold up generation.
template <class Element>
conc::AsyncStream<Element> startTurn(ChatSession::TurnSnapshot turn, std::vector<Chat::Message> messages,
                                     std::function<std::optional<Element>(const Generation&)> mapping) {
  auto box = std::make_shared<MessageBox>(std::move(messages));
  auto [stream, continuation] = conc::AsyncStream<Element>::make(conc::Buffering::unbounded());
  Emit emit = [continuation, mapping](const Generation& event) {
    auto element = mapping(event);
    if (!element) return conc::YieldResult::enqueued;
    return continuation.yield(std::move(*element));
  };
  Finish finish = [continuation](std::exception_ptr error) {
    if (error)
      continuation.finish(error);
    else
      continuation.finish();
  };
  auto handle = conc::spawn(conc::globalExecutor(), turnTask(std::move(turn), box, emit, finish));
  // Once the stream terminates, for instance because the consumer gave it up, the turn's task is
  // cancelled.
  continuation.onTermination([handle](conc::Termination) { handle.cancel(); });
  return std::move(stream);
}

// Passes on text chunks only; tool calls, rejections and the closing info are left out of the
// stream.
conc::AsyncStream<std::string> textTurn(ChatSession::TurnSnapshot turn, std::vector<Chat::Message> messages) {
  return startTurn<std::string>(std::move(turn), std::move(messages),
                                [](const Generation& event) { return event.chunk(); });
}

conc::AsyncStream<Generation> eventTurn(ChatSession::TurnSnapshot turn, std::vector<Chat::Message> messages) {
  return startTurn<Generation>(std::move(turn), std::move(messages),
                               [](const Generation& event) { return std::optional<Generation>(event); });
}

// Takes the stream by value so that it lives in the coroutine's frame until the last piece is
// joined.
conc::Task<std::string> collect(conc::AsyncStream<std::string> stream) {
  std::string text;
  while (auto piece = co_await stream.next()) text += *piece;
  co_return text;
}

Chat::Message promptMessage(std::string prompt, Chat::Message::Role role, std::vector<UserInputImage> images,
                            std::vector<UserInputVideo> videos, std::vector<UserInputAudio> audios) {
  Chat::Message message;
  message.role = role;
  message.content = std::move(prompt);
  message.images = std::move(images);
  message.videos = std::move(videos);
  message.audios = std::move(audios);
  return message;
}

template <class T>
std::vector<T> listOf(std::optional<T> value) {
  std::vector<T> list;
  if (value) list.push_back(std::move(*value));
  return list;
}

}  // namespace

ChatSession::TurnSnapshot ChatSession::snapshot(bool rejectedCallsFail) const {
  TurnSnapshot turn;
  turn.toolDispatch = toolDispatch;
  turn.tools = tools;
  turn.cache = cache_;
  turn.model = model_;
  turn.loadedDraftModel = loadedDraftModel_;
  turn.instructions = instructions;
  turn.parameters = generateParameters;
  turn.processing = processing;
  turn.additionalContext = additionalContext;
  turn.speculativeDecoding = speculativeDecoding_;
  turn.components = components;
  // These go to the tool-call handler, while turn.tools goes to the prompt. With only a dispatcher
  // the prompt declares no tools, but the handler receives an empty list instead of an absent one.
  if (tools)
    turn.templateTools = tools;
  else if (toolDispatch)
    turn.templateTools = std::vector<ToolDeclaration>{};
  turn.rejectedCallsFail = rejectedCallsFail;
  return turn;
}

ChatSession::GenerationRun ChatSession::makeGenerationRun(
    std::int64_t promptTokenCount, const ModelConfiguration& configuration, std::shared_ptr<Tokenizer> tokenizer,
    std::unique_ptr<TokenIteratorProtocol> iterator, const ToolDeclarations& tools, ToolCallPolicy toolCallPolicy) {
  auto handler = makeTextLoopHandler(configuration, tokenizer, tools, toolCallPolicy);
  auto [stream, continuation] = conc::AsyncStream<Generation>::make(conc::Buffering::unbounded());
  auto handle =
      conc::spawn(conc::globalExecutor(), runTokenLoopTask(std::move(iterator), std::move(handler), configuration,
                                                           std::move(tokenizer), continuation, promptTokenCount, {}));
  // Only a cancelled stream cancels the token loop. After a normal finish the task must be left
  // alone, since runTurn still awaits the generated tokens it returns.
  continuation.onTermination([handle](conc::Termination why) {
    if (why == conc::Termination::cancelled) handle.cancel();
  });
  return {std::move(stream), std::move(handle)};
}

conc::Task<std::string> ChatSession::respond(std::string prompt, Chat::Message::Role role,
                                             std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                                             std::vector<UserInputAudio> audios) {
  // Not a coroutine itself: the session's settings are captured when respond is called, not when
  // the returned task is awaited.
  return collect(streamResponse(std::move(prompt), role, std::move(images), std::move(videos), std::move(audios)));
}

conc::Task<std::string> ChatSession::respond(std::string prompt, Chat::Message::Role role,
                                             std::optional<UserInputImage> image, std::optional<UserInputVideo> video,
                                             std::optional<UserInputAudio> audio) {
  return respond(std::move(prompt), role, listOf(std::move(image)), listOf(std::move(video)), listOf(std::move(audio)));
}

conc::Task<std::string> ChatSession::respond(std::vector<Chat::Message> messages) {
  return collect(streamResponse(std::move(messages)));
}

conc::AsyncStream<std::string> ChatSession::streamResponse(std::string prompt, Chat::Message::Role role,
                                                           std::vector<UserInputImage> images,
                                                           std::vector<UserInputVideo> videos,
                                                           std::vector<UserInputAudio> audios) {
  return streamResponse(std::vector<Chat::Message>{
      promptMessage(std::move(prompt), role, std::move(images), std::move(videos), std::move(audios))});
}

conc::AsyncStream<std::string> ChatSession::streamResponse(std::string prompt, std::optional<UserInputImage> image,
                                                           std::optional<UserInputVideo> video,
                                                           std::optional<UserInputAudio> audio) {
  return streamResponse(std::move(prompt), Chat::Message::Role::user, listOf(std::move(image)),
                        listOf(std::move(video)), listOf(std::move(audio)));
}

conc::AsyncStream<std::string> ChatSession::streamResponse(std::vector<Chat::Message> messages) {
  // A text stream has no element for a rejected call, so the rejection must surface as an error.
  return textTurn(snapshot(true), std::move(messages));
}

conc::AsyncStream<Generation> ChatSession::streamGenerationEvents(std::string prompt, Chat::Message::Role role,
                                                                  std::vector<UserInputImage> images,
                                                                  std::vector<UserInputVideo> videos,
                                                                  std::vector<UserInputAudio> audios) {
  return streamGenerationEvents(std::vector<Chat::Message>{
      promptMessage(std::move(prompt), role, std::move(images), std::move(videos), std::move(audios))});
}

conc::AsyncStream<Generation> ChatSession::streamGenerationEvents(std::vector<Chat::Message> messages) {
  // Rejected calls reach the consumer as events here, so they fail the stream only when a
  // dispatcher is set.
  return eventTurn(snapshot(false), std::move(messages));
}

}  // namespace LMCommon
