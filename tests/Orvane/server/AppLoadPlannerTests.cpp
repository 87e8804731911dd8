/*
 * Checks how a load request is worked out for a model: context length, KV cache type, slots,
 * tuning and the memory estimate that goes with them. The planning tests write small model files
 * to a temporary folder, build a planner from one fixed machine and a set of defaults, and compare
 * its answer with fixed limits or with what the estimator says when asked directly. The planner
 * keeps state between calls: setDefaults() affects plans made afterwards, and a file's memory
 * profile stays cached so that fit() can answer once the file is gone.
 */
#include <Orvane/server/AppLoadPlanner.hpp>

#include <gtest/gtest.h>

#include <FitKit/FitEstimator.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/ModelFileInfo.hpp>

#include <tinymodel/TinyModel.hpp>

#include "SettingsFixture.hpp"
#include "StorageKit/ModelFixtures.hpp"

using namespace Orvane;
using OrvaneCore::EngineID;
using OrvaneCore::KVQuant;
using OrvaneCore::ModelFormat;
namespace fs = std::filesystem;

namespace {

// A GGUF file whose header gives a memory profile (blocks, heads, embedding)
// and the trained context `context`.
StorageKitTests::GGUFModel plannerGGUF(std::uint32_t context, const std::string& arch = "qwen3") {
  StorageKitTests::GGUFModel m;
  // GGUF puts the architecture's name in front of its own fields, so the same arch has to be used
  // in every key or the reader won't find the figures.
  m.str("general.architecture", arch)
      .str("general.name", "Planner Model")
      .u32(arch + ".block_count", 4)
      .u32(arch + ".attention.head_count", 8)
      .u32(arch + ".attention.head_count_kv", 2)
      .u32(arch + ".embedding_length", 512)
      .u32(arch + ".context_length", context);
  return m;
}

// A header without the figures a memory profile needs.
StorageKitTests::GGUFModel plannerGGUFWithoutProfile(std::optional<std::uint32_t> context) {
  StorageKitTests::GGUFModel m;
  m.str("general.architecture", "llama").str("general.name", "Bare");
  // Without a value the field is left out altogether, which the planner must tell apart from a
  // stated context.
  if (context) m.u32("llama.context_length", *context);
  return m;
}

// Fills in what a plan starts from. For GGUF the path is the file itself, for MLX it is the
// model's folder.
StorageKit::LocalModel plannerModel(const fs::path& path, ModelFormat format = ModelFormat::gguf) {
  StorageKit::LocalModel m;
  m.id = "planner-" + path.stem().string();
  m.displayName = path.stem().string();
  m.format = format;
  m.rootPath = path.string();
  return m;
}

// The planner and the direct estimates must use the same machine, otherwise their results couldn't
// be compared for equality.
HardwareKit::HardwareSnapshot plannerMachine() { return HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8); }

// Asks the estimator directly, past the planner. Equality with a plan's fit then shows that the
// planner passed on the same context, KV type, engine and slots.
FitKit::FitResult plannerEstimate(const FitKit::ModelMemoryProfile& profile, std::int64_t context, KVQuant kv,
                                  EngineID engine, std::int64_t slots) {
  FitKit::FitRequest r;
  r.profile = profile;
  r.contextTokens = context;
  r.kvCacheQuant = kv;
  r.engine = engine;
  r.hardware = plannerMachine();
  r.parallelSlots = slots;
  return FitKit::FitEstimator::estimate(r);
}

// The file must have a memory profile: the optional is dereferenced without a check, so this can't
// be used with plannerGGUFWithoutProfile().
FitKit::ModelMemoryProfile profileOf(const fs::path& path, ModelFormat format = ModelFormat::gguf) {
  return *ModelFileInfo::read(path, format).memoryProfile;
}

}  // namespace

