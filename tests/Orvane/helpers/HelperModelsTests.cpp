// The helper model of background jobs: which model a job gets and the note
// left when a choice could not be used, a library model loaded by the real
// helper next to a tiny chat model and given back with its keep-alive, and
// the runner's one retry on the chat model. The llama-server stand-in plays
// the chat model and helpers that are already loaded.
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <EngineKit/EngineClient.hpp>
#include <StorageKit/LocalModel.hpp>
#include <StorageKit/MLXModelInspector.hpp>
#include <StorageKit/RegistrationContext.hpp>
#include <conc/CancellationToken.hpp>
#include <tinymodel/TinyModel.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "ChatFlowFixture.hpp"
#include <Orvane/launch/AppFlows.hpp>

namespace chatflowtest {
namespace {

using OrvaneCore::ModelChoice;
using OrvaneCore::ModelJob;
using OrvaneCore::OrvaneModelID;

// A library chat model whose file is `file` (written unless `missing`).
StorageKit::LocalModel libraryModel(const fs::path& file, std::string id, std::string name, bool missing = false) {
  // The four letters make the file exist without being a loadable model. With `missing`,
  // `rootPath` points at nothing on disk, which is the state the "Gone Model" case needs.
  if (!missing) std::ofstream(file) << "GGUF";
  StorageKit::LocalModel model;
  model.id = std::move(id);
  model.displayName = std::move(name);
  model.rootPath = file.string();
  model.format = OrvaneCore::ModelFormat::gguf;
  return model;
}

// A tiny MLX model folder as the library lists it.
StorageKit::LocalModel tinyLibraryModel(const fs::path& folder, std::string id, std::string name) {
  // The folder has to be written first, because `inspect` below reads it to build the library
  // entry.
  tinymodel::writeFolder(folder, tinymodel::TinyModelOptions{});
  StorageKit::RegistrationContext context;
  context.id = std::move(id);
  context.displayName = std::move(name);
  return StorageKit::LocalModel::fromMLX(StorageKit::MLXModelInspector::inspect(folder),
                                         StorageKit::LibrarySource::download, context,
                                         std::chrono::system_clock::now());
}

// Reads the defaults, changes one job and stores the whole value back, so choices set earlier for
// other jobs survive. The runner test relies on this when it sets the helper and then the
// embeddings choice.
void chooseFor(ModelJob job, ModelChoice choice, Orvane::AppSettings& settings) {
  auto defaults = settings.modelDefaults();
  defaults.setChoice(job, choice);
  settings.modelDefaults.set(defaults);
}

struct HelperFixture : ChatFlowFixture {
  using ChatFlowFixture::ChatFlowFixture;
  // Runs the choosing task to its end and hands back the result. A library or chat model returned
  // here stays counted in `helperModelsInUse` until `releaseHelper`, so a test that checks the
  // counts has to release what it chose.
  std::optional<Orvane::HelperModel> choose(ModelJob job, std::optional<std::string> preferring = std::nullopt) {
    return value(state->flows().helperModels.chooseHelperModel(job, std::move(preferring)));
  }
  // A library model served by the stand-in, as if it were loaded already.
  StorageKit::LocalModel loadedHelper(const std::string& id, const std::string& name) {
    auto model = libraryModel(folder.path() / (id + ".gguf"), id, name);
    auto libraryList = state->models.libraryModels();
    libraryList.push_back(model);
    state->models.libraryModels.set(libraryList);
    // Copies an existing entry and changes just the model ID, so the list must not be empty: call
    // `useStandIn` before this method.
    auto loaded = state->models.loadedModels().front();
    loaded.request.modelID = OrvaneModelID(id);
    // The new entry goes in front of the chat model's, so a test can tell whether the chat model
    // is found by its ID or merely by its place in the list.
    state->models.loadedModels.modify([&](auto& list) { list.insert(list.begin(), loaded); });
    return model;
  }
};

TEST(HelperChoice, TheChatModelServesWhenNothingElseIsSetAndTheOnDeviceModelOnlyWhenChosen) {
  HelperFixture f;
  auto& s = *f.state;
  f.useStandIn({});
  EXPECT_FALSE(s.flows().helperModels.appleModelIsDefaultHelper()) << "the on-device model is unavailable here";

  // Planting a note first makes the later check for no note meaningful: it passes only if a
  // successful choice clears what was there.
  s.helpers.helperFallbackNote.set("an old note");
  auto helper = f.choose(ModelJob::helper);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(helper->isChatModel);
  EXPECT_EQ(helper->requestModel, "stand-in");
  EXPECT_EQ(helper->localID, OrvaneModelID("stand-in"));
  EXPECT_EQ(s.helpers.helperFallbackNote(), std::nullopt);
  EXPECT_EQ(s.helpers.helperModelsInUse.at(OrvaneModelID("stand-in")), 1);
  s.flows().helperModels.releaseHelper(*helper);
  // The last release removes the key instead of leaving a zero behind, hence `contains` and not a
  // comparison with 0.
  EXPECT_FALSE(s.helpers.helperModelsInUse.contains(OrvaneModelID("stand-in")));

  // The choice is stored for the helper job while the job asked for next is compaction, so this
  // also covers compaction following the helper choice when it has none of its own.
  chooseFor(ModelJob::helper, ModelChoice::appleFoundation(), f.settings);
  helper = f.choose(ModelJob::compaction);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(helper->isChatModel);
  EXPECT_EQ(s.helpers.helperFallbackNote(),
            "The operating system has no on-device model, so the chat's model was used.");
  s.flows().helperModels.releaseHelper(*helper);

  // An on-device model that answers is the implicit helper, unless the
  // library holds a helper model of the catalogue.
  f.settings.modelDefaults.set({});
  const auto onDevice = std::make_shared<EngineKit::EngineClient>(s.models.loadedModels().front());
  s.appleModel = [onDevice]() -> Orvane::AppState::AppleModelResult { return onDevice; };
  ASSERT_TRUE(s.flows().helperModels.appleModelIsDefaultHelper());
  helper = f.choose(ModelJob::helper);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->name, "Apple Intelligence (on device)");
  EXPECT_EQ(helper->requestModel, "apple-foundation");
  // The on-device model has no library ID, so code that uses `localID` has to cope with an empty
  // one.
  EXPECT_FALSE(helper->localID);
  EXPECT_EQ(s.helpers.helperFallbackNote(), std::nullopt);
}

TEST(HelperChoice, ALibraryHelperThatCannotServeLeavesItsReason) {
  HelperFixture f(false, false, hardwareWith(1 << 20));
  auto& s = *f.state;
  const auto gone = libraryModel(f.folder.path() / "gone.gguf", "gone", "Gone Model", true);
  const auto idle = libraryModel(f.folder.path() / "idle.gguf", "idle", "Idle Model");
  // No chat model is loaded yet, so the first two choices have nothing to fall back on: they
  // return no helper, and their notes end with "no other model could do it".
  s.models.libraryModels.set({gone, idle});

  chooseFor(ModelJob::helper, ModelChoice::library("gone"), f.settings);
  EXPECT_FALSE(f.choose(ModelJob::helper));
  EXPECT_EQ(s.helpers.helperFallbackNote(),
            "Gone Model is not available (its files are missing or on a disconnected drive), and no other model "
            "could do it.");
  // This model's file exists, so the note no longer speaks of missing files but of the chat model
  // that isn't loaded.
  chooseFor(ModelJob::helper, ModelChoice::library("idle"), f.settings);
  EXPECT_FALSE(f.choose(ModelJob::helper));
  EXPECT_EQ(s.helpers.helperFallbackNote(), "No chat model is loaded, and no other model could do it.");
  chooseFor(ModelJob::helper, ModelChoice::library("uninstalled"), f.settings);
  f.useStandIn({});
  EXPECT_TRUE(f.choose(ModelJob::helper));
  EXPECT_EQ(s.helpers.helperFallbackNote(), "The helper model is no longer installed, so the chat's model was used.");

  // Loaded already: used at once, even on a machine it would not fit.
  const auto ready = f.loadedHelper("ready", "Ready Model");
  chooseFor(ModelJob::helper, ModelChoice::library("ready"), f.settings);
  const auto helper = f.choose(ModelJob::helper);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->name, "Ready Model");
  EXPECT_FALSE(helper->isChatModel);
  EXPECT_EQ(helper->localID, OrvaneModelID("ready"));
  EXPECT_EQ(s.helpers.helperFallbackNote(), std::nullopt);
  // "ready" now stands first in the loaded list, yet the chat must keep its own model.
  EXPECT_EQ(s.loadedChatModel()->request.modelID, OrvaneModelID("stand-in"));

