// Web search rounds in a chat turn against a scripted engine and a scripted
// search: tool calls streamed in pieces, the searching and content updates,
// the tool messages sent back, the citations stored with the reply, the
// round limit and its ceiling, cancellation during the calls, and the turns
// that offer no tool or run no round.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ChatKit/turn/TurnRunner.hpp>

#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

using ChatKit::ChatWebSearch;
using ChatKit::GenerationSettings;
using ChatKit::MessagePart;
using ChatKit::TurnRunner;
using ChatKit::TurnUpdate;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;
using EngineKit::ChatToolCallDelta;
using Script = ScriptedEngine::Script;

// What the scripted search was asked, and what it answers: per query the
// hits of `hits` (all of them when the query has no entry).
struct SearchLog {
  std::mutex mutex;
  std::vector<std::string> queries;
  std::map<std::string, std::vector<ChatWebSearch::Hit>> hits;
  std::function<void()> duringSearch;
};

conc::Task<ChatWebSearch::Result> scriptedSearch(std::shared_ptr<SearchLog> log, std::string query) {
  std::vector<ChatWebSearch::Hit> hits;
  std::function<void()> during;
  {
    std::lock_guard lock(log->mutex);
    log->queries.push_back(query);
    hits = log->hits[query];
    during = log->duringSearch;
  }
  if (during) during();
  co_return ChatWebSearch::Result{"results for " + query, hits};
}

Step callPiece(std::optional<std::int64_t> index, std::optional<std::string> id, std::optional<std::string> name,
               std::optional<std::string> arguments) {
  EngineKit::ChatChunk chunk;
  ChatToolCallDelta d;
  d.index = index;
  d.id = std::move(id);
  d.function = ChatToolCallDelta::Function{std::move(name), std::move(arguments)};
  chunk.toolCalls.push_back(std::move(d));
  return Step::of(std::move(chunk));
}

// One whole web_search call at index 0.
Step searchCall(const std::string& query) {
  return callPiece(0, std::nullopt, "web_search", "{\"query\": \"" + query + "\"}");
}

class TurnSearchTest : public TurnTest {
 protected:
  std::shared_ptr<SearchLog> log = std::make_shared<SearchLog>();

  ChatKit::ChatSession::Options withSearch(std::int64_t maxRounds = 3) {
    ChatKit::ChatSession::Options o;
    o.webSearch =
        ChatWebSearch(maxRounds, [log = log](std::string query) { return scriptedSearch(log, std::move(query)); });
    return o;
  }
  std::vector<MessagePart::Citation> storedCitations() { return messages().back().citations(); }
};

TEST_F(TurnSearchTest, ARoundFromCallPiecesInHalvesSearchesAndSendsTheResultsBack) {
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      {Step::text("Let me check. "), callPiece(0, std::nullopt, "web_", "{\"query\": \"weath"),
       callPiece(std::nullopt, std::nullopt, "search", "er Oslo\"}")},
      {Step::text("It rains in Oslo.")},
  });
  auto outcome = run(session(engine, withSearch()).send("Weather in Oslo?", {}, GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();

  EXPECT_EQ(outcome.kinds(), (std::vector<std::size_t>{started, content, searching, content, content, finished}));
  EXPECT_EQ(outcome.updates[1], TurnUpdate::content("Let me check. ", ""));
  EXPECT_EQ(outcome.updates[2], TurnUpdate::searching("weather Oslo"));
  EXPECT_EQ(outcome.updates[3], TurnUpdate::content("", "")) << "the text before the call leaves the reply";
  EXPECT_EQ(log->queries, (std::vector<std::string>{"weather Oslo"}));

  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].tools, ChatWebSearch::tools());
  EXPECT_EQ(requests[1].tools, ChatWebSearch::tools());
  EXPECT_EQ(requests[0].messages.front(),
            ChatMessage(ChatRole::system, ChatWebSearch::systemAddition(std::chrono::system_clock::now())));
  auto expected = requests[0].messages;
  expected.emplace_back(
      ChatRole::assistant, "Let me check. ",
      std::vector<ChatToolCall>{ChatToolCall("call_0", {"web_search", "{\"query\": \"weather Oslo\"}"})});
  expected.emplace_back(ChatRole::tool, "results for weather Oslo", std::nullopt, "call_0", "web_search");
  EXPECT_EQ(requests[1].messages, expected);

  EXPECT_EQ(outcome.last<TurnUpdate::Finished>()->message.content, "It rains in Oslo.");
  EXPECT_EQ(messages().back().content, "It rains in Oslo.");
}

