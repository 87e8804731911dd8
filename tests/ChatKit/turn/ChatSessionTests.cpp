// Chat turns against a scripted engine and a real chat store: what is stored
// when, what is reported, the numbers of a reply, and how a turn ends when the
// engine, the store or the consumer gives up.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <EngineKit/EngineClientError.hpp>

#include <ChatKit/store/ChatStoreError.hpp>
#include <ChatKit/turn/TurnRunner.hpp>

#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

using namespace std::chrono_literals;
using ChatKit::GenerationSettings;
using ChatKit::StoredMessage;
using ChatKit::TurnUpdate;
using EngineKit::ChatChunk;
using EngineKit::ChatRole;
using Script = ScriptedEngine::Script;

// Runs chat turns against a scripted engine and compares what three sides saw: the updates the
// consumer received, the messages left in the store, and the requests the engine was sent. The
// fixture supplies the thread, the model, the thread pool and a clock; handing that clock to the
// engine lets script steps advance it, so measured times are exact. Where order matters, a script
// waits at a gate until the consumer has seen an update, or hangs until the consumer is cancelled.
// This helper builds the chunk that closes a script, with a finish reason and optional numbers.
ChatChunk ending(std::optional<EngineKit::ChatUsage> usage, std::optional<EngineKit::EngineTimings> timings,
                 std::string content = "") {
  ChatChunk c;
  c.content = std::move(content);
  c.finishReason = "stop";
  c.usage = usage;
  c.timings = timings;
  return c;
}

// Sets just the three values the tests compare; the remaining fields keep their defaults, so two
// results with the same arguments are equal.
EngineKit::EngineTimings timings(std::int64_t promptN, std::int64_t predictedN, double perSecond) {
  EngineKit::EngineTimings t;
  t.promptN = promptN;
  t.predictedN = predictedN;
  t.predictedPerSecond = perSecond;
  return t;
}

// ---- one turn

