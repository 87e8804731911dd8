// The chat flow's jobs around a reply, on real SQLite chats with the
// llama-server stand-in as the chat model (and as a loaded helper model):
// the model-written title after a reply, the follow-up slot and sending a
// chosen prompt, compacting a conversation into a handoff summary, and
// drafting a skill from the chat.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <AgentKit/context/ContextCompactor.hpp>
#include <ChatKit/turn/ChatSession.hpp>
#include <StorageKit/LocalModel.hpp>

#include <Orvane/chat/SkillDraftError.hpp>

#include "ChatFlowFixture.hpp"

namespace chatflowtest {
namespace {

using EngineKit::ChatRole;
using OrvaneCore::ModelChoice;
using OrvaneCore::ModelJob;
using OrvaneCore::OrvaneModelID;

// A pause goes before the text, so the request stays open and unanswered for that long. Tests use
// it to act while a job is under way; with 0 the step is left out.
nlohmann::json textReply(const std::string& text, unsigned pauseMs = 0) {
  std::vector<nlohmann::json> steps;
  if (pauseMs) steps.push_back({{"pause_ms", pauseMs}});
  steps.push_back({{"content", text}});
  return streamedReply(steps);
}

// Tests set up a chat, start one of the flow's jobs and then pump the main executor until it has
// ended. The thread id is shared by the helpers and is set by chatWith(), so a test that selects
// another chat itself must update it if the helpers are to follow.
struct JobsFixture : ChatFlowFixture {
  UUID thread;

  JobsFixture() { settings.modelWrittenTitles.set(true); }

