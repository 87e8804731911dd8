// Turns of the agent session against the llama-server stand-in: what each
// step sends, every way a turn ends, nudges, queued messages, the call gate,
// context pressure and the recovery from failed streams.
#include "AgentTurnFixture.hpp"

namespace AgentKitTurnTests {

TEST_F(AgentTurnTest, RequestOfAStepForEachStyleAndReasoningLevel) {
  ASSERT_NE(server->port(), 0);
  // effort and thinking are the values expected in the request; nullopt means the key must be
  // absent, not null.
  struct LevelCase {
    std::optional<OrvaneCore::ReasoningLevel> level;
    std::optional<std::string> effort;
    std::optional<bool> thinking;
  };
  // No level sends neither key, so the server's defaults apply. off sends only enable_thinking
  // false, and high sends both keys.
  for (const LevelCase& c : std::vector<LevelCase>{{std::nullopt, std::nullopt, std::nullopt},
                                                   {OrvaneCore::ReasoningLevel::off, std::nullopt, false},
                                                   {OrvaneCore::ReasoningLevel::high, "high", true}}) {
    // A context of 131072 leaves more than the 32768 ceiling beside this short prompt, which is
    // why max_tokens is the same in each round.
    auto config = turnConfiguration(131072);
    config.reasoningLevel = c.level;
    makeSession(config);
    server->replies({scriptedText("Hi.")});
    ASSERT_EQ(sendTurn(), TurnEnd::finished());
    auto requests = server->chatRequests();
    // Only this turn's request may be on record, although earlier rounds sent theirs to the same
    // server.
    ASSERT_EQ(requests.size(), 1u);
    const json& body = requests[0];
    EXPECT_EQ(body.contains("reasoning_effort"), c.effort.has_value());
    if (c.effort) {
      EXPECT_EQ(body["reasoning_effort"], *c.effort);
    }
    EXPECT_EQ(body.contains("chat_template_kwargs"), c.thinking.has_value());
    if (c.thinking) {
      EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], *c.thinking);
    }
    // stop and grammar belong to the text style below; with native calls neither may be sent.
    EXPECT_FALSE(body.contains("stop"));
    EXPECT_FALSE(body.contains("grammar"));
    EXPECT_EQ(body["parallel_tool_calls"], true);
    ASSERT_TRUE(body["tools"].is_array());
    EXPECT_TRUE(std::any_of(body["tools"].begin(), body["tools"].end(),
                            [](const json& t) { return t["function"]["name"] == "read_file"; }));
    // A first step sizes the reply from the estimate, within the ceiling.
    EXPECT_EQ(body["max_tokens"], 32768);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["content"], "Do the task.");
    EXPECT_EQ(body["stream_options"]["include_usage"], true);
  }

  // In text style the calls are written inside the reply, so the request has no tools array and
  // the system prompt must show the <tool_call> form instead.
  for (bool withGrammar : {false, true}) {
    auto config = turnConfiguration();
    config.toolCallStyle = AgentKit::ToolCallStyle::text;
    config.textCallGrammar = withGrammar;
    // A configured limit goes out unchanged when the context has room for it.
    config.maxReplyTokens = 700;
    makeSession(config);
    server->replies({scriptedText("Hi.")});
    ASSERT_EQ(sendTurn(), TurnEnd::finished());
    const json body = server->chatRequests().at(0);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("parallel_tool_calls"));
    // The stop string ends the reply as soon as the model starts to write a tool result of its
    // own.
    EXPECT_EQ(body["stop"], json::array({"<tool_result"}));
    EXPECT_EQ(body.contains("grammar"), withGrammar);
    EXPECT_EQ(body["max_tokens"], 700);
    const std::string system = body["messages"][0]["content"];
    EXPECT_NE(system.find("<tool_call>"), std::string::npos);
  }
}

TEST_F(AgentTurnTest, FinishedTurnRecordsTheReplyAndEndsWithSummaryAndEnd) {
  makeSession(turnConfiguration());
  // The first pause lies between reasoning and text, the second between two text pieces. Only the
  // first may count as reasoning time, while the turn's duration covers both.
  server->replies({scriptedStream({{{"reasoning", "Think."}},
                                   {{"pause_ms", 300}},
                                   {{"content", "Hello"}},
                                   {{"pause_ms", 300}},
                                   {{"content", " there."}},
                                   {{"usage", {{"prompt_tokens", 1000000}}}}})});
  const TurnEnd end = sendTurn();
  EXPECT_EQ(end, TurnEnd::finished());
  EXPECT_EQ(end.message(), std::nullopt);
  expectClosedWith(end);
  const auto history = turnHistory();
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(history[1].content, "Hello there.");
  // A reply without calls stores no list at all, not an empty one.
  EXPECT_EQ(history[1].toolCalls, std::nullopt);

  // Reasoning is timed from its first piece to the first text piece.
  const auto finished = eventsOf<AE::ReasoningFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].text, "Think.");
  // The window fits one pause of 300 ms with some slack. Its upper end stays below 600 ms, so
  // counting both pauses would be noticed.
  EXPECT_GE(finished[0].ms, 250);
  EXPECT_LT(finished[0].ms, 550);
  const auto summary = eventsOf<AE::RunSummary>().at(0).summary;
  EXPECT_EQ(summary.reasoningSteps, 1);
  EXPECT_EQ(summary.toolCalls, 0);
  EXPECT_GE(summary.durationMs, 600);
  EXPECT_EQ(eventsOf<AE::Usage>().at(0).promptTokens, 1000000);
  // Far more counted tokens than the estimate: the scale is capped at 3.
  EXPECT_EQ(conc::spawn(pool, session->counters()).get().tokenScale, 3.0);
  EXPECT_EQ(conc::spawn(pool, session->counters()).get().lastPromptTokens, 1000000);
  EXPECT_FALSE(conc::spawn(pool, session->isRunning()).get());
}