TEST_F(TurnSearchTest, EachCallGetsItsToolMessageInFirstSeenOrder) {
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      {callPiece(1, "id-search", "web_search", "{\"query\": \"tides\"}"), callPiece(0, "id-calc", "calculator", "{}"),
       callPiece(2, "id-empty", "web_search", "{}")},
      {Step::text("Done.")},
  });
  auto outcome = run(session(engine, withSearch()).send("Tides?", {}, GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_EQ(outcome.count<TurnUpdate::Searching>(), 1u);
  EXPECT_EQ(log->queries, (std::vector<std::string>{"tides"}));

  const auto sent = engine->requests().at(1).messages;
  ASSERT_GE(sent.size(), 4u);
  const std::vector<ChatMessage> tail(sent.end() - 4, sent.end());
  EXPECT_EQ(tail[0].toolCalls,
            (std::vector<ChatToolCall>{ChatToolCall("id-search", {"web_search", "{\"query\": \"tides\"}"}),
                                       ChatToolCall("id-calc", {"calculator", "{}"}),
                                       ChatToolCall("id-empty", {"web_search", "{}"})}));
  EXPECT_EQ(tail[1], ChatMessage(ChatRole::tool, "results for tides", std::nullopt, "id-search", "web_search"));
  EXPECT_EQ(tail[2], ChatMessage(ChatRole::tool, "There is no tool named calculator. Only web_search is available.",
                                 std::nullopt, "id-calc", "calculator"));
  EXPECT_EQ(tail[3], ChatMessage(ChatRole::tool, "web_search needs a query.", std::nullopt, "id-empty", "web_search"));
}

TEST_F(TurnSearchTest, HitsBecomeCitationsAfterTheRetrievedPassagesOncePerURL) {
  // A document longer than the retrieval budget gives passage citations.
  std::string text;
  for (int i = 0; i < 150; ++i)
    text += "Tides rise and fall twice a day along the coast number " + std::to_string(i) + ". ";
  const auto source = harness.dir.path / "tides.txt";
  std::ofstream(source) << text;
  const auto attachment = harness->importAttachment(source, thread.id).attachment;

  auto options = withSearch(5);
  options.retrieval = ChatKit::RetrievalContext{2000, nullptr, std::nullopt};
  const std::string longSnippet(500, 'x');
  log->hits["one"] = {{"A", "https://a.example", "first"}, {"B", "https://b.example", longSnippet}};
  log->hits["two"] = {{"B again", "https://b.example", "repeat"}, {"C", "https://c.example", ""}};
  for (int i = 0; i < 30; ++i)
    log->hits["many"].push_back({"P" + std::to_string(i), "https://p.example/" + std::to_string(i), ""});
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      {searchCall("one")}, {searchCall("two")}, {searchCall("many")}, {Step::text("Tides explained.")}});

  auto turn = session(engine, options).send("How do tides work?", {attachment}, GenerationSettings(0.7));
  auto outcome = run(std::move(turn));
  ASSERT_FALSE(outcome.error) << outcome.errorText();

  const auto cited = storedCitations();
  ASSERT_EQ(cited.size(), MessagePart::Citation::maxPerMessage);
  std::size_t passages = 0;
  while (passages < cited.size() && cited[passages].document == "tides.txt") ++passages;
  ASSERT_GE(passages, 1u) << "retrieved passages come first";
  const std::vector<MessagePart::Citation> web(cited.begin() + static_cast<std::ptrdiff_t>(passages), cited.end());
  ASSERT_GE(web.size(), 3u);
  EXPECT_EQ(web[0], (MessagePart::Citation{"Web", "https://a.example", "A \u2014 first"}));
  EXPECT_EQ(web[1], (MessagePart::Citation{"Web", "https://b.example", "B \u2014 " + std::string(396, 'x')}));
  EXPECT_EQ(web[2], (MessagePart::Citation{"Web", "https://c.example", "C"})) << "the repeated URL adds nothing";
  for (std::size_t i = 3; i < web.size(); ++i) EXPECT_EQ(web[i].source, "https://p.example/" + std::to_string(i - 3));
  EXPECT_EQ(messages().back().content, "Tides explained.");
}

