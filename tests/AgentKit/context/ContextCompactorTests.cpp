/*
 * Runs ContextCompactor against a scripted engine: a test builds a conversation, compacts it on a
 * thread pool and compares the counts, the kept messages and the summary, and in places the
 * request the engine received. The engine is given one script per expected request, so cases that
 * should compact nothing must not use one up. The last tests need no engine; they check when
 * compaction is due and how ConversationOrder rearranges a message list.
 */
#include <AgentKit/context/ContextCompactor.hpp>
#include <AgentKit/session/TurnRecovery.hpp>

#include <EngineKit/EngineClientError.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChatKit/turn/ScriptedEngine.hpp"

namespace {

using AgentKit::AgentTodoItem;
using AgentKit::ContextCompactor;
using ChatKitTests::ScriptedEngine;
using ChatKitTests::Step;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;
namespace ConversationOrder = AgentKit::ConversationOrder;

ChatMessage said(ChatRole role, std::string text) { return ChatMessage(role, std::move(text)); }
// The id ties the call to the message made by answering with the same id; the compactor must never
// separate such a pair.
ChatMessage callingTool(std::string id, std::string name = "read_file", std::string arguments = R"({"path":"a"})") {
  return ChatMessage(ChatRole::assistant, "",
                     std::vector<ChatToolCall>{{std::move(id), {std::move(name), std::move(arguments)}}});
}
ChatMessage answering(std::string id, std::string content = "result") {
  return ChatMessage(ChatRole::tool, std::move(content), std::nullopt, std::move(id));
}

class Compaction : public ::testing::Test {
 protected:
  conc::ThreadPool pool{2};

  std::shared_ptr<ScriptedEngine> replying(std::vector<ScriptedEngine::Script> scripts) {
    return std::make_shared<ScriptedEngine>(std::move(scripts));
  }
  // The six is the number of recent messages kept. The closing 0 and 1 are the reserved tokens and
  // the scale factor, set so that they do not affect the estimate.
  ContextCompactor compactor(std::shared_ptr<ScriptedEngine> engine, bool keepsRequest,
                             std::optional<std::int64_t> contextLength = std::nullopt) {
    return ContextCompactor(std::move(engine), "helper", 0.8, 6, contextLength, keepsRequest, 0, 1);
  }
  // Blocks until the task ends. The cancellation test spawns its own task instead, because it
  // needs the handle while the task is still running.
  std::optional<ContextCompactor::Result> run(const ContextCompactor& c, std::vector<ChatMessage> messages,
                                              std::vector<AgentTodoItem> todos = {}) {
    return conc::spawn(pool, c.compact(std::move(messages), std::move(todos))).get();
  }
  // Even positions are the user's and odd ones the assistant's, so chat(7) runs from m0 to m6 and
  // both ends are user messages.
  static std::vector<ChatMessage> chat(std::size_t count) {
    std::vector<ChatMessage> messages;
    for (std::size_t i = 0; i < count; ++i)
      messages.push_back(said(i % 2 ? ChatRole::assistant : ChatRole::user, "m" + std::to_string(i)));
    return messages;
  }
};

TEST_F(Compaction, WhereTheCutFalls) {
  auto engine = replying({{Step::text("Sum.")}, {Step::text("Sum.")}, {Step::text("Sum.")}});
  EXPECT_EQ(run(compactor(engine, false), chat(6)), std::nullopt);

  // Seven messages less the six kept leave exactly one to summarise, the smallest case that
  // compacts.
  auto seven = run(compactor(engine, false), chat(7));
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->compactedCount, 1);
  EXPECT_EQ(seven->keptMessages.size(), 6u);

  // Keeping six puts the cut at 1, between the call at 0 and its result at 1.
  auto toolSecond = chat(7);
  toolSecond[0] = callingTool("c1");
  toolSecond[1] = answering("c1");
  EXPECT_EQ(run(compactor(engine, false), toolSecond), std::nullopt) << "the cut moves back to 0";

  auto onlyRequest = chat(7);
  // Turning the later user messages into assistant ones leaves m0 as the only user message and so
  // the current request. It is also the only message before the cut.
  for (std::size_t i = 2; i < 7; i += 2) onlyRequest[i].role = ChatRole::assistant;
  EXPECT_EQ(run(compactor(engine, true), onlyRequest), std::nullopt) << "the request is kept, nothing is left";

  auto earlier = chat(7);
  earlier[0] = ContextCompactor::Result("old", 9, {}).message();
  EXPECT_EQ(run(compactor(engine, false), earlier), std::nullopt) << "one earlier summary is not compacted again";

