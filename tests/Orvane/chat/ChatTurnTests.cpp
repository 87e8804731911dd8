// A chat turn end to end: with the real helper on a tiny model from a new
// chat to the stored reply, and with the llama-server stand-in for a reply
// stopped half way, the overflow notice and other engine failures, and the
// settings a turn starts from.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ChatKit/records/TurnStats.hpp>
#include <ChatKit/turn/ChatSession.hpp>
#include <tinymodel/TinyModel.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "ChatFlowFixture.hpp"
#include <Orvane/launch/AppFlows.hpp>

namespace chatflowtest {
namespace {

using Orvane::StatusItem;

// Loads a tiny random-weight model in the real helper as the chat model.
void loadTinyChatModel(ChatFlowFixture& f) {
  const auto folder = f.folder.path() / "Tiny-MLX";
  tinymodel::writeFolder(folder, tinymodel::TinyModelOptions{});
  EngineKit::LoadRequest request;
  request.modelID = OrvaneCore::OrvaneModelID(folder.string());
  request.modelURL = folder;
  request.format = OrvaneCore::ModelFormat::mlx;
  request.contextLength = 2048;
  f.state->flows().loading.load(request, "Tiny", false);
  ASSERT_TRUE(f.pumpUntil([&] { return !f.state->tasks.loadTask(); }, 90s));
}

// In power mode with a short reply limit, so that the tiny model's reply ends
// on the limit rather than on the reply guard.
TEST(ChatTurnRoad, ANewChatGetsAStreamedReplyFromTheHelperOnATinyModel) {
  ORVANE_IN_PID_NAMESPACE();
  ChatFlowFixture f(true);
  auto& s = *f.state;
  loadTinyChatModel(f);
  ASSERT_TRUE(s.loadedChatModel()) << (s.status.status() ? "load failed" : "not loaded");
  f.settings.mode.set(Orvane::AppMode::power);
  f.settings.maxReplyTokens.set(8);
  // Greedy, so that what the random weights write does not change between runs.
  f.settings.temperature.set(0);

  bool sawStreamingID = false;
  std::string longestShown;
  s.turn.streamingMessageID.onWrite(
      [&](const auto&) { sawStreamingID = sawStreamingID || s.turn.streamingMessageID(); });
  s.turn.streamingText.onWrite([&](const auto&) {
    if (s.turn.streamingText().size() > longestShown.size()) longestShown = s.turn.streamingText();
  });

  f.settings.memoryEnabled.set(true);
  f.settings.modelWrittenTitles.set(true);
  ASSERT_EQ(s.activeThreadID(), std::nullopt);
  EXPECT_TRUE(s.flows().chat.send("  hello  "));
  EXPECT_TRUE(s.tasks.generationTask());
  ASSERT_TRUE(f.waitForTurn());

  EXPECT_EQ(s.status.status(), std::nullopt);
  const auto id = s.chats.selectedChatID();
  ASSERT_TRUE(id) << "the new chat is selected";
  const auto thread = f.store->thread(*id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->systemPrompt, std::nullopt) << "power mode gives no default prompt";
  EXPECT_EQ(thread->modelID, (f.folder.path() / "Tiny-MLX").string());
  const auto stored = f.store->messages(*id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "hello");
  EXPECT_FALSE(stored[1].content.empty());
  EXPECT_EQ(s.chats.messages(), stored);
  EXPECT_TRUE(sawStreamingID);
  EXPECT_FALSE(longestShown.empty());
  // The streaming state is cleared; the numbers of the reply stay.
  EXPECT_EQ(s.turn.streamingMessageID(), std::nullopt);
  EXPECT_EQ(s.turn.streamingText(), "");
  EXPECT_EQ(s.turn.generatingThreadID(), std::nullopt);
  EXPECT_EQ(s.turn.generationTurnID, std::nullopt);
  ASSERT_TRUE(s.turn.lastTurnStats);
  EXPECT_EQ(s.turn.lastTurnStats->finishReason, "length");
  EXPECT_TRUE(s.models.metrics());
  ASSERT_EQ(s.chats.threads().size(), 1u);
  EXPECT_EQ(s.chats.threads()[0].id, *id);
  ASSERT_EQ(f.telemetry->chatTurns.size(), 1u) << "the finished turn is reported";
  EXPECT_EQ(f.telemetry->chatTurns[0].engine, OrvaneCore::EngineID::mlx);
  ASSERT_TRUE(s.tasks.memoryIdleTasks.contains(*id)) << "memory extraction waits for the chat to go quiet";
  // The wait ends here, so that leaving the chat below starts no extraction.
  s.tasks.memoryIdleTasks.at(*id).cancel();
  s.tasks.memoryIdleTasks.erase(*id);
  ASSERT_TRUE(s.tasks.titleTask) << "the reply starts the title step";
  ASSERT_TRUE(f.pumpUntil([&] { return s.tasks.titleTask->isDone(); }, 90s));
  f.settings.modelWrittenTitles.set(false);

  // A private chat is not reported.
  f.run(s.flows().chat.newChat(true, std::nullopt));
  EXPECT_EQ(f.telemetry->features, std::vector<std::string>{"private_chat"});
  const auto privateID = s.chats.selectedChatID();
  ASSERT_TRUE(privateID && privateID != id);
  EXPECT_TRUE(s.flows().chat.send("hello again"));
  ASSERT_TRUE(f.waitForTurn());
  EXPECT_EQ(f.store->messages(*privateID).size(), 2u);
  EXPECT_EQ(f.telemetry->chatTurns.size(), 1u);
  EXPECT_FALSE(s.tasks.memoryIdleTasks.contains(*privateID)) << "nothing is remembered from a private chat";
}

// The turn's settings in beginner mode carry a thinking budget and no reply
// limit. The tiny model then writes line feeds until the reply guard stops
// it: the reply is empty and the user is told why.
TEST(ChatTurnRoad, ARunawayReplyOnTheRealTurnSettingsEndsWithItsNote) {
  ORVANE_IN_PID_NAMESPACE();
  ChatFlowFixture f(true);
  auto& s = *f.state;
  loadTinyChatModel(f);
  ASSERT_TRUE(s.loadedChatModel());

  EXPECT_TRUE(s.flows().chat.send("hello"));
  ASSERT_TRUE(f.waitForTurn());
  EXPECT_EQ(s.status.status(), std::nullopt);
  const auto id = s.chats.selectedChatID();
  ASSERT_TRUE(id);
  const auto stored = f.store->messages(*id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "");
  EXPECT_EQ(stored[1].reasoning, std::nullopt);
  ASSERT_TRUE(s.turn.lastTurnStats);
  EXPECT_EQ(s.turn.lastTurnStats->finishReason, "reply_loop");
  EXPECT_EQ(s.agents.agentNotice(), std::string(ChatKit::TurnStats::replyLoopNote)) << "an empty reply is explained";
}

TEST(ChatTurnRoad, AStoppedReplyKeepsWhatStreamedAndTheNextTurnWaitsForIt) {
  ChatFlowFixture f;
  auto& s = *f.state;
  f.useStandIn({streamedReply({{{"content", "Hello "}}, {{"pause_ms", 20000}}, {{"content", "never"}}}),
                streamedReply({{{"pause_ms", 300}}, {{"content", "Second"}}})});
  const auto thread = f.selectNewChat();
  EXPECT_TRUE(s.flows().chat.send("first"));
  ASSERT_TRUE(f.pumpUntil([&] { return s.turn.streamingText() == "Hello "; }));
  const auto streamed = s.turn.streamingMessageID();
  ASSERT_TRUE(streamed);
  const auto stoppedTask = *s.tasks.generationTask();
  // The shown reply has reasoning from before; none has streamed.
  s.chats.messages.modify([&](auto& list) {
    for (auto& m : list) {
      if (m.id == *streamed) m.reasoning = "earlier thoughts";
    }
  });

  s.flows().chat.stopTurns();
  // Cleared at once; the partial reply shows in the transcript.
  EXPECT_EQ(s.tasks.generationTask(), std::nullopt);
  EXPECT_EQ(s.turn.streamingMessageID(), std::nullopt);
  EXPECT_EQ(s.turn.streamingText(), "");
  ASSERT_TRUE(s.tasks.stoppingTurn);
  EXPECT_EQ(s.tasks.stoppingTurn->task, stoppedTask);
  ASSERT_FALSE(s.chats.messages().empty());
  EXPECT_EQ(s.chats.messages().back().id, *streamed);
  EXPECT_EQ(s.chats.messages().back().content, "Hello ");
  EXPECT_EQ(s.chats.messages().back().reasoning, "earlier thoughts") << "no reasoning streamed: the old value stays";

  // A message sent at once starts a turn that waits for the stopped one.
  EXPECT_TRUE(s.flows().chat.send("second"));
  const auto newTurn = s.turn.generationTurnID;
  ASSERT_TRUE(newTurn);
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.stoppingTurn; }));
  EXPECT_TRUE(stoppedTask.isDone());
  EXPECT_TRUE(s.tasks.generationTask()) << "the stopped turn left the new turn's state alone";
  EXPECT_EQ(s.turn.generationTurnID, newTurn);

  ASSERT_TRUE(f.waitForTurn());
  const auto stored = f.store->messages(thread.id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().content, "Second");
}