TEST_F(TurnTest, SendStoresTheExchangeAndReportsTheReplyAsItGrows) {
  EngineKit::PromptProgress reading{12, 4, 8, 3.5};
  ChatChunk progressOnly;
  progressOnly.promptProgress = reading;
  // The clock gains 250 ms before any output and 1500 ms between reasoning and text. The gate
  // holds the script until the consumer has seen the reasoning; without it the clock could move on
  // before the turn had noted when the reasoning began.
  auto engine = std::make_shared<ScriptedEngine>(
      std::vector<Script>{{Step::advance(250ms), Step::of(progressOnly), Step::thinking("Let me see."), Step::gate(),
                           Step::advance(1500ms), Step::text("Hello"), Step::text(""), Step::text(" there"),
                           Step::of(ending(EngineKit::ChatUsage{20, 3, 23}, timings(19, 2, 41.5)))}},
      &clock);
  std::vector<EngineKit::EngineTimings> told;
  ChatKit::ChatSession::Options options;
  // The lambda is a coroutine, so its captures live in the lambda object and not in the
  // coroutine's frame. The session's options keep that object, and told is declared before the
  // session so that it outlives it.
  options.onTimings = [&told](EngineKit::EngineTimings t) -> conc::Task<void> {
    told.push_back(t);
    co_return;
  };
  auto s = session(engine, std::move(options));

  auto outcome = run(s.send("What is up?\nsecond line", {}, GenerationSettings(0.7)), [&](const TurnUpdate& u) {
    // The first content update carries reasoning and no text yet, which is the moment to let the
    // script go on.
    if (auto c = u.get<TurnUpdate::Content>(); c && c->text.empty()) engine->open();
  });
  ASSERT_FALSE(outcome.error) << outcome.errorText();

  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  const StoredMessage& user = stored[0];
  const StoredMessage& reply = stored[1];
  EXPECT_EQ(user.role, ChatRole::user);
  EXPECT_EQ(user.content, "What is up?\nsecond line");
  EXPECT_EQ(user.modelID, "tiny-model");
  EXPECT_FALSE(user.engineID);
  EXPECT_EQ(reply.role, ChatRole::assistant);
  EXPECT_EQ(reply.content, "Hello there");
  EXPECT_EQ(reply.reasoning, "Let me see.");
  EXPECT_EQ(reply.engineID, "mlx");
  EXPECT_EQ(reply.engineVersion, "1.2.0");
  // Usage said 20 and 3 while the timings said 19 and 2: the counts come from usage, and the speed
  // below comes from the timings.
  EXPECT_EQ(reply.tokensIn, 20);
  EXPECT_EQ(reply.tokensOut, 3);
  EXPECT_EQ(reply.tokPerS, 41.5);
  // The first token here is the reasoning piece, so the wait ends at 250 ms and does not include
  // the later 1500 ms.
  EXPECT_EQ(reply.firstTokenMs, 250);
  EXPECT_EQ(reply.reasoningMs, 1500);  // from the first reasoning piece to the first reply piece

  auto t = harness->thread(thread.id).value();
  EXPECT_EQ(t.title, "What is up?");
  EXPECT_EQ(t.modelID, "tiny-model");

  // The three content updates are the reasoning, "Hello" and "Hello there". Neither the empty
  // piece nor the closing chunk produces one.
  EXPECT_EQ(outcome.kinds(), (std::vector<std::size_t>{started, progress, content, content, content, finished}));
  // Dates read back from the database are exact to about a microsecond.
  auto sameDate = [](StoredMessage m, const StoredMessage& as) {
    m.createdAt = as.createdAt;
    return m;
  };
  auto first = outcome.updates[0].get<TurnUpdate::Started>();
  EXPECT_EQ(sameDate(user, first->user), first->user);
  EXPECT_EQ(first->assistant.content, "");
  // The reply has its id from the start: the empty placeholder announced by Started is the same
  // message that is later filled.
  EXPECT_EQ(first->assistant.id, reply.id);
  EXPECT_EQ(*outcome.updates[1].get<TurnUpdate::Progress>(), TurnUpdate::Progress{reading});
  // A content update carries the whole text and reasoning so far, not the latest piece, so a
  // consumer can replace what it shows.
  EXPECT_EQ(*outcome.updates[3].get<TurnUpdate::Content>(), (TurnUpdate::Content{"Hello", "Let me see."}));
  EXPECT_EQ(*outcome.updates[4].get<TurnUpdate::Content>(), (TurnUpdate::Content{"Hello there", "Let me see."}));
  auto done = outcome.last<TurnUpdate::Finished>();
  EXPECT_EQ(sameDate(reply, done->message), done->message);
  EXPECT_EQ(done->stats, (ChatKit::TurnStats{20, 3, 41.5, "Let me see.", 1500, 250, "stop"}));
  // The callback gets the engine's timings unchanged, with 19 and 2, and not the counts taken from
  // usage.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], timings(19, 2, 41.5));

  auto request = engine->requests().at(0);
  EXPECT_EQ(request.model, "tiny-model");
  // The empty placeholder is already stored for the reply but is not sent to the engine as part of
  // the conversation.
  EXPECT_EQ(request.messages, (std::vector<EngineKit::ChatMessage>{{ChatRole::user, "What is up?\nsecond line"}}));
  EXPECT_TRUE(request.stream);
  EXPECT_EQ(request.temperature, 0.7);
}

TEST_F(TurnTest, TokenCountsComeFromUsageElseFromTimingsElseStayUnknown) {
  struct Case {
    std::optional<EngineKit::ChatUsage> usage;
    std::optional<EngineKit::EngineTimings> timings;
    std::optional<std::int64_t> in, out;
    std::optional<double> speed;
  };
  // The first row gives both sources different counts, so 30 and 4 show that usage wins. In the
  // third row usage has a total but no separate counts, so 29 and 3 come from the timings. The
  // fourth has no timings, and the speed stays unknown instead of being worked out from the clock.
  const Case cases[] = {
      {EngineKit::ChatUsage{30, 4, 34}, timings(29, 3, 10), 30, 4, 10.0},
      {std::nullopt, timings(29, 3, 10), 29, 3, 10.0},
      {EngineKit::ChatUsage{std::nullopt, std::nullopt, 9}, timings(29, 3, 10), 29, 3, 10.0},
      {EngineKit::ChatUsage{30, 4, 34}, std::nullopt, 30, 4, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::of(ending(c.usage, c.timings, "ok"))}});
    auto outcome = run(session(engine).send("hi", {}, GenerationSettings(0.7)));
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    const auto& stats = outcome.last<TurnUpdate::Finished>()->stats;
    EXPECT_EQ(stats.tokensIn, c.in);
    EXPECT_EQ(stats.tokensOut, c.out);
    EXPECT_EQ(stats.tokPerS, c.speed);
  }
}