TEST_F(AgentTurnTest, SecondTurnIsRefusedWhileOneRuns) {
  makeSession(turnConfiguration());
  // The long pause keeps the first turn open while send and resume are both tried and refused.
  server->replies({scriptedStream({{{"content", "Working"}}, {{"pause_ms", 1500}}})});
  auto running = conc::spawn(pool, session->send("first"));
  // Seeing text proves that the first turn has started; without this wait, "second" could get in
  // first.
  waitForEvent<AE::Text>();
  const TurnEnd busy = TurnEnd::engineError("The agent is already working on a turn.");
  EXPECT_EQ(conc::spawn(pool, session->send("second")).get(), busy);
  EXPECT_EQ(conc::spawn(pool, session->resume()).get(), busy);
  EXPECT_EQ(running.get(), TurnEnd::finished());
  const auto history = turnHistory();
  // The refused message leaves no trace: the history has just the first request and its reply, and
  // the turn number stays at 1.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].content, "first");
  EXPECT_EQ(conc::spawn(pool, session->counters()).get().turnNumber, 1);

  // resume runs on the history as it stands.
  server->replies({scriptedText("More.")});
  // No user message is added, so two messages and the new reply make three.
  EXPECT_EQ(conc::spawn(pool, session->resume()).get(), TurnEnd::finished());
  EXPECT_EQ(turnHistory().size(), 3u);
}

TEST_F(AgentTurnTest, CallLimitRefusesTheRestOfTheReply) {
  {
    auto config = turnConfiguration();
    // With a limit of 0 not even the first call runs, yet both calls get an answer in the history.
    config.maxCallsPerTurn = 0;
    makeSession(config);
    server->replies({scriptedCalls({{"read_file", readFileCall("a").dump()}, {"list_files", "{}"}})});
    const TurnEnd end = sendTurn();
    EXPECT_EQ(end, TurnEnd::callLimit(0));
    EXPECT_EQ(end.message(), "Paused after 0 tool calls.");
    EXPECT_EQ(toolTexts(), (std::vector<std::string>(2, "Not run: this turn reached its limit of 0 tool calls.")));
  }
  {
    // events collects across the sessions of one test. Without clearing it, at(0) below would find
    // the summary of the block above.
    events.clear();
    auto config = probeConfiguration();
    config.maxCallsPerTurn = 10;
    makeSession(config);
    std::vector<std::pair<std::string, std::string>> eight, four;
    // Each call gets its own path, because identical calls would trip the repeat check before the
    // limit is reached.
    for (int i = 0; i < 8; ++i) eight.emplace_back("probe", readFileCall("f" + std::to_string(i)).dump());
    for (int i = 0; i < 4; ++i) four.emplace_back("probe", readFileCall("g" + std::to_string(i)).dump());
    server->replies({scriptedCalls(eight), scriptedCalls(four)});
    const TurnEnd end = sendTurn();
    EXPECT_EQ(end, TurnEnd::callLimit(10));
    EXPECT_EQ(end.message(), "Paused after 10 tool calls.");
    auto texts = toolTexts();
    // All 12 calls are answered. The eight of the first reply run, then two of the second, at
    // indexes 8 and 9; indexes 10 and 11 are refused.
    ASSERT_EQ(texts.size(), 12u);
    EXPECT_EQ(texts[9], "ran probe");
    EXPECT_EQ(texts[10], "Not run: this turn reached its limit of 10 tool calls.");
    EXPECT_EQ(texts[11], texts[10]);
    EXPECT_EQ(eventsOf<AE::RunSummary>().at(0).summary.toolCalls, 10);
  }
}

TEST_F(AgentTurnTest, ThirdIdenticalCallEndsTheTurn) {
  makeSession(probeConfiguration());
  const std::string repeated =
      "Not run: the same probe call was already made twice in this turn. Try a different approach.";
  // Calls are the same when the name and the parsed arguments match, so key order and spacing make
  // no difference. The first, second and fourth are one call; the third has another name and runs.
  server->replies({scriptedCalls({{"probe", R"({"path": "a", "offset": 1})"},
                                  {"probe", R"({"offset":1,"path":"a"})"},
                                  {"probe_b", R"({"offset":1,"path":"a"})"},
                                  {"probe", "{\n \"path\" : \"a\", \"offset\": 1 }"},
                                  {"probe_b", "{}"}})});
  const TurnEnd end = sendTurn();
  EXPECT_EQ(end, TurnEnd::repeatedCall("probe"));
  EXPECT_EQ(end.message(), "Paused: the model repeated the same probe call.");
  // The last probe_b call hasn't been made before, but it comes after the one that ended the turn.
  // It is not run either and gets the same text, which names probe.
  EXPECT_EQ(toolTexts(), (std::vector<std::string>{"ran probe", "ran probe", "ran probe_b", repeated, repeated}));

  // Once in each of three steps counts too.
  events.clear();
  makeSession(turnConfiguration());
  server->replies({scriptedCalls({{"read_file", "{}"}}), scriptedCalls({{"read_file", " {} "}}),
                   scriptedCalls({{"read_file", "{ }"}})});
  EXPECT_EQ(sendTurn(), TurnEnd::repeatedCall("read_file"));
  // Only the two calls that ran are counted; the third was refused.
  EXPECT_EQ(eventsOf<AE::RunSummary>().at(0).summary.toolCalls, 2);
}