  // A selected chat holding the messages (user and assistant in turn from a
  // user message), shown as stored.
  void chatWith(std::vector<std::string> texts) {
    thread = selectNewChat().id;
    // Even positions are the user's and odd ones the assistant's, so three texts give user,
    // assistant, user. An empty list leaves a selected chat without messages.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      store->appendMessage(i % 2 == 0 ? ChatRole::user : ChatRole::assistant, texts[i], thread);
    }
    showStored();
  }
  // Messages appended straight to the store don't show by themselves; this copies them to the
  // screen's list and must be called after such appends.
  void showStored() { state->chats.messages.set(store->messages(thread)); }
  // Needs a loaded chat model, as the optional is dereferenced unchecked: call useStandIn() first.
  std::shared_ptr<const ChatKit::ChatSession> session() {
    return std::make_shared<ChatKit::ChatSession>(thread, *state->loadedChatModel(), *store, nullptr);
  }
  // Also true when there is no task at all, so it says that nothing is running, not that a title
  // was written. Where the task starts later, wait first for a sign that it has begun.
  bool titleDone() {
    return pumpUntil([&] { return !state->tasks.titleTask || state->tasks.titleTask->isDone(); });
  }
  // Counts the log's title lines. They are searched for with the placeholder the log shows in
  // place of private text, so the count doesn't depend on the wording of the rest of the line.
  std::size_t titleLines() {
    const std::string text = log.readBack();
    std::size_t count = 0;
    for (auto at = text.find("chat titled by <private>"); at != std::string::npos;
         at = text.find("chat titled by <private>", at + 1))
      ++count;
    return count;
  }
  // A library helper model served by the stand-in, loaded already.
  void loadedHelper(const std::string& id, const std::string& name) {
    std::ofstream(folder.path() / (id + ".gguf")) << "GGUF";
    StorageKit::LocalModel model;
    model.id = id;
    model.displayName = name;
    model.rootPath = (folder.path() / (id + ".gguf")).string();
    state->models.libraryModels.set({model});
    auto loaded = state->models.loadedModels().front();
    loaded.request.modelID = OrvaneModelID(id);
    state->models.loadedModels.modify([&](auto& list) { list.insert(list.begin(), loaded); });
    auto defaults = settings.modelDefaults();
    // Only compaction is pointed at the helper; the other jobs keep their defaults.
    defaults.setChoice(ModelJob::compaction, ModelChoice::library(id));
    settings.modelDefaults.set(defaults);
  }
};

// ---- Titles

TEST(ModelTitles, TheChatModelTitlesAFirstExchangeAndTheSidebarShowsIt) {
  JobsFixture f;
  auto& s = *f.state;
  f.useStandIn({textReply("Trip To Lisbon")});
  f.chatWith({"Plan a trip to Lisbon", "Here is a plan."});
  // Cleared beforehand so that the true value below can only come from starting the task, and it
  // must be there at once, before the executor is pumped.
  s.turn.titleSharesChatModel = false;
  s.flows().chat.startTitleTask(f.session());
  EXPECT_TRUE(s.turn.titleSharesChatModel) << "the chat model is the first choice";
  ASSERT_TRUE(f.titleDone());
  EXPECT_EQ(f.store->thread(f.thread)->title, "Trip To Lisbon");
  EXPECT_EQ(s.chats.threads().front().title, "Trip To Lisbon");
  // The log gives the length and not the title: "Trip To Lisbon" is 4 + 1 + 2 + 1 + 6 = 14
  // characters.
  EXPECT_NE(f.log.readBack().find("chat titled by <private>: 14 characters"), std::string::npos);

  // Switched off: no task, and the flag stays as it was.
  f.settings.modelWrittenTitles.set(false);
  // The finished task has to be dropped, or the check below would find it and take it for a new
  // one.
  s.tasks.titleTask.reset();
  s.turn.titleSharesChatModel = false;
  s.flows().chat.startTitleTask(f.session());
  EXPECT_FALSE(s.tasks.titleTask);
  EXPECT_FALSE(s.turn.titleSharesChatModel);
}

// A sent message's reply is followed by its title on the same chat model:
// the ended turn no longer counts as a running reply when the title starts.
TEST(ModelTitles, AReplyOnTheChatModelIsFollowedByItsTitle) {
  JobsFixture f;
  auto& s = *f.state;
  f.useStandIn({textReply("Here is a plan."), textReply("Trip To Lisbon")});
  f.chatWith({});
  EXPECT_TRUE(s.flows().chat.send("Plan a trip to Lisbon"));
  ASSERT_TRUE(f.waitForTurn());
  // The second request shows that the title job has begun. Without this wait titleDone() could
  // return true before there is a title task.
  ASSERT_TRUE(f.pumpUntil([&] { return f.standIn->requestBodies().size() == 2; }));
  ASSERT_TRUE(f.titleDone());
  EXPECT_EQ(f.store->thread(f.thread)->title, "Trip To Lisbon");
  ASSERT_TRUE(f.pumpUntil([&] { return s.chats.threads().front().title == "Trip To Lisbon"; }));
  EXPECT_EQ(f.titleLines(), 1u);
}

TEST(ModelTitles, ANewMessageCancelsATitleOnTheChatModel) {
  JobsFixture f;
  auto& s = *f.state;
  // The title is held back for 20 seconds, far longer than the test needs, so it can only end
  // early by being cancelled.
  f.useStandIn({textReply("Never Stored", 20000), textReply("The reply")});
  f.chatWith({"Plan a trip to Lisbon", "Here is a plan."});
  s.flows().chat.startTitleTask(f.session());
  // Waits until the model has been asked, so that the new message interrupts a request under way
  // and not a task that has yet to start.
  ASSERT_TRUE(f.pumpUntil([&] { return f.standIn->requestBodies().size() == 1; }));
  EXPECT_TRUE(s.flows().chat.send("And Porto?"));
  ASSERT_TRUE(f.titleDone());
  EXPECT_TRUE(s.tasks.titleTask->isCancelled());
  ASSERT_TRUE(f.waitForTurn());
  // A second wait, after the turn, covers a title task that might have been started once the reply
  // ended.
  ASSERT_TRUE(f.titleDone());
  EXPECT_NE(f.store->thread(f.thread)->title, "Never Stored");
  EXPECT_EQ(f.titleLines(), 0u);
}

TEST(ModelTitles, NoTitleIsAskedOfABusyChatModelOrWithoutAnyModel) {
  JobsFixture f;
  auto& s = *f.state;
  f.useStandIn({});
  f.chatWith({"Plan a trip to Lisbon", "Here is a plan."});
  // Made now because the last case unloads the models, after which session() would have nothing to
  // dereference.
  const auto session = f.session();

  // A reply being generated.
  s.tasks.generationTask.set(conc::spawn(f.main, []() -> conc::Task<void> { co_return; }()));
  s.flows().chat.startTitleTask(session);
  ASSERT_TRUE(f.titleDone());
  s.tasks.generationTask.set(std::nullopt);

  // An agent turn of the active thread.
  auto agent = f.makeAgent(f.thread);
  // The agent is listed under the active thread and then marked as running; both are undone before
  // the case without a model.
  s.agents.agents.set({{f.thread, agent}});
  agent->isRunning.set(true);
  s.flows().chat.startTitleTask(session);
  ASSERT_TRUE(f.titleDone());
  agent->isRunning.set(false);
  s.agents.agents.set({});

  // No model at all.
  s.models.loadedModels.set({});
  s.flows().chat.startTitleTask(session);
  ASSERT_TRUE(f.titleDone());

  EXPECT_TRUE(f.standIn->requestBodies().empty()) << "the model was never asked";
  EXPECT_EQ(f.titleLines(), 0u);
}

// ---- Follow-ups

TEST(FollowUps, TheLastReplyIDAndAChosenPromptClearingTheSuggestions) {
  JobsFixture f;
  auto& s = *f.state;
  EXPECT_EQ(s.flows().chat.lastReplyID(), std::nullopt) << "an empty chat";
  // The last message is the user's, so no reply can be named yet; adding the assistant's message
  // makes its id the answer.
  s.chats.messages.set({shownMessage(ChatRole::user, "hi")});
  EXPECT_EQ(s.flows().chat.lastReplyID(), std::nullopt) << "the reply is still missing";
  const auto reply = shownMessage(ChatRole::assistant, "hello", 1);
  s.chats.messages.modify([&](auto& list) { list.push_back(reply); });
  EXPECT_EQ(s.flows().chat.lastReplyID(), reply.id);

  // The reply is held for 20 seconds so that it is still being generated when the suggestion is
  // chosen.
  f.useStandIn({textReply("A long answer", 20000)});
  f.chatWith({});
  EXPECT_TRUE(s.flows().chat.send("first"));
  ASSERT_TRUE(f.pumpUntil([&] { return f.standIn->requestBodies().size() == 1; }));
  const auto running = s.tasks.generationTask();
  // Suggestions and their task are put in by hand, so the test doesn't depend on a model producing
  // them.
  s.turn.followUps.set(Orvane::FollowUps{reply.id, {"Tell me more"}});
  s.tasks.followUpTask = conc::spawn(f.main, []() -> conc::Task<void> { co_return; }());
  s.flows().chat.sendFollowUp("Tell me more");
  EXPECT_EQ(s.turn.followUps(), std::nullopt);
  EXPECT_FALSE(s.tasks.followUpTask);
  // Comparing with the task saved earlier shows that the choice neither cancelled the reply's slot
  // nor put a new reply in it.
  EXPECT_EQ(s.tasks.generationTask(), running) << "the running reply goes on";
}

// ---- Compaction

std::vector<std::string> exchange(int pairs) {
  std::vector<std::string> texts;
  for (int i = 1; i <= pairs; ++i) {
    texts.push_back("question " + std::to_string(i));
    texts.push_back("answer " + std::to_string(i));
  }
  return texts;
}

// A notice other than the progress text counts as the end, so success, failure and "nothing to
// compact" all stop the wait, and the caller has to check which it was. This relies on the
// progress text being set as soon as compaction starts.
bool compactionEnded(JobsFixture& f) {
  return f.pumpUntil([&] {
    const auto& notice = f.state->agents.agentNotice();
    return notice && *notice != "Compacting conversation\u2026";
  });
}

TEST(Compaction, TheGuardAndAConversationThatIsShortEnough) {
  JobsFixture f;
  auto& s = *f.state;
  const std::string guard = "Load a model and open a conversation before compacting.";
  s.flows().chat.compactConversation();
  EXPECT_EQ(s.agents.agentNotice(), guard) << "no conversation";
  f.chatWith(exchange(5));
  s.agents.agentNotice.set(std::nullopt);
  s.flows().chat.compactConversation();
  EXPECT_EQ(s.agents.agentNotice(), guard) << "no chat model";

  f.useStandIn({});
  s.tasks.generationTask.set(conc::spawn(f.main, []() -> conc::Task<void> { co_return; }()));
  s.flows().chat.compactConversation();
  EXPECT_EQ(s.agents.agentNotice(), guard) << "a reply is generated";
  s.tasks.generationTask.set(std::nullopt);
  auto agent = f.makeAgent(f.thread);
  s.agents.agents.set({{f.thread, agent}});
  agent->isRunning.set(true);
  s.agents.agentNotice.set(std::nullopt);
  s.flows().chat.compactConversation();
  EXPECT_EQ(s.agents.agentNotice(), guard) << "the agent runs";
  agent->isRunning.set(false);
  s.agents.agents.set({});

  // A fresh chat with six messages, which is no more than compaction leaves in place.
  f.thread = f.selectNewChat().id;
  for (const auto& text : exchange(3)) {
    f.store->appendMessage(text.starts_with("q") ? ChatRole::user : ChatRole::assistant, text, f.thread);
  }
  f.showStored();
  s.flows().chat.compactConversation();
  EXPECT_EQ(s.agents.agentNotice(), "Compacting conversation\u2026");
  ASSERT_TRUE(compactionEnded(f));
  EXPECT_EQ(s.agents.agentNotice(), "This conversation is already short enough \u2014 nothing to compact.");
  // Nothing was stored and the model was not asked, so the length is judged before a request is
  // made.
  EXPECT_EQ(f.store->messages(f.thread).size(), 6u);
  EXPECT_TRUE(f.standIn->requestBodies().empty());
}

TEST(Compaction, CompactingTwiceFoldsTheFirstSummaryIntoTheSecond) {
  JobsFixture f;
  auto& s = *f.state;
  f.useStandIn({textReply("First summary."), textReply("Second summary.")});
  // Eight messages, of which the newest six stay: 8 - 6 = 2 are summarised, the first question and
  // its answer.
  f.chatWith(exchange(4));
  const auto before = f.store->messages(f.thread);
  s.flows().chat.compactConversation();
  ASSERT_TRUE(compactionEnded(f));
  EXPECT_EQ(s.agents.agentNotice(), "Compacted 2 earlier messages into a handoff summary.");
  auto stored = f.store->messages(f.thread);
  // The covered messages are not deleted. They stay in the store and point to the summary, which
  // is added as a ninth message: 8 + 1.
  ASSERT_EQ(stored.size(), 9u);
  const auto first = stored.back();
  EXPECT_EQ(first.role, ChatRole::system);
  EXPECT_EQ(first.content, "[Compacted 2 earlier messages]\n\nFirst summary.");
  EXPECT_EQ(stored[0].compactedInto, first.id.uuidString());
  EXPECT_EQ(stored[1].compactedInto, first.id.uuidString());
  EXPECT_EQ(stored[2].compactedInto, std::nullopt);
  EXPECT_EQ(s.chats.messages(), stored) << "the shown messages are read back";

  // The second run sees the first summary, the six messages kept before and these two, nine in
  // all; less the newest six that leaves three to cover: the summary, question 2 and answer 2.
  for (const auto& text : std::vector<std::string>{"question 5", "answer 5"}) {
    f.store->appendMessage(text.starts_with("q") ? ChatRole::user : ChatRole::assistant, text, f.thread);
  }
  f.showStored();
  s.agents.agentNotice.set(std::nullopt);
  s.flows().chat.compactConversation();
  ASSERT_TRUE(compactionEnded(f));
  EXPECT_EQ(s.agents.agentNotice(), "Compacted 3 earlier messages into a handoff summary.");
  const auto requests = f.standIn->requestBodies();
  ASSERT_EQ(requests.size(), 2u);
  // The second message of the request holds the text to summarise, with the role in brackets
  // before each entry.
  const std::string asked = requests[1]["messages"][1]["content"];
  // The first summary was stored after question 2 but must be read before it, since it stands for
  // what came earlier. If it were missing, find() would give the largest possible value and the
  // comparison would fail.
  EXPECT_LT(asked.find("[system] [Compacted 2 earlier messages]"), asked.find("[user] question 2"))
      << "the first summary comes first";
  stored = f.store->messages(f.thread);
  const auto second = stored.back();
  EXPECT_EQ(second.content, "[Compacted 3 earlier messages]\n\nSecond summary.");
  // The first summary is now covered too and points to the second, which forms a chain: question 1
  // still points to the first summary.
  for (const auto& m : stored) {
    if (m.id == first.id || m.content == "question 2" || m.content == "answer 2") {
      EXPECT_EQ(m.compactedInto, second.id.uuidString()) << m.content;
    }
  }
  // Eight messages at the start, two summaries and one more exchange make twelve.
  EXPECT_EQ(before.size() + 4, stored.size());
}

TEST(Compaction, TheUsersRequestStaysOutOfTheCoveredMessagesOfAThreadWithAnIdleAgent) {
  JobsFixture f;
  auto& s = *f.state;
  f.useStandIn({textReply("Summary.")});
  // The user's current request lies in the older part.
  f.chatWith({"first question", "first answer", "the request"});
  // Six steps fill the six places that are kept, so the first three messages form the older part.
  // Without the exception for the user's latest request all three would be covered, not two.
  for (int i = 1; i <= 6; ++i) f.store->appendMessage(ChatRole::assistant, "step " + std::to_string(i), f.thread);
  f.showStored();
  // Listed for the thread but not running, so the guard that refuses a busy agent lets the
  // compaction through.
  const auto agent = f.makeAgent(f.thread);
  s.agents.agents.set({{f.thread, agent}});
  s.flows().chat.compactConversation();
  ASSERT_TRUE(compactionEnded(f));
  EXPECT_EQ(s.agents.agentNotice(), "Compacted 2 earlier messages into a handoff summary.");
  const auto stored = f.store->messages(f.thread);
  EXPECT_TRUE(stored[0].compactedInto);
  EXPECT_TRUE(stored[1].compactedInto);
  EXPECT_EQ(stored[2].content, "the request");
  EXPECT_EQ(stored[2].compactedInto, std::nullopt) << "the request is kept";
}

TEST(Compaction, AFailingHelperIsReplacedByTheChatModelAndAFailingChatModelEndsTheRun) {
  JobsFixture f;
  auto& s = *f.state;
  f.useStandIn({failedReply(500, "helper is down"), textReply("Rescued summary.")});
  f.loadedHelper("side", "Side Model");
  f.chatWith(exchange(4));
  s.flows().chat.compactConversation();
  ASSERT_TRUE(compactionEnded(f));
  EXPECT_EQ(s.agents.agentNotice(), "Compacted 2 earlier messages into a handoff summary.");
  EXPECT_EQ(s.helpers.helperFallbackNote(), "Side Model could not do it, so the chat's model was used.");
  EXPECT_EQ(f.store->messages(f.thread).back().content, "[Compacted 2 earlier messages]\n\nRescued summary.");
  EXPECT_NE(f.log.readBack().find("helper model Side Model failed: "), std::string::npos);
  const auto requests = f.standIn->requestBodies();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["model"], "side");
  EXPECT_EQ(requests[1]["model"], "stand-in");