TEST(AppLoadPlanner, DefaultsFollowTheModeOfTheSettings) {
  settingstest::SettingsFile file;
  auto store = file.store();
  AppSettings settings(*store);
  // All four values are set before the mode is. Until power mode is chosen, context 0 and an empty
  // KV type leave the choice to the planner and the tuning is dropped, while the 3 slots carry
  // over in both modes.
  settings.contextTokens.set(32768);
  settings.kvQuant.set(KVQuant::q4_0);
  settings.apiServerParallelSlots.set(3);
  settings.engineLockMemory.set(true);
  const auto beginner = AppLoadPlanner::Defaults::from(settings);
  EXPECT_EQ(beginner.context, 0);
  EXPECT_EQ(beginner.kvQuant, std::nullopt);
  EXPECT_EQ(beginner.parallelSlots, 3);
  EXPECT_EQ(beginner.tuning, std::nullopt);
  settings.mode.set(AppMode::power);
  const auto power = AppLoadPlanner::Defaults::from(settings);
  EXPECT_EQ(power.context, 32768);
  EXPECT_EQ(power.kvQuant, KVQuant::q4_0);
  ASSERT_TRUE(power.tuning);
  EXPECT_TRUE(power.tuning->lockMemory);
}

TEST(AppLoadPlanner, ContextAndCacheTypeForGGUFWithProfile) {
  StorageKitTests::TempDir dir;
  plannerGGUF(8192).write(dir / "small-ctx.gguf", 4096);
  plannerGGUF(131072).write(dir / "long-ctx.gguf", 4096);
  const auto small = plannerModel(dir / "small-ctx.gguf");
  const auto longer = plannerModel(dir / "long-ctx.gguf");
  const auto smallProfile = profileOf(dir / "small-ctx.gguf");
  const auto longProfile = profileOf(dir / "long-ctx.gguf");

  // Beginner: the estimator's automatic answer, context and KV type alike.
  AppLoadPlanner planner(plannerMachine(), {0, std::nullopt, 1, std::nullopt});
  // The expected values come from the estimator itself, so the test holds when its formula changes
  // and fails when the planner stops following it.
  const auto automatic = *FitKit::FitEstimator::autoContext(longProfile, plannerMachine(), EngineID::llamaCpp, 0, 0, 1);
  const auto beginnerPlan = planner.plan(longer);
  EXPECT_EQ(beginnerPlan.request.contextLength, automatic.contextTokens);
  EXPECT_EQ(beginnerPlan.request.kvQuant, automatic.kvQuant);
  EXPECT_EQ(beginnerPlan.fit, automatic.result);
  EXPECT_EQ(beginnerPlan.request.modelID.rawValue(), longer.id);
  EXPECT_EQ(beginnerPlan.request.modelURL, fs::path(longer.rootPath));
  EXPECT_EQ(beginnerPlan.request.gpuLayers, 99);
  EXPECT_TRUE(beginnerPlan.request.flashAttention);
  EXPECT_FALSE(beginnerPlan.request.embeddingsOnly);
  EXPECT_FALSE(beginnerPlan.request.reranking);
  EXPECT_EQ(beginnerPlan.request.cacheReuse, std::nullopt);
  EXPECT_EQ(beginnerPlan.request.promptCacheDirectory, std::nullopt);

  // Power with 32768: capped at the model's own 8192, estimated there.
  planner.setDefaults({32768, KVQuant::q8_0, 2, EngineKit::LlamaTuning(4, 512, false, false)});
  const auto capped = planner.plan(small);
  EXPECT_EQ(capped.request.contextLength, 8192);
  EXPECT_EQ(capped.request.kvQuant, KVQuant::q8_0);
  EXPECT_EQ(capped.request.parallelSlots, 2);
  EXPECT_EQ(capped.request.tuning, EngineKit::LlamaTuning(4, 512, false, false));
  // The estimate must be for the capped 8192 and not for the 32768 asked for, or the plan would
  // report memory that the load won't use.
  EXPECT_EQ(capped.fit, plannerEstimate(smallProfile, 8192, KVQuant::q8_0, EngineID::llamaCpp, 2));

  // An explicit KV type with automatic context: never above 4096.
  planner.setDefaults({0, KVQuant::f16, 0, std::nullopt});
  const auto explicitKV = planner.plan(longer);
  // The model was trained for 131072, but a KV type chosen by hand bypasses the estimator's
  // automatic answer, and min(131072, 4096) gives 4096.
  EXPECT_EQ(explicitKV.request.contextLength, 4096);
  EXPECT_EQ(explicitKV.request.kvQuant, KVQuant::f16);
  EXPECT_EQ(explicitKV.request.parallelSlots, 1);  // 0 slots give 1
  EXPECT_EQ(explicitKV.fit, plannerEstimate(longProfile, 4096, KVQuant::f16, EngineID::llamaCpp, 1));
}