TEST_F(AgentTurnTest, TimeLimitLeavesWaitingTimeOut) {
  conc::ManualClock clock;
  auto config = probeConfiguration();
  config.clock = &clock;
  // The first call takes 630 s of which 30 s wait for the user's approval:
  // 600 s of work is not over the limit; the second call's millisecond is.
  probes->asks = true;
  std::atomic<int> calls = 0;
  probes->answer = [&clock, &calls](const std::string&) {
    // The second call brings the work to 600.001 s, just past the ten minutes.
    clock.advance(++calls == 1 ? std::chrono::duration_cast<conc::Duration>(600s) : conc::Duration(1ms));
    return std::string("ok");
  };
  approver = [&clock](AgentKit::PendingAction) -> conc::Task<AgentKit::ApprovalAnswer> {
    // The clock moves on inside the approval itself, which makes these 30 s waiting time. If they
    // counted as work, the turn would end after the first call with one request sent.
    clock.advance(30s);
    co_return AgentKit::ApprovalAnswer::approve;
  };
  makeSession(config);
  server->replies({scriptedCalls({{"probe", readFileCall("a").dump()}}),
                   scriptedCalls({{"probe", readFileCall("b").dump()}}), scriptedText("never")});
  const TurnEnd end = sendTurn();
  EXPECT_EQ(end, TurnEnd::timeLimit());
  EXPECT_EQ(end.message(), "Paused after 10 minutes of work.");
  // The third reply is still waiting at the server, so the limit was applied before another step
  // was asked for.
  EXPECT_EQ(server->chatRequests().size(), 2u);
}

TEST_F(AgentTurnTest, CancelledTurnAnswersOpenCalls) {
  makeSession(probeConfiguration());
  // The callback cancels the very turn it runs in, but the handle exists only once spawn has
  // returned. The shared optional lets the callback be set up first and the handle filled in
  // later.
  auto handle = std::make_shared<std::optional<conc::TaskHandle<TurnEnd>>>();
  std::mutex handleMutex;
  probes->answer = [handle, &handleMutex](const std::string& name) {
    // Waits until the test has stored the handle. Without the lock, a fast turn could get here
    // while the optional is still empty.
    std::lock_guard lock(handleMutex);
    (*handle)->cancel();
    return "ran " + name;
  };
  server->replies(
      {scriptedCalls({{"probe", readFileCall("a").dump()}, {"probe", readFileCall("b").dump()}, {"probe_b", "{}"}})});
  {
    // Held across both spawn and the assignment, and released before get() below. Waiting for the
    // turn with the mutex held would deadlock with the callback.
    std::lock_guard lock(handleMutex);
    *handle = conc::spawn(pool, session->send("go"));
  }
  const TurnEnd end = (*handle)->get();
  EXPECT_EQ(end, TurnEnd::cancelled());
  EXPECT_EQ(end.message(), "Stopped.");
  // The first call was already running and keeps its result. The two after it are answered as
  // stopped, so no call is left without a tool message.
  EXPECT_EQ(toolTexts(), (std::vector<std::string>{"ran probe", "Not run: the user stopped the turn.",
                                                   "Not run: the user stopped the turn."}));
  expectClosedWith(end);
}

TEST_F(AgentTurnTest, StopWhileStreamingKeepsThePartialText) {
  makeSession(turnConfiguration());
  // The pause is far longer than the test needs to cancel, so " reply" can't arrive before the
  // stop.
  server->replies({scriptedStream({{{"content", "Half a"}}, {{"pause_ms", 5000}}, {{"content", " reply"}}})});
  auto running = conc::spawn(pool, session->send("go"));
  // Cancelling before the first piece has come would leave no partial text to check.
  waitForEvent<AE::Text>();
  running.cancel();
  EXPECT_EQ(running.get(), TurnEnd::cancelled());
  const auto history = turnHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].content, "Half a");
}

TEST_F(AgentTurnTest, RunawayRepliesEndTheTurn) {
  std::string loop;
  // Gives 4000 characters of one repeated phrase.
  for (int i = 0; i < 400; ++i) loop += "again and ";
  {
    makeSession(turnConfiguration());
    server->replies({scriptedStream({{{"content", "Here it is. "}}, {{"content", loop}}})});
    const TurnEnd end = sendTurn();
    EXPECT_EQ(end, TurnEnd::runawayReply());
    EXPECT_EQ(end.message(),
              "Stopped: the model got stuck writing the same thing over and over. Continue to try again, or rephrase "
              "the request.");
    const auto history = turnHistory();
    ASSERT_EQ(history.size(), 2u);
    // rfind with position 0 tests only the start of the string. The opening has 12 characters, so
    // a length under 40 shows that nearly all of the repetition was cut out of the history.
    EXPECT_EQ(history[1].content.rfind("Here it is.", 0), 0u);
    EXPECT_LT(history[1].content.size(), 40u);
  }
  {
    events.clear();
    makeSession(turnConfiguration());
    // Here the text is fine and the reasoning loops. The text received so far is recorded with the
    // blanks at both ends trimmed.
    server->replies({scriptedStream({{{"content", "  Partial answer \n"}}, {{"reasoning", loop}}})});
    EXPECT_EQ(sendTurn(), TurnEnd::runawayReply());
    const auto history = turnHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].content, "Partial answer");
    // The broken-off reasoning isn't counted as a step in the summary, though its
    // ReasoningFinished event is still sent, with less than the full loop in it.
    EXPECT_EQ(eventsOf<AE::RunSummary>().at(0).summary.reasoningSteps, 0);
    ASSERT_EQ(eventsOf<AE::ReasoningFinished>().size(), 1u);
    EXPECT_LT(eventsOf<AE::ReasoningFinished>()[0].text.size(), loop.size());
  }
}

TEST_F(AgentTurnTest, BlankRepliesNudgeOnceThenEndWithoutReply) {
  // A blank first reply ends the turn at once, with nothing recorded.
  makeSession(turnConfiguration());
  server->replies({scriptedText(" \n ")});
  TurnEnd end = sendTurn();
  EXPECT_EQ(end, TurnEnd::noReply());
  EXPECT_EQ(end.message(),
            "Stopped: the model ended without an answer. Continue to let it try again, or rephrase the request.");
  // Only the user's message remains.
  EXPECT_EQ(turnHistory().size(), 1u);

  // After a tool round: one nudge, in the history only, then noReply.
  events.clear();
  makeSession(turnConfiguration());
  server->replies({scriptedCalls({{"read_file", "{}"}}), scriptedText("  "), scriptedText("\n")});
  EXPECT_EQ(sendTurn(), TurnEnd::noReply());
  const auto history = turnHistory();
  // Neither blank reply is recorded; the nudge between them is, as a message with the user role.
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "tool", "user"}));
  EXPECT_EQ(history.back().content, TR::emptyReplyNudge);
  // Listeners must not be shown the nudge as if the user had written it.
  for (const auto& m : eventsOf<AE::Message>()) EXPECT_NE(m.message.content, TR::emptyReplyNudge);
}