// With no reply text to mark the end of the reasoning, the time runs to the end of the turn: 1234
// ms. The clock has not moved before the first piece, so the first token is at 0. The script has
// no closing chunk, and the turn still finishes without an error.
TEST_F(TurnTest, AReasoningOnlyReplyTimesItsReasoningToTheEnd) {
  auto engine = std::make_shared<ScriptedEngine>(
      std::vector<Script>{{Step::thinking("Hmm"), Step::gate(), Step::advance(1234ms), Step::thinking(", well")}},
      &clock);
  auto outcome = run(session(engine).send("hi", {}, GenerationSettings(0.7)), [&](const TurnUpdate& u) {
    // Matching the exact reasoning "Hmm" opens the gate once; the later update reads "Hmm, well".
    if (auto c = u.get<TurnUpdate::Content>(); c && c->reasoning == "Hmm") engine->open();
  });
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  const auto& stats = outcome.last<TurnUpdate::Finished>()->stats;
  EXPECT_EQ(stats.reasoning, "Hmm, well");
  EXPECT_EQ(stats.reasoningMs, 1234);
  EXPECT_EQ(stats.firstTokenMs, 0);
  EXPECT_EQ(messages().back().content, "");
}

// Every write of a message's content, in order, logged by the database itself.
constexpr const char* contentWriteLog = R"sql(
  CREATE TABLE content_writes(n INTEGER PRIMARY KEY, content TEXT);
  CREATE TRIGGER log_content_write AFTER UPDATE OF content ON message
  BEGIN INSERT INTO content_writes(content) VALUES (NEW.content); END;
)sql";

TEST_F(TurnTest, TheReplyIsWrittenAtEveryChunkWithNoIntervalAndOnlyAtTheEndWithALongOne) {
  ChatChunk progressOnly;
  progressOnly.promptProgress = EngineKit::PromptProgress{3, 0, 3, std::nullopt};
  const Script script{Step::text("A"), Step::of(progressOnly), Step::text("B"), Step::thinking("r")};
  // SQLite fires an UPDATE OF trigger when a statement sets the column, even to the value it
  // already had, so repeated writes of the same text are logged too. The inserts of the user
  // message and the placeholder are not.
  sql(contentWriteLog);
  // Returns the logged contents in order and empties the log, so that the second turn is counted
  // from zero.
  auto writes = [&] {
    std::vector<std::string> out;
    harness.db->read([&](sql::Connection& c) {
      for (auto& row : c.fetchAll("SELECT content FROM content_writes ORDER BY n"))
        out.push_back(row.get<std::string>(0));
    });
    sql("DELETE FROM content_writes;");
    return out;
  };

  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{script, script});
  ASSERT_FALSE(run(session(engine, flushEvery(0s)).send("x", {}, GenerationSettings(0.7))).error);
  // Each chunk writes, even one without text; then the final write.
  EXPECT_EQ(writes(), (std::vector<std::string>{"A", "A", "AB", "AB", "AB"}));

  // An hour never passes during the test, so the single write is the final one.
  ASSERT_FALSE(run(session(engine, flushEvery(1h)).send("y", {}, GenerationSettings(0.7))).error);
  EXPECT_EQ(writes(), (std::vector<std::string>{"AB"}));
}