TEST(AppLoadPlanner, MLXFolderGetsOneSlotTheMLXEngineAndNoTuning) {
  StorageKitTests::TempDir dir;
  tinymodel::TinyModelOptions options;
  const fs::path folder = dir / "tiny-mlx";
  tinymodel::writeFolder(folder, options);
  // Four slots and llama.cpp tuning are given on purpose: both must be gone from the plan, while
  // context and KV type are kept.
  AppLoadPlanner planner(plannerMachine(),
                         {2048, KVQuant::f16, 4, EngineKit::LlamaTuning(8, std::nullopt, true, false)});
  const auto plan = planner.plan(plannerModel(folder, ModelFormat::mlx));
  EXPECT_EQ(plan.request.format, ModelFormat::mlx);
  EXPECT_EQ(plan.request.parallelSlots, 1);
  EXPECT_EQ(plan.request.tuning, std::nullopt);
  const auto profile = profileOf(folder, ModelFormat::mlx);
  // The same cap as for GGUF: the smaller of the 2048 asked for and the model's own limit, if it
  // states one.
  const auto context = std::min<std::int64_t>(2048, profile.maxContext.value_or(2048));
  EXPECT_EQ(plan.request.contextLength, context);
  EXPECT_EQ(plan.fit, plannerEstimate(profile, context, KVQuant::f16, EngineID::mlx, 1));
  // Makes the line above mean something: the two engines give different estimates for the same
  // input, so a planner that used the wrong one would be caught.
  EXPECT_NE(plan.fit, plannerEstimate(profile, context, KVQuant::f16, EngineID::llamaCpp, 1));
}

TEST(AppLoadPlanner, FilesWithoutProfileUseTheirOwnContextUpTo4096) {
  StorageKitTests::TempDir dir;
  // header is the context stated in the file, defaultsContext the user's setting with 0 for
  // automatic, and expected the planned length.
  struct Case {
    std::optional<std::uint32_t> header;
    std::int64_t defaultsContext;
    std::int64_t expected;
  };
  // On automatic, the file's own context is taken up to 4096: 2048 stays, 131072 becomes 4096, and
  // a missing one gives 4096. A context set by the user is taken as it is: 16384 passes a header
  // of 2048, because without a profile there is no cap.
  for (const Case& c :
       {Case{2048, 0, 2048}, Case{131072, 0, 4096}, Case{std::nullopt, 0, 4096}, Case{2048, 16384, 16384}}) {
    const auto name = "bare-" + std::to_string(c.header.value_or(0)) + ".gguf";
    plannerGGUFWithoutProfile(c.header).write(dir / name);
    AppLoadPlanner planner(plannerMachine(), {c.defaultsContext, std::nullopt, 1, std::nullopt});
    const auto plan = planner.plan(plannerModel(dir / name));
    EXPECT_EQ(plan.request.contextLength, c.expected) << name;
    EXPECT_EQ(plan.fit, std::nullopt) << name;
    // With no KV type chosen and no profile to estimate from, the estimator's default for this
    // machine and engine fills in.
    EXPECT_EQ(plan.request.kvQuant, FitKit::FitEstimator::defaultKVQuant(plannerMachine(), EngineID::llamaCpp));
  }
}