  // Leading system messages are summarised; a tool result stays with its call.
  std::vector<ChatMessage> systems{said(ChatRole::system, "s1"), said(ChatRole::system, "s2"),
                                   said(ChatRole::system, "s3")};
  auto rest = chat(5);
  systems.insert(systems.end(), rest.begin(), rest.end());
  auto leading = run(compactor(engine, false), systems);
  ASSERT_TRUE(leading);
  // Keeping six of these eight messages would leave two to compact, yet all three system messages
  // go. None of them counts as stored.
  EXPECT_EQ(leading->compactedCount, 3);
  EXPECT_EQ(leading->storedCount, 0);

  // The cut would fall at 2, on the tool result, so it moves back to 1 and the call heads the kept
  // messages.
  auto withTool = chat(8);
  withTool[1] = callingTool("c1");
  withTool[2] = answering("c1");
  auto kept = run(compactor(engine, false), withTool);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->compactedCount, 1);
  EXPECT_EQ(kept->keptMessages.front(), withTool[1]);
  // One request for each case that compacted. The cases that gave nullopt returned without asking
  // the model.
  EXPECT_EQ(engine->requests().size(), 3u);
}

TEST_F(Compaction, TakesTheRequestOutQuotesItAndAsksWithTheFixedSettings) {
  // At 715 characters the request is longer than the 600 quoted in the prompt, so the test sees
  // both the cut quote and the whole kept message.
  const std::string request = "Fix the parser " + std::string(700, 'q');
  std::vector<ChatMessage> messages{said(ChatRole::user, request), callingTool("c1", "read_file", R"({"path":"p.c"})"),
                                    answering("c1"),
                                    said(ChatRole::user, std::string(AgentKit::TurnRecovery::promiseNudge))};
  // Three more pairs bring the list to ten messages. The last six are kept, which puts the cut
  // right after the nudge at position 3.
  for (int i = 2; i < 5; ++i) {
    messages.push_back(callingTool("c" + std::to_string(i)));
    messages.push_back(answering("c" + std::to_string(i)));
  }
  // The thinking step and the think block must both be left out of the summary, and the two text
  // pieces joined into one.
  auto engine =
      replying({{Step::thinking("hmm"), Step::text("<think>x</think>Goal: fix"), Step::text(" the parser.")}});
  AgentTodoItem todo{"1", "Write the test", AgentTodoItem::Status::inProgress};
  auto result = run(compactor(engine, true, 8000), messages, {todo});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->keepsRequest);
  EXPECT_EQ(result->compactedCount, 3) << "the read call, its result and the nudge";
  EXPECT_EQ(result->storedCount, 3) << "request, call and result; the nudge is not stored";
  EXPECT_EQ(result->keptMessages.front().content, request);
  // The model's reply ends at "parser."; the compactor adds the list of calls itself. Only c1 is
  // listed, since c2 to c4 are still in the kept messages.
  EXPECT_EQ(result->summary,
            "Goal: fix the parser.\n\nTool calls already made, oldest first (do not make them again; go on from "
            "where the last one stopped):\n- read_file({\"path\":\"p.c\"})");
  EXPECT_EQ(result->message().content.rfind("[Compacted 3 earlier messages]\n\nGoal: fix", 0), 0u);

  auto sent = engine->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].model, "helper");
  EXPECT_EQ(sent[0].temperature, 0.2);
  EXPECT_EQ(sent[0].maxTokens, 1024);
  EXPECT_FALSE(sent[0].tools);
  // Thinking is switched off through the chat template, so the 1,024 tokens go to the summary.
  EXPECT_EQ(sent[0].chatTemplateKwargs->at("enable_thinking"), EngineKit::JSONValue(false));
  ASSERT_EQ(sent[0].messages.size(), 2u);
  EXPECT_EQ(sent[0].messages[0].content, "You write accurate, concise technical handoff summaries.");
  const auto& prompt = sent[0].messages[1].content;
  const auto quoted = "\nThe user's current request (kept as is, do not repeat it):\n" + request.substr(0, 600) +
                      "\n\nConversation to summarise:\n";
  EXPECT_THAT(prompt, testing::StartsWith("Summarise the earlier part of this conversation"));
  EXPECT_THAT(prompt,
              testing::HasSubstr("Do not invent facts.\n\nOpen todos:\n- [in_progress] Write the test" + quoted));
  // The transcript leaves out the request, which is quoted above it. The two spaces before the
  // arrow surround the call message's empty content.
  EXPECT_THAT(prompt,
              testing::EndsWith("Conversation to summarise:\n[assistant]  \u2192 read_file({\"path\":\"p.c\"})\n"
                                "[tool] result\n[user] " +
                                std::string(AgentKit::TurnRecovery::promiseNudge)));
}