// Continues a stored reply that already has numbers. New output tokens are added to the old ones,
// 10 + 4 = 14, while the first-token time, the reasoning and its duration stay those of the first
// attempt, as the new part brings no reasoning.
TEST_F(TurnTest, AContinuedReplyJoinsItsNewTextAndAddsToItsNumbers) {
  add(ChatRole::user, "Tell me a story");
  StoredMessage user = messages().back();
  StoredMessage partial = add(ChatRole::assistant, "Once upon a time,");
  ChatKit::TurnStats old{12, 10, 5.0, "plan", 40, 77, std::nullopt};
  harness->finishMessage(partial.id, thread.id, partial.content, old);
  // Read back after the numbers were stored, so that the turn is given the message together with
  // them.
  partial = messages().back();

  auto engine = std::make_shared<ScriptedEngine>(
      std::vector<Script>{{Step::text("there"), Step::of(ending(EngineKit::ChatUsage{50, 4, 54}, std::nullopt))}});
  auto outcome = run(runTurn(session(engine), user, partial));
  ASSERT_FALSE(outcome.error) << outcome.errorText();

  // No new message: the continued one grows.
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, partial.id);
  // The space comes from the separator rule: the old text ends in a comma and the new piece begins
  // with a letter.
  EXPECT_EQ(stored[1].content, "Once upon a time, there");
  const auto& stats = outcome.last<TurnUpdate::Finished>()->stats;
  EXPECT_EQ(stats.tokensOut, 14);
  EXPECT_EQ(stats.firstTokenMs, 77);
  EXPECT_EQ(stats.reasoning, "plan");
  EXPECT_EQ(stats.reasoningMs, 40);
  // The texts of the continued reply come first.
  EXPECT_EQ(*outcome.updates[1].get<TurnUpdate::Content>(), (TurnUpdate::Content{"Once upon a time,", "plan"}));

  // The partial reply goes out as the assistant's words, followed by a user message asking to go
  // on. That request is not stored, which is why the thread still has two messages.
  auto sent = engine->requests().at(0).messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], EngineKit::ChatMessage(ChatRole::assistant, "Once upon a time,"));
  EXPECT_EQ(sent[2], EngineKit::ChatMessage(ChatRole::user, std::string(ChatKit::ChatSession::continuationPrompt)));
  EXPECT_FALSE(engine->requests().at(0).tools);
}

TEST(TurnSeparator, ASpaceOnlyAfterPunctuationBeforeALetterOrDigit) {
  struct Case {
    const char *previous, *piece, *expected;
  };
  // A full stop between two digits may be a decimal point, so "3." and "5 more" are joined without
  // a space, while "Why?" and "7" get one. The accented row shows that letters beyond ASCII count
  // as letters, and the one after it that an opening question mark does not.
  const Case cases[] = {
      {"Hello,", "world", " "},
      {"Done.", "Next", " "},
      {"Costs 3.", "5 more", ""},
      {"Why?", "7", " "},
      {"word", "more", ""},
      {"", "more", ""},
      {"Hi!", "", ""},
      {"Wait:", " x", ""},
      {"Oh;", "\u00e9t\u00e9", " "},
      {"So,", "\u00bfqu\u00e9?", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChatKit::TurnRunner::separator(c.previous, c.piece), c.expected) << c.previous << "|" << c.piece;
}

// ---- how turns end

TEST_F(TurnTest, AnEngineFailureKeepsThePartialReplyWithItsNumbersAndEndsWithTheError) {
  auto engine = std::make_shared<ScriptedEngine>(
      std::vector<Script>{
          {Step::advance(40ms), Step::text("Hel"), Step::failure(EngineKit::EngineClientError::server("boom"))}},
      &clock);
  // The long flush interval rules out a write while the text streams, so the "Hel" found below was
  // stored when the turn ended.
  auto outcome = run(session(engine, flushEvery(1h)).send("hi", {}, GenerationSettings(0.7)));
  ASSERT_TRUE(outcome.failedWith<EngineKit::EngineClientError>()) << outcome.errorText();
  EXPECT_EQ(outcome.errorText(), EngineKit::EngineClientError::server("boom").what());
  EXPECT_EQ(outcome.count<TurnUpdate::Finished>(), 0u);
  auto reply = messages().back();
  EXPECT_EQ(reply.content, "Hel");
  // The numbers known at the time of the failure are stored with the partial text.
  EXPECT_EQ(reply.firstTokenMs, 40);
}

// The old reply is given up once the new one has text. Here just reasoning arrives before the
// failure, so nothing is replaced and the new placeholder does not stay in the thread either.
TEST_F(TurnTest, ARegenerateThatFailsBeforeItsFirstTextLeavesTheChatAsItWas) {
  StoredMessage user = add(ChatRole::user, "Q");
  StoredMessage old = add(ChatRole::assistant, "Old answer");
  auto engine = std::make_shared<ScriptedEngine>(
      std::vector<Script>{{Step::thinking("hmm"), Step::failure(EngineKit::EngineClientError::http(500, "down"))}});
  auto outcome = run(runTurn(session(engine), user, std::nullopt, {old}));
  EXPECT_TRUE(outcome.failedWith<EngineKit::EngineClientError>());
  EXPECT_EQ(outcome.count<TurnUpdate::Replaced>(), 0u);
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, old.id);
  EXPECT_EQ(stored[1].content, "Old answer");
  // The old reply is not sent with the new request.
  EXPECT_EQ(engine->requests().at(0).messages, (std::vector<EngineKit::ChatMessage>{{ChatRole::user, "Q"}}));
}