  // The chat model itself fails: no second try.
  f.settings.modelDefaults.set({});
  f.standIn->enqueue({failedReply(500, "chat model is down")});
  for (const auto& text : exchange(2)) {
    f.store->appendMessage(text.starts_with("q") ? ChatRole::user : ChatRole::assistant, text, f.thread);
  }
  f.showStored();
  const auto count = f.store->messages(f.thread).size();
  s.flows().chat.compactConversation();
  ASSERT_TRUE(compactionEnded(f));
  ASSERT_TRUE(s.agents.agentNotice());
  EXPECT_TRUE(s.agents.agentNotice()->starts_with("Compaction failed: ")) << *s.agents.agentNotice();
  EXPECT_NE(s.agents.agentNotice()->find("chat model is down"), std::string::npos);
  // A failed run adds no summary, and the total of three requests, two from before and one now,
  // shows that it wasn't repeated.
  EXPECT_EQ(f.store->messages(f.thread).size(), count);
  EXPECT_EQ(f.standIn->requestBodies().size(), 3u);
}

TEST(Compaction, TheSummaryGoesToTheThreadActiveAtTheStart) {
  JobsFixture f;
  auto& s = *f.state;
  // The half second before the answer leaves time to switch chats while the summary is still being
  // written.
  f.useStandIn({textReply("Summary.", 500)});
  f.chatWith(exchange(4));
  const UUID compacted = f.thread;
  s.flows().chat.compactConversation();
  // The result is kept apart from the fixture's thread, which goes on naming the chat being
  // compacted.
  const UUID other = f.selectNewChat().id;
  ASSERT_TRUE(compactionEnded(f));
  EXPECT_EQ(s.agents.agentNotice(), "Compacted 2 earlier messages into a handoff summary.");
  EXPECT_EQ(f.store->messages(compacted).back().content, "[Compacted 2 earlier messages]\n\nSummary.");
  EXPECT_TRUE(f.store->messages(other).empty());
  for (const auto& m : s.chats.messages()) EXPECT_EQ(m.threadID, other) << "the other chat stays on screen";
}