TEST_F(AgentTurnTest, PromiseAndCommitNudges) {
  const std::string promise = "Read it. I will now fix the bug.";
  const std::string claim = "I committed the fix to the git repository.";
  makeSession(turnConfiguration());
  // The four replies walk through the nudges: the call starts a tool round, the promise draws the
  // first nudge, the commit claim the second, and the repeated promise draws none, so the turn
  // finishes.
  server->replies(
      {scriptedCalls({{"read_file", "{}"}}), scriptedText(promise), scriptedText(claim), scriptedText(promise)});
  EXPECT_EQ(sendTurn(), TurnEnd::finished());
  auto history = turnHistory();
  std::vector<std::string> nudgesSeen;
  for (const auto& m : history)
    if (m.role == ChatRole::user && TR::isNudge(m.content)) nudgesSeen.push_back(m.content);
  EXPECT_EQ(nudgesSeen, (std::vector<std::string>{std::string(TR::promiseNudge), std::string(TR::commitNudge)}));
  EXPECT_EQ(server->chatRequests().size(), 4u);
  for (const auto& m : eventsOf<AE::Message>()) EXPECT_FALSE(TR::isNudge(m.message.content));

  // Without git_commit on offer (no shell) and in plan mode, no nudge at all.
  for (bool planMode : {false, true}) {
    auto config = turnConfiguration();
    if (planMode)
      config.planMode = true;
    else
      config.shellMode = AgentKit::ShellMode::off;
    makeSession(config);
    server->replies({scriptedCalls({{"read_file", "{}"}}), scriptedText(planMode ? promise : claim)});
    EXPECT_EQ(sendTurn(), TurnEnd::finished());
    for (const auto& m : turnHistory()) EXPECT_FALSE(TR::isNudge(m.content));
  }
}

TEST_F(AgentTurnTest, QueuedMessagesAreTakenInAfterToolsAndCarryAFinishedReplyOn) {
  makeSession(turnConfiguration());
  // The first pause leaves time to queue a message before the call arrives, the second to queue
  // one after "Done" has come but before that reply ends.
  server->replies(
      {scriptedStream(
           {{{"pause_ms", 400}}, {{"tool", {{"index", 0}, {"id", "c0"}, {"name", "read_file"}, {"arguments", "{}"}}}}},
           "tool_calls"),
       scriptedStream({{{"content", "Done"}}, {{"pause_ms", 600}}}), scriptedText("Also done.")});
  auto running = conc::spawn(pool, session->send("first"));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(conc::spawn(pool, session->enqueue("while tools run")).get());
  // The first reply has no text, so this event can only come from the second one.
  waitForEvent<AE::Text>();
  ASSERT_TRUE(conc::spawn(pool, session->enqueue("after the reply")).get());
  EXPECT_EQ(running.get(), TurnEnd::finished());
  const auto history = turnHistory();
  // The first queued message goes in behind the tool result, before the next step. The second
  // follows the reply "Done" and makes the turn go on instead of finishing.
  EXPECT_EQ(roles(history),
            (std::vector<std::string>{"user", "assistant", "tool", "user", "assistant", "user", "assistant"}));
  EXPECT_EQ(history[3].content, "while tools run");
  EXPECT_EQ(history[5].content, "after the reply");
  // One event for each message taken in.
  EXPECT_EQ(eventsOf<AE::Dequeued>().size(), 2u);
  EXPECT_TRUE(conc::spawn(pool, session->queued()).get().empty());
}

TEST_F(AgentTurnTest, TextCallInANativeReplyIsTaken) {
  makeSession(turnConfiguration());
  // The session uses native calls, but this reply writes its call as text. It is turned into a
  // real call, and the markup is removed from the recorded content.
  server->replies({scriptedText("Let me look.\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": "
                                "\"a\"}}\n</tool_call>"),
                   scriptedText("<tool_call>\n{\"name\": \"read_file\", \"arguments\": {}}\n</tool_call>\n"
                                "<tool_call>\n{\"name\": \"no_such_tool\", \"arguments\": {}}\n</tool_call>")});
  EXPECT_EQ(sendTurn(), TurnEnd::finished());
  const auto history = turnHistory();
  // No tool message follows the last reply: with one unknown name in it, the valid read_file call
  // isn't run either.
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
  ASSERT_TRUE(history[1].toolCalls);
  EXPECT_EQ(history[1].toolCalls->at(0).function.name, "read_file");
  EXPECT_EQ(history[1].content.find("<tool_call>"), std::string::npos);
  // One call of a tool that is not offered keeps the whole text as it is.
  EXPECT_NE(history[3].content.find("no_such_tool"), std::string::npos);
  EXPECT_EQ(history[3].toolCalls, std::nullopt);
}

TEST_F(AgentTurnTest, ResultsAreClippedToTheBudgetInTheHistory) {
  auto config = probeConfiguration();
  config.maxToolResultCharacters = 1000;
  makeSession(config);
  probes->answer = [](const std::string&) { return std::string(5000, 'x'); };
  server->replies({scriptedCalls({{"probe", "{}"}}), scriptedText("ok")});
  EXPECT_EQ(sendTurn(), TurnEnd::finished());
  const auto texts = toolTexts();
  ASSERT_EQ(texts.size(), 1u);
  // The expected value comes from the same truncation function, so the test doesn't depend on how
  // a cut is marked.
  EXPECT_EQ(texts[0], TR::truncated(std::string(5000, 'x'), 1000));
  // The result event carries the whole text.
  const auto results = eventsOf<AE::ToolResult>();
  ASSERT_EQ(results.size(), 1u);
  // Listeners get all 5000 characters; only what the model will read again is clipped.
  EXPECT_EQ(results[0].outcome, AgentKit::ToolOutcome::done(std::string(5000, 'x')));
}