  // A name the agent prefers goes first.
  EXPECT_EQ(s.flows().helperModels.preferredLibraryModel("ready-model")->id, "ready");
  // The library holds Gone Model, Idle Model and Ready Model by now. "ready-model" fits just the
  // last, while "model" fits all three, and an ambiguous name gives no model instead of the first
  // match.
  EXPECT_EQ(s.flows().helperModels.preferredLibraryModel("model"), std::nullopt) << "several models match";
}

TEST(HelperChoice, AHelperThatDoesNotFitBesideTheChatModelIsRefusedWithoutALogLine) {
  HelperFixture f(false, false, hardwareWith(1 << 20));
  auto& s = *f.state;
  f.useStandIn({});
  // A real tiny model folder is used so that the inspector can read it and the refusal comes from
  // the memory check, not from a broken file.
  s.models.libraryModels.set({tinyLibraryModel(f.folder.path() / "Tiny", "tiny", "Tiny Helper")});
  chooseFor(ModelJob::compaction, ModelChoice::library("tiny"), f.settings);
  const auto helper = f.choose(ModelJob::compaction);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(helper->isChatModel);
  EXPECT_EQ(s.helpers.helperFallbackNote(),
            "Tiny Helper does not fit in memory next to the chat's model, so the chat's model was used.");
  // Not fitting is an expected outcome told to the user by the note, so it must not show up in the
  // log as a failed load.
  EXPECT_EQ(f.log.readBack().find("helper model load failed"), std::string::npos);
  EXPECT_TRUE(s.tasks.helperLoads.empty());
}

