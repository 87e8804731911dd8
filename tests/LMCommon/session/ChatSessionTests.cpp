#include "ChatSessionSupport.hpp"
#include "shared/ScratchFolder.hpp"

#include <LMCommon/session/ChatSession.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

using Role = Chat::Message::Role;

std::vector<std::int64_t> concat(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <class T>
ChatSessionError::Kind failureKind(conc::Task<T> task) {
  try {
    run(std::move(task));
  } catch (const ChatSessionError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no ChatSessionError";
  return ChatSessionError::Kind::emptyPreparedInput;
}

std::vector<Role> rolesOf(const std::vector<Chat::Message>& messages) {
  std::vector<Role> roles;
  for (const auto& message : messages) roles.push_back(message.role);
  return roles;
}

}  // namespace

// Turn one leaves the prompt and the reply in the cache; turn two is answered as if the whole transcript had been fed, yet
// only the tokens after the cached prefix reach the model, and the
// completion information reports the cached prefix.
TEST(ChatSessionTurns, AFollowUpTurnFeedsOnlyTheTokensAfterTheCachedPrefix) {
  ChatFixture f;
  ChatSession session(f.container, std::nullopt, ChatFixture::options(4));
  const auto prompt1 = bytesOf("U:hi\nA:");
  const std::string first = run(session.respond("hi"));
  ASSERT_EQ(first, LetterHistoryModel::greedy(prompt1, 4));

  auto realized = realizedOf(session);
  ASSERT_TRUE(realized.conversation);
  // The iterator runs every token it hands out, so the whole reply is cached.
  const auto cached = concat(prompt1, bytesOf(first));
  EXPECT_EQ(realized.conversation->cachedTokens, cached);
  EXPECT_TRUE(realized.conversation->uncommittedTokens.empty());
  EXPECT_EQ(realized.main->processedTokenCount(), static_cast<std::int64_t>(cached.size()));
  EXPECT_EQ(storedTokens(*realized.main), cached);

  f.model->callLengths.clear();
  const auto events = drain(session.streamGenerationEvents("more", Role::user));
  const auto prompt2 = bytesOf("U:hi\nA:" + first + "\nU:more\nA:");
  std::string second;
  std::optional<GenerateCompletionInfo> info;
  for (const auto& event : events) {
    second += event.chunk().value_or("");
    if (event.info()) info = event.info();
  }
  EXPECT_EQ(second, LetterHistoryModel::greedy(prompt2, 4));
  ASSERT_TRUE(info);
  const auto uncached = static_cast<std::int64_t>(prompt2.size() - cached.size());
  EXPECT_EQ(info->cachedPromptTokenCount, static_cast<std::int64_t>(cached.size()));
  EXPECT_EQ(info->promptTokenCount, uncached);
  EXPECT_EQ(f.model->fedTokens(), uncached + 4);  // the tail, then the four reply tokens

  realized = realizedOf(session);
  EXPECT_EQ(rolesOf(realized.conversation->messages),
            (std::vector<Role>{Role::user, Role::assistant, Role::user, Role::assistant}));
  EXPECT_EQ(realized.conversation->messages[1].content, first);
  EXPECT_EQ(realized.conversation->messages[3].content, second);
  EXPECT_EQ(storedTokens(*realized.main), realized.conversation->cachedTokens);
}

// A session made from a history starts without caches, feeds the whole
// transcript on its first turn and answers like the session that lived it.
TEST(ChatSessionTurns, AHistorySessionFeedsItsTranscriptOnceAndAnswersTheSame) {
  ChatFixture lived;
  ChatSession original(lived.container, std::nullopt, ChatFixture::options(4));
  const std::string first = run(original.respond("hi"));
  const std::string second = run(original.respond("more"));

  ChatFixture f;
  ChatSession session(f.container, std::nullopt,
                      std::vector<Chat::Message>{Chat::Message::user("hi"), Chat::Message::assistant(first)},
                      ChatFixture::options(4));
  const auto before = run(session.cacheSnapshot());
  ASSERT_NE(before.historyMessages(), nullptr);
  EXPECT_EQ(before.historyMessages()->size(), 2u);
  EXPECT_EQ(run(session.respond("more")), second);
  EXPECT_EQ(f.model->fedTokens(), static_cast<std::int64_t>(bytesOf("U:hi\nA:" + first + "\nU:more\nA:").size()) + 4);
  EXPECT_EQ(realizedOf(session).conversation->messages.size(), 4u);
}

// Changed instructions make the prompt diverge inside the cached part: the
// caches are trimmed back to the common prefix, only the rest is fed, and
// the answer is the one the whole new prompt gives.
TEST(ChatSessionTurns, ADivergingPromptRewindsToTheCommonPrefix) {
  ChatFixture f;
  ChatSession session(f.container, std::string("ab"), ChatFixture::options(4));
  const std::string first = run(session.respond("hi"));
  session.instructions = "ac";
  f.model->callLengths.clear();
  const auto prompt2 = bytesOf("S:ac\nU:hi\nA:" + first + "\nU:more\nA:");
  EXPECT_EQ(run(session.respond("more")), LetterHistoryModel::greedy(prompt2, 4));
  EXPECT_EQ(f.model->fedTokens(), static_cast<std::int64_t>(prompt2.size()) - 3 + 4);  // "S:a" stayed
  const auto realized = realizedOf(session);
  EXPECT_EQ(storedTokens(*realized.main), realized.conversation->cachedTokens);
}

// Instructions open every prompt as a system message but never enter the
// transcript; a prompt given the system role follows them.
TEST(ChatSessionTurns, InstructionsLeadEveryPromptAndStayOutOfTheTranscript) {
  ChatFixture f;
  ChatSession session(f.container, std::string("be brief"), ChatFixture::options(2));
  run(session.respond("hi"));
  run(session.respond("note", Role::system));
  ASSERT_EQ(f.processor->inputs.size(), 2u);
  const auto& secondPrompt = *f.processor->inputs[1].prompt().chatValue();
  EXPECT_EQ(rolesOf(secondPrompt), (std::vector<Role>{Role::system, Role::user, Role::assistant, Role::system}));
  EXPECT_EQ(secondPrompt.front().content, "be brief");
  EXPECT_EQ(rolesOf(realizedOf(session).conversation->messages),
            (std::vector<Role>{Role::user, Role::assistant, Role::system, Role::assistant}));
}

TEST(ChatSessionTurns, AnEmptyMessageListRealizesTheCacheAndGeneratesNothing) {
  ChatFixture f;
  ChatSession session(f.container, std::nullopt, std::vector<Chat::Message>{Chat::Message::user("old")},
                      ChatFixture::options(4));
  EXPECT_EQ(run(session.respond(std::vector<Chat::Message>{})), "");
  const auto realized = realizedOf(session);
  ASSERT_TRUE(realized.conversation);
  EXPECT_EQ(realized.conversation->messages.size(), 1u);
  EXPECT_TRUE(f.model->callLengths.empty());
}

// A consumer that stops after the first piece cancels the run; the pass is
// not committed, so the transcript loses the turn and the token lists empty.
TEST(ChatSessionTurns, AConsumerThatStopsEarlyLeavesTheTurnUncommitted) {
  ChatFixture f;
  ChatSession session(f.container, std::nullopt, ChatFixture::options(100000));
  {
    conc::MainExecutor main;
    auto readOne = [](conc::AsyncStream<std::string> s) -> conc::Task<bool> {
      co_return (co_await s.next()).has_value();
    };
    EXPECT_TRUE(conc::runMain(main, readOne(session.streamResponse("hi"))));
  }
  run(session.waitUntilIdle());
  const auto realized = realizedOf(session);
  ASSERT_TRUE(realized.conversation);
  EXPECT_TRUE(realized.conversation->messages.empty());
  EXPECT_TRUE(realized.conversation->cachedTokens.empty());
  EXPECT_TRUE(realized.conversation->uncommittedTokens.empty());
}

TEST(ChatSessionTurns, APromptThatLeavesNothingToFeedFails) {
  ChatFixture f;
  f.processor->renderNothing = true;
  ChatSession session(f.container, std::nullopt, ChatFixture::options(4));
  EXPECT_EQ(failureKind(session.respond("hi")), ChatSessionError::Kind::emptyPreparedInput);
}

// Saving writes the main caches; a session restored from the file feeds a
// new prompt after every cached position and continues exactly as the model
// does after those positions. Nothing is recorded for a restored session.
TEST(ChatSessionCache, ARestoredCacheContinuesLikeTheSavedOne) {
  ChatFixture f;
  ChatSession session(f.container, std::nullopt, ChatFixture::options(4));
  run(session.respond("hi"));
  const auto cached = realizedOf(session).conversation->cachedTokens;
  ScratchFolder folder;
  const auto file = folder.path() / "chat.safetensors";
  run(session.saveCache(file));
  EXPECT_TRUE(loadPromptCache(file).second.empty());

  for (int round = 0; round < 2; ++round) {
    ChatFixture g;
    ChatSession restored(g.container, std::nullopt, loadPromptCacheSnapshot(file), ChatFixture::options(4));
    const auto turn = bytesOf("U:more\nA:");
    EXPECT_EQ(run(restored.respond("more")), LetterHistoryModel::greedy(concat(cached, turn), 4));
    EXPECT_EQ(g.model->fedTokens(), static_cast<std::int64_t>(turn.size()) + 4);
    const auto realized = realizedOf(restored);
    EXPECT_FALSE(realized.conversation);
    EXPECT_EQ(realized.main->processedTokenCount(), static_cast<std::int64_t>(cached.size() + turn.size()) + 4);
  }
}

// Without a realized cache there is nothing to save or report; after a reply
// the status is the realized one, and clear() returns to the planned one.
TEST(ChatSessionCache, StatusReportAndSaveFollowTheCacheState) {
  ChatFixture f;
  ScratchFolder folder;
  ChatSession session(f.container, std::nullopt, std::vector<Chat::Message>{Chat::Message::user("old")},
                      ChatFixture::options(3));
  EXPECT_EQ(failureKind(session.saveCache(folder.path() / "none")), ChatSessionError::Kind::noCacheAvailable);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "none"));
  EXPECT_FALSE(run(session.kvCacheRuntimeReport()));
  EXPECT_EQ(run(session.kvCacheStatus()).phase, KVCacheStatus::Phase::planned);

  run(session.respond("hi"));
  const auto status = run(session.kvCacheStatus());
  EXPECT_EQ(status.phase, KVCacheStatus::Phase::realized);
  EXPECT_EQ(status.processedTokenCount,
            static_cast<std::int64_t>(realizedOf(session).conversation->cachedTokens.size()));

  run(session.clear());
  EXPECT_TRUE(run(session.cacheSnapshot()).isEmpty());
  EXPECT_EQ(run(session.kvCacheStatus()).phase, KVCacheStatus::Phase::planned);
  EXPECT_EQ(failureKind(session.saveCache(folder.path() / "none")), ChatSessionError::Kind::noCacheAvailable);
}