// ---- Skill drafts

TEST(SkillDrafts, TheRefusalsComeBeforeAnyEngineWorkAndTheAnswerIsUnwrapped) {
  JobsFixture f;
  auto& s = *f.state;
  // Runs a draft to its end and turns a refusal into its code and text; a draft that succeeds
  // gives 0 and an empty text. Other exceptions pass through and fail the test.
  const auto refusal = [&]() -> std::pair<int, std::string> {
    try {
      f.value(s.flows().chat.draftSkillFromChat());
    } catch (const Orvane::SkillDraftError& e) {
      EXPECT_EQ(Orvane::SkillDraftError::domain, "SkillInstaller");
      return {e.code(), e.what()};
    }
    return {0, ""};
  };
  f.chatWith({"How do I release?", "Tag, build, upload."});
  EXPECT_EQ(refusal(), std::make_pair(1, std::string("Load a model to draft a skill automatically, or edit the "
                                                     "template below.")));
  // The code fence opens in the first piece of the stream and closes in the last, so it can only
  // be removed once the answer has been put together. The second scripted reply is for the failing
  // draft at the end.
  f.useStandIn({streamedReply({{{"content", "```markdown\n---\nname: release\n"}},
                               {{"content", "description: Ship it.\n---\nTag first.\n```"}}}),
                failedReply(500, "engine is down")});
  // Only the shown messages are replaced; the store still holds the exchange. The refusal
  // therefore shows that the draft is made from what is on screen, and that system and tool
  // messages alone are not enough.
  s.chats.messages.set({shownMessage(ChatRole::system, "be brief"), shownMessage(ChatRole::tool, "output")});
  EXPECT_EQ(refusal(), std::make_pair(2, std::string("Open a conversation with messages to draft a skill from it.")));
  EXPECT_TRUE(f.standIn->requestBodies().empty());

  // Brings the user's and assistant's messages back on screen, so the same call now gets past both
  // refusals and uses the first scripted reply.
  f.showStored();
  EXPECT_EQ(f.value(s.flows().chat.draftSkillFromChat()), "---\nname: release\ndescription: Ship it.\n---\nTag first.");
  const auto request = f.standIn->requestBodies().front();
  EXPECT_EQ(request["messages"][0]["content"], "You write concise, practical SKILL.md files with YAML frontmatter.");
  const std::string transcript = request["messages"][1]["content"];
  EXPECT_NE(transcript.find("[user] How do I release?"), std::string::npos);

  // The task is pumped until it has ended, and get() then rethrows its error. It is caught as a
  // plain exception because it comes from the engine and is not one of the two refusals.
  auto failing = conc::spawn(f.main, s.flows().chat.draftSkillFromChat());
  ASSERT_TRUE(f.pumpUntil([&] { return failing.isDone(); }));
  try {
    failing.get();
    ADD_FAILURE() << "the engine's error is passed on";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("engine is down"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s.skillsFolder(), f.folder.path() / "data" / "orvane" / "skills");
}

}  // namespace
}  // namespace chatflowtest