// A turn that succeeds without any text still counts as a new answer. The replacement, otherwise
// made at the first text, then happens at the end, before Finished.
TEST_F(TurnTest, ARegenerateThatEndsEmptyReplacesTheOldReplyAtTheEnd) {
  StoredMessage user = add(ChatRole::user, "Q");
  StoredMessage old = add(ChatRole::assistant, "Old answer");
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::of(ending(std::nullopt, std::nullopt))}});
  auto outcome = run(runTurn(session(engine), user, std::nullopt, {old}));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_EQ(outcome.kinds(), (std::vector<std::size_t>{started, replaced, finished}));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[1].id, old.id);
  EXPECT_EQ(stored[1].content, "");
  EXPECT_EQ(outcome.last<TurnUpdate::Finished>()->message.content, "");
}

TEST_F(TurnTest, ARegeneratedReplyIsStoredAsSoonAsTheOldOneIsDeleted) {
  StoredMessage user = add(ChatRole::user, "Q");
  StoredMessage old = add(ChatRole::assistant, "Old answer");
  // The hang keeps the turn from ending by itself, so what is read at the replacement cannot come
  // from the final write.
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::text("New"), Step::hang()}});
  // Carries the messages out of the consumer's thread. A promise can be set once, which fits the
  // one Replaced update of a turn.
  std::promise<std::vector<StoredMessage>> atReplacement;
  auto consumer = conc::spawn(
      pool, consume(runTurn(session(engine, flushEvery(1h)), user, std::nullopt, {old}), [&](const TurnUpdate& u) {
        // Read at once, long before the next flush would be due.
        if (u.is<TurnUpdate::Replaced>()) atReplacement.set_value(messages());
      }));
  auto stored = atReplacement.get_future().get();
  // Cancelling ends the hanging turn, and get waits for the consumer to return, so the objects its
  // callback refers to are still alive while it runs.
  consumer.cancel();
  consumer.get();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[1].id, old.id);
  EXPECT_EQ(stored[1].content, "New");
}

TEST_F(TurnTest, AConsumerThatStopsReadingStopsTheTurnAndSeesTheEndOnceThePartialReplyIsStored) {
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::text("Hel"), Step::hang()}});
  std::promise<void> reading;
  auto consumer = conc::spawn(
      pool, consume(session(engine, flushEvery(1h)).send("hi", {}, GenerationSettings(0.7)), [&](const TurnUpdate& u) {
        // The script sends a single piece of text, so this is reached once and the promise is not
        // set twice.
        if (u.is<TurnUpdate::Content>()) reading.set_value();
      }));
  // Waits until the text has reached the consumer; a cancel before that could stop the turn with
  // nothing to store.
  reading.get_future().get();
  consumer.cancel();
  TurnOutcome outcome = consumer.get();
  EXPECT_FALSE(outcome.error) << "a cancelled reader sees the end, not an error";
  // next() came back only after the turn's task had stored the reply.
  EXPECT_EQ(messages().back().content, "Hel");
}

TEST_F(TurnTest, AMissingThreadEndsTheTurnBeforeAnythingIsStored) {
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{});
  // The session is built by hand because it needs the id of a thread that the store does not have.
  ChatKit::ChatSessionOptions options;
  options.clock = &clock;
  options.executor = &pool;
  auto s = ChatKit::ChatSession(ChatKit::UUID::random(), model, *harness, engine, std::move(options));
  auto outcome = run(s.send("hi", {}, GenerationSettings(0.7)));
  EXPECT_TRUE(outcome.failedWith<ChatKit::ChatStoreError>());
  // Not even Started is reported, and the engine is never asked.
  EXPECT_TRUE(outcome.updates.empty());
  EXPECT_TRUE(engine->requests().empty());
}