TEST(HelperChoice, TwoJobsShareOneLoadOfAHelperNextToATinyChatModel) {
  ORVANE_IN_PID_NAMESPACE();
  auto hardware = std::make_shared<HardwareKit::HardwareSnapshot>();
  // 64 GiB of memory with 48 GiB for the GPU leaves ample room for both tiny models, so the memory
  // check can't refuse the helper here. The `ull` matters, as 64 << 30 doesn't fit in a 32-bit
  // int.
  hardware->physicalMemoryBytes = 64ull << 30;
  hardware->gpuWorkingSetBytes = 48ull << 30;
  HelperFixture f(true, false, hardware);
  auto& s = *f.state;
  const auto chatFolder = f.folder.path() / "Tiny-Chat";
  tinymodel::writeFolder(chatFolder, tinymodel::TinyModelOptions{});
  EngineKit::LoadRequest request;
  request.modelID = OrvaneModelID("tiny-chat");
  request.modelURL = chatFolder;
  request.format = OrvaneCore::ModelFormat::mlx;
  request.contextLength = 2048;
  s.flows().loading.load(request, "Tiny Chat", false);
  // `load` returns while the work is still going on; the task slot empties when it ends, whether
  // it succeeded or not, so the next line checks that a chat model is really there.
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }, 90s));
  ASSERT_TRUE(s.loadedChatModel());
  s.models.libraryModels.set({tinyLibraryModel(f.folder.path() / "Tiny-Helper", "tiny-helper", "Tiny Helper")});
  chooseFor(ModelJob::helper, ModelChoice::library("tiny-helper"), f.settings);

  // Both calls are started before the loop is pumped, so they overlap. Using `choose` twice would
  // finish the first load before the second call began and prove nothing about sharing.
  auto first = conc::spawn(f.main, s.flows().helperModels.chooseHelperModel(ModelJob::helper, std::nullopt));
  auto second = conc::spawn(f.main, s.flows().helperModels.chooseHelperModel(ModelJob::helper, std::nullopt));
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.helperLoads.empty(); }));
  // Two callers are waiting but there is one entry: the second joins the load of the first instead
  // of starting its own.
  EXPECT_EQ(s.tasks.helperLoads.size(), 1u);
  ASSERT_TRUE(f.pumpUntil([&] { return first.isDone() && second.isDone(); }, 90s));
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b) << s.helpers.helperFallbackNote().value_or("");
  const OrvaneModelID id("tiny-helper");
  ASSERT_EQ(a->localID, id) << s.helpers.helperFallbackNote().value_or("") << f.log.readBack();
  EXPECT_FALSE(a->isChatModel);
  // The load is shared but the use is counted per caller, so the model needs two releases.
  EXPECT_EQ(s.helpers.helperModelsInUse.at(id), 2);
  EXPECT_TRUE(s.helpers.helperModelsLoaded.contains(id));
  EXPECT_TRUE(s.tasks.helperLoads.empty());
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("tiny-chat")) << "the chat keeps its model";
  EXPECT_EQ(s.loadedChatModel()->request.modelID, OrvaneModelID("tiny-chat"));

  // Runs on the global executor, so the blocking `get` doesn't depend on the main loop being
  // pumped.
  const auto keepAlive = [&] { return conc::spawn(conc::globalExecutor(), f.engine->keepAlive(id)).get(); };
  const auto fiveMinutes = EngineKit::KeepAlive::ofDuration(std::chrono::seconds(300));
  EXPECT_EQ(keepAlive(), fiveMinutes);
  const auto loaded =
      std::ranges::find_if(s.models.loadedModels(), [&](const auto& m) { return m.request.modelID == id; });
  // The iterator came from a separate call to `loadedModels()`, so this comparison relies on that
  // accessor returning a reference to the same list each time.
  ASSERT_NE(loaded, s.models.loadedModels().end());
  // A helper is loaded leaner than a chat model may be: one slot, no draft model, no prompt cache
  // folder and a context of at most 16384 tokens.
  EXPECT_EQ(loaded->request.parallelSlots, 1);
  EXPECT_EQ(loaded->request.draftModelURL, std::nullopt);
  EXPECT_EQ(loaded->request.promptCacheDirectory, std::nullopt);
  EXPECT_LE(loaded->request.contextLength, 16384);

  // Given back twice: the count reaches zero and the keep-alive is set again.
  conc::spawn(conc::globalExecutor(), f.engine->setKeepAlive(EngineKit::KeepAlive::forever(), id)).get();
  // The keep-alive was just set to forever, so reading five minutes again at the end can only come
  // from giving the helper back.
  s.flows().helperModels.releaseHelper(*a);
  EXPECT_EQ(s.helpers.helperModelsInUse.at(id), 1);
  s.flows().helperModels.releaseHelper(*b);
  EXPECT_FALSE(s.helpers.helperModelsInUse.contains(id));
  // The count drops within the call, but the engine gets its new keep-alive a little later, so
  // this is polled.
  ASSERT_TRUE(f.pumpUntil([&] { return keepAlive() == fiveMinutes; }));
}

