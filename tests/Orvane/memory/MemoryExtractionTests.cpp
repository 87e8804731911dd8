// Memory extraction once a chat is quiet, with the llama-server stand-in
// playing the helper model (and the chat model) over real SQLite stores and a
// manual clock: the idle timer, leaving the chat, busy tries and their
// delays, an answer without an array and the retry on the chat model,
// duplicates, the guards, and the quit flush with its time limit.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <EngineKit/EngineManager.hpp>
#include <StorageKit/LocalModel.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "MemoryFlowFixture.hpp"
#include "StorageKit/LibraryFixture.hpp"

namespace memoryflowtest {
namespace {

using chatflowtest::streamedReply;
using EngineKit::ChatRole;
using OrvaneCore::ModelChoice;
using OrvaneCore::ModelJob;
using OrvaneCore::OrvaneModelID;

// A streamed reply whose whole content is this text. The run looks for a JSON array in it, so a
// text without one makes that model fail.
nlohmann::json helperAnswer(const std::string& text) { return streamedReply({{{"content", text}}}); }
const std::string lyonArray = R"([{"kind":"profile","text":"The user lives in Lyon."}])";
const std::string catArray = R"([{"kind":"fact","text":"The user has a cat named Tom."}])";

struct ExtractionFixture : MemoryFlowFixture {
  using MemoryFlowFixture::MemoryFlowFixture;
  // A selected chat in which the user said something about themselves.
  UUID chatWith(const std::vector<nlohmann::json>& answers, const std::string& said = "I live in Lyon.") {
    // Answers are used up in the order given, one per request, so a test lists one for each
    // request it expects.
    useStandIn(answers);
    const UUID thread = selectNewChat().id;
    store->appendMessage(ChatRole::user, said, thread);
    store->appendMessage(ChatRole::assistant, "Nice.", thread);
    return thread;
  }
  // The log names the model by its display name, so expected lines look that up by the ID and
  // don't spell it out.
  std::string chatName() const { return state->modelDisplayName(OrvaneModelID("stand-in")); }
  // Gives, for example, "app info: memory extraction try 1/3 thread=", the first eight characters
  // of the chat's ID, then ": ", the rest and a line break. That break makes a match fail when the
  // logged line goes on after the expected text.
  static std::string runLine(const std::string& level, int tryNumber, const UUID& thread, const std::string& rest) {
    return "app " + level + ": memory extraction try " + std::to_string(tryNumber) +
           "/3 thread=" + thread.uuidString().substr(0, 8) + ": " + rest + "\n";
  }
  // Finds the text anywhere in the whole log so far, so it says nothing about how often or in
  // which order lines were written. Tests that need a number use logCount.
  bool hasLine(const std::string& line) const { return log.readBack().find(line) != std::string::npos; }
  std::size_t requests() const { return standIn ? standIn->requestBodies().size() : 0; }
  // The condition is never true, so this pumps for the full 50 ms without moving the manual clock.
  // It comes before checks that something has not happened, giving a wrongly started run time to
  // show itself.
  void settle() {
    pumpUntil([] { return false; }, 50ms);
  }
  // True at once when no run has begun, so tests first wait for a sign of the run, such as a
  // stored memory. The memory can be seen before the run has logged its result, which is why the
  // log is checked only after this.
  bool runsEnd() {
    return pumpUntil([&] { return state->memory.memoryExtracting.empty(); });
  }
  // A library model served by the stand-in, loaded and chosen as the helper.
  void separateHelper(const std::string& name) {
    std::ofstream(folder.path() / "helper.gguf") << "GGUF";
    StorageKit::LocalModel model;
    model.id = "lib-helper";
    model.displayName = name;
    model.rootPath = (folder.path() / "helper.gguf").string();
    state->models.libraryModels.set({model});
    auto loaded = state->models.loadedModels().front();
    loaded.request.modelID = OrvaneModelID("lib-helper");
    // The chat's own model stays in the list behind the helper, so a failed helper still has a
    // model to fall back on.
    state->models.loadedModels.modify([&](auto& list) { list.insert(list.begin(), loaded); });
    auto defaults = settings.modelDefaults();
    // This changes a copy of the defaults; the choice takes effect with the set that follows.
    defaults.setChoice(ModelJob::helper, ModelChoice::library("lib-helper"));
    settings.modelDefaults.set(defaults);
  }
};

// The waits are scheduled at 0 s and 60 s, so the run is due at 180 s. The clock stops at 60, 120,
// 179 and 180 s to check both sides of that moment.
TEST(MemoryExtraction, ARunWaitsForTheChatToBeQuietOrLeft) {
  ExtractionFixture f;
  auto& s = *f.state;
  const UUID thread = f.chatWith({helperAnswer(lyonArray), helperAnswer(catArray)});

  // Two replies 60 s apart: the run comes 120 s after the second.
  s.flows().memory.scheduleMemoryExtraction(thread, Orvane::MemoryFlow::memoryIdleDelay, true);
  f.clock.advance(60s);
  f.settle();
  s.flows().memory.scheduleMemoryExtraction(thread, Orvane::MemoryFlow::memoryIdleDelay, true);
  // At 120 s the first wait would have run out. No request by now means that the second call
  // replaced it and did not add a wait beside it.
  f.clock.advance(60s);
  f.settle();
  EXPECT_EQ(f.requests(), 0u) << "the first wait was cancelled";
  f.clock.advance(59s);
  f.settle();
  EXPECT_EQ(f.requests(), 0u);
  f.clock.advance(1s);
  // Only pumping lets the due run go through its request and its store write; moving the clock
  // merely makes it due.
  ASSERT_TRUE(f.pumpUntil([&] { return f.memories->items().size() == 1; }));
  ASSERT_TRUE(f.runsEnd());
  EXPECT_TRUE(f.hasLine(
      ExtractionFixture::runLine("info", 1, thread, f.chatName() + " ok; added=1 updated=0 duplicates=0; done")));
  EXPECT_EQ(s.memory.memoryVersion(), 1);
  const auto lyon = f.memories->items().front();
  EXPECT_EQ(lyon.text, "The user lives in Lyon.");
  EXPECT_EQ(lyon.kind, MemoryKind::profile);
  EXPECT_EQ(lyon.scope, "global");
  EXPECT_EQ(lyon.sourceSession, thread);
  // A finished run leaves no wait behind, so the second half starts from an empty map.
  EXPECT_TRUE(s.tasks.memoryIdleTasks.empty());

  // A new reply, then another chat selected 10 s later: the run starts at
  // once, without the clock moving on.
  f.store->appendMessage(ChatRole::user, "My cat is called Tom.", thread);
  // This wait would last until 120 s, and only 10 s pass. A second memory can therefore come only
  // from selecting another chat.
  s.flows().memory.scheduleMemoryExtraction(thread, Orvane::MemoryFlow::memoryIdleDelay, true);
  f.clock.advance(10s);
  f.selectNewChat();
  ASSERT_TRUE(f.pumpUntil([&] { return f.memories->items().size() == 2; }));
  ASSERT_TRUE(f.runsEnd());
  EXPECT_EQ(s.memory.memoryVersion(), 2);
}

// The clock never moves in this test, so a run that starts was started by the change of selection
// or work mode and not by a wait running out.
TEST(MemoryExtraction, LeavingChatWorkStartsTheShownChatsRunAndLeavingASessionStartsNone) {
  ExtractionFixture f;
  auto& s = *f.state;
  const UUID thread = f.chatWith({helperAnswer(lyonArray)});

  // A session of code work, waiting for its run, selected and left again:
  // sessions get no early run.
  const UUID session = UUID::random();
  s.chats.workMode.set(Orvane::WorkMode::code);
  s.chats.selectedSessionID.set(session);
  s.flows().memory.scheduleMemoryExtraction(session, Orvane::MemoryFlow::memoryIdleDelay, true);
  // Clearing the selection is what leaving means for a session. The entry for its wait has to
  // survive it.
  s.chats.selectedSessionID.set(std::nullopt);
  f.settle();
  EXPECT_TRUE(s.tasks.memoryIdleTasks.contains(session)) << "the session's wait goes on";

  // The chat's wait is cut short when the person turns to code work.
  s.chats.workMode.set(Orvane::WorkMode::chat);
  s.flows().memory.scheduleMemoryExtraction(thread, Orvane::MemoryFlow::memoryIdleDelay, true);
  // The chat is still the shown one, as chatWith selected it, so changing the mode alone counts as
  // leaving it.
  s.chats.workMode.set(Orvane::WorkMode::code);
  ASSERT_TRUE(f.pumpUntil([&] { return f.memories->items().size() == 1; }));
  ASSERT_TRUE(f.runsEnd());
  // The session is waiting too; the source shows that the memory came from the chat's run.
  EXPECT_EQ(f.memories->items().front().sourceSession, thread);
}

// With a first delay of zero the tries fall at 0 s, 30 s and 150 s, as the delays after a failed
// try are 30 s and then 120 s.
TEST(MemoryExtraction, ABusyChatModelIsTriedThreeTimesThenGivenUpUntilTheNextReply) {
  ExtractionFixture f;
  auto& s = *f.state;
  const UUID thread = f.chatWith({helperAnswer(lyonArray)});
  const std::string busy = f.chatName() + " busy; not read; ";
  // Being busy depends on the field holding a task, not on the task still working: this one
  // returns at once, yet the model counts as busy until the field is cleared.
  s.tasks.generationTask.set(conc::spawn(f.main, []() -> conc::Task<void> { co_return; }()));

  s.flows().memory.scheduleMemoryExtraction(thread, conc::Duration::zero(), true);
  ASSERT_TRUE(f.pumpUntil([&] { return f.hasLine(f.runLine("error", 1, thread, busy + "retry in 30s")); }));
  EXPECT_EQ(s.memory.memoryTries.at(thread), 1);
  // One second before the retry is due, the second try must not have been logged.
  f.clock.advance(29s);
  f.settle();
  EXPECT_FALSE(f.hasLine(f.runLine("error", 2, thread, busy + "retry in 120s")));
  f.clock.advance(1s);
  ASSERT_TRUE(f.pumpUntil([&] { return f.hasLine(f.runLine("error", 2, thread, busy + "retry in 120s")); }));
  f.clock.advance(120s);
  ASSERT_TRUE(
      f.pumpUntil([&] { return f.hasLine(f.runLine("error", 3, thread, busy + "given up until the next reply")); }));
  // Giving up erases the count, which is what lets the next reply begin at try 1 again.
  EXPECT_FALSE(s.memory.memoryTries.contains(thread));
  EXPECT_TRUE(s.tasks.memoryIdleTasks.empty()) << "no fourth try";
  EXPECT_EQ(f.requests(), 0u) << "a busy model is not asked";

  // The next reply starts again at try 1.
  s.tasks.generationTask.set(std::nullopt);
  s.flows().memory.scheduleMemoryExtraction(thread, conc::Duration::zero(), true);
  ASSERT_TRUE(f.pumpUntil([&] { return f.memories->items().size() == 1; }));
  ASSERT_TRUE(f.runsEnd());
  EXPECT_TRUE(f.hasLine(f.runLine("info", 1, thread, f.chatName() + " ok; added=1 updated=0 duplicates=0; done")));
}

// No generation task is set here. The model is busy only because the agent of the selected session
// is running while code work is shown.
TEST(MemoryExtraction, ATurnOfTheShownCodingSessionKeepsTheChatModelBusy) {
  ExtractionFixture f;
  auto& s = *f.state;
  const UUID thread = f.chatWith({helperAnswer(lyonArray)});
  const UUID session = UUID::random();
  const auto coder = f.makeAgent(session);
  // Agents are found by session ID, so the key has to be the ID that is selected below.
  s.agents.agents.set({{session, coder}});
  s.chats.selectedSessionID.set(session);
  s.chats.workMode.set(Orvane::WorkMode::code);

  coder->isRunning.set(true);
  // Calling the extraction directly skips the idle wait, and f.run returns once it has finished,
  // so the log can be checked without pumping.
  f.run(s.flows().memory.extractMemories(thread));
  EXPECT_TRUE(f.hasLine(f.runLine("error", 1, thread, f.chatName() + " busy; not read; retry in 30s")));
  EXPECT_EQ(f.requests(), 0u);

  // An idle session leaves the model free.
  coder->isRunning.set(false);
  f.run(s.flows().memory.extractMemories(thread));
  EXPECT_EQ(f.memories->items().size(), 1u);
}

// The first answer goes to the helper and the second to the chat's model. The fallback happens
// inside try 1, so it uses up none of the three tries and waits for no delay.
TEST(MemoryExtraction, AnAnswerWithoutAnArrayIsRetriedOnTheChatModelInTheSameRun) {
  ExtractionFixture f;
  auto& s = *f.state;
  const UUID thread = f.chatWith({helperAnswer("Nothing to add, sorry."), helperAnswer(lyonArray)});
  // Has to follow chatWith, since it copies the model entry that is loaded there.
  f.separateHelper("Tiny helper");

  f.run(s.flows().memory.extractMemories(thread));
  EXPECT_TRUE(f.hasLine(f.runLine("info", 1, thread,
                                  "Tiny helper failed (no JSON array in the answer), then " + f.chatName() +
                                      " ok; added=1 updated=0 duplicates=0; done")));
  // The helper's failure also gets an error line of its own, although the run as a whole ends well
  // and is logged as info.
  EXPECT_TRUE(f.hasLine("app error: helper model Tiny helper failed: no JSON array in the answer\n"));
  EXPECT_EQ(s.helpers.helperFallbackNote(), "Tiny helper could not do it, so the chat's model was used.");
  EXPECT_EQ(f.memories->items().size(), 1u);
  EXPECT_EQ(f.requests(), 2u);
}

// No separate helper is chosen, so the chat's model does the job itself and there is no other
// model to fall back on. One request is made, and the failure counts as a try.
TEST(MemoryExtraction, AnAnswerWithoutAnArrayFromTheChatModelCountsATry) {
  ExtractionFixture f;
  auto& s = *f.state;
  const UUID thread = f.chatWith({helperAnswer("Nothing to add, sorry.")});
  f.run(s.flows().memory.extractMemories(thread));
  EXPECT_TRUE(f.hasLine(
      f.runLine("error", 1, thread, f.chatName() + " failed (no JSON array in the answer); failed; retry in 30s")));
  EXPECT_EQ(s.memory.memoryTries.at(thread), 1);
  // The retry waits in the same map as the idle waits, so whatever looks for pending chats there
  // finds it too.
  EXPECT_TRUE(s.tasks.memoryIdleTasks.contains(thread));
  EXPECT_EQ(f.requests(), 1u);
  EXPECT_EQ(s.memory.memoryVersion(), 0);
}

// The memory is stored beforehand with the kind and text that the answer gives, so the run finds
// it already there.
TEST(MemoryExtraction, OnlyDuplicatesLeaveTheVersionAlone) {
  ExtractionFixture f;
  auto& s = *f.state;
  const UUID thread = f.chatWith({helperAnswer(lyonArray)});
  f.remember(MemoryScope::global(), MemoryKind::profile, "The user lives in Lyon.");
  f.run(s.flows().memory.extractMemories(thread));
  EXPECT_TRUE(f.hasLine(f.runLine("info", 1, thread, f.chatName() + " ok; added=0 updated=0 duplicates=1; done")));
  // Neither storing the memory by hand nor finding its duplicate raises the version; in the runs
  // tested above it rose by one when a memory was added.
  EXPECT_EQ(s.memory.memoryVersion(), 0);
  EXPECT_EQ(f.memories->items().size(), 1u);

  // Nothing new since: the extractor reads nothing.
  f.run(s.flows().memory.extractMemories(thread));
  EXPECT_TRUE(f.hasLine(f.runLine("info", 1, thread, f.chatName() + " ok; nothing new; done")));
}

// Covers a private chat, an ID that no chat has, and a saved chat with memory switched off. These
// are not failures, so they leave no log line, use no try and plan no retry.
TEST(MemoryExtraction, NoRunAndNoLineForAPrivateMissingOrMemoryOffChat) {
  ExtractionFixture f;
  auto& s = *f.state;
  f.useStandIn({helperAnswer(lyonArray)});
  const auto hidden = f.selectNewChat(true);
  f.store->appendMessage(ChatRole::user, "I live in Lyon.", hidden.id);
  f.run(s.flows().memory.extractMemories(hidden.id));
  f.run(s.flows().memory.extractMemories(UUID::random()));
  const auto saved = f.selectNewChat();
  f.store->appendMessage(ChatRole::user, "I live in Lyon.", saved.id);
  f.settings.memoryEnabled.set(false);
  f.run(s.flows().memory.extractMemories(saved.id));
  // With memory off, scheduling is refused as well: a delay of zero leaves no entry in the map.
  s.flows().memory.scheduleMemoryExtraction(saved.id, conc::Duration::zero(), true);
  EXPECT_TRUE(s.tasks.memoryIdleTasks.empty());
  f.settle();
  EXPECT_EQ(f.requests(), 0u);
  EXPECT_EQ(f.logCount("memory extraction"), 0u);
}

// Both chats still have their full wait ahead and the clock stays put, so it is the flush that
// starts their runs. The two answers differ, so each run adds one memory and neither is logged as
// a duplicate.
TEST(MemoryExtraction, TheQuitFlushRunsThePendingChatsOneAfterTheOther) {
  ExtractionFixture f;
  auto& s = *f.state;
  const UUID first = f.chatWith({helperAnswer(lyonArray), helperAnswer(catArray)});
  const UUID second = f.selectNewChat().id;
  f.store->appendMessage(ChatRole::user, "My cat is called Tom.", second);
  s.flows().memory.scheduleMemoryExtraction(first, Orvane::MemoryFlow::memoryIdleDelay, true);
  s.flows().memory.scheduleMemoryExtraction(second, Orvane::MemoryFlow::memoryIdleDelay, true);

  f.run(s.flows().memory.flushPendingMemories(Orvane::QuitSequence::memoryFlushLimit));
  EXPECT_TRUE(s.tasks.memoryIdleTasks.empty());
  EXPECT_EQ(f.memories->items().size(), 2u);
  const std::string done = " ok; added=1 updated=0 duplicates=0; done";
  EXPECT_TRUE(f.hasLine(f.runLine("info", 1, first, f.chatName() + done)));
  EXPECT_TRUE(f.hasLine(f.runLine("info", 1, second, f.chatName() + done)));
  // The flush also closes the flow to new waits. Otherwise a retry planned during quitting could
  // start after the flush had returned.
  s.flows().memory.scheduleMemoryExtraction(first, 30s, false);
  EXPECT_TRUE(s.tasks.memoryIdleTasks.empty()) << "nothing waits once quitting began";
}

// The run waits for its helper model's load, which jobs share and which a
// cancelled run does not stop: the stand-in that the engine manager starts as
// that helper stays "Loading model" until the test lets it finish.
TEST(MemoryExtraction, TheQuitFlushReturnsAtItsLimitWhenAnExtractionHangs) {
  ORVANE_IN_PID_NAMESPACE();
  auto hardware = std::make_shared<HardwareKit::HardwareSnapshot>();
  // 64 GiB of memory and 48 GiB for the GPU, in bytes. The ull suffix is needed because 64 << 30
  // does not fit in a 32-bit int.
  hardware->physicalMemoryBytes = 64ull << 30;
  hardware->gpuWorkingSetBytes = 48ull << 30;
  ExtractionFixture f(false, true, hardware);
  auto& s = *f.state;
  const UUID thread = f.chatWith({helperAnswer(lyonArray)});
  // Unlike in separateHelper, this model is not put among the loaded ones, so the run has to start
  // an engine for it and wait until it is ready.
  StorageKit::LocalModel helper;
  helper.id = "lib-helper";
  helper.displayName = "Slow Helper";
  helper.rootPath = (f.folder.path() / "helper.gguf").string();
  helper.format = OrvaneCore::ModelFormat::gguf;
  StorageKitTests::writeGGUF(helper.rootPath, helper.displayName);
  s.models.libraryModels.set({helper});
  auto defaults = f.settings.modelDefaults();
  defaults.setChoice(ModelJob::helper, ModelChoice::library("lib-helper"));
  f.settings.modelDefaults.set(defaults);
  const auto ready = f.folder.path() / "helper-ready";
  // The helper's engine writes its requests here. f.requests() sees only those made to the chat's
  // model, so the two are checked apart at the end.
  const auto record = f.folder.path() / "helper-requests.jsonl";
  ::setenv("ORVANE_FAKE_ENGINE", ("load_until=" + ready.string() + ",record=" + record.string()).c_str(), 1);
  s.flows().memory.scheduleMemoryExtraction(thread, Orvane::MemoryFlow::memoryIdleDelay, true);

  // Spawned and not passed to f.run, because the flush has to stay pending while the test moves
  // the clock.
  auto flushing = conc::spawn(f.main, s.flows().memory.flushPendingMemories(Orvane::QuitSequence::memoryFlushLimit));
  // The load must have begun before the clock moves. If the limit passed earlier, the run could be
  // stopped before it reached the load, and the hanging case would go untested.
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.helperLoads.empty(); }));
  // The flush ends in two steps. At the limit it cancels the run, which cannot stop while it waits
  // for the load; after the further grace time it returns without it.
  f.clock.advance(Orvane::QuitSequence::memoryFlushLimit);
  f.settle();
  EXPECT_FALSE(flushing.isDone()) << "the cancelled run has not wound down";
  EXPECT_FALSE(s.tasks.helperLoads.empty()) << "the helper still loads" << s.helpers.helperFallbackNote().value_or("");
  f.clock.advance(Orvane::MemoryFlow::memoryFlushGrace);
  ASSERT_TRUE(f.pumpUntil([&] { return flushing.isDone(); }));
  ::unsetenv("ORVANE_FAKE_ENGINE");

  // The helper is ready at last: the run notices the stop, asks nothing and
  // ends quietly.
  std::ofstream(ready) << "";
  ASSERT_TRUE(f.runsEnd());
  // A cancelled run is neither a result nor a failed try, so it logs nothing.
  EXPECT_EQ(f.logCount("memory extraction"), 0u);
  EXPECT_TRUE(f.memories->items().empty());
  std::ifstream recorded(record);
  const std::string requests{std::istreambuf_iterator<char>(recorded), std::istreambuf_iterator<char>()};
  // Also guards the last check: had the record been missing or empty, finding no chat request in
  // it would prove nothing.
  EXPECT_NE(requests.find("/health"), std::string::npos) << "the helper was started";
  EXPECT_EQ(f.requests(), 0u) << "the chat's model was never asked";
  EXPECT_EQ(requests.find("/chat/completions"), std::string::npos) << "nor was the helper";
}

}  // namespace
}  // namespace memoryflowtest