TEST_F(TurnSearchTest, TheToolLeavesTheRequestAtTheRoundLimit) {
  for (std::int64_t limit : {1, 2}) {
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{searchCall("a")}, {Step::text("Answer.")}});
    auto outcome = run(session(engine, withSearch(limit)).send("q", {}, GenerationSettings(0.7)));
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    EXPECT_EQ(engine->requests().at(1).tools.has_value(), limit == 2) << limit;
  }
}

TEST_F(TurnSearchTest, AModelThatKeepsCallingIsAnsweredUpToTheCeilingThenItsReplyEnds) {
  std::vector<Script> scripts;
  for (int i = 1; i <= 6; ++i) scripts.push_back({Step::text("Round " + std::to_string(i)), searchCall("q")});
  auto engine = std::make_shared<ScriptedEngine>(std::move(scripts));
  auto outcome = run(session(engine, withSearch(1)).send("q", {}, GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();

  const std::size_t rounds = 1 + TurnRunner::roundsPastLimit;
  EXPECT_EQ(outcome.count<TurnUpdate::Searching>(), rounds);
  ASSERT_EQ(engine->requests().size(), rounds + 1);
  EXPECT_FALSE(engine->requests().back().tools);
  EXPECT_EQ(messages().back().content, "Round " + std::to_string(rounds + 1));
}

TEST_F(TurnSearchTest, CancellingDuringTheCallsWritesTheReplyAndFailsTheTurn) {
  auto engine = std::make_shared<ScriptedEngine>(
      std::vector<Script>{{Step::gate(), Step::thinking("Need data."), Step::text("Looking. "), searchCall("first"),
                           callPiece(1, std::nullopt, "web_search", "{\"query\": \"second\"}")},
                          {Step::text("never sent")}});
  auto turn = session(engine, withSearch()).send("q", {}, GenerationSettings(0.7));
  auto task = turn.task();
  log->duringSearch = [task]() mutable { task.cancel(); };
  auto consumer = conc::spawn(pool, consume(std::move(turn)));
  engine->open();
  auto outcome = consumer.get();

  EXPECT_TRUE(outcome.failedWith<conc::CancellationError>()) << outcome.errorText();
  EXPECT_EQ(log->queries, (std::vector<std::string>{"first"})) << "the second call is skipped";
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(outcome.count<TurnUpdate::Finished>(), 0u);
  const auto stored = messages().back();
  EXPECT_EQ(stored.role, ChatRole::assistant);
  EXPECT_EQ(stored.content, "");
  EXPECT_EQ(stored.reasoning, "Need data.");
}

TEST_F(TurnSearchTest, ARunawayStopRunsNoRound) {
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      {searchCall("a"), Step::text("Answer"), Step::text(std::string(600, '\n'))}, {Step::text("never")}});
  auto outcome = run(session(engine, withSearch()).send("q", {}, GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(outcome.count<TurnUpdate::Searching>(), 0u);
  EXPECT_TRUE(log->queries.empty());
  EXPECT_EQ(outcome.last<TurnUpdate::Finished>()->stats.finishReason, "reply_loop");
}

TEST_F(TurnSearchTest, NoToolIsOfferedForAResponseFormatOrAContinuedReply) {
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::text("{}"), searchCall("a")}});
  auto outcome =
      run(session(engine, withSearch())
              .send("q", {},
                    GenerationSettings(0.7, std::nullopt, std::nullopt, EngineKit::ChatResponseFormat::jsonObject())));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_FALSE(engine->requests().at(0).tools);
  EXPECT_TRUE(engine->requests().at(0).messages.front().role == ChatRole::user) << "no system addition";
  EXPECT_TRUE(log->queries.empty());

  engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::text(" more"), searchCall("a")}});
  outcome = run(session(engine, withSearch()).continueReply(GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_FALSE(engine->requests().at(0).tools);
  EXPECT_TRUE(log->queries.empty());
  EXPECT_EQ(messages().back().content, "{} more");
}

}  // namespace
}  // namespace ChatKitTests