TEST_F(AgentTurnTest, CutRepliesEndAtTheCeilingOrAfterOneShrink) {
  {
    auto config = turnConfiguration();
    config.maxReplyTokens = 4096;
    makeSession(config);
    // "length" is the finish reason a server gives when a reply was cut at its token limit.
    server->replies({scriptedText("A long", "length")});
    const TurnEnd end = sendTurn();
    EXPECT_EQ(end, TurnEnd::replyLimit(4096));
    EXPECT_EQ(end.message(),
              "Stopped: one reply reached 4096 tokens, the most one step may write. Continue to let it carry on.");
    // One request only: at this limit the cut reply ends the turn without a second try.
    EXPECT_EQ(server->chatRequests().size(), 1u);
    EXPECT_EQ(turnHistory().back().content, "A long");
  }
  {
    // Below the ceiling, a long old tool result is clipped once, then the
    // second cut reply ends the turn.
    events.clear();
    auto config = turnConfiguration(32768);
    config.maxReplyTokens = 1000;
    // The 20000-character tool result is the one thing here that shrinking can shorten.
    std::vector<ChatMessage> history{
        ChatMessage(ChatRole::user, "read it"),
        ChatMessage(ChatRole::assistant, "", std::vector{ChatToolCall("c1", {"read_file", "{}"})}),
        ChatMessage(ChatRole::tool, std::string(20000, 'y'), std::nullopt, "c1", "read_file")};
    makeSession(config, history);
    server->replies({scriptedText("   ", "length"), scriptedText("cut", "length")});
    EXPECT_EQ(sendTurn(), TurnEnd::replyLimit(1000));
    EXPECT_EQ(server->chatRequests().size(), 2u);
    // The second try is announced as a context overflow, though the server reported no error.
    EXPECT_EQ(retryAttempts(TR::Failure::contextOverflow), (std::vector<std::int64_t>{1}));
    const auto after = turnHistory();
    // The blank cut reply left nothing in the history. The last two messages are the new request
    // and the second reply, "cut".
    ASSERT_EQ(roles(after), (std::vector<std::string>{"user", "assistant", "tool", "user", "assistant"}));
    EXPECT_LT(after[2].content.size(), 20000u);
  }
}

TEST_F(AgentTurnTest, ShrinkingClipsOldResultsAndCompactionResetsTheCounts) {
  auto config = turnConfiguration(32768);
  config.maxToolResultCharacters = 60000;
  // One message for each case: a result above the clip length, a short result, and a long user
  // message that must stay whole because only tool results are clipped.
  std::vector<ChatMessage> history{
      ChatMessage(ChatRole::user, "read"),
      ChatMessage(ChatRole::assistant, "", std::vector{ChatToolCall("c1", {"read_file", "{}"})}),
      ChatMessage(ChatRole::tool, std::string(30000, 'y'), std::nullopt, "c1", "read_file"),
      ChatMessage(ChatRole::tool, std::string(800, 'z'), std::nullopt, "c2", "read_file"),
      ChatMessage(ChatRole::user, std::string(9000, 'u'))};
  makeSession(config, history);
  // Nothing reserved yet: the budget is the maximum, so results are clipped to a quarter of it.
  EXPECT_EQ(conc::spawn(pool, session->toolResultBudget()).get(), 60000);
  EXPECT_TRUE(conc::spawn(pool, session->shrinkContext()).get());
  auto after = turnHistory();
  ASSERT_EQ(after.size(), 5u);
  // A quarter of the 60000 budget is 15000.
  EXPECT_EQ(after[2].content, TR::truncated(std::string(30000, 'y'), 15000));
  EXPECT_EQ(after[3].content, std::string(800, 'z'));
  EXPECT_EQ(after[4].content.size(), 9000u);

  // A budget under 3200 clips results to 800.
  auto small = turnConfiguration(32768);
  // A quarter of 3000 would be 750, so the floor of 800 applies. The result of exactly 800
  // characters is not over it and stays unchanged.
  small.maxToolResultCharacters = 3000;
  makeSession(small, history);
  EXPECT_TRUE(conc::spawn(pool, session->shrinkContext()).get());
  after = turnHistory();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[2].content, TR::truncated(std::string(30000, 'y'), 800));
  EXPECT_EQ(after[3].content, std::string(800, 'z'));

  // Nothing long and nothing to compact: no change.
  makeSession(small, {history[0], history[1], history[3]});
  // false tells the caller that a retry would send the same context again.
  EXPECT_FALSE(conc::spawn(pool, session->shrinkContext()).get());

  // A run that counted the prompt, then a compaction: the counts start afresh.
  server->replies({scriptedStream({{{"content", "ok"}}, {{"usage", {{"prompt_tokens", 2000}}}}})});
  EXPECT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_EQ(conc::spawn(pool, session->counters()).get().lastPromptTokens, 2000);
  // The 5 is the number of messages replaced and shows up in the heading of the summary message.
  // With the one kept message, the new history has two.
  AgentKit::ContextCompactor::Result result("summary", 5, {ChatMessage(ChatRole::user, "kept")});
  conc::spawn(pool, session->applyCompaction(result)).get();
  const auto counters = conc::spawn(pool, session->counters()).get();
  // The old count described a prompt that no longer exists, so it must not be used to size the
  // next one.
  EXPECT_EQ(counters.lastPromptTokens, std::nullopt);
  EXPECT_EQ(counters.countedMessages, 0);
  after = turnHistory();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].content, "[Compacted 5 earlier messages]\n\nsummary");
  // Earlier sessions of this test share the event list, so the last entry is the one to look at.
  EXPECT_EQ(eventsOf<AE::Compacted>().back().result, result);
}

