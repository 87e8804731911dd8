// The queue of waiting messages: its limits and edits between turns, and
// against a running turn that a scripted pause keeps busy, the session's own
// copy taking, skipping or keeping the messages.
#include "AgentControllerFixture.hpp"

namespace agentcontrollertest {

using AgentKitTurnTests::scriptedCalls;
using AgentKitTurnTests::scriptedStream;
using AgentKitTurnTests::scriptedText;

// A first reply that pauses and then lists the files (a step at which the
// session takes waiting messages), then a closing reply.
void queueTestSlowTurn(AgentHarness& h, std::int64_t pauseMs) {
  auto& server = standIn();
  auto slow = scriptedCalls({{"list_files", R"({"path":"."})"}});
  // The pause goes in front of the tool call, so the first request stays open for pauseMs. That is
  // the time a test has to queue or edit messages before the step at which the session looks for
  // them.
  slow["steps"].insert(slow["steps"].begin(), nlohmann::json{{"pause_ms", pauseMs}});
  server.replies({slow, scriptedText("Done.")});
  h.controller->runTurn(AgentHarness::model(), AgentHarness::settings(server.port()),
                        AgentController::sending("Start"));
}

// Searches the whole serialized request, whatever field the text sits in. A text with quotes or
// line breaks would not be found, because dump() escapes them; the callers search for plain words.
bool queueTestRequestMentions(const nlohmann::json& request, const std::string& text) {
  return request.dump().find(text) != std::string::npos;
}

TEST(AgentControllerQueue, LimitsRestoresRemovalsAndTaking) {
  AgentHarness h;
  auto& c = *h.controller;
  std::vector<std::vector<std::string>> reported;
  c.onQueueChanged = [&](const std::vector<std::string>& q) { reported.push_back(q); };
  EXPECT_FALSE(c.enqueue(" \n\t "));
  // The padding checks trimming: "  m0\n" has to be stored as "m0". These ten fill the queue, so
  // the eleventh is refused.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.enqueue("  m" + std::to_string(i) + "\n"));
  EXPECT_FALSE(c.enqueue("eleventh"));
  ASSERT_EQ(c.queuedMessages().size(), 10u);
  EXPECT_EQ(c.queuedMessages()[0], "m0");
  // Twelve calls, ten reports: neither the blank message nor the one over the limit calls
  // onQueueChanged.
  EXPECT_EQ(reported.size(), 10u);

  // Two kept messages go in front of nine; the last of the nine is dropped.
  c.removeQueued(9);
  // Nine messages remain, m0 to m8. The blank entry is left out and the other two are trimmed and
  // put in front, which makes eleven; the limit of ten cuts m8, so index 9 holds m7.
  c.restoreQueue({"kept 1", " kept 2 ", "   "}, true);
  ASSERT_EQ(c.queuedMessages().size(), 10u);
  EXPECT_EQ(c.queuedMessages()[0], "kept 1");
  EXPECT_EQ(c.queuedMessages()[1], "kept 2");
  EXPECT_EQ(c.queuedMessages()[9], "m7");
  EXPECT_TRUE(c.queuedKeptFromLastRun());

  // Removals before and at the edited message; invalid indexes change nothing.
  c.beginEditingQueued(4);
  // Index 4 is m2. Removing "kept 2" in front of it moves m2 to index 3, and the edit has to
  // follow the message rather than keep its number.
  c.removeQueued(1);
  EXPECT_EQ(c.editingQueued(), 3);
  // Index 7 is now m6, behind the edited message, so the edit keeps its index.
  c.removeQueued(7);
  EXPECT_EQ(c.editingQueued(), 3);
  c.removeQueued(-1);
  c.removeQueued(42);
  c.beginEditingQueued(42);
  // Ten less the two valid removals; the invalid indexes neither removed anything nor moved the
  // edit.
  EXPECT_EQ(c.queuedMessages().size(), 8u);
  // This removes m2 itself, so there is nothing left to edit and the edit ends with it.
  c.removeQueued(3);
  EXPECT_EQ(c.editingQueued(), std::nullopt);
  EXPECT_EQ(c.queuedMessages().size(), 7u);

  // Editing into blanks removes the message; an edit that changes it replaces it.
  c.beginEditingQueued(0);
  // Index 0 was "kept 1". Once it is gone m0 moves up, and the next edit works on that one.
  c.finishEditingQueued(std::string("  "));
  EXPECT_EQ(c.queuedMessages()[0], "m0");
  c.beginEditingQueued(0);
  c.finishEditingQueued(std::string(" first "));
  EXPECT_EQ(c.queuedMessages()[0], "first");

  // Taking joins the waiting messages with a blank line between them, empties the queue and clears
  // the mark for messages kept from the last run. A second take finds nothing and returns an empty
  // optional.
  const auto taken = c.takeQueuedForSending();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->starts_with("first\n\nm1\n\n"));
  EXPECT_TRUE(c.queuedMessages().empty());
  EXPECT_FALSE(c.queuedKeptFromLastRun());
  EXPECT_FALSE(c.takeQueuedForSending());
}