// New cache settings after a reply: the runtime report refuses the old
// cache, while the next reply rebuilds it and feeds the whole transcript.
// A restored cache has no transcript to rebuild from, so its turns fail.
TEST(ChatSessionCache, ChangedCacheSettingsRebuildAConversationButFailARestoredCache) {
  ChatFixture f;
  ChatSession session(f.container, std::nullopt, ChatFixture::options(4));
  const std::string first = run(session.respond("hi"));
  const auto caches = realizedOf(session).main->cache();
  session.generateParameters.maxKVSize = 1000;
  try {
    run(session.kvCacheRuntimeReport());
    ADD_FAILURE() << "the report kept a cache of other settings";
  } catch (const ChatSessionError& error) {
    EXPECT_EQ(error.kind(), ChatSessionError::Kind::kvCacheConfigurationChanged);
    EXPECT_FALSE(error.previous());
    EXPECT_TRUE(error.requested());
  }
  f.model->callLengths.clear();
  const auto prompt2 = bytesOf("U:hi\nA:" + first + "\nU:more\nA:");
  EXPECT_EQ(run(session.respond("more")), LetterHistoryModel::greedy(prompt2, 4));
  EXPECT_EQ(f.model->fedTokens(), static_cast<std::int64_t>(prompt2.size()) + 4);
  EXPECT_TRUE(realizedOf(session).main->plan().configuration);
  EXPECT_TRUE(run(session.kvCacheRuntimeReport()));

  ChatSession restored(f.container, std::nullopt, caches, std::nullopt, ChatFixture::options(4));
  restored.generateParameters.maxKVSize = 1000;
  EXPECT_EQ(failureKind(restored.respond("more")), ChatSessionError::Kind::kvCacheConfigurationChanged);
  EXPECT_FALSE(realizedOf(restored).conversation);
}

