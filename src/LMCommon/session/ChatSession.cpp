/*
 * Builds a chat session from one of several starting states and serves the operations on its
 * retained cache. The public constructors reduce their arguments to a Cache value (empty,
 * transcript or realized caches) and end in the private one; those taking a ModelContext wrap it
 * in a ModelContainer on the way. From then on the retained state is reached through cache_, whose
 * read and update calls take turns, so an operation waits for whoever holds it. commitTurn keeps
 * the transcript and the token lists in step with what the KV cache has processed.
 */
#include <LMCommon/session/ChatSession.hpp>

#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>

namespace LMCommon {

// The unnamed bool is not read; it only sets this signature apart from the public overloads.
ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions, Cache initial,
                         Options options, bool)
    : instructions(std::move(instructions)),
      processing(std::move(options.processing)),
      generateParameters(std::move(options.generateParameters)),
      components(std::move(options.components)),
      additionalContext(std::move(options.additionalContext)),
      tools(std::move(options.tools)),
      toolDispatch(std::move(options.toolDispatch)),
      model_(std::move(model)),
      cache_(std::make_shared<SerialAccessContainer<Cache>>(std::move(initial))),
      speculativeDecoding_(std::move(options.speculativeDecoding)) {
  // Set in the body because it reads speculativeDecoding_, which is declared after
  // loadedDraftModel_ and so is not yet initialized when that member's own initializer would run.
  loadedDraftModel_ = std::make_shared<SerialAccessContainer<std::shared_ptr<ModelContainer>>>(
      speculativeDecoding_ ? speculativeDecoding_->preloadedDraftModel() : nullptr);
}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         Options options)
    : ChatSession(std::move(model), std::move(instructions), Cache::empty(), std::move(options), true) {}

ChatSession::ChatSession(ModelContext model, std::optional<std::string> instructions, Options options)
    : ChatSession(std::make_shared<ModelContainer>(std::move(model)), std::move(instructions), std::move(options)) {}

// Only the transcript is retained, with no caches, so saveCache throws noCacheAvailable as long as
// the state stays in this form.
ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         std::vector<Chat::Message> history, Options options)
    : ChatSession(std::move(model), std::move(instructions), Cache::history(std::move(history)), std::move(options),
                  true) {}

ChatSession::ChatSession(ModelContext model, std::optional<std::string> instructions,
                         std::vector<Chat::Message> history, Options options)
    : ChatSession(std::make_shared<ModelContainer>(std::move(model)), std::move(instructions), std::move(history),
                  std::move(options)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         KVCacheList cache, std::optional<LMOutput::State> state, Options options)
    : ChatSession(std::move(model), std::move(instructions),
                  startingCache(std::move(cache), std::move(state), options.generateParameters), std::move(options),
                  true) {}

ChatSession::ChatSession(ModelContext model, std::optional<std::string> instructions, KVCacheList cache,
                         std::optional<LMOutput::State> state, Options options)
    : ChatSession(std::make_shared<ModelContainer>(std::move(model)), std::move(instructions), std::move(cache),
                  std::move(state), std::move(options)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         PromptCacheSnapshot snapshot, Options options)
    : ChatSession(std::move(model), std::move(instructions), std::move(snapshot.cache), std::move(snapshot.state),
                  std::move(options)) {}

ChatSession::ChatSession(ModelContext model, std::optional<std::string> instructions, PromptCacheSnapshot snapshot,
                         Options options)
    : ChatSession(std::make_shared<ModelContainer>(std::move(model)), std::move(instructions), std::move(snapshot),
                  std::move(options)) {}

ChatSession::Cache ChatSession::startingCache(KVCacheList cache, std::optional<LMOutput::State> state,
                                              const GenerateParameters& parameters) {
  KVCachePlan plan;
  try {
    plan = kvCachePlan(parameters);
  } catch (...) {
    // Construction never fails: the empty plan stands in, and the next turn
    // or runtime report meets the mismatch.
    plan = KVCachePlan{};
  }
  // The draft and the conversation stay unset, since the given caches come with neither a draft
  // cache nor a transcript.
  RealizedCache realized;
  realized.main = std::make_shared<KVCacheStorage>(std::move(cache), std::move(plan));
  realized.state = std::move(state);
  return Cache::kvcache(std::move(realized));
}

void ChatSession::ensureCachePlanMatches(const KVCachePlan& requested, const KVCacheStorage& main,
                                         const KVCacheStorage* draft) {
  // A null draft is skipped. The error carries the configuration of `main` even when only the
  // draft's plan differs.
  if (!(requested == main.plan()) || (draft && !(requested == draft->plan())))
    throw ChatSessionError::kvCacheConfigurationChanged(main.plan().configuration, requested.configuration);
}