TEST(AppLoadPlanner, EmbedderAndRerankerFlags) {
  StorageKitTests::TempDir dir;
  plannerGGUF(8192, "bert").write(dir / "nomic-embed.gguf");
  // This name holds both "reranker" and "embed". Reranking must win, since the two flags exclude
  // each other in a plan.
  plannerGGUF(8192).write(dir / "bge-reranker-embed.gguf");
  AppLoadPlanner planner(plannerMachine(), {});
  const auto embedder = planner.plan(plannerModel(dir / "nomic-embed.gguf"));
  EXPECT_TRUE(embedder.request.embeddingsOnly);
  EXPECT_FALSE(embedder.request.reranking);
  const auto reranker = planner.plan(plannerModel(dir / "bge-reranker-embed.gguf"));
  EXPECT_TRUE(reranker.request.reranking);
  EXPECT_FALSE(reranker.request.embeddingsOnly);
}

TEST(AppLoadPlanner, FitOfALoadedModelAnswersFromItsCache) {
  StorageKitTests::TempDir dir;
  plannerGGUF(8192).write(dir / "cached.gguf", 4096);
  plannerGGUF(8192).write(dir / "uncached.gguf", 4096);
  const auto profile = profileOf(dir / "cached.gguf");
  AppLoadPlanner planner(plannerMachine(), {4096, KVQuant::q8_0, 1, std::nullopt});
  const auto plan = planner.plan(plannerModel(dir / "cached.gguf"));

  EngineKit::LoadedModel loaded;
  loaded.request = plan.request;
  // The plan was made for 1 slot. Expecting the estimate for 3 shows that the fit is worked out
  // again from the cached profile and that the plan's finished result isn't just handed back.
  loaded.request.parallelSlots = 3;
  loaded.engine.id = EngineID::llamaCpp;
  // From here on a read would fail, so an answer can come from the cache alone.
  fs::remove(dir / "cached.gguf");
  EXPECT_EQ(planner.fit(loaded), plannerEstimate(profile, 4096, KVQuant::q8_0, EngineID::llamaCpp, 3));

  // Not planned before: read once, then kept.
  EngineKit::LoadedModel other = loaded;
  other.request.modelURL = dir / "uncached.gguf";
  const auto first = planner.fit(other);
  EXPECT_TRUE(first);
  fs::remove(dir / "uncached.gguf");
  EXPECT_EQ(planner.fit(other), first);

  // Nothing cached and nothing on disk: no answer, no failure.
  other.request.modelURL = dir / "never-there.gguf";
  // fit() answers with nothing where plan() throws for a missing file, as the next test shows. A
  // model that is already loaded shouldn't fail for want of an estimate.
  EXPECT_EQ(planner.fit(other), std::nullopt);
  EXPECT_EQ(planner.hardware(), plannerMachine());
}

TEST(AppLoadPlanner, PlanFailsWhenTheFileCannotBeReadAndDefaultsApplyToLaterPlans) {
  StorageKitTests::TempDir dir;
  AppLoadPlanner planner(plannerMachine(), {});
  EXPECT_ANY_THROW(planner.plan(plannerModel(dir / "missing.gguf")));

  plannerGGUF(65536).write(dir / "later.gguf", 4096);
  const auto model = plannerModel(dir / "later.gguf");
  // Both contexts lie under the model's 65536, so neither is capped and the difference comes from
  // the defaults alone. The second plan for the same model also shows that a finished request
  // isn't cached.
  planner.setDefaults({8192, KVQuant::q4_0, 1, std::nullopt});
  const auto before = planner.plan(model);
  planner.setDefaults({16384, KVQuant::f16, 1, std::nullopt});
  const auto after = planner.plan(model);
  EXPECT_EQ(before.request.contextLength, 8192);
  EXPECT_EQ(before.request.kvQuant, KVQuant::q4_0);
  EXPECT_EQ(after.request.contextLength, 16384);
  EXPECT_EQ(after.request.kvQuant, KVQuant::f16);
}
