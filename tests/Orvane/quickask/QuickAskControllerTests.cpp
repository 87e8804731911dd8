// The Quick Ask panel's controller over a real chat store: asking, the
// streamed answer, stopping, showing again, and turning an exchange into a
// chat, with the two faults a naive version has (a stopped task's late
// chunk, a half-stored chat).
#include <gtest/gtest.h>

#include "QuickAskFixture.hpp"

namespace {

using namespace quickasktest;
using Phase = Orvane::QuickAskController::Phase;

// Records what the controller asks of the window around it, so the tests can check showing and
// hiding without a real panel.
class QuickAskControllerTest : public ::testing::Test, public QuickAskFixture {
 protected:
  QuickAskControllerTest() {
    controller->present = [this](bool shown) { presented.push_back(shown); };
    controller->showMainWindow = [this] { ++mainWindowShown; };
  }
  // The user's text is the last message of a request. An index without a request makes at() throw,
  // which fails the test instead of reading past the end.
  std::string lastUserMessage(std::size_t request) const {
    return engine->requests.at(request).messages.back().content;
  }
  // One entry per call in order, true for showing the panel and false for hiding it.
  std::vector<bool> presented;
  int mainWindowShown = 0;
};

TEST_F(QuickAskControllerTest, ReturnWithNothingToAskDoesNothing) {
  // With a model ready, the blank question is the only reason left for nothing to be sent.
  useFedEngine();
  controller->question.set("   ");
  controller->ask();
  main.runUntilIdle();
  EXPECT_EQ(controller->phase(), Phase::idle());
  EXPECT_TRUE(engine->requests.empty());
}

TEST_F(QuickAskControllerTest, ASelectionWithoutAQuestionAsksToExplainIt) {
  useFedEngine();
  controller->show(std::string("  Some selected text\n"));
  controller->ask();
  main.runUntilIdle();
  ASSERT_EQ(engine->requests.size(), 1u);
  EXPECT_EQ(engine->requests[0].messages.size(), 2u);
  // The selection arrives without its outer spaces and line break, between tags on lines of their
  // own. Only the start and the end are compared, which leaves the words between them free.
  EXPECT_TRUE(lastUserMessage(0).starts_with("<selection>\nSome selected text\n</selection>"));
  EXPECT_TRUE(lastUserMessage(0).ends_with("Explain this."));
}

// Showing again without text keeps the exchange; a new selection replaces
// it and stops the running answer; a blank one changes nothing. Every show
// counts and presents the panel.
TEST_F(QuickAskControllerTest, ShowingAgainKeepsOrResetsTheExchange) {
  useFedEngine();
  controller->show(std::string("first text"));
  controller->question.set("What is it?");
  controller->ask();
  main.runUntilIdle();
  // The number picks the request that gets the chunk, counted from 0. The answer changes only once
  // the main executor has run, so each chunk is followed by such a run.
  engine->say(0, "It is");
  main.runUntilIdle();
  ASSERT_EQ(controller->answer(), "It is");

  controller->show(std::nullopt);
  controller->show(std::string(" \n\t "));
  EXPECT_EQ(controller->selection(), "first text");
  EXPECT_EQ(controller->question(), "What is it?");
  EXPECT_EQ(controller->answer(), "It is");
  EXPECT_EQ(controller->phase(), Phase::answering());

  controller->show(std::string("second text"));
  main.runUntilIdle();
  EXPECT_EQ(controller->selection(), "second text");
  EXPECT_EQ(controller->question(), "");
  EXPECT_EQ(controller->answer(), "");
  EXPECT_EQ(controller->phase(), Phase::idle());
  // Request 0 belongs to the first question, which the new selection stopped. Its feed can still
  // be written to, so this checks that the controller drops what arrives there.
  engine->say(0, " late");
  main.runUntilIdle();
  EXPECT_EQ(controller->answer(), "") << "the stopped answer writes nothing";
  // The four are the first text, no text, the blank text and the second text. Calls that change
  // nothing in the exchange are counted as well.
  EXPECT_EQ(controller->showCount(), 4);
  EXPECT_EQ(presented, (std::vector<bool>{true, true, true, true}));
}

TEST_F(QuickAskControllerTest, StopWhileLoadingGivesIdleAndTheLoadGoesOn) {
  // The library has a model but none is loaded, so asking has to start a load. The hook below only
  // sets the loading status and never completes it, which holds the controller in that phase.
  state->models.libraryModels.set({libraryModel("a")});
  onLoad = [this](const StorageKit::LocalModel&) {
    state->status.status.set(Orvane::StatusItem::loading("Model a", EngineKit::LoadPhase::starting()));
  };
  controller->question.set("Hello?");
  controller->ask();
  main.runUntilIdle();
  EXPECT_EQ(controller->phase(), Phase::loadingModel("Model a"));
  controller->stop();
  main.runUntilIdle();
  EXPECT_EQ(controller->phase(), Phase::idle());
  // Stopping gives up the question and not the load: the status still shows loading, and the
  // single start shows that it was not begun again.
  EXPECT_TRUE(std::holds_alternative<Orvane::StatusItem::Loading>(state->status.status()->value));
  EXPECT_EQ(loadsStarted.size(), 1u);
}

TEST_F(QuickAskControllerTest, ThinkingIsHiddenAndStopAfterTextSavesThePartialAnswer) {
  useFedEngine();
  controller->question.set("Why?");
  controller->ask();
  main.runUntilIdle();
  // The closing tag comes in a later chunk, so hiding has to work on the text gathered so far and
  // not chunk by chunk.
  engine->say(0, "<think>let me see");
  main.runUntilIdle();
  EXPECT_EQ(controller->answer(), "") << "an open thinking block shows nothing";
  EXPECT_EQ(controller->phase(), Phase::answering());
  engine->say(0, "</think>Because");
  main.runUntilIdle();
  EXPECT_EQ(controller->answer(), "Because");
  EXPECT_FALSE(controller->canOpenInChat());

  controller->stop();
  // Text had arrived, so stopping ends in done and the partial answer can be kept, while a stop
  // during loading falls back to idle. No executor run comes between, so stop sets the phase
  // itself.
  EXPECT_EQ(controller->phase(), Phase::done());
  ASSERT_TRUE(controller->canOpenInChat());
  controller->openInChat();
  // Storing the chat finishes later on the main executor. The main window is the sign to wait for
  // before reading the store.
  ASSERT_TRUE(pumpUntil([&] { return mainWindowShown == 1; }));
  const auto chat = state->chats.selectedChatID();
  ASSERT_TRUE(chat.has_value());
  const auto messages = store->messages(*chat);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, EngineKit::ChatRole::user);
  EXPECT_EQ(messages[0].content, "Why?");
  EXPECT_EQ(messages[1].role, EngineKit::ChatRole::assistant);
  EXPECT_EQ(messages[1].content, "Because");
  EXPECT_EQ(messages[1].modelID, "apple-foundation");
  EXPECT_FALSE(messages[0].modelID.has_value());
}