// A job body that fails on the helpers named in `failing`, with the helper's
// name as the error text, and records every helper it ran on.
Orvane::HelperModels::HelperJob recordingJob(std::vector<std::string>& ran, std::set<std::string> failing,
                                             bool cancelled = false) {
  return [&ran, failing, cancelled](Orvane::HelperModel helper) -> conc::Task<void> {
    // Recorded before either throw, so `ran` lists failed attempts too. The vector is captured by
    // reference and must outlive the job.
    ran.push_back(helper.name);
    if (cancelled) throw conc::CancellationError();
    if (failing.contains(helper.name)) throw std::runtime_error(helper.name + " broke");
    co_return;
  };
}

TEST(HelperRunner, AFailedHelperIsLoggedAndTheJobRunsOnceMoreOnTheChatModel) {
  HelperFixture f;
  auto& s = *f.state;
  f.useStandIn({});
  f.loadedHelper("side", "Side Model");
  // Jobs see a helper's display name, not its ID, so the expected name is looked up the same way.
  const std::string chatName = s.modelDisplayName(OrvaneModelID("stand-in"));
  chooseFor(ModelJob::helper, ModelChoice::library("side"), f.settings);
  // Embeddings get their own choice. Compaction gets none, and the table below expects it on Side
  // Model through the helper choice.
  chooseFor(ModelJob::embeddings, ModelChoice::library("side"), f.settings);

  std::vector<std::string> ran;
  EXPECT_TRUE(f.value(
      s.flows().helperModels.withHelperModel(ModelJob::helper, std::nullopt, recordingJob(ran, {"Side Model"}))));
  // The first run throws "Side Model broke"; the chat model's name isn't in the failing set, so
  // the second run completes and the call returns true.
  EXPECT_EQ(ran, (std::vector<std::string>{"Side Model", chatName}));
  EXPECT_NE(f.log.readBack().find("helper model Side Model failed: Side Model broke"), std::string::npos);
  EXPECT_EQ(s.helpers.helperFallbackNote(), "Side Model could not do it, so the chat's model was used.");
  EXPECT_TRUE(s.helpers.helperModelsInUse.empty()) << "both helpers were given back";

  struct Case {
    const char* what;
    ModelJob job;
    std::set<std::string> failing;
    bool cancelled;
    std::vector<std::string> ran;
  };
  // In the first case both names fail, so `ran` has two entries and no third attempt follows. The
  // other two stop after one entry although a chat model is loaded.
  for (const auto& c : std::vector<Case>{
           {"the second failure is the outcome",
            ModelJob::compaction,
            {"Side Model", chatName},
            false,
            {"Side Model", chatName}},
           {"embeddings are never retried", ModelJob::embeddings, {"Side Model"}, false, {"Side Model"}},
           {"a cancellation is never retried", ModelJob::helper, {}, true, {"Side Model"}},
       }) {
    ran.clear();
    // The handle is kept so that the loop can be pumped until the job ends and its exception is
    // then rethrown by `get`.
    auto handle = conc::spawn(
        f.main, s.flows().helperModels.withHelperModel(c.job, std::nullopt, recordingJob(ran, c.failing, c.cancelled)));
    ASSERT_TRUE(f.pumpUntil([&] { return handle.isDone(); })) << c.what;
    EXPECT_ANY_THROW(handle.get()) << c.what;
    EXPECT_EQ(ran, c.ran) << c.what;
    // Helpers must be given back on the failing and cancelled paths as well, or they would stay
    // counted as in use.
    EXPECT_TRUE(s.helpers.helperModelsInUse.empty()) << c.what;
  }

  // Without any helper the body does not run.
  s.models.loadedModels.set({});
  // With both lists empty there is neither a chosen model nor a chat model. The call then returns
  // false instead of throwing.
  s.models.libraryModels.set({});
  ran.clear();
  EXPECT_FALSE(f.value(s.flows().helperModels.withHelperModel(ModelJob::helper, std::nullopt, recordingJob(ran, {}))));
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace chatflowtest