// A store failure at each of the turn's writes ends the turn with that error;
// what was written before stays.
TEST_F(TurnTest, AStoreFailureAtEachStepEndsTheTurnWithIt) {
  struct Case {
    const char* name;
    const char* trigger;  // the statement that fails, as a trigger condition
    bool regenerate;
    // Counts Started as well, so 2 means Started and one content update.
    std::size_t updates;            // how many updates came before the failure
    std::vector<std::string> left;  // the contents of the thread's messages afterwards
  };
  // The messages left show how far a turn got. In the flush row the content update is already out
  // when the write fails, and as the trigger rejects any write of "Hel" the placeholder stays
  // empty. The final write is recognised by its token count, so both flushes pass and "Hello"
  // stays. When the deletion fails, the old reply and the new placeholder are both there and
  // Replaced is not reported.
  const Case cases[] = {
      {"user message", "BEFORE INSERT ON message WHEN NEW.role = 'user'", false, 0, {"before"}},
      {"thread's model",
       "BEFORE UPDATE OF model_id ON thread WHEN NEW.model_id IS NOT OLD.model_id",
       false,
       0,
       {"before", "hi"}},
      {"placeholder", "BEFORE INSERT ON message WHEN NEW.role = 'assistant'", false, 0, {"before", "hi"}},
      {"flush", "BEFORE UPDATE OF content ON message WHEN NEW.content = 'Hel'", false, 2, {"before", "hi", ""}},
      {"final write",
       "BEFORE UPDATE OF content ON message WHEN NEW.tokens_out IS NOT NULL",
       false,
       3,
       {"before", "hi", "Hello"}},
      {"deleting the replaced", "BEFORE DELETE ON message", true, 1, {"before", "old", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one thread, so the messages of the case before have to go first.
    sql("DELETE FROM message;");
    StoredMessage before = add(ChatRole::user, "before");
    std::vector<StoredMessage> replaced;
    if (c.regenerate) replaced.push_back(add(ChatRole::assistant, "old"));
    // Created after the rows above, since the trigger on user messages would also stop the add of
    // "before". ABORT undoes the failing statement alone, so earlier writes can stay.
    sql(std::string("CREATE TRIGGER fail ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");

    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
        {Step::text("Hel"), Step::text("lo"), Step::of(ending(EngineKit::ChatUsage{1, 2, 3}, std::nullopt))}});
    // Without an interval each chunk is written, which the flush row needs in order to fail in the
    // middle of the turn.
    auto s = session(engine, flushEvery(0s));
    auto outcome =
        run(c.regenerate ? runTurn(s, before, std::nullopt, replaced) : s.send("hi", {}, GenerationSettings(0.7)));
    // The next case creates a trigger of the same name, which SQLite refuses while this one
    // exists.
    sql("DROP TRIGGER fail;");

    EXPECT_THAT(outcome.errorText(), testing::HasSubstr("injected failure"));
    EXPECT_EQ(outcome.updates.size(), c.updates);
    EXPECT_EQ(outcome.count<TurnUpdate::Finished>(), 0u);
    std::vector<std::string> left;
    for (const auto& m : messages()) left.push_back(m.content);
    EXPECT_EQ(left, c.left);
  }
}

// ---- the request

TEST_F(TurnTest, TheReasoningLevelOfTheSettingsBeatsTheThreadsAndBecomesTheThinkingSwitch) {
  using ChatKit::ReasoningLevel;
  struct Case {
    std::optional<ReasoningLevel> settings;
    std::optional<std::string> thread;
    // Three states: on, off, or not sent at all when no usable level is known.
    std::optional<bool> thinking;
    std::optional<std::string> effort;
  };
  // "high" in the settings beats the thread's "low", and "off" beats "high". Switching off sends
  // the switch as false and no effort. A level the code does not know, such as "extreme", is
  // treated like none, so the model's own default applies.
  const Case cases[] = {
      {std::nullopt, "medium", true, "medium"},
      {ReasoningLevel::high, "low", true, "high"},
      {ReasoningLevel::off, "high", false, std::nullopt},
      {std::nullopt, "off", false, std::nullopt},
      {std::nullopt, "extreme", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Written anew for each case; an empty value clears the level left by the case before.
    harness->setReasoningLevel(thread.id, c.thread);
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::text("ok")}});
    GenerationSettings settings(0.5, 0.9, 256, std::nullopt, c.settings);
    ASSERT_FALSE(run(session(engine).send("hi", {}, settings)).error);
    auto request = engine->requests().at(0);
    EXPECT_EQ(request.reasoningEffort, c.effort);
    if (c.thinking) {
      ASSERT_TRUE(request.chatTemplateKwargs);
      // Compares the whole map, so any additional template argument would fail here as well.
      EXPECT_EQ(*request.chatTemplateKwargs,
                (std::map<std::string, EngineKit::JSONValue>{{"enable_thinking", EngineKit::JSONValue(*c.thinking)}}));
    } else {
      EXPECT_FALSE(request.chatTemplateKwargs);
    }
  }
}