// A pass counts as committed when it produced text or tool calls, had no rejected call, and was
// neither stopped early nor cancelled; a missing stop reason does not prevent it. The ids in
// cachedTokens must already include this turn's prompt, because every processed token beyond them
// is taken to be a generated one.
bool ChatSession::commitTurn(const PassOutcome& outcome, const std::vector<std::int64_t>& tokens,
                             std::int64_t processedTokenCount, Conversation& conversation) {
  const bool committed = (!outcome.text.empty() || !outcome.toolCalls.empty()) && outcome.rejectedToolCalls.empty() &&
                         !outcome.stoppedEarly && outcome.stopReason != GenerateStopReason::cancelled;
  if (!committed) {
    // The messages stay as they are; only the token lists are emptied, so they no longer claim to
    // describe what the KV cache holds.
    conversation.cachedTokens.clear();
    conversation.uncommittedTokens.clear();
    return false;
  }
  const auto cached = static_cast<std::int64_t>(conversation.cachedTokens.size());
  // With 100 cached ids, 104 processed and 5 generated, this is 4: the first four generated ids
  // join cachedTokens and the fifth becomes uncommitted.
  const std::int64_t processedGenerated = processedTokenCount - cached;
  // The counts do not fit together, for example 95 processed against 100 cached. The token lists
  // are dropped, but the reply is still added below and the turn still counts as committed.
  if (processedGenerated < 0 || static_cast<std::int64_t>(tokens.size()) < processedGenerated) {
    conversation.cachedTokens.clear();
    conversation.uncommittedTokens.clear();
  } else {
    conversation.cachedTokens.insert(conversation.cachedTokens.end(), tokens.begin(),
                                     tokens.begin() + processedGenerated);
    // Replaces the previous leftovers instead of adding to them.
    conversation.uncommittedTokens.assign(tokens.begin() + processedGenerated, tokens.end());
  }
  Chat::Message reply;
  reply.role = Chat::Message::Role::assistant;
  reply.content = outcome.text;
  if (!outcome.toolCalls.empty()) reply.tool = Chat::Message::Tool::calls(outcome.toolCalls);
  conversation.messages.push_back(std::move(reply));
  return true;
}

conc::Task<void> ChatSession::clear() {
  // Drops the transcript along with the caches. The draft model container is held separately and
  // stays.
  co_await cache_->update([](Cache& value) { value = Cache::empty(); });
}

conc::Task<void> ChatSession::waitUntilIdle() {
  // The empty read finishes once it has had its turn on the cache, which means the work queued
  // before it is done.
  co_await cache_->read([](Cache&) {});
}

conc::Task<ChatSession::Cache> ChatSession::cacheSnapshot() {
  // The copy has its own transcript and token lists, but its `main` and `draft` pointers refer to
  // the same storage objects as the session's.
  co_return co_await cache_->read([](Cache& value) { return value; });
}

conc::Task<std::shared_ptr<ModelContainer>> ChatSession::loadedDraftModelSnapshot() {
  // Goes through the draft model's own container, so it does not queue for cache_.
  co_return co_await loadedDraftModel_->read([](std::shared_ptr<ModelContainer>& value) { return value; });
}

conc::Task<KVCacheStatus> ChatSession::kvCacheStatus() {
  // Copied before the first co_await, so changing generateParameters during the wait does not
  // affect the fallback below.
  const GenerateParameters parameters = generateParameters;
  // Reports the plan the caches were built with and does not compare it with the current
  // parameters, unlike kvCacheRuntimeReport.
  auto realized = co_await cache_->read([](Cache& value) -> std::optional<KVCacheStatus> {
    const RealizedCache* cache = value.realized();
    if (!cache) return std::nullopt;
    return KVCacheStatus::make(cache->main->cache(), KVCacheStatus::Phase::realized, cache->main->plan(),
                               cache->main->processedTokenCount());
  });
  if (realized) co_return *realized;
  // Without realized caches the model container answers instead, from the parameters alone.
  co_return co_await model_->cacheStatus(parameters);
}

conc::Task<std::optional<KVCacheRuntimeReport>> ChatSession::kvCacheRuntimeReport() {
  // Computed before waiting, so parameters that yield no plan fail without queueing for the cache.
  const KVCachePlan requested = kvCachePlan(generateParameters);
  co_return co_await cache_->read([&](Cache& value) -> std::optional<KVCacheRuntimeReport> {
    const RealizedCache* cache = value.realized();
    if (!cache) return std::nullopt;
    // Comes before the configuration is looked at, so a plan mismatch throws even if the caches
    // were built without a configuration. An empty result therefore means no realized caches, or
    // matching plans with no configuration.
    ensureCachePlanMatches(requested, *cache->main, cache->draft.get());
    const auto& configuration = cache->main->plan().configuration;
    if (!configuration) return std::nullopt;
    validateKVCacheConfiguration(cache->main->cache(), *configuration);
    return KVCacheRuntimeReport{*configuration, kvCacheLayerStatuses(cache->main->cache(), cache->main->plan()),
                                cache->main->processedTokenCount()};
  });
}

conc::Task<void> ChatSession::saveCache(std::filesystem::path url) {
  // The file is written while the cache is held, so no turn can change the caches halfway through.
  // Only the main cache and the model state are saved, with empty metadata; the draft cache and
  // the transcript are not.
  co_await cache_->read([&](Cache& value) {
    const RealizedCache* cache = value.realized();
    if (!cache) throw ChatSessionError::noCacheAvailable();
    savePromptCache(url, cache->main->cache(), {}, cache->state);
  });
}

}  // namespace LMCommon