TEST_F(AgentTurnTest, TransientFailuresRetryWithTheirAttempts) {
  {
    auto config = turnConfiguration();
    // The number of delays is also the number of retries: three delays and the first try use up
    // all four failures.
    config.retryDelays = {1ms, 1ms, 1ms};
    makeSession(config);
    server->replies(std::vector<json>(4, scriptedFailure(503, "busy")));
    const TurnEnd end = sendTurn();
    EXPECT_EQ(end, TurnEnd::engineError("busy (HTTP 503)"));
    EXPECT_EQ(end.message(), "The engine failed: busy (HTTP 503)");
    EXPECT_EQ(retryAttempts(TR::Failure::transient), (std::vector<std::int64_t>{1, 2, 3}));
  }
  {
    // A complete reply in between starts the count afresh.
    events.clear();
    auto config = turnConfiguration();
    config.retryDelays = {1ms, 1ms};
    makeSession(config);
    server->replies({scriptedFailure(503, "busy"), scriptedCalls({{"read_file", "{}"}}), scriptedFailure(503, "busy"),
                     scriptedText("done")});
    EXPECT_EQ(sendTurn(), TurnEnd::finished());
    // The second failure is attempt 1 again. Without the fresh count it would be attempt 2.
    EXPECT_EQ(retryAttempts(TR::Failure::transient), (std::vector<std::int64_t>{1, 1}));
  }
  {
    // No delays: the first transient failure ends the turn.
    events.clear();
    // The fixture's configuration is used as it is, with no retry delays set.
    makeSession(turnConfiguration());
    server->replies({scriptedFailure(503, "busy")});
    EXPECT_EQ(sendTurn(), TurnEnd::engineError("busy (HTTP 503)"));
    EXPECT_TRUE(eventsOf<AE::Retrying>().empty());
  }
}