TEST(AgentControllerQueue, FileReferencesGoThroughTheEditPath) {
  AgentHarness h;
  auto& c = *h.controller;
  std::ofstream(h.project / "a.txt") << "a";
  const auto outside = h.dir.path() / "outside";
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "notes.md") << "notes";
  std::ofstream(outside / ".env") << "TOKEN=1";
  ASSERT_TRUE(c.enqueue("Look"));
  // Two of the four paths are accepted. The refusals come in the order of the input, so .env is
  // first and the folder second; one refused path does not stop the others.
  const auto refusals =
      c.attachFiles({h.project / "a.txt", outside / "notes.md", outside / ".env", outside / "folder"}, 0);
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].kind, AgentKit::QueueFiles::Refusal::Kind::secret);
  EXPECT_EQ(refusals[1].kind, AgentKit::QueueFiles::Refusal::Kind::folderOutside);
  // Accepted files become references at the end of the message text: a project file by its
  // relative path, a file from outside with the "given:" prefix.
  EXPECT_EQ(c.queuedMessages()[0], "Look @a.txt @given:notes.md");
  EXPECT_EQ(c.queuedFiles(0).files, (std::vector<std::string>{"a.txt", "given:notes.md"}));
  // There is no message at index 3; asking for its files gives an empty list.
  EXPECT_TRUE(c.queuedFiles(3).files.empty());
  c.removeFileReference("a.txt", 0);
  EXPECT_EQ(c.queuedMessages()[0], "Look @given:notes.md");
  EXPECT_FALSE(c.editingQueued());
  // Nothing while a message is being edited.
  c.beginEditingQueued(0);
  // An empty list of refusals is also what a successful call returns, so only the unchanged text
  // checked below shows that nothing was attached.
  EXPECT_TRUE(c.attachFiles({h.project / "a.txt"}, 0).empty());
  c.removeFileReference("given:notes.md", 0);
  EXPECT_EQ(c.queuedMessages()[0], "Look @given:notes.md");
}

TEST(AgentControllerQueue, AQueuedMessageIsTakenIntoTheRunningTurn) {
  AgentHarness h;
  auto& c = *h.controller;
  std::vector<std::string> leftovers;
  c.onSendLeftover = [&](const std::string& text) { leftovers.push_back(text); };
  queueTestSlowTurn(h, 1500);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.messages().empty(); })) << "the turn began with its request";
  ASSERT_TRUE(c.enqueue("Also this"));
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 1; }));
  EXPECT_TRUE(c.queuedMessages().empty()) << "the session took it (dequeued)";
  EXPECT_TRUE(leftovers.empty());
  const auto requests = standIn().chatRequests();
  // The queued message travels in the request that follows the tool call. A third request would
  // mean it had been sent as a turn of its own.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(queueTestRequestMentions(requests[1], "Also this"));
  const auto messages = h.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.content == "Also this"; }));
}

TEST(AgentControllerQueue, AnEditedMessageHoldsTheQueueUntilTheEditEnds) {
  AgentHarness h;
  auto& c = *h.controller;
  std::vector<std::string> leftovers;
  c.onSendLeftover = [&](const std::string& text) { leftovers.push_back(text); };
  queueTestSlowTurn(h, 1500);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.messages().empty(); })) << "the turn began with its request";
  for (const auto* text : {"one", "two", "three"}) ASSERT_TRUE(c.enqueue(text));
  c.beginEditingQueued(1);
  // The session works on its own copy of the queue, so the hold counts only once it has confirmed
  // it. This has to happen within the 1500 ms pause, before the tool step.
  ASSERT_TRUE(h.pumpUntil([&] { return c.editingHeld(); })) << "the running session confirmed the hold";
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 1; }));
  const auto requests = standIn().chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  // "three" is not the message being edited, so its absence shows that the edit holds back the
  // whole queue.
  EXPECT_FALSE(queueTestRequestMentions(requests[1], "three")) << "a held queue is not taken";
  EXPECT_TRUE(leftovers.empty()) << "nothing is sent while a message is edited";
  EXPECT_EQ(c.queuedMessages().size(), 3u);
  EXPECT_FALSE(c.editingHeld());

  // No turn is running any more, so ending the edit hands the whole queue to onSendLeftover at
  // once, as one text in the queue's order.
  c.finishEditingQueued(std::string("two, edited"));
  EXPECT_EQ(leftovers, std::vector<std::string>{"one\n\ntwo, edited\n\nthree"});
  EXPECT_TRUE(c.queuedMessages().empty());
  // Letting go of the hold is a task of its own; the test waits for it so that it does not outlast
  // the harness.
  ASSERT_TRUE(h.pumpUntil([&] { return c.holdTask() && c.holdTask()->isDone(); }));
}

TEST(AgentControllerQueue, AStoppedTurnSendsNothing) {
  AgentHarness h;
  auto& c = *h.controller;
  std::vector<std::string> leftovers;
  c.onSendLeftover = [&](const std::string& text) { leftovers.push_back(text); };
  auto& server = standIn();
  // The long pause leaves time to cancel before any of the reply has arrived.
  server.replies({scriptedStream({{{"pause_ms", 3000}}, {{"content", "Late."}}})});
  c.runTurn(AgentHarness::model(), AgentHarness::settings(server.port()), AgentController::sending("Go"));
  ASSERT_TRUE(h.pumpUntil([&] { return !h.messages().empty(); })) << "the turn began with its request";
  ASSERT_TRUE(c.enqueue("later"));
  c.turnTask()->cancel();
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 1; }));
  EXPECT_TRUE(leftovers.empty());
  // After a stop the message stays in the queue instead of going out as a leftover, and it can
  // still be taken by hand.
  EXPECT_EQ(c.queuedMessages(), std::vector<std::string>{"later"});
  EXPECT_EQ(c.takeQueuedForSending(), "later");
}

}  // namespace agentcontrollertest