// Open in Chat makes exactly one chat, shows it in chat mode, hides the panel
// and clears it; without a loaded model the messages name none.
TEST_F(QuickAskControllerTest, OpenInChatStoresOneChatAndClearsThePanel) {
  useFedEngine();
  // Starts in code mode on the models screen, so the checks below show a real change to chat mode
  // and a cleared screen.
  state->chats.workMode.set(Orvane::WorkMode::code);
  state->chats.screen.set(Orvane::SidebarItem::models());
  controller->show(std::string("A line of text\nand more"));
  controller->question.set("Summarise");
  controller->ask();
  main.runUntilIdle();
  engine->say(0, "A summary.");
  // Ends the stream normally, so done is reached here without a stop.
  engine->feeds[0].finish();
  ASSERT_TRUE(pumpUntil([&] { return controller->phase() == Phase::done(); }));
  // The model is unloaded after the answer but before the chat is made. The messages must then
  // name no model, so the name comes from what is loaded at opening time, not from what answered.
  unloadAll();
  const auto before = store->threads(ChatKit::ThreadScope::all(), true).size();
  controller->openInChat();
  ASSERT_TRUE(pumpUntil([&] { return mainWindowShown == 1; }));
  EXPECT_EQ(store->threads(ChatKit::ThreadScope::all(), true).size(), before + 1);
  const auto chat = state->chats.selectedChatID();
  ASSERT_TRUE(chat.has_value());
  // The title is the first line of the selection; neither its second line nor the question
  // "Summarise" goes into it.
  EXPECT_EQ(store->thread(*chat)->title, "A line of text");
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::chat);
  EXPECT_FALSE(state->chats.screen().has_value());
  const auto messages = store->messages(*chat);
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& message : messages) {
    EXPECT_FALSE(message.modelID.has_value());
    EXPECT_FALSE(message.engineID.has_value());
  }
  EXPECT_EQ(presented.back(), false);
  EXPECT_EQ(controller->question(), "");
  EXPECT_FALSE(controller->selection().has_value());
  EXPECT_EQ(controller->answer(), "");
  EXPECT_EQ(controller->phase(), Phase::idle());
  EXPECT_FALSE(controller->canOpenInChat());
}