TEST_F(Compaction, TokenLimitsAndToolCallListsFollowTheContextLength) {
  struct Case {
    std::optional<std::int64_t> contextLength;
    std::int64_t tokens;
  };
  // The limit is a quarter of the context length held between 256 and 1,024: 800 gives 200, raised
  // to 256; 2,000 gives 500; 8,000 gives 2,000, lowered to 1,024. Without a length it is 1,024.
  // The engine may be null because nothing is sent.
  for (auto c : std::vector<Case>{{std::nullopt, 1024}, {800, 256}, {2000, 500}, {8000, 1024}})
    EXPECT_EQ(compactor(nullptr, true, c.contextLength).summaryTokenLimit(), c.tokens);

  // Two earlier summaries merge; their lists carry over, the last six kept.
  const std::string heading(ContextCompactor::toolCallsHeading);
  // The lists hold four and three entries and the glob call adds an eighth, so one() and two()
  // fall away. The line without a dash is dropped but does not end its list: seven() after it
  // still counts.
  std::vector<ChatMessage> messages{
      ContextCompactor::Result("A\n\n" + heading + "\n- one()\n- two()\n- three()\n- four()", 2, {}).message(),
      ContextCompactor::Result("B\n\n" + heading + "\n- five()\n- six()\nnot an entry\n- seven()", 3, {}).message(),
      callingTool("n0", "glob", R"({"pattern":"*.c"})"), answering("n0")};
  auto recent = chat(6);
  messages.insert(messages.end(), recent.begin(), recent.end());
  auto result = run(compactor(replying({{Step::text("Merged.")}}), false, 8000), messages);
  ASSERT_TRUE(result);
  // Counts the messages replaced now, two summaries, a call and a result, not the 2 and 3 messages
  // the earlier summaries stood for.
  EXPECT_EQ(result->compactedCount, 4);
  EXPECT_EQ(result->summary, "Merged.\n\n" + heading +
                                 "\n- three()\n- four()\n- five()\n- six()\n- seven()\n- glob({\"pattern\":\"*.c\"})");
}

TEST_F(Compaction, FailingOrEmptyRepliesGiveTheFallbackSummary) {
  // The first four messages are compacted. The nudge has the user's role but must not be taken for
  // the goal, and the blank assistant message must not be taken for the last note.
  std::vector<ChatMessage> messages{said(ChatRole::user, std::string(AgentKit::TurnRecovery::emptyReplyNudge)),
                                    said(ChatRole::user, "Rename the module"),
                                    said(ChatRole::assistant, "Renamed three files."),
                                    said(ChatRole::assistant, "  \n"),
                                    said(ChatRole::user, "u"),
                                    said(ChatRole::assistant, "a"),
                                    said(ChatRole::user, "u"),
                                    said(ChatRole::assistant, "a"),
                                    said(ChatRole::user, "u"),
                                    said(ChatRole::assistant, "a")};
  AgentTodoItem todo{"1", "Update imports", AgentTodoItem::Status::pending};
  const std::string expected =
      "Earlier 4 messages were compacted.\n\nGoal: Rename the module\n\nOpen todos:\n- [pending] Update imports\n\n"
      "Last note from the assistant: Renamed three files.";
  // Three ways to end up without a summary: an engine error, a think block that never closes and a
  // reply of blanks. Each must give the same fallback rather than an error or an empty summary.
  auto engine = replying({{Step::failure(EngineKit::EngineClientError::server("down"))},
                          {Step::text("<think>only thinking")},
                          {Step::text(" \n ")}});
  for (int i = 0; i < 3; ++i) {
    auto result = run(compactor(engine, false), messages, {todo});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->summary, expected) << i;
  }
  auto bare = run(compactor(replying({{Step::text("")}}), false), chat(7));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->summary, "Earlier 1 messages were compacted.\n\nGoal: m0");
}