TEST(ChatTurnRoad, StopWithNoTurnClearsFollowUpsCancelsTheTitleAndStopsTheAgent) {
  ChatFlowFixture f;
  auto& s = *f.state;
  s.chats.workMode.set(Orvane::WorkMode::code);
  const UUID session = UUID::random();
  s.chats.selectedSessionID.set(session);
  auto agent = f.makeAgent(session);
  s.agents.agents.set({{session, agent}});
  AgentKit::PendingAction action;
  action.kind = AgentKit::PendingAction::Command{"make", "."};
  agent->isRunning.set(true);
  auto approval = conc::spawn(f.main, agent->requestApproval(action));
  ASSERT_TRUE(f.pumpUntil([&] { return agent->pending().has_value(); }));
  const auto pending = []() -> conc::Task<void> { co_return; };
  s.tasks.titleTask = conc::spawn(f.main, pending());
  s.tasks.followUpTask = conc::spawn(f.main, pending());
  s.turn.followUps.set(Orvane::FollowUps{UUID::random(), {"more?"}});
  s.turn.streamingText.set("untouched");

  s.flows().chat.stopTurns();
  EXPECT_EQ(s.tasks.followUpTask, std::nullopt);
  EXPECT_EQ(s.turn.followUps(), std::nullopt);
  ASSERT_TRUE(s.tasks.titleTask) << "the title task stays set, cancelled";
  EXPECT_TRUE(s.tasks.titleTask->isCancelled());
  EXPECT_EQ(s.turn.streamingText(), "untouched");
  ASSERT_TRUE(f.pumpUntil([&] { return approval.isDone(); })) << "the agent's turn is stopped";
  EXPECT_EQ(approval.get(), AgentKit::ApprovalAnswer::skip);
  f.main.runUntilIdle();
}