TEST_F(TurnTest, TheSettingsGoIntoTheRequestAndAResponseFormatOffersNoTools) {
  GenerationSettings settings(0.3, 0.8, 99, EngineKit::ChatResponseFormat::jsonObject());
  settings.topK = 20;
  settings.minP = 0.05;
  settings.presencePenalty = 0.4;
  settings.repeatPenalty = 1.1;
  settings.thinkingBudget = 512;
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::text("{}")}});
  ASSERT_FALSE(run(session(engine).send("json please", {}, settings)).error);
  auto r = engine->requests().at(0);
  EXPECT_EQ(r.temperature, 0.3);
  EXPECT_EQ(r.topP, 0.8);
  EXPECT_EQ(r.maxTokens, 99);
  EXPECT_EQ(r.responseFormat, EngineKit::ChatResponseFormat::jsonObject());
  EXPECT_EQ(r.topK, 20);
  EXPECT_EQ(r.minP, 0.05);
  EXPECT_EQ(r.presencePenalty, 0.4);
  EXPECT_EQ(r.repeatPenalty, 1.1);
  // Asking for a response format leaves the tools out of the request.
  EXPECT_FALSE(r.tools);
  EXPECT_FALSE(r.stop);
  ASSERT_TRUE(r.streamOptions);
  // Usage is what the reply's token counts are taken from first, and with a streamed reply it has
  // to be asked for.
  EXPECT_TRUE(r.streamOptions->includeUsage);
}

// ---- titles

TEST_F(TurnTest, TheFirstMessageOfANewChatGivesItsTitleAndNoLaterOneDoes) {
  // One script for each of the two turns.
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::text("a")}, {Step::text("b")}});
  auto s = session(engine);
  ASSERT_FALSE(run(s.send("  Plans for Friday  \nand more", {}, GenerationSettings(0.7))).error);
  EXPECT_EQ(harness->thread(thread.id)->title, "Plans for Friday");
  // Puts the default title back, so a rule that looked at the title alone would take the second
  // message for the first and rename the chat.
  harness->renameThread(thread.id, "New chat");
  ASSERT_FALSE(run(s.send("Something else", {}, GenerationSettings(0.7))).error);
  EXPECT_EQ(harness->thread(thread.id)->title, "New chat");
}

// With no text to take a title from, the name of the first attachment is used. The message has two
// parts in the order the files were given, an image and a document, and no part for the empty
// text.
TEST_F(TurnTest, AMessageOfAttachmentsAloneIsTitledAfterTheFirstFile) {
  ChatKit::StoredAttachment photo = makeAttachment(thread.id, "beach.jpg");
  photo.kind = ChatKit::StoredAttachment::Kind::image;
  ChatKit::StoredAttachment notes = makeAttachment(thread.id, "notes.txt");
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::text("Nice")}});
  ASSERT_FALSE(run(session(engine).send("", {photo, notes}, GenerationSettings(0.7))).error);
  EXPECT_EQ(harness->thread(thread.id)->title, "beach.jpg");
  auto parts = messages().front().parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], ChatKit::MessagePart::image({photo.id, "beach.jpg"}));
  EXPECT_EQ(parts[1], ChatKit::MessagePart::document({notes.id, "notes.txt"}));
}

TEST(ProvisionalTitle, TheFirstNonEmptyLineTrimmedAndCutAtAWord) {
  const std::string spaced = "Planning a long walking holiday through the hills of the north in the spring";
  const std::string unspaced(75, 'x');
  struct Case {
    std::string text, title;
  };
  // The long title is cut to at most 60 characters: "north" would end at 62, so it stops after
  // "the" at 56 and gets an ellipsis. Without a space to cut at, exactly 60 are kept. A line of
  // spaces counts as the first non-empty line and trims to nothing, so the default title is used
  // although "Hello" follows. The last row treats the Unicode line separator as a line end.
  const Case cases[] = {
      {"\n\n  Hello there  \nsecond", "Hello there"},
      {"   \nHello", "New chat"},
      {"", "New chat"},
      {spaced, "Planning a long walking holiday through the hills of the\u2026"},
      {unspaced, std::string(60, 'x') + "\u2026"},
      {"\r\nWindows line\r\nnext", "Windows line"},
      {"Line\u2028break", "Line"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatKit::ChatSession::provisionalTitle(c.text), c.title) << c.text;
}

}  // namespace
}  // namespace ChatKitTests
