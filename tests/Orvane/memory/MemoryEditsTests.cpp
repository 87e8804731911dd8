// Changing memories outside a chat over the real SQLite memory store:
// forgetting unused memories at launch, the memory settings' hand edits and
// the add-memory action, with and without an embedding model (the real helper
// on a tiny embedding folder).
#include <gtest/gtest.h>

#include <Orvane/memory/AddMemoryIntent.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "MemoryFlowFixture.hpp"
#include "support/EmbeddingFolders.hpp"

namespace memoryflowtest {
namespace {

using Orvane::AddMemoryIntent;
using Orvane::AppMode;

// Built on hours, so days(40) is 24 × 40 = 960 h.
constexpr std::chrono::hours days(int n) { return std::chrono::hours(24 * n); }

// The message of the action's refusal; none when it succeeded.
std::optional<std::string> refusalOf(MemoryFlowFixture& f, const std::string& text) {
  // The action runs on the fixture's main executor, which makes progress only while it is pumped.
  // Calling get() without the wait would block the thread that has to do the work.
  auto handle = conc::spawn(f.main, AddMemoryIntent::perform(text));
  EXPECT_TRUE(f.pumpUntil([&] { return handle.isDone(); }));
  try {
    // Rethrows what the action threw. A refusal is caught below, while an exception of another
    // type passes on and fails the test.
    handle.get();
  } catch (const Orvane::AskOrvaneIntentError& e) {
    EXPECT_EQ(e.message, std::string(e.what()));
    return e.message;
  }
  return std::nullopt;
}

// With a limit of 30 days, the memories made 40 and 50 days ago and not used since go. The one
// used 10 days ago stays although it is 40 days old, and the pinned one stays although its last
// use was 365 days ago. That makes the 2 in the log line.
TEST(ForgettingMemories, OnlyUnpinnedMemoriesUnusedForTheRetentionGo) {
  MemoryFlowFixture f;
  auto& s = *f.state;
  const auto global = MemoryScope::global();
  const auto never = f.remember(global, MemoryKind::fact, "The user once visited Oslo.", std::nullopt, days(40));
  const auto recent =
      f.remember(global, MemoryKind::fact, "The user likes green tea.", std::nullopt, days(40), days(10));
  const auto pinned =
      f.remember(global, MemoryKind::fact, "The user is allergic to nuts.", std::nullopt, days(400), days(365), true);
  const auto older = f.remember(global, MemoryKind::fact, "The user had a red bike.", std::nullopt, days(50));

  // Never set: nothing goes and nothing is logged.
  EXPECT_EQ(f.settings.memoryRetentionDays(), 0);
  f.run(s.flows().memory.forgetUnusedMemories());
  EXPECT_EQ(f.memories->items().size(), 4u);
  // A negative number of days has to act like 0, which means keep everything. Taken literally it
  // would put the limit in the future and make every unpinned memory look old.
  f.settings.memoryRetentionDays.set(-7);
  f.run(s.flows().memory.forgetUnusedMemories());
  EXPECT_EQ(f.memories->items().size(), 4u);
  EXPECT_EQ(f.logCount("memory: forgot"), 0u);
  EXPECT_EQ(s.memory.memoryVersion(), 0);

  f.settings.memoryRetentionDays.set(30);
  f.run(s.flows().memory.forgetUnusedMemories());
  EXPECT_FALSE(f.memories->item(never.id));
  EXPECT_FALSE(f.memories->item(older.id));
  EXPECT_TRUE(f.memories->item(recent.id));
  EXPECT_TRUE(f.memories->item(pinned.id));
  // One pass raises the version once, however many memories it removes: 2 went here and the
  // version is 1.
  EXPECT_EQ(s.memory.memoryVersion(), 1);
  EXPECT_EQ(f.logCount("app info: memory: forgot 2 unused for 30 days\n"), 1u);

  // Nothing left to forget: no version, no line.
  f.run(s.flows().memory.forgetUnusedMemories());
  EXPECT_EQ(s.memory.memoryVersion(), 1);
  EXPECT_EQ(f.logCount("memory: forgot"), 1u);
}

TEST(ForgettingMemories, AStoredNegativeRetentionReadsAsZero) {
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "settings.json"};
  // Written to the store under its raw key, past the setter of AppSettings. This shows that the
  // value is corrected when it is read, as a settings file may already hold such a number.
  defaults.set("orvane.memory.retentionDays", sys::SettingValue(std::int64_t{-7}));
  Orvane::AppSettings settings{defaults};
  EXPECT_EQ(settings.memoryRetentionDays(), 0);
}

// The edits return before they are done, so each step waits for the next version, 1 to 4, before
// it looks at the store. Refused edits must raise the version too, or these waits would run out.
TEST(MemoryEdits, HandEditsWithoutAnEmbedderAndAFailedChange) {
  MemoryFlowFixture f;
  auto& s = *f.state;
  s.flows().memory.addMemory("The user plays chess on Sundays.", MemoryKind::episode);
  ASSERT_TRUE(f.pumpUntil([&] { return s.memory.memoryVersion() == 1; }));
  ASSERT_EQ(f.memories->items().size(), 1u);
  auto added = f.memories->items().front();
  EXPECT_EQ(added.scope, "global");
  EXPECT_EQ(added.kind, MemoryKind::episode);
  EXPECT_EQ(added.sourceSession, std::nullopt);
  EXPECT_EQ(added.useCount, 0);
  EXPECT_FALSE(added.embedding);

  // A memory with a vector loses it with its old text when no embedder is there.
  f.memories->setEmbedding(added.id, {0.25f, 0.5f}, "old-embedder");
  // The vector set just before belongs to the old text. Keeping it would make the memory match
  // searches for words it no longer holds, so without an embedder both the vector and its model
  // name are dropped.
  s.flows().memory.editMemoryText(added.id, "The user plays chess on Saturdays.");
  ASSERT_TRUE(f.pumpUntil([&] { return s.memory.memoryVersion() == 2; }));
  const auto edited = f.memories->item(added.id);
  EXPECT_EQ(edited->text, "The user plays chess on Saturdays.");
  EXPECT_FALSE(edited->embedding);
  EXPECT_FALSE(edited->embeddingModel);

  // A text the store refuses still raises the version, and says why.
  s.flows().memory.editMemoryText(added.id, "  \"  \"  ");
  ASSERT_TRUE(f.pumpUntil([&] { return s.memory.memoryVersion() == 3; }));
  // Quotes and spaces alone count as no text once the store has cleaned them away. The old text
  // stays, as the next check shows.
  EXPECT_EQ(f.statusText(), "A memory needs some text.");
  EXPECT_EQ(f.memories->item(added.id)->text, "The user plays chess on Saturdays.");
  s.flows().memory.addMemory("\"\"", MemoryKind::fact);
  ASSERT_TRUE(f.pumpUntil([&] { return s.memory.memoryVersion() == 4; }));
  EXPECT_EQ(f.memories->items().size(), 1u);
}

// Goes through the refusals in the order in which the action meets them: no running application,
// an empty text, memory switched off, and last a text that the store itself turns down. None of
// them may store anything or raise the version.
TEST(AddMemoryAction, RefusesBeforeTheStateExistsAndWhileMemoryIsOff) {
  {
    // As before launch: no root state has been made (or the last one is gone).
    Orvane::RunningAppState::set(nullptr);
    // An executor of its own, because the fixture that normally brings one would also bring the
    // application state that has to be absent here.
    conc::MainExecutor main;
    auto handle = conc::spawn(main, AddMemoryIntent::perform("The user likes tea."));
    ASSERT_TRUE(TestSupport::pumpUntil(
        main, [&] { return handle.isDone(); }, 5s));
    try {
      handle.get();
      ADD_FAILURE() << "stored without a running application";
    } catch (const Orvane::AskOrvaneIntentError& e) {
      EXPECT_EQ(e.message, "Finish setting up Orvane first, then ask again.");
    }
  }
  MemoryFlowFixture f;
  const std::string off = "Memory is off. Turn it on in Orvane's Settings \u2192 Memory.";
  f.settings.memoryEnabled.set(false);
  EXPECT_EQ(refusalOf(f, " \n\t "), "There is nothing to remember.") << "emptiness is checked first";
  EXPECT_EQ(refusalOf(f, "The user likes tea."), off);
  // With no choice stored, the mode decides: memory is off in beginner mode and on in power mode,
  // where the call gets as far as the store.
  f.settings.memoryEnabled.set(std::nullopt);
  f.settings.mode.set(AppMode::beginner);
  EXPECT_EQ(refusalOf(f, "The user likes tea."), off);
  f.settings.mode.set(AppMode::power);
  // Two quotes are not white space, so they pass the action's own check for emptiness. The store
  // refuses them, and its message comes back behind the general prefix.
  EXPECT_EQ(refusalOf(f, "\"\""), "Something went wrong: A memory needs some text.");
  EXPECT_TRUE(f.memories->items().empty());
  EXPECT_EQ(f.state->memory.memoryVersion(), 0);
}

class MemoryEditsWithHelper : public ::testing::Test {
 protected:
  // Makes and drops one HTTP client before the first test of the suite, and so before the test
  // body enters its PID namespace.
  static void SetUpTestSuite() { http::Client warmUp; }
};

// Writes memories in all three ways, by the action, by hand and by an edit, while an embeddings
// model is loaded. Each has to end up with a vector and with the name of the model that made it.
TEST_F(MemoryEditsWithHelper, AnEmbeddingsModelGivesEveryWrittenMemoryItsVector) {
  ORVANE_IN_PID_NAMESPACE();
  MemoryFlowFixture f(true);
  auto& s = *f.state;
  const auto folder = f.folder.path() / "models" / "tiny-bert";
  TestSupport::TinyEmbeddingFolder options;
  // Matches the context length that the load request asks for further down, so the two have to be
  // changed together.
  options.maxPositions = 1200;
  TestSupport::writeTinyEmbeddingFolder(folder, options);
  EngineKit::LoadRequest request;
  request.modelID = OrvaneCore::OrvaneModelID("lib-embed");
  request.modelURL = folder;
  request.format = OrvaneCore::ModelFormat::mlx;
  request.contextLength = 1200;
  request.embeddingsOnly = true;
  // Spawned on the global executor because get() blocks this thread, and the main executor would
  // not run meanwhile.
  conc::spawn(conc::globalExecutor(), f.engine->load(request)).get();
  // The state's list is filled by hand from the engine, since the model was not loaded through the
  // load flow. The memory flow needs the entry to find an embedder.
  f.state->models.loadedModels.set(conc::spawn(conc::globalExecutor(), f.engine->loadedModels()).get());

  // The action: the trimmed text, as a global fact with the model's vector.
  auto acting = conc::spawn(f.main, AddMemoryIntent::perform("  - The user likes tea \n"));
  ASSERT_TRUE(f.pumpUntil([&] { return acting.isDone(); }));
  // The text is cleaned in two steps. The action trims the white space at the ends and returns "-
  // The user likes tea", and the stored memory has lost the leading dash as well.
  EXPECT_EQ(acting.get(), "- The user likes tea") << "the action's own trimmed text";
  EXPECT_EQ(s.memory.memoryVersion(), 1);
  ASSERT_EQ(f.memories->items().size(), 1u);
  const auto tea = f.memories->items().front();
  EXPECT_EQ(tea.text, "The user likes tea");
  EXPECT_EQ(tea.kind, MemoryKind::fact);
  EXPECT_EQ(tea.scope, "global");
  EXPECT_EQ(tea.sourceSession, std::nullopt);
  EXPECT_EQ(tea.embeddingModel, "lib-embed");
  ASSERT_TRUE(tea.embedding);
  // The stored form is decoded back into numbers, and the tiny model gives 16 of them.
  EXPECT_EQ(ChatKit::MemoryVector::decode(*tea.embedding)->size(), 16u);

  // A hand-added memory and an edit get the model's vectors too.
  s.flows().memory.addMemory("The user runs on Fridays.", MemoryKind::fact);
  ASSERT_TRUE(f.pumpUntil([&] { return s.memory.memoryVersion() == 2; }));
  s.flows().memory.editMemoryText(tea.id, "The user likes green tea.");
  ASSERT_TRUE(f.pumpUntil([&] { return s.memory.memoryVersion() == 3; }));
  for (const auto& item : f.memories->items()) {
    SCOPED_TRACE(item.text);
    EXPECT_EQ(item.embeddingModel, "lib-embed");
    EXPECT_TRUE(item.embedding);
  }
  // "tea" is a copy taken before the edit, so this compares the old vector with the new one. Equal
  // vectors would mean that the edit had kept the one for the old text.
  EXPECT_NE(f.memories->item(tea.id)->embedding, tea.embedding) << "the vector of the new text";
  EXPECT_FALSE(f.statusText());
}

}  // namespace
}  // namespace memoryflowtest