TEST_F(Compaction, KeptToolResultsAreShortenedButNeverBelowSixHundredCharacters) {
  // The last user message is the current request, so with keepsRequest set the two messages before
  // it are compacted, and the request, the call and its 50,000-character result are kept.
  auto make = [](std::string requestText) {
    return std::vector<ChatMessage>{said(ChatRole::user, "start"), said(ChatRole::assistant, "ok"),
                                    said(ChatRole::user, std::move(requestText)), callingTool("c1"),
                                    answering("c1", std::string(50'000, 'x'))};
  };
  auto engine = replying({{Step::text("S")}, {Step::text("S")}});
  auto roomy = run(compactor(engine, true, 2000), make("read it"));
  ASSERT_TRUE(roomy);
  ASSERT_EQ(roomy->keptMessages.size(), 3u);
  const auto& shortened = roomy->keptMessages[2].content;
  EXPECT_LT(shortened.size(), 4000u);
  EXPECT_GT(shortened.size(), 2000u);
  EXPECT_THAT(shortened, testing::HasSubstr(" characters left out to fit the model's context."));

  // By the estimate of four characters to a token, this request alone fills the window of 2,000,
  // so the result is cut to the floor of 600 characters.
  auto crowded = run(compactor(engine, true, 2000), make(std::string(8000, 'r')));
  ASSERT_TRUE(crowded);
  EXPECT_EQ(crowded->keptMessages[2].content, AgentKit::TurnRecovery::truncated(std::string(50'000, 'x'), 600));
  // Of the 600 characters, the first 480 come from the start of the result, followed by a line
  // break.
  EXPECT_EQ(crowded->keptMessages[2].content.substr(0, 481), std::string(480, 'x') + "\n");
}

TEST_F(Compaction, CancellationIsPassedOn) {
  auto engine = replying({{Step::hang()}});
  auto c = compactor(engine, false);
  // The loop below waits for the engine to receive the request, so the cancel lands while the
  // reply is pending and not before the task has begun.
  auto handle = conc::spawn(pool, c.compact(chat(7), {}));
  while (engine->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  handle.cancel();
  // Cancellation must reach the caller as an exception. Treating it like other engine failures
  // would return a fallback summary instead.
  EXPECT_THROW(handle.get(), conc::CancellationError);
}

TEST_F(Compaction, DueAtTheThresholdOfTheWindow) {
  // The threshold is 0.5, and the estimate is (12 + 100) × 2 = 224 tokens. In a window of 1,000
  // that stays below 500, while in one of 448 it is exactly half, and reaching the threshold is
  // enough.
  ContextCompactor c(nullptr, "m", 0.5, 6, 1000, true, 100, 2);
  auto messages = chat(3);  // 3 × 4 tokens, scaled 24, plus 200 reserved
  EXPECT_FALSE(c.shouldCompact(messages, 1000, std::nullopt));
  EXPECT_TRUE(c.shouldCompact(messages, 448, std::nullopt));
  // A reported count of 500 reaches half the window by itself, although the estimate is still 224.
  EXPECT_TRUE(c.shouldCompact(messages, 1000, 500));
  EXPECT_FALSE(c.shouldCompact(chat(2), 10, 500)) << "too few messages";
}

TEST(ConversationOrder, OneSystemMessageThenAUserAndObjectArguments) {
  std::vector<ChatMessage> messages{said(ChatRole::assistant, "x"), said(ChatRole::system, "A"),
                                    said(ChatRole::user, "u"), said(ChatRole::system, ""), said(ChatRole::system, "B")};
  // The system messages at 1, 3 and 4 merge into one at the front, joined by an empty line with
  // the empty one skipped. Since an assistant message would come next, a user message is put
  // before it.
  auto normalized = ConversationOrder::normalized(messages);
  ASSERT_EQ(normalized.size(), 4u);
  EXPECT_EQ(normalized[0], said(ChatRole::system, "A\n\nB"));
  EXPECT_EQ(normalized[1], said(ChatRole::user, "Continue the task described above."));
  EXPECT_EQ(normalized[2], messages[0]);
  EXPECT_EQ(normalized[3], messages[2]);

  // The inserted user message takes position 0, so the calls start at 1. Valid JSON that is not an
  // object becomes {}, while blank arguments and an object with spaces round it stay as they are.
  auto calls = ConversationOrder::normalized(
      {callingTool("a", "glob", "[1,2]"), callingTool("b", "glob", "   "), callingTool("c", "glob", " {\"p\":1} ")});
  EXPECT_EQ((*calls[1].toolCalls)[0].function.arguments, "{}");
  EXPECT_EQ((*calls[2].toolCalls)[0].function.arguments, "   ");
  EXPECT_EQ((*calls[3].toolCalls)[0].function.arguments, " {\"p\":1} ");
  EXPECT_TRUE(ConversationOrder::normalized({}).empty());
}

}  // namespace