TEST(ChatTurnRoad, FailuresShowTheOverflowNoticeOrTheStatusAndStartNoAfterwork) {
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::optional<std::string> notice;
    bool statusError;
  };
  const std::vector<Case> cases{
      {"overflow", failedReply(400, "the request exceeds the available context size, try increasing it"),
       "This message doesn't fit in the model's context (4,096 tokens), even with the earlier conversation left out. "
       "Shorten it, or reload the model with a larger context.",
       false},
      {"other", failedReply(400, "the template could not be read"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatFlowFixture f;
    auto& s = *f.state;
    f.useStandIn({c.reply});
    f.settings.memoryEnabled.set(true);
    f.settings.modelWrittenTitles.set(true);
    const auto thread = f.selectNewChat();
    EXPECT_TRUE(s.flows().chat.send("too much"));
    ASSERT_TRUE(f.waitForTurn());
    EXPECT_EQ(s.agents.agentNotice(), c.notice);
    EXPECT_EQ(s.status.status() && s.status.status()->isError(), c.statusError);
    EXPECT_FALSE(s.tasks.titleTask) << "a failed reply gets no title";
    EXPECT_TRUE(s.tasks.memoryIdleTasks.empty());
    EXPECT_TRUE(f.telemetry->chatTurns.empty());
    // The messages are read back from the store.
    ASSERT_FALSE(s.chats.messages().empty());
    EXPECT_EQ(s.chats.messages(), f.store->messages(thread.id));
    EXPECT_EQ(s.chats.messages().front().content, "too much");
  }
  ::unsetenv("LC_ALL");
}

// What reaches the engine: beginner mode ignores the sampling settings, power
// mode sends them, and the thread's reasoning level sets the thinking budget.
TEST(ChatTurnRoad, BeginnerModeIgnoresTheSamplingSettingsAndThreadsGiveTheReasoningLevel) {
  ChatFlowFixture f;
  auto& s = *f.state;
  f.settings.temperature.set(1.3);
  f.settings.topP.set(0.5);
  f.settings.maxReplyTokens.set(99);
  f.useStandIn({streamedReply({{{"content", "a"}}}), streamedReply({{{"content", "b"}}})});
  const auto thread = f.selectNewChat();
  EXPECT_TRUE(s.flows().chat.send("one"));
  ASSERT_TRUE(f.waitForTurn());

  f.settings.mode.set(Orvane::AppMode::power);
  f.store->setReasoningLevel(thread.id, "high");
  f.run(s.flows().chat.reloadThreads());
  EXPECT_TRUE(s.flows().chat.send("two"));
  ASSERT_TRUE(f.waitForTurn());

  const auto bodies = f.standIn->requestBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto sampling = [](const nlohmann::json& body) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* key : {"temperature", "top_p", "max_tokens", "reasoning_effort", "thinking_budget_tokens"}) {
      if (body.contains(key)) out[key] = body[key];
    }
    return out;
  };
  EXPECT_EQ(sampling(bodies[0]), (nlohmann::json{{"temperature", 0.7}, {"thinking_budget_tokens", 2046}}));
  EXPECT_EQ(sampling(bodies[1]), (nlohmann::json{{"temperature", 1.3},
                                                 {"top_p", 0.5},
                                                 {"max_tokens", 99},
                                                 {"reasoning_effort", "high"},
                                                 {"thinking_budget_tokens", 128}}));
}

}  // namespace
}  // namespace chatflowtest