TEST(ChatSessionCache, CommitTurnKeepsOnlyPassesWithOutputThatRanToTheirEnd) {
  ToolCall call;
  call.function = ToolCall::Function("lookup", {});
  struct Case {
    const char* name;
    ChatSession::PassOutcome outcome;
    std::int64_t processed;
    bool committed;
    std::vector<TokenID> cachedTokens;
    std::vector<TokenID> uncommittedTokens;
  };
  const std::vector<Case> cases{
      {"text", {"xyz", {}, {}, GenerateStopReason::length, false}, 4, true, {1, 2, 7, 8}, {9}},
      {"tool calls only", {"", {call}, {}, GenerateStopReason::stop, false}, 2, true, {1, 2}, {7, 8, 9}},
      {"no output", {"", {}, {}, GenerateStopReason::stop, false}, 4, false, {}, {}},
      {"cancelled", {"xyz", {}, {}, GenerateStopReason::cancelled, false}, 4, false, {}, {}},
      {"stopped early", {"xyz", {}, {}, std::nullopt, true}, 4, false, {}, {}},
      {"rejected call", {"xyz", {}, {RejectedToolCall{}}, GenerateStopReason::stop, false}, 4, false, {}, {}},
      {"count behind the cache", {"xyz", {}, {}, GenerateStopReason::stop, false}, 1, true, {}, {}},
      {"count past the reply", {"xyz", {}, {}, GenerateStopReason::stop, false}, 6, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSession::Conversation conversation{{Chat::Message::user("q")}, {1, 2}, {5}};
    EXPECT_EQ(ChatSession::commitTurn(c.outcome, {7, 8, 9}, c.processed, conversation), c.committed);
    EXPECT_EQ(conversation.cachedTokens, c.cachedTokens);
    EXPECT_EQ(conversation.uncommittedTokens, c.uncommittedTokens);
    ASSERT_EQ(conversation.messages.size(), c.committed ? 2u : 1u);
    if (!c.committed) continue;
    const auto& reply = conversation.messages.back();
    EXPECT_EQ(reply.role, Role::assistant);
    EXPECT_EQ(reply.content, c.outcome.text);
    EXPECT_EQ(reply.tool.has_value(), !c.outcome.toolCalls.empty());
    if (reply.tool) {
      EXPECT_EQ(*reply.tool->toolCalls(), c.outcome.toolCalls);
    }
  }
}

TEST(ChatSessionCache, APlanCheckNamesTheMainConfigurationAlsoForADraftMismatch) {
  GenerateParameters capped;
  capped.maxKVSize = 64;
  const KVCachePlan cappedPlan = kvCachePlan(capped);
  KVCacheStorage main({}, KVCachePlan{});
  KVCacheStorage draft({}, cappedPlan);
  EXPECT_NO_THROW(ChatSession::ensureCachePlanMatches(KVCachePlan{}, main, nullptr));
  try {
    ChatSession::ensureCachePlanMatches(KVCachePlan{}, main, &draft);
    ADD_FAILURE() << "a draft of another plan passed";
  } catch (const ChatSessionError& error) {
    EXPECT_EQ(error.kind(), ChatSessionError::Kind::kvCacheConfigurationChanged);
    EXPECT_FALSE(error.previous());
    EXPECT_FALSE(error.requested());
  }
  try {
    ChatSession::ensureCachePlanMatches(cappedPlan, main, &draft);
    ADD_FAILURE() << "a main cache of another plan passed";
  } catch (const ChatSessionError& error) {
    EXPECT_FALSE(error.previous());
    EXPECT_EQ(error.requested(), cappedPlan.configuration);
  }
}

TEST(ChatSessionConstruction, StartingStatesAndDraftSettings) {
  ChatFixture f;
  // Starting caches under settings that make no plan: the empty plan.
  auto options = ChatFixture::options(4);
  options.generateParameters.maxKVSize = 0;
  PromptCacheSnapshot snapshot{f.model->newCache(nullptr), {{"turn", "1"}}, LMOutput::State{}};
  ChatSession fromSnapshot(f.container, std::nullopt, snapshot, options);
  const auto realized = realizedOf(fromSnapshot);
  EXPECT_EQ(realized.main->plan(), KVCachePlan{});
  EXPECT_TRUE(realized.state);
  EXPECT_FALSE(realized.draft);
  EXPECT_FALSE(realized.conversation);

  auto loadedOptions = ChatFixture::options(4);
  loadedOptions.speculativeDecoding = SpeculativeDecodingConfig(f.container);
  ChatSession withLoaded(f.container, std::nullopt, loadedOptions);
  EXPECT_EQ(run(withLoaded.loadedDraftModelSnapshot()), f.container);
  EXPECT_EQ(withLoaded.speculativeDecoding()->preloadedDraftModel(), f.container);
  EXPECT_FALSE(withLoaded.speculativeDecoding()->deferredDraftModelBytes());

  auto deferredOptions = ChatFixture::options(4);
  auto container = f.container;
  deferredOptions.speculativeDecoding = SpeculativeDecodingConfig(
      -5, 3, std::nullopt,
      [container]() -> conc::Task<std::shared_ptr<ModelContainer>> { throw std::runtime_error("no draft here"); });
  ChatSession withDeferred(f.container, std::nullopt, deferredOptions);
  EXPECT_FALSE(run(withDeferred.loadedDraftModelSnapshot()));
  EXPECT_EQ(withDeferred.speculativeDecoding()->deferredDraftModelBytes(), 0);
  EXPECT_FALSE(withDeferred.speculativeDecoding()->preloadedDraftModel());
  EXPECT_THROW(run(withDeferred.speculativeDecoding()->loadDraftModel()), std::runtime_error);
}

TEST(ChatSessionConstruction, ErrorDescriptions) {
  EXPECT_STREQ(ChatSessionError::noCacheAvailable().what(),
               "No KV cache is available. Call respond() or streamResponse() before saveCache(to:).");
  EXPECT_STREQ(ChatSessionError::emptyPreparedInput().what(),
               "The chat template produced no uncached tokens for generation.");
  EXPECT_STREQ(ChatSessionError::kvCacheConfigurationChanged(std::nullopt, std::nullopt).what(),
               "KV-cache configuration changed after the session cache was realized. Clear the session or "
               "respond() to rebuild the cache from its retained transcript.");
}

// Dropping a run's stream before its end cancels the run's task, whose value
// is then the ids generated so far.
TEST(ChatSessionGenerationRun, DroppingTheStreamCancelsTheTask) {
  auto iterator = std::make_unique<ScriptedIterator>(std::vector<std::int64_t>(100000, 'a'), std::nullopt);
  auto run = ChatSession::makeGenerationRun(3, ModelConfiguration("test/run"), std::make_shared<LoopTokenizer>(),
                                            std::move(iterator), std::nullopt, {});
  {
    conc::MainExecutor main;
    auto readOne = [](conc::AsyncStream<Generation> s) -> conc::Task<bool> {
      co_return (co_await s.next()).has_value();
    };
    EXPECT_TRUE(conc::runMain(main, readOne(std::move(run.stream))));
  }
  const auto generated = run.task.get();
  EXPECT_TRUE(run.task.isCancelled());
  EXPECT_GE(generated.size(), 1u);
  EXPECT_LT(generated.size(), 100000u);
  EXPECT_EQ(generated.front(), 'a');
}

namespace {

conc::Task<std::shared_ptr<ModelContainer>> countedLoad(std::shared_ptr<ModelContainer> container,
                                                        std::shared_ptr<int> loads) {
  ++*loads;
  co_return container;
}

}  // namespace

// Which iterator a turn runs: speculative only when a draft model is
// configured and its memory check allows it. A speculative turn answers as
// the plain one does, keeps its draft cache for later turns, and loads a
// deferred draft model once for the life of the session.
TEST(ChatSessionIteratorChoice, DraftModelSettingsDecidePlainOrSpeculative) {
  using Action = SpeculativeDecodingMemoryAction;
  using MakeConfig =
      std::function<std::optional<SpeculativeDecodingConfig>(std::shared_ptr<ModelContainer>, std::shared_ptr<int>)>;
  const auto deferred = [](std::optional<SpeculativeDecodingMemoryPolicy> policy) -> MakeConfig {
    return [policy](std::shared_ptr<ModelContainer> draft, std::shared_ptr<int> loads) {
      return SpeculativeDecodingConfig(100, 2, policy, [draft, loads] { return countedLoad(draft, loads); });
    };
  };
  struct Case {
    const char* name;
    MakeConfig config;
    bool speculative;
    int loads;
    bool fails = false;
  };
  const std::vector<Case> cases{
      {"no draft model", [](auto, auto) { return std::nullopt; }, false, 0},
      {"loaded draft model",
       [](std::shared_ptr<ModelContainer> draft, auto) { return SpeculativeDecodingConfig(draft, 3); }, true, 0},
      {"deferred draft model", deferred(std::nullopt), true, 1},
      {"deferred within the limit", deferred(SpeculativeDecodingMemoryPolicy(1000, 0, Action::fail)), true, 1},
      {"deferred over the limit falls back",
       deferred(SpeculativeDecodingMemoryPolicy(50, 0, Action::fallbackToDefault)), false, 0},
      {"deferred over the limit drafts anyway", deferred(SpeculativeDecodingMemoryPolicy(50, 0, Action::allow)), true,
       1},
      {"deferred over the limit fails", deferred(SpeculativeDecodingMemoryPolicy(50, 0, Action::fail)), false, 0, true},
      {"loaded over the limit falls back",
       [](std::shared_ptr<ModelContainer> draft, auto) {
         return SpeculativeDecodingConfig(draft, 2, SpeculativeDecodingMemoryPolicy(10, 20, Action::fallbackToDefault));
       },
       false, 0},
  };
  ChatFixture reference;
  ChatSession plain(reference.container, std::nullopt, ChatFixture::options(4));
  const std::string first = run(plain.respond("hi"));
  const std::string second = run(plain.respond("more"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatFixture f;
    ChatFixture draft;
    auto loads = std::make_shared<int>(0);
    auto options = ChatFixture::options(4);
    options.speculativeDecoding = c.config(draft.container, loads);
    ChatSession session(f.container, std::nullopt, options);
    if (c.fails) {
      try {
        run(session.respond("hi"));
        ADD_FAILURE() << "the memory check let the turn run";
      } catch (const SpeculativeDecodingMemoryError& error) {
        EXPECT_EQ(error.evaluation.draftModelBytes, 100);
        EXPECT_EQ(error.evaluation.limitBytes, 50);
        EXPECT_EQ(error.evaluation.action, Action::fail);
      }
      EXPECT_TRUE(f.model->callLengths.empty());
      continue;
    }
    EXPECT_EQ(run(session.respond("hi")), first);
    EXPECT_EQ(run(session.respond("more")), second);
    const auto realized = realizedOf(session);
    EXPECT_EQ(realized.draft != nullptr, c.speculative);
    EXPECT_EQ(draft.model->callLengths.empty(), !c.speculative);
    EXPECT_EQ(*loads, c.loads);
    EXPECT_EQ(realized.conversation->messages.size(), 4u);
  }
}

namespace {

// Writes `script(history)` after the last generation prompt "A:", then the
// end token.
std::function<std::int64_t(const std::vector<std::int64_t>&)> scriptedReplies(
    std::function<std::string(const std::string&)> script) {
  return [script](const std::vector<std::int64_t>& history) -> std::int64_t {
    std::string text;
    for (auto id : history) text.push_back(id < 256 ? static_cast<char>(id) : '#');
    const auto start = text.rfind("A:");
    if (start == std::string::npos) return LoopTokenizer::eos;
    const std::string reply = script(text.substr(0, start));
    const std::size_t written = text.size() - start - 2;
    return written < reply.size() ? static_cast<unsigned char>(reply[written]) : LoopTokenizer::eos;
  };
}

conc::Task<std::string> answerCall(std::shared_ptr<std::vector<std::string>> heard, ToolCall call) {
  heard->push_back(call.function.name);
  co_return call.function.name == "clock" ? "noon" : "rain";
}

std::string twoCallsThenDone(const std::string& before) {
  const auto lastUser = before.rfind("U:");
  if (before.find("T:", lastUser) != std::string::npos) return "done";
  return "<tool_call>{\"name\": \"clock\", \"arguments\": {}}</tool_call>"
         "<tool_call>{\"name\": \"weather\", \"arguments\": {\"city\": \"Oslo\"}}</tool_call>";
}

ToolDeclaration declare(const std::string& name) {
  return {{"type", "function"},
          {"function",
           {{"name", name},
            {"parameters", PlainValue::parse(R"({"type": "object", "properties": {"city": {"type": "string"}}})")}}}};
}

}  // namespace

// Two tool calls with a dispatcher: both are run in order, the next pass's
// prompt ends with their results, and the text stream carries only the
// final answer; the transcript holds the whole exchange.
TEST(ChatSessionTools, DispatchedCallsFeedTheirResultsIntoAnotherPass) {
  ChatFixture f;
  f.model->rule = scriptedReplies(twoCallsThenDone);
  auto heard = std::make_shared<std::vector<std::string>>();
  auto options = ChatFixture::options(200);
  options.tools = std::vector<ToolDeclaration>{declare("clock"), declare("weather")};
  options.toolDispatch = [heard](ToolCall call) { return answerCall(heard, std::move(call)); };
  ChatSession session(f.container, std::nullopt, options);

  EXPECT_EQ(run(session.respond("what now?")), "done");
  EXPECT_EQ(*heard, (std::vector<std::string>{"clock", "weather"}));
  ASSERT_EQ(f.processor->inputs.size(), 2u);
  const auto& secondPrompt = *f.processor->inputs[1].prompt().chatValue();
  ASSERT_EQ(secondPrompt.size(), 4u);
  EXPECT_EQ(secondPrompt[2].content, "noon");
  EXPECT_EQ(secondPrompt[2].tool->toolResult()->name, "clock");
  EXPECT_EQ(secondPrompt[3].content, "rain");
  EXPECT_EQ(secondPrompt[3].tool->toolResult()->name, "weather");

  const auto messages = realizedOf(session).conversation->messages;
  EXPECT_EQ(rolesOf(messages),
            (std::vector<Role>{Role::user, Role::assistant, Role::tool, Role::tool, Role::assistant}));
  ASSERT_TRUE(messages[1].tool && messages[1].tool->toolCalls());
  EXPECT_EQ(messages[1].tool->toolCalls()->size(), 2u);
  EXPECT_EQ(messages[4].content, "done");
}

// A dispatcher without tool declarations offers the model an empty tool
// list, so its calls are rejected: the stream fails with the first
// rejection, nothing is dispatched and the turn leaves the transcript.
TEST(ChatSessionTools, CallsToUndeclaredToolsAreRejectedAndNotKept) {
  ChatFixture f;
  f.model->rule = scriptedReplies(twoCallsThenDone);
  auto heard = std::make_shared<std::vector<std::string>>();
  auto options = ChatFixture::options(200);
  options.toolDispatch = [heard](ToolCall call) { return answerCall(heard, std::move(call)); };
  ChatSession session(f.container, std::nullopt, options);

  try {
    run(session.respond("what now?"));
    ADD_FAILURE() << "the rejected call did not fail the reply";
  } catch (const RejectedToolCallError& error) {
    EXPECT_EQ(error.rejection().reason, RejectedToolCall::Reason::undeclaredTool);
  }
  EXPECT_TRUE(heard->empty());
  const auto conversation = *realizedOf(session).conversation;
  EXPECT_TRUE(conversation.messages.empty());
  EXPECT_TRUE(conversation.cachedTokens.empty());
  EXPECT_TRUE(conversation.uncommittedTokens.empty());
}

// Without a dispatcher the events stream passes the calls on and the turn
// ends after one pass.
TEST(ChatSessionTools, WithoutADispatcherTheEventsCarryTheCalls) {
  ChatFixture f;
  f.model->rule = scriptedReplies([](const std::string&) -> std::string {
    return "<tool_call>{\"name\": \"clock\", \"arguments\": {}}</tool_call>";
  });
  ChatSession session(f.container, std::nullopt, ChatFixture::options(200));
  const auto events = drain(session.streamGenerationEvents("time?", Role::user));
  std::vector<std::string> calls;
  for (const auto& event : events)
    if (auto call = event.toolCall()) calls.push_back(call->function.name);
  EXPECT_EQ(calls, std::vector<std::string>{"clock"});
  EXPECT_TRUE(events.back().info());
  EXPECT_EQ(f.processor->inputs.size(), 1u);
}

// An image in the conversation makes every later pass plain, and the draft
// cache is dropped; a text-only turn after it still extends the cache.
TEST(ChatSessionIteratorChoice, ImagesRunPlainAndLaterTextTurnsStillExtend) {
  ChatFixture f;
  ChatFixture draft;
  auto options = ChatFixture::options(4);
  options.speculativeDecoding = SpeculativeDecodingConfig(draft.container, 2);
  ChatSession session(f.container, std::nullopt, options);
  const std::string first = run(session.respond("hi"));
  ASSERT_TRUE(realizedOf(session).draft);

  const std::vector<UserInputImage> image{UserInputImage{std::filesystem::path("/pictures/cat.png"), std::nullopt}};
  const std::string second = run(session.respond("look", Role::user, image));
  const std::string text2 = "U:hi\nA:" + first + "\nU:[img]look\nA:";
  EXPECT_EQ(second, LetterHistoryModel::greedy(bytesOf(text2), 4));
  EXPECT_FALSE(realizedOf(session).draft);

  f.model->callLengths.clear();
  draft.model->callLengths.clear();
  const std::string text3 = text2 + second + "\nU:and?\nA:";
  EXPECT_EQ(run(session.respond("and?")), LetterHistoryModel::greedy(bytesOf(text3), 4));
  EXPECT_EQ(f.model->fedTokens(), static_cast<std::int64_t>(bytesOf("\nU:and?\nA:").size()) + 4);
  EXPECT_TRUE(draft.model->callLengths.empty());
  EXPECT_FALSE(realizedOf(session).draft);
}

namespace {

// A letter model that can cut a prepared input after a cached prefix,
// keeping its picture, and records where it was asked to.
class SplittingLetterModel : public LetterHistoryModel, public LMCommon::PreparedInputSplitting {
 public:
  std::optional<LMCommon::LMInput> inputAfterPrefix(const LMCommon::LMInput& input,
                                                    std::int64_t prefixLength) const override {
    splitAt.push_back(prefixLength);
    if (refuse) return std::nullopt;
    const auto tokens = input.text.tokens.astype(arrays::Dtype::Int64).toVector<std::int64_t>();
    LMCommon::LMInput rest(arrays::Array(std::vector<std::int64_t>(tokens.begin() + prefixLength, tokens.end())));
    rest.image = input.image;
    return rest;
  }
  mutable std::vector<std::int64_t> splitAt;
  bool refuse = false;
};

}  // namespace

// A turn that adds a picture to a cached conversation feeds only its new
// part when the model can split the prepared input there, and rebuilds the
// cache when it cannot; the answer is the same either way.
TEST(ChatSessionIteratorChoice, APictureTurnExtendsTheCacheWhenTheModelSplitsThePreparedInput) {
  for (bool refuse : {false, true}) {
    auto model = std::make_shared<SplittingLetterModel>();
    model->refuse = refuse;
    auto processor = std::make_shared<LineTemplateProcessor>();
    auto container = std::make_shared<LMCommon::ModelContainer>(LMCommon::ModelContext(
        LMCommon::ModelConfiguration("test/split"), model, processor, std::make_shared<LoopTokenizer>()));
    ChatSession session(container, std::nullopt, ChatFixture::options(4));
    const std::string first = run(session.respond("hi"));

    model->callLengths.clear();
    const std::vector<UserInputImage> image{UserInputImage{std::filesystem::path("/pictures/cat.png"), std::nullopt}};
    const std::string second = run(session.respond("look", Role::user, image));
    const std::string text2 = "U:hi\nA:" + first + "\nU:[img]look\nA:";
    EXPECT_EQ(second, LetterHistoryModel::greedy(bytesOf(text2), 4));
    // The cache holds the first prompt and its answer.
    const auto cached = static_cast<std::int64_t>(bytesOf("U:hi\nA:" + first).size());
    ASSERT_EQ(model->splitAt.size(), 1u);
    EXPECT_EQ(model->splitAt.front(), cached);
    // The prompt (or its part after the cache) and the four letters.
    const auto prompt = static_cast<std::int64_t>(bytesOf(text2).size());
    EXPECT_EQ(model->fedTokens(), (refuse ? prompt : prompt - cached) + 4) << (refuse ? "rebuilt" : "split");
  }
}