TEST_F(QuickAskControllerTest, SetupNotFinishedFailsAtOnce) {
  settings.onboardingStep.set(std::string("welcome"));
  // A model that could be loaded is there, so the empty list of loads shows that the setup check
  // comes before any load is started.
  state->models.libraryModels.set({libraryModel("a")});
  controller->question.set("Hello?");
  controller->ask();
  main.runUntilIdle();
  EXPECT_EQ(controller->phase(), Phase::failed("Finish setting up Orvane first, then ask again."));
  EXPECT_TRUE(loadsStarted.empty());
}

// A failure keeps the text that had arrived; Open in Chat stays off.
TEST_F(QuickAskControllerTest, AFailureKeepsTheEarlierText) {
  useFedEngine();
  controller->question.set("Hello?");
  controller->ask();
  main.runUntilIdle();
  engine->say(0, "Partial");
  engine->feeds[0].finish(std::make_exception_ptr(std::runtime_error("connection lost")));
  // Only the kind is compared, which leaves the wording of the failure open.
  ASSERT_TRUE(pumpUntil([&] { return controller->phase().kind == Phase::Kind::failed; }));
  EXPECT_EQ(controller->answer(), "Partial");
  EXPECT_FALSE(controller->canOpenInChat());
}

// A chunk the stopped task had already received does not reach the next
// question, nor does the phase the stopped task ends with.
TEST_F(QuickAskControllerTest, AStoppedTasksLateChunkDoesNotReachTheNextQuestion) {
  useFedEngine();
  controller->question.set("First?");
  controller->ask();
  main.runUntilIdle();
  engine->say(0, "old answer");  // its delivery waits on the main executor
  controller->stop();
  controller->question.set("Second?");
  controller->ask();
  // This one run delivers the old chunk, lets the stopped task end and starts the second question.
  // An empty answer in the answering phase means neither leftover touched the new exchange.
  main.runUntilIdle();
  EXPECT_EQ(controller->answer(), "");
  EXPECT_EQ(controller->phase(), Phase::answering());
  ASSERT_EQ(engine->requests.size(), 2u);
  engine->say(1, "new answer");
  main.runUntilIdle();
  EXPECT_EQ(controller->answer(), "new answer");
}

TEST_F(QuickAskControllerTest, AFailedAppendLeavesNoHalfChat) {
  // The trigger refuses only the assistant's message, so the thread and the user's message can be
  // written before the failure. In SQLite, ABORT undoes just the failing statement, so the earlier
  // rows go away only if saveAsChat sees to it.
  sql("CREATE TRIGGER refuse_replies BEFORE INSERT ON message WHEN NEW.role = 'assistant' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  const auto before = store->threads(ChatKit::ThreadScope::all(), true).size();
  auto saved = value(Orvane::QuickAskController::saveAsChat("Question", "Answer", state, state->flows().chat));
  EXPECT_FALSE(saved.has_value());
  // An unchanged number of threads shows that the chat begun for the question was taken back and
  // not left with half an exchange.
  EXPECT_EQ(store->threads(ChatKit::ThreadScope::all(), true).size(), before);
}

}  // namespace