TEST_F(AgentTurnTest, RetryWaitsReadTheSessionClock) {
  conc::ManualClock clock;
  auto config = turnConfiguration();
  config.clock = &clock;
  config.retryDelays = {1s, 4s};
  makeSession(config);
  server->replies({scriptedFailure(503, "busy"), scriptedFailure(503, "busy"), scriptedText("made it")});
  auto running = conc::spawn(pool, session->send("go"));
  // Wait until the session is really sleeping before moving the clock. A timer set after the
  // advance would start from the later time and not fire when expected.
  clock.waitForPendingTimers(1);
  clock.advance(999ms);
  // One millisecond short of the delay, the second request must not have gone out.
  EXPECT_EQ(server->chatRequests().size(), 1u);
  clock.advance(1ms);
  // The same wait is needed for the second delay, which starts only after the second request has
  // failed.
  clock.waitForPendingTimers(1);
  clock.advance(4s);
  EXPECT_EQ(running.get(), TurnEnd::finished());
  EXPECT_EQ(retryAttempts(TR::Failure::transient), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(AgentTurnTest, UnreachableEngineIsATransientFailure) {
  auto config = turnConfiguration();
  config.retryDelays = {1ms};
  // A port nobody listens on: the connection is refused.
  makeSession(config, {}, 1);
  const TurnEnd end = sendTurn();
  // Only the kind and a non-empty text are checked, since the wording comes from the failed
  // connection and not from a scripted reply.
  EXPECT_EQ(end.kind, TurnEnd::Kind::engineError);
  EXPECT_FALSE(end.text.empty());
  // One delay gives one retry, and then the turn ends.
  EXPECT_EQ(retryAttempts(TR::Failure::transient), (std::vector<std::int64_t>{1}));
}

TEST_F(AgentTurnTest, GrammarFallbackAndUnreadableToolCalls) {
  {
    auto config = turnConfiguration();
    config.toolCallStyle = AgentKit::ToolCallStyle::text;
    config.textCallGrammar = true;
    makeSession(config);
    // The capitals show that the word is found in any case.
    server->replies({scriptedFailure(400, "failed to parse GRAMMAR"), scriptedText("fine")});
    EXPECT_EQ(sendTurn(), TurnEnd::finished());
    const auto requests = server->chatRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].contains("grammar"));
    // The same step is sent again without the grammar and succeeds. It isn't reported as a retry,
    // and no retry delays were needed for it.
    EXPECT_FALSE(requests[1].contains("grammar"));
    EXPECT_TRUE(eventsOf<AE::Retrying>().empty());
  }
  {
    // A grammar error after some text is no fallback.
    events.clear();
    auto config = turnConfiguration();
    config.toolCallStyle = AgentKit::ToolCallStyle::text;
    config.textCallGrammar = true;
    makeSession(config);
    server->replies({scriptedStream({{{"content", "Some"}}, {{"error", "grammar broke"}}})});
    // The error came inside the stream and not as an HTTP status, so its text has no code behind
    // it. The piece received before it stays in the history.
    EXPECT_EQ(sendTurn(), TurnEnd::engineError("grammar broke"));
    EXPECT_EQ(turnHistory().back().content, "Some");
  }
  {
    events.clear();
    makeSession(turnConfiguration());
    server->replies(std::vector<json>(3, scriptedFailure(500, "Failed to parse tool call")));
    EXPECT_EQ(sendTurn(), TurnEnd::engineError("Failed to parse tool call (HTTP 500)"));
    // Unreadable tool calls have a retry count of their own: two more tries are made although no
    // delays are configured, and they are reported as fatal, not transient.
    EXPECT_EQ(retryAttempts(TR::Failure::fatal), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(server->chatRequests().size(), 3u);
  }
}

TEST_F(AgentTurnTest, ContextOverflowShrinksOncePerStep) {
  const std::string overflow = "the request exceeds the available context size";
  std::vector<ChatMessage> history{
      ChatMessage(ChatRole::user, "read it"),
      ChatMessage(ChatRole::assistant, "", std::vector{ChatToolCall("c1", {"read_file", "{}"})}),
      ChatMessage(ChatRole::tool, std::string(20000, 'y'), std::nullopt, "c1", "read_file")};
  makeSession(turnConfiguration(32768), history);
  // The first overflow clips the long tool result and repeats the step. The second one in the same
  // step is not answered with another shrink.
  server->replies({scriptedFailure(400, overflow), scriptedFailure(400, overflow)});
  const TurnEnd end = sendTurn();
  // Building the text from the same kind of exception keeps the test independent of the message's
  // wording.
  EXPECT_EQ(end, TurnEnd::engineError(
                     TR::message(std::make_exception_ptr(EngineKit::EngineClientError::http(400, overflow)))));
  EXPECT_EQ(retryAttempts(TR::Failure::contextOverflow), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(server->chatRequests().size(), 2u);

  // Nothing to shrink: the first overflow ends the turn.
  events.clear();
  // The history has only the short request, so there is nothing to clip and no second try.
  makeSession(turnConfiguration());
  server->replies({scriptedFailure(400, overflow)});
  EXPECT_EQ(sendTurn().kind, TurnEnd::Kind::engineError);
  EXPECT_TRUE(eventsOf<AE::Retrying>().empty());
}

TEST_F(AgentTurnTest, TurnEndHooksRunAfterAFinishedTurnOutsidePlanMode) {
  auto hook = [](const std::string& command) {
    AgentKit::AgentHook h;
    h.event = AgentKit::AgentHook::Event::turnEnd;
    h.command = command;
    return h;
  };
  // The hooks write to a relative path and the file is looked for here, so they must run in the
  // project directory.
  const auto marks = project.path() / "marks.txt";
  // The file is not removed between the rounds. In the plan mode round it must still hold just the
  // two lines of the first round; hooks running again would make it four.
  for (bool planMode : {false, true}) {
    auto config = turnConfiguration();
    config.planMode = planMode;
    config.hooks = {hook("echo one >> marks.txt"), hook("echo two >> marks.txt")};
    makeSession(config);
    server->replies({scriptedText("Done.")});
    EXPECT_EQ(sendTurn(), TurnEnd::finished());
    std::ifstream in(marks);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The order of the lines shows that the hooks run one after the other, as configured.
    EXPECT_EQ(text, "one\ntwo\n") << planMode;
  }
  // Another end runs no hook.
  std::filesystem::remove(marks);
  makeSession([&] {
    auto config = turnConfiguration();
    config.hooks = {hook("echo one >> marks.txt")};
    return config;
  }());
  // A blank first reply ends the turn with noReply, so the hook must not create the file again.
  server->replies({scriptedText("  ")});
  EXPECT_EQ(sendTurn(), TurnEnd::noReply());
  EXPECT_FALSE(std::filesystem::exists(marks));
}

TEST_F(AgentTurnTest, QueuedMessagesGiveAFreshTimeBudget) {
  conc::ManualClock clock;
  auto config = probeConfiguration();
  config.clock = &clock;
  // Two calls of 400 s make 800 s, more than the ten minutes a turn gets without new input.
  probes->answer = [&clock](const std::string&) {
    clock.advance(400s);
    return std::string("ok");
  };
  makeSession(config);
  // 400 s, a reply that a queued message carries on, then another 400 s:
  // 800 s in all, but only 400 s since the queued message came in.
  server->replies({scriptedCalls({{"probe", readFileCall("a").dump()}}),
                   scriptedStream({{{"content", "Done"}}, {{"pause_ms", 500}}}),
                   scriptedCalls({{"probe", readFileCall("b").dump()}}), scriptedText("Finished too.")});
  auto running = conc::spawn(pool, session->send("first"));
  // The message has to be queued while "Done" is still streaming. The pause of 500 ms after the
  // text leaves room for that.
  waitForEvent<AE::Text>();
  ASSERT_TRUE(conc::spawn(pool, session->enqueue("one more thing")).get());
  EXPECT_EQ(running.get(), TurnEnd::finished());
  // All four replies were fetched, so the second probe call didn't end the turn.
  EXPECT_EQ(server->chatRequests().size(), 4u);
}

TEST_F(AgentTurnTest, BlankFirstReplyWithAQueuedMessageIsRecordedAndCarriedOn) {
  makeSession(turnConfiguration());
  // The pause comes before the blank piece, so the message queued after 150 ms is already waiting
  // when the reply ends.
  server->replies({scriptedStream({{{"pause_ms", 500}}, {{"content", " "}}}), scriptedText("Answer.")});
  auto running = conc::spawn(pool, session->send("first"));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(conc::spawn(pool, session->enqueue("second")).get());
  EXPECT_EQ(running.get(), TurnEnd::finished());
  const auto history = turnHistory();
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  // Without a queued message a blank first reply is not recorded. Here it is kept untrimmed, and
  // user and assistant messages still alternate.
  EXPECT_EQ(history[1].content, " ");
  EXPECT_EQ(history[2].content, "second");
}

TEST_F(AgentTurnTest, CutReplyDropsHalfWrittenCalls) {
  auto config = turnConfiguration();
  config.maxReplyTokens = 4096;
  makeSession(config);
  // Makes a reply with one call that the server reports as cut off, with the given arguments as
  // far as they got.
  auto cutCall = [](const std::string& arguments) {
    return scriptedStream({{{"tool", {{"index", 0}, {"id", "c0"}, {"name", "read_file"}, {"arguments", arguments}}}}},
                          "length");
  };
  // The closing brace is missing, so the arguments can't be parsed.
  server->replies({cutCall(R"({"path": "a")")});
  EXPECT_EQ(sendTurn(), TurnEnd::replyLimit(4096));
  EXPECT_TRUE(toolTexts().empty());
  // With the call dropped and no text beside it, no assistant message is left to record.
  EXPECT_EQ(roles(turnHistory()), (std::vector<std::string>{"user"}));

  // Well-formed calls of a cut reply run as usual.
  std::ofstream(project.path() / "a") << "first line\n";
  makeSession(config);
  // The arguments are complete this time. The cut alone doesn't drop the call, and the turn goes
  // on with its result.
  server->replies({cutCall(R"({"path": "a"})"), scriptedText("ok")});
  EXPECT_EQ(sendTurn(), TurnEnd::finished());
  const auto texts = toolTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("first line"), std::string::npos);
}

// Application tools: a read-only one, one with a tool class, a changing one,
// one named like a built-in tool and a definition without a name.
class TurnTestAppTools final : public AgentKit::ExternalToolProvider {
 public:
  conc::Task<std::vector<EngineKit::JSONValue>> toolSchemas() override {
    std::vector<EngineKit::JSONValue> out;
    for (const char* name : {"app_lookup", "app_classified", "app_change", "read_file"}) {
      out.push_back(EngineKit::JSONValue::object(
          {{"type", "function"}, {"function", EngineKit::JSONValue::object({{"name", name}})}}));
    }
    out.push_back(EngineKit::JSONValue::object({{"type", "function"}}));
    co_return out;
  }
  conc::Task<std::optional<AgentKit::ExternalToolDescriptor>> descriptor(std::string name) override {
    // app_classified counts as read-only too and differs from app_lookup only in having a tool
    // class, so the plan mode round can tell the two apart.
    const bool readOnly = name != "app_change";
    std::optional<AgentKit::ToolClass> toolClass;
    if (name == "app_classified") toolClass = AgentKit::ToolClass::read;
    co_return AgentKit::ExternalToolDescriptor(name, std::nullopt, false, toolClass, readOnly, false);
  }
  conc::Task<std::string> call(std::string, std::string) override { co_return "ok"; }
};

TEST_F(AgentTurnTest, ApplicationToolsOnOfferAndInPlanMode) {
  for (bool planMode : {false, true}) {
    auto config = turnConfiguration();
    config.planMode = planMode;
    config.externalTools = std::make_shared<TurnTestAppTools>();
    makeSession(config);
    server->replies({scriptedText("ok")});
    EXPECT_EQ(sendTurn(), TurnEnd::finished());
    std::vector<std::string> appTools;
    int readFiles = 0;
    const auto requests = server->chatRequests();
    for (const auto& tool : requests.at(0)["tools"]) {
      const std::string name = tool["function"]["name"];
      if (name.rfind("app_", 0) == 0) appTools.push_back(name);
      if (name == "read_file") ++readFiles;
    }
    // The application's read_file must not stand beside the built-in one, since a model can't
    // choose between two tools of the same name.
    EXPECT_EQ(readFiles, 1);
    // Plan mode needs more than the read-only mark: app_classified has it and is still left out
    // because of its tool class, while app_change is left out as a changing tool.
    if (planMode)
      EXPECT_EQ(appTools, (std::vector<std::string>{"app_lookup"}));
    else
      EXPECT_EQ(appTools, (std::vector<std::string>{"app_lookup", "app_classified", "app_change"}));
  }
}

TEST_F(AgentTurnTest, ReplyBudgetFollowsTheProjectedPrompt) {
  struct BudgetCase {
    std::int64_t contextLength;
    std::int64_t counted;
    std::optional<std::int64_t> expected;  // none: the context less the projection
  };
  // The cases are the plain remainder, the floor and the ceiling. At 8100 of 8192 fewer than 92
  // tokens are left, so the floor of 256 applies; at 20000 of 131072 over 100000 are left, so
  // 32768 does.
  for (const BudgetCase& c :
       std::vector<BudgetCase>{{8192, 7000, std::nullopt}, {8192, 8100, 256}, {131072, 20000, 32768}}) {
    makeSession(turnConfiguration(c.contextLength));
    server->replies(
        {scriptedStream({{{"content", "Hi."}}, {{"usage", {{"prompt_tokens", c.counted}}}}}), scriptedText("Again.")});
    ASSERT_EQ(sendTurn(), TurnEnd::finished());
    // Read between the two turns, so that it is the scale the second request is built with.
    const double scale = conc::spawn(pool, session->counters()).get().tokenScale;
    // resume adds no user message, which leaves the first reply as the only addition since the
    // count. With a scale of 3, for example, 7000 becomes 7012 and the reply may take 8192 - 7012
    // = 1180 tokens.
    ASSERT_EQ(conc::spawn(pool, session->resume()).get(), TurnEnd::finished());
    // Added since the count: the reply "Hi.", estimated at 4 tokens.
    const auto projected = c.counted + static_cast<std::int64_t>(std::ceil(scale * 4));
    const auto requests = server->chatRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["max_tokens"], c.expected.value_or(c.contextLength - projected)) << c.counted;
  }
}

TEST_F(AgentTurnTest, TimingsReportSpeedAndMeasureThePrompt) {
  makeSession(turnConfiguration());
  // The stream has timings but no usage, so the prompt count must come from the timings: 100 + 20
  // + 5 = 125.
  server->replies({scriptedStream(
      {{{"content", "Hi."}},
       {{"timings", {{"prompt_n", 100}, {"cache_n", 20}, {"predicted_n", 5}, {"predicted_per_second", 42.5}}}}})});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  ASSERT_EQ(eventsOf<AE::Timings>().size(), 1u);
  EXPECT_EQ(eventsOf<AE::Timings>()[0].timings.predictedN, 5);
  ASSERT_FALSE(eventsOf<AE::Speed>().empty());
  // Only the last speed event has to carry the server's own figure.
  EXPECT_EQ(eventsOf<AE::Speed>().back().tokensPerSecond, 42.5);
  EXPECT_EQ(eventsOf<AE::Usage>().at(0).promptTokens, 125);
  EXPECT_EQ(conc::spawn(pool, session->counters()).get().lastPromptTokens, 125);
  EXPECT_EQ(conc::spawn(pool, session->counters()).get().countedMessages, 1);
}

}  // namespace AgentKitTurnTests
