/*
 * Exercises the path from chat messages to stored notes about the user: choosing the text to read,
 * building the request, parsing the answer and saving the result. Parsing and request building are
 * called directly. Whole passes run as pool tasks, against a scripted engine or through the real
 * client to a local server. The fixture's chat store and memory store share one database, and a
 * pass links them through a cursor per thread: messages up to it are not read again. Tests
 * therefore add messages, run a pass, and compare the outcome with the notes, the counters and the
 * cursor.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <EngineKit/EngineClient.hpp>
#include <conc/CancellationToken.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <sql/Error.hpp>
#include <sql/Migrator.hpp>

#include <http/Client.hpp>
#include <nlohmann/json.hpp>

#include <ChatKit/memory/MemoryExtractor.hpp>
#include <ChatKit/memory/MemoryMigrations.hpp>
#include <ChatKit/memory/MemoryStore.hpp>

#include "../ChatStoreHarness.hpp"
#include "support/FakeLlamaServer.hpp"
#include "../turn/ScriptedEngine.hpp"

using ChatKit::MemoryKind;
using ChatKit::MemoryScope;
using ChatKit::MemoryStore;
using ChatKit::UUID;
using EngineKit::ChatRole;
namespace MemoryExtractor = ChatKit::MemoryExtractor;

namespace ChatKitTests {
namespace {

using MemoryCandidate = ChatKit::MemoryExtractor::Candidate;

std::vector<MemoryCandidate> parsedFrom(const std::string& answer) { return MemoryExtractor::parse(answer); }

TEST(MemoryExtractorParse, AnswersOfEveryShape) {
  const MemoryCandidate tea{MemoryKind::fact, "The user likes tea."};
  const MemoryCandidate dog{MemoryKind::profile, "The user has a dog."};
  struct Case {
    std::string answer;
    std::vector<MemoryCandidate> expected;
  };
  // Reasoning is dropped first, closed or not, so an array inside it never counts. Fences and
  // prose around the array are ignored. In an object holding several arrays, the one under "a" is
  // taken although "b" is written first. Bare strings become facts, and kinds match in any letter
  // case. An entry whose "text" is a number is skipped whole; its "fact" is not used instead.
  const Case cases[] = {
      {"<think>[{\"text\":\"The user is hidden\"}]</think>[]", {}},
      {"[] <think>unclosed [\"The user likes tea.\"]", {}},
      {"Here you go:\n```json\n[{\"kind\":\"Profile\",\"text\":\"The user has a dog.\"}]\n```", {dog}},
      {"{\"memories\":[\"The user likes tea.\"]}", {tea}},
      {"{\"b\":[\"The user likes tea.\"],\"a\":[{\"kind\":\"profile\",\"text\":\"The user has a dog.\"}]}", {dog}},
      {"[\"The user likes tea.\", {\"fact\":\"The user has a dog.\",\"kind\":\"PROFILE\"},"
       " {\"text\":42,\"fact\":\"The user skips.\"}, 7, {\"kind\":\"fact\"}]",
       {tea, dog}},
      {"[\"The user's name is not specified.\", \"The user is asking about Rust.\", \"Likes long walks.\","
       " \"The user\", \"the USER likes tea.\", \"THE USER LIKES TEA.\", {\"kind\":\"hobby\",\"text\":\"- 'The user "
       "likes tea.'\"}]",
       {{MemoryKind::fact, "The user"}, {MemoryKind::fact, "the USER likes tea."}}},
  };
  // In the last row, sentences about missing details or the current question are dropped, as are
  // those that don't start with "The user" in some letter case. Repeats are found ignoring case,
  // bullets and quotes, and the first spelling, "the USER likes tea.", is the one kept.
  for (const auto& c : cases) EXPECT_EQ(parsedFrom(c.answer), c.expected) << c.answer;

  // An answer without a readable array is an error, whereas "[]" is a valid way to say there is
  // nothing to keep. The last text fails because its unclosed reasoning block swallows the array.
  for (const char* bad : {"", "no array here", "[1, 2", "<think>[\"The user x y\"]"})
    EXPECT_THROW(parsedFrom(bad), MemoryExtractor::ParseError) << bad;

  // The number makes each of the twelve notes distinct, so none falls out as a repeat. Only the
  // first eight, 0 to 7, survive the cap.
  std::string twelve = "[";
  for (int i = 0; i < 12; ++i)
    twelve += (i ? "," : "") + std::string("\"The user owns ") + std::to_string(i) + " cats\"";
  auto eight = parsedFrom(twelve + "]");
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back().text, "The user owns 7 cats");
}

TEST(MemoryExtractorPrompt, UserTextLimitsAndTheRequest) {
  auto message = [](std::int64_t seq, ChatRole role, std::string content) {
    return ChatKit::StoredMessage(UUID::random(), UUID::random(), seq, role, std::move(content), std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  ChatKit::Date{});
  };
  std::vector<ChatKit::StoredMessage> five;
  // One letter per message makes it visible in the result which messages were kept and where each
  // was cut.
  for (int i = 0; i < 5; ++i) five.push_back(message(i, ChatRole::user, std::string(2'000, char('a' + i))));
  // The cursor -1 lies before seq 0, so all five messages are unread. Each is cut from 2000 to
  // 1500 characters, and the newest four stay, oldest first; the "a" message is the one given up.
  auto text = MemoryExtractor::userText(five, -1);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(1'500, 'b') + "\n\n" + std::string(1'500, 'c') + "\n\n" + std::string(1'500, 'd') +
                       "\n\n" + std::string(1'500, 'e'));
  // A single message gets no more room than one among many: 9000 characters still shrink to 1500.
  EXPECT_EQ(MemoryExtractor::userText({message(1, ChatRole::user, std::string(9'000, 'x'))}, -1),
            std::string(1'500, 'x'));
  auto archived = message(3, ChatRole::user, "old");
  archived.archivedAt = ChatKit::Date{};
  // Every message is ruled out for its own reason: seq 1 is not past the cursor, 2 is the
  // assistant's, 3 is archived and 4 is empty. The result is then no text at all instead of an
  // empty one.
  EXPECT_FALSE(MemoryExtractor::userText({message(1, ChatRole::user, "read"), message(2, ChatRole::assistant, "a"),
                                          archived, message(4, ChatRole::user, "")},
                                         1));

  auto plain = MemoryExtractor::request("helper", "I am Ada", false);
  // The 24 are one system message, eleven example pairs of user text and answer, and the text to
  // read. Adding an example raises the count by two here and in the local server test.
  ASSERT_EQ(plain.messages.size(), 24u);
  EXPECT_EQ(plain.messages.front().role, ChatRole::system);
  EXPECT_EQ(plain.messages.front().content, std::string(MemoryExtractor::instructions));
  EXPECT_TRUE(plain.messages.front().content.starts_with("List what the user says about themselves that is worth"));
  EXPECT_EQ(plain.messages[1].content, "I'm a teacher in Bristol and I mostly code in Go. How do I read a file?");
  EXPECT_EQ(plain.messages[2].content,
            "[{\"kind\":\"profile\",\"text\":\"The user is a teacher.\"},{\"kind\":\"profile\",\"text\":\"The user "
            "lives in Bristol.\"},{\"kind\":\"profile\",\"text\":\"The user mostly codes in Go.\"}]");
  // The second example answers with an empty array, which shows the model the form parse accepts
  // when nothing is worth keeping.
  EXPECT_EQ(plain.messages[4].content, "[]");
  EXPECT_EQ(plain.messages.back().content, "I am Ada");
  EXPECT_EQ(plain.temperature, 0.1);
  EXPECT_EQ(plain.maxTokens, 400);
  EXPECT_TRUE(plain.stream);
  EXPECT_FALSE(plain.responseFormat);
  EXPECT_FALSE(plain.topP);
  ASSERT_TRUE(plain.chatTemplateKwargs);
  EXPECT_EQ(plain.chatTemplateKwargs->at("enable_thinking"), EngineKit::JSONValue(false));
  auto schema = MemoryExtractor::request("apple-foundation", "x", true);
  ASSERT_TRUE(schema.responseFormat);
  EXPECT_EQ(schema.responseFormat->name, "memories");
  EXPECT_TRUE(schema.responseFormat->strict);
  EXPECT_EQ(schema.responseFormat->schema, MemoryExtractor::schema());
}

// Each test gets a fresh fixture with its own stores. The members are destroyed in reverse order,
// so the memory store goes before the chat store whose database it was built on.
class MemoryExtraction : public ::testing::Test {
 protected:
  StoreHarness chats;
  // Empty until SetUp has created the memory tables; it must not be dereferenced before that.
  std::optional<MemoryStore> memories;
  conc::ThreadPool pool{2};
  MemoryScope scope = MemoryScope::global();

  void SetUp() override {
    sql::Migrator migrator;
    ChatKit::MemoryMigrations::registerMigrations(migrator);
    migrator.migrate(*chats.db);
    memories.emplace(*chats.db);
  }

  UUID threadWith(const std::vector<std::pair<ChatRole, std::string>>& messages, bool isPrivate = false) {
    auto thread = chats->createThread(isPrivate, std::nullopt, std::nullopt, "Chat");
    for (const auto& [role, content] : messages) chats->appendMessage(role, content, thread.id);
    return thread.id;
  }

  // Needs a thread with at least one message, since back() on an empty list is undefined.
  std::int64_t lastSeq(const UUID& thread) { return chats->messages(thread).back().seq; }

  // Runs one pass to its end on the pool. get() blocks and rethrows what the pass threw, which is
  // how the failure tests can expect exceptions from this call, and the wait keeps the borrowed
  // engine alive for as long as the task uses it.
  MemoryExtractor::Outcome pass(const UUID& thread, const ScriptedEngine& engine,
                                std::optional<ChatKit::MemoryEmbedder> embedder = std::nullopt) {
    return conc::spawn(pool, MemoryExtractor::extract(thread, *chats, *memories, engine, "helper", std::move(embedder),
                                                      scope, false))
        .get();
  }
};

TEST_F(MemoryExtraction, APassAddsUpdatesAndCountsDuplicatesThenMovesTheCursor) {
  auto thread = threadWith({{ChatRole::user, "I'm 30 and I live in Oslo."}, {ChatRole::assistant, "Nice."}});
  // Each inner list answers one request, in order. The first answer is split between two array
  // entries, so it can be parsed only once its pieces are joined.
  ScriptedEngine engine({{Step::text("[{\"kind\":\"profile\",\"text\":\"The user is 30 years old.\"},"),
                          Step::text("\"The user lives in Oslo.\"]")},
                         {Step::text("[\"The user is 31 years old.\", \"The user lives in Oslo.\"]")}});
  auto first = pass(thread, engine);
  ASSERT_EQ(first.added.size(), 2u);
  EXPECT_EQ(first.added[0].kind, MemoryKind::profile);
  EXPECT_EQ(first.added[0].sourceSession, thread);
  EXPECT_EQ(first.added[0].scope, "global");
  // The cursor lands on the assistant's reply, the last message, although only the user's text was
  // sent to the engine.
  EXPECT_EQ(memories->cursor(thread), lastSeq(thread));
  EXPECT_EQ(engine.requests().back().messages.back().content, "I'm 30 and I live in Oslo.");

  // Nothing new: skipped, without asking and without counting.
  EXPECT_EQ(pass(thread, engine), MemoryExtractor::Outcome::skippedPass());
  EXPECT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(memories->stats().extractions, 1);

  chats->appendMessage(ChatRole::user, "I just turned 31.", thread);
  auto second = pass(thread, engine);
  // "31 years old" is close enough to the stored "30 years old" to replace its text under the same
  // id, so it counts as an update. The Oslo note matches a stored one and counts as a duplicate.
  EXPECT_TRUE(second.added.empty());
  EXPECT_EQ(second.updated, std::vector<UUID>{first.added[0].id});
  EXPECT_EQ(second.duplicates, 1);
  EXPECT_EQ(memories->item(first.added[0].id)->text, "The user is 31 years old.");
  EXPECT_EQ(engine.requests().back().messages.back().content, "I just turned 31.");
  EXPECT_EQ(memories->cursor(thread), lastSeq(thread));
  EXPECT_EQ(memories->stats().extractions, 2);

  // Only an assistant reply is new: the cursor moves without asking.
  chats->appendMessage(ChatRole::assistant, "Happy birthday!", thread);
  // A skipped pass can still move the cursor: the reply holds nothing to extract, and going past
  // it spares the next pass from looking at it again.
  EXPECT_TRUE(pass(thread, engine).skipped);
  EXPECT_EQ(memories->cursor(thread), lastSeq(thread));
  EXPECT_EQ(engine.requests().size(), 2u);
}

TEST_F(MemoryExtraction, FailuresCountOnceCancellationsNotAndTheCursorStays) {
  auto thread = threadWith({{ChatRole::user, "I keep bees."}});
  // One script for each of the four passes below: an engine error, an answer that can't be parsed,
  // a cancellation, and a good answer that can't be stored.
  ScriptedEngine engine({{Step::failure(std::runtime_error("engine down"))},
                         {Step::text("no array")},
                         {Step::failure(conc::CancellationError{})},
                         {Step::text("[\"The user keeps bees.\"]")}});
  EXPECT_THROW(pass(thread, engine), std::runtime_error);
  EXPECT_EQ(memories->stats().extractionFailures, 1);
  EXPECT_THROW(pass(thread, engine), MemoryExtractor::ParseError);
  EXPECT_EQ(memories->stats().extractionFailures, 2);
  EXPECT_THROW(pass(thread, engine), conc::CancellationError);
  EXPECT_EQ(memories->stats().extractionFailures, 2);
  // -1 is the cursor of a thread no pass has finished. Since it stays there, every retry reads the
  // same message again and nothing is lost to a failure.
  EXPECT_EQ(memories->cursor(thread), -1);

  // A store error after the answer leaves the cursor where it was.
  chats.db->write([](sql::Connection& c) { c.executeScript("DROP TABLE memory_item"); });
  // The answer itself is good, so the error comes from the dropped table. Moving the cursor before
  // the notes are stored would lose them here.
  EXPECT_THROW(pass(thread, engine), sql::Error);
  EXPECT_EQ(memories->cursor(thread), -1);
}

// A pass cancelled while its embedding request waits on the engine: the
// request is cut off and the pass ends as cancelled, storing nothing, not the
// memory without its vector.
TEST_F(MemoryExtraction, ACancelledEmbeddingEndsThePassWithoutStoringIt) {
  using TestSupport::FakeLlamaServer;
  http::Client warmUp;  // the HTTP library's per-thread set-up, done on this thread
  FakeLlamaServer server(ORVANE_FAKE_LLAMA_SERVER);
  ASSERT_NE(server.port(), 0);
  // The pause of 60 seconds is twice the 30 second deadline below, so the embedding request is
  // still open when the pass is cancelled.
  auto waiting = FakeLlamaServer::streamed({{{"pause_ms", 60000}}});
  waiting["route"] = "/v1/embeddings";
  server.enqueue({waiting});
  // The client is given a pointer to this pool, so the pool is declared first and outlives the
  // client variable.
  conc::ThreadPool streams(1);
  auto client = std::make_shared<const EngineKit::EngineClient>(EngineKit::EngineClient::baseURL(server.port()), true,
                                                                std::map<std::string, std::string>{}, &streams);
  auto thread = threadWith({{ChatRole::user, "I keep bees."}});
  ScriptedEngine engine({{Step::text("[\"The user keeps bees.\"]")}});
  // Spawned here instead of through pass(), which would block until the end and leave no handle to
  // cancel.
  auto running = conc::spawn(pool, MemoryExtractor::extract(thread, *chats, *memories, engine, "helper",
                                                            ChatKit::MemoryEmbedder::overEngine("embedder", client),
                                                            scope, false));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Cancelling must wait until the server has recorded the embedding request; any sooner and the
  // pass could end at an earlier step, which would not test the embedding. The deadline turns a
  // request that never arrives into a failed assertion instead of a hang.
  while (server.requestBodies("/v1/embeddings").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(server.requestBodies("/v1/embeddings").empty());
  running.cancel();
  EXPECT_THROW(running.get(), conc::CancellationError);
  EXPECT_TRUE(memories->items(std::vector{scope}).empty());
  EXPECT_EQ(memories->cursor(thread), -1);
  // Neither the notes, the cursor nor the count shows a trace of the pass, so a later one starts
  // from the same message.
  EXPECT_EQ(memories->stats().extractions, 0);
}

// Two passes through the real engine client against the llama-server
// stand-in on 127.0.0.1: the requests it recorded (without and with the
// schema) and the notes stored from its streamed answers.
TEST_F(MemoryExtraction, PassesThroughTheEngineClientAgainstALocalServer) {
  using TestSupport::FakeLlamaServer;
  http::Client warmUp;  // the HTTP library's per-thread set-up, done on this thread
  FakeLlamaServer server(ORVANE_FAKE_LLAMA_SERVER);
  ASSERT_NE(server.port(), 0);
  conc::ThreadPool streams(1);
  const EngineKit::EngineClient client(EngineKit::EngineClient::baseURL(server.port()), true, {}, &streams);
  // Like pass(), but with the real client and a choice of schema. Waiting in get() keeps the
  // captured references valid while the task runs.
  auto passWith = [&](const UUID& thread, bool useSchema) {
    return conc::spawn(pool, MemoryExtractor::extract(thread, *chats, *memories, client, "helper-model", std::nullopt,
                                                      scope, useSchema))
        .get();
  };

  auto thread = threadWith({{ChatRole::user, "I'm a nurse and I have two cats."}, {ChatRole::assistant, "Nice."}});
  // The reasoning block and the array arrive in three pieces, the first breaking off in the middle
  // of an object, so no piece is valid JSON by itself.
  server.enqueue({FakeLlamaServer::streamed({{{"content", "<think>The user said two things.</think>[{\"kind\":"}},
                                             {{"content", "\"profile\",\"text\":\"The user is a nurse.\"},"}},
                                             {{"content", "\"The user has two cats.\"]"}}})});
  auto first = passWith(thread, false);
  ASSERT_EQ(first.added.size(), 2u);
  chats->appendMessage(ChatRole::user, "I moved to Lisbon last year.", thread);
  // Queued only now, after the first pass has used up its own answer, so each pass meets the
  // answer meant for it.
  server.enqueue({FakeLlamaServer::streamed(
      {{{"content", "[{\"kind\":\"episode\",\"text\":\"The user moved to Lisbon last year.\"}]"}}})});
  auto second = passWith(thread, true);
  ASSERT_EQ(second.added.size(), 1u);

  auto requests = server.requestBodies();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& body : requests) {
    EXPECT_EQ(body.at("model"), "helper-model");
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_EQ(body.at("temperature").get<double>(), 0.1);
    EXPECT_EQ(body.at("max_tokens"), 400);
    EXPECT_EQ(body.at("chat_template_kwargs"), nlohmann::json({{"enable_thinking", false}}));
    const auto& messages = body.at("messages");
    // An assertion and not an expectation, because the fixed indexes below, up to 23, need all 24
    // messages to be there.
    ASSERT_EQ(messages.size(), 24u);
    EXPECT_EQ(messages[0].at("role"), "system");
    EXPECT_EQ(messages[0].at("content"), std::string(MemoryExtractor::instructions));
    EXPECT_EQ(messages[1].at("role"), "user");
    EXPECT_EQ(messages[1].at("content"), MemoryExtractor::examples().front().first);
    EXPECT_EQ(messages[2].at("role"), "assistant");
    EXPECT_EQ(messages[2].at("content"), MemoryExtractor::examples().front().second);
    EXPECT_EQ(messages[23].at("role"), "user");
  }
  EXPECT_EQ(requests[0].at("messages")[23].at("content"), "I'm a nurse and I have two cats.");
  // The second request carries only the message added after the first pass, as the cursor had
  // already gone past the others.
  EXPECT_EQ(requests[1].at("messages")[23].at("content"), "I moved to Lisbon last year.");
  EXPECT_FALSE(requests[0].contains("response_format"));
  // Spelled out by hand instead of taken from MemoryExtractor::schema(), so a change to the schema
  // shows up as a difference here.
  const auto itemSchema = nlohmann::json::parse(R"({"type": "object",
      "properties": {"kind": {"type": "string", "enum": ["profile", "fact", "episode"]}, "text": {"type": "string"}},
      "required": ["kind", "text"], "additionalProperties": false})");
  // nlohmann::json turns a braced list of pairs that each start with a string into an object,
  // which is why these nested braces compare equal to the recorded body.
  EXPECT_EQ(requests[1].at("response_format"),
            nlohmann::json(
                {{"type", "json_schema"},
                 {"json_schema",
                  {{"name", "memories"}, {"strict", true}, {"schema", {{"type", "array"}, {"items", itemSchema}}}}}}));

  // The notes, as the SQLite file now holds them.
  std::vector<std::pair<MemoryKind, std::string>> stored;
  for (const auto& item : memories->items()) {
    EXPECT_EQ(item.sourceSession, thread);
    EXPECT_EQ(item.scope, "global");
    stored.emplace_back(item.kind, item.text);
  }
  // Sorted by text so that the comparison doesn't depend on the order in which the store returns
  // its items.
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(stored, (std::vector<std::pair<MemoryKind, std::string>>{
                        {MemoryKind::fact, "The user has two cats."},
                        {MemoryKind::profile, "The user is a nurse."},
                        {MemoryKind::episode, "The user moved to Lisbon last year."},
                    }));
  EXPECT_EQ(memories->cursor(thread), lastSeq(thread));
  EXPECT_EQ(memories->stats().extractions, 2);
}

TEST_F(MemoryExtraction, PrivateThreadsAndHistoryOffAreNeverRead) {
  auto secret = threadWith({{ChatRole::user, "I am Ada."}}, true);
  // There is no answer to give, and the check on requests() at the end proves that none of the
  // three passes asked for one.
  ScriptedEngine engine(std::vector<ScriptedEngine::Script>{});
  EXPECT_EQ(pass(secret, engine), MemoryExtractor::Outcome::skippedPass());
  // An id that belongs to no thread is skipped quietly, not reported as an error.
  EXPECT_EQ(pass(UUID::random(), engine), MemoryExtractor::Outcome::skippedPass());

  StoreHarness noHistory(true, false);
  auto thread = noHistory->createThread(false, std::nullopt, std::nullopt, "Chat");
  // Called directly because pass() is tied to the fixture's chat store, while this thread lives in
  // the one without history.
  auto outcome = conc::spawn(pool, MemoryExtractor::extract(thread.id, *noHistory, *memories, engine, "helper",
                                                            std::nullopt, scope, false))
                     .get();
  EXPECT_TRUE(outcome.skipped);
  EXPECT_TRUE(engine.requests().empty());
  // Unlike the skip after an assistant's reply, skipping a private thread leaves its cursor
  // unmoved.
  EXPECT_EQ(memories->cursor(secret), -1);
}

}  // namespace
}  // namespace ChatKitTests
