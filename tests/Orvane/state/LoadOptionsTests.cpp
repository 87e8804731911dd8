/*
 * Checks how a user's load options turn an inspected model into the settings of a load, which
 * takes two steps. `inspected()` takes a model and a hardware snapshot and gives back a model with
 * its context, KV type, projector and slots settled and, where there is a memory profile, a fit.
 * `loadRequest()` then combines that result with the engine options. Expected fits are computed
 * through FitEstimator itself, so the tests compare choices and don't hard-code byte counts. The
 * hardware is a fixed 16 GB reference, which keeps the results independent of the machine that
 * runs them.
 */
#include <Orvane/state/LoadOptions.hpp>

#include <gtest/gtest.h>

#include <FitKit/FitEstimator.hpp>

#include "StorageKit/ModelFixtures.hpp"

using namespace Orvane;
using FitKit::FitLabel;
using HardwareKit::HardwareSnapshot;
using OrvaneCore::EngineID;
using OrvaneCore::KVQuant;
using OrvaneCore::ModelFormat;
namespace fs = std::filesystem;
namespace FitEstimator = FitKit::FitEstimator;

namespace {

// Built on the first call and then shared, so the returned reference stays valid for the whole run
// and both sides of a comparison see the same hardware.
const HardwareSnapshot& sixteenGB() {
  static const auto hardware = HardwareSnapshot::reference(16, std::nullopt, std::nullopt);
  return hardware;
}

// A dense model whose KV cache takes 128 KiB per token in f16.
FitKit::ModelMemoryProfile denseProfile(std::uint64_t weightsBytes, std::optional<std::int64_t> maxContext) {
  // Keys and values (2) x 32 layers x 8 heads x 128 dimensions make 65,536 values per token; at 2
  // bytes each that is 131,072 bytes, or 128 KiB. Changing a factor moves the limits that the
  // context tests rely on.
  FitKit::ModelMemoryProfile p;
  p.weightsBytes = weightsBytes;
  p.layers = 32;
  p.kvHeads = 8;
  p.headDim = 128;
  p.maxContext = maxContext;
  return p;
}

// The context length sits in two places, here in `info` and as `maxContext` in the profile, so
// callers with a profile pass the same number for both. The fixed library ID lets the request
// tests expect a known model ID.
InspectedModel ggufModel(std::optional<FitKit::ModelMemoryProfile> profile, std::optional<std::int64_t> contextLength) {
  InspectedModel m;
  m.info.url = "/models/m.gguf";
  m.info.format = ModelFormat::gguf;
  m.info.architecture = "gemma3";
  m.info.contextLength = contextLength;
  m.info.memoryProfile = std::move(profile);
  m.libraryID = "lib-id";
  return m;
}

FitKit::FitResult fitOf(const FitKit::ModelMemoryProfile& profile, std::int64_t tokens, KVQuant quant,
                        std::int64_t cpuLayers = 0, EngineID engine = EngineID::llamaCpp) {
  // Filled by position, so the values must stay in the order of the FitRequest fields.
  return FitEstimator::estimate(FitKit::FitRequest{profile, tokens, quant, engine, sixteenGB(), 0, 1, 0, cpuLayers});
}

// Weights that leave `tokens` of q8_0 cache just inside "runs great" and
// twice that just outside it.
std::uint64_t weightsGreatUpTo(std::int64_t tokens) {
  // With zero weights the estimate is what the cache and the other costs take by themselves, and
  // that amount is subtracted from the limit below.
  const auto empty = fitOf(denseProfile(0, tokens), tokens, KVQuant::q8_0);
  const auto greatLimit = static_cast<std::uint64_t>(0.7 * static_cast<double>(empty.budgetBytes));
  // For 8192 tokens: ggml's q8_0 packs 32 values into 34 bytes, so 65,536 values take 69,632 bytes
  // and the cache about 570 MB. The 50 MB margin keeps that inside the limit, while another 8192
  // tokens overshoot it by about 520 MB. The arithmetic is unsigned, so the limit must be larger
  // than what is taken off.
  return greatLimit - empty.totalBytes - 50'000'000;
}

}  // namespace

TEST(LoadOptions, ModelWithoutProfileGetsAPlainContext) {
  LoadOptions automatic;
  auto known = automatic.inspected(ggufModel(std::nullopt, 2048), sixteenGB());
  EXPECT_EQ(known.contextTokens, 2048);
  EXPECT_TRUE(known.isAutoContext);
  EXPECT_FALSE(known.fit);
  EXPECT_EQ(known.kvQuant, KVQuant::q8_0);  // the default under 20 GiB for llama.cpp
  EXPECT_EQ(known.libraryID, "lib-id");
  // The automatic context is the smaller of 4096 and the known length: 2048 stays 2048, while
  // 65536 and an unknown length both give 4096.
  EXPECT_EQ(automatic.inspected(ggufModel(std::nullopt, std::nullopt), sixteenGB()).contextTokens, 4096);
  EXPECT_EQ(automatic.inspected(ggufModel(std::nullopt, 65536), sixteenGB()).contextTokens, 4096);

  LoadOptions fixed;
  fixed.contextTokens = 100000;
  fixed.kvQuant = KVQuant::q4_0;
  const auto m = fixed.inspected(ggufModel(std::nullopt, 2048), sixteenGB());
  // Without a profile a fixed context is taken as given, even above the model's stated 2048. The
  // next test shows the cap that a profile brings.
  EXPECT_EQ(m.contextTokens, 100000);
  EXPECT_FALSE(m.isAutoContext);
  EXPECT_EQ(m.kvQuant, KVQuant::q4_0);
}

TEST(LoadOptions, ContextAndFitWithAProfile) {
  // Automatic with no type requested: the estimator's own choice.
  const auto small = denseProfile(1'000'000'000, 131072);
  const auto chosen = LoadOptions{}.inspected(ggufModel(small, 131072), sixteenGB());
  const auto expected = FitEstimator::autoContext(small, sixteenGB(), EngineID::llamaCpp, 0, 0, 1);
  // Stops the test here on failure, because the lines below dereference `expected`.
  ASSERT_TRUE(expected);
  EXPECT_EQ(chosen.contextTokens, expected->contextTokens);
  EXPECT_EQ(chosen.kvQuant, expected->kvQuant);
  EXPECT_EQ(chosen.fit, expected->result);
  EXPECT_TRUE(chosen.isAutoContext);

  // A fixed context is lowered to the model's maximum.
  LoadOptions fixed;
  fixed.contextTokens = 100000;
  const auto capped = fixed.inspected(ggufModel(denseProfile(1'000'000'000, 32768), 32768), sixteenGB());
  EXPECT_EQ(capped.contextTokens, 32768);
  EXPECT_FALSE(capped.isAutoContext);
  // The fit must describe the capped 32768 tokens, not the 100000 asked for, and use the default
  // KV type, as none was requested.
  EXPECT_EQ(capped.fit, fitOf(denseProfile(1'000'000'000, 32768), 32768, KVQuant::q8_0));

  // A requested "q8_0" tries 16384, 8192, 4096 and takes the first that runs great.
  LoadOptions q8;
  q8.kvQuant = KVQuant::q8_0;
  const auto profile = denseProfile(weightsGreatUpTo(8192), 16384);
  // These two checks guard the setup: 16384 must miss "runs great" and 8192 must reach it. If the
  // estimator's limits move, the test stops here and doesn't blame the choice of context.
  ASSERT_NE(fitOf(profile, 16384, KVQuant::q8_0).label, FitLabel::runsGreat);
  ASSERT_EQ(fitOf(profile, 8192, KVQuant::q8_0).label, FitLabel::runsGreat);
  const auto refined = q8.inspected(ggufModel(profile, 16384), sixteenGB());
  EXPECT_EQ(refined.contextTokens, 8192);
  EXPECT_EQ(refined.kvQuant, KVQuant::q8_0);
  EXPECT_EQ(refined.fit, fitOf(profile, 8192, KVQuant::q8_0));
  EXPECT_TRUE(refined.isAutoContext);
  // When none runs great, the smallest candidate is taken.
  const auto heavy = denseProfile(14'000'000'000, 16384);
  // At 14 GB of weights even the smallest candidate misses "runs great", so the result below can
  // come only from the fallback.
  ASSERT_NE(fitOf(heavy, 4096, KVQuant::q8_0).label, FitLabel::runsGreat);
  EXPECT_EQ(q8.inspected(ggufModel(heavy, 16384), sixteenGB()).contextTokens, 4096);
}

TEST(LoadOptions, ExpertLayersOnTheCPUWithASmallMaximum) {
  // The maximum of 2048 lies below 4096, the smallest context that the automatic search tries.
  auto moe = denseProfile(4'000'000'000, 2048);
  moe.totalParamsB = 30;
  moe.moeActiveParamsB = 3;
  LoadOptions options;
  options.cpuMoELayers = 8;
  const auto m = options.inspected(ggufModel(moe, 2048), sixteenGB());
  EXPECT_EQ(m.contextTokens, 2048);  // no candidate fits under 2048: it stays
  EXPECT_TRUE(m.isAutoContext);
  ASSERT_TRUE(m.fit);
  // The KV type is read back from the result, so this checks that the fit belongs to the chosen
  // settings, with 8 expert layers on the CPU, without fixing which type is chosen.
  EXPECT_EQ(*m.fit, fitOf(moe, 2048, m.kvQuant, 8));
  EXPECT_GT(m.fit->breakdown.cpuExpertBytes, 0u);
}

TEST(LoadOptions, MLXIgnoresKVTypeProjectorAndSlots) {
  InspectedModel model;
  model.info.url = "/models/tiny-4bit";
  model.info.format = ModelFormat::mlx;
  model.info.memoryProfile = denseProfile(500'000'000, 32768);
  // Four slots go in so that the drop to one is visible; the GGUF model in the projector test
  // keeps its three.
  model.parallelSlots = 4;
  LoadOptions options;
  options.kvQuant = KVQuant::q4_0;
  options.projector = "/models/mmproj.gguf";
  options.contextTokens = 8192;
  const auto m = options.inspected(model, sixteenGB());
  EXPECT_EQ(m.kvQuant, FitEstimator::defaultKVQuant(sixteenGB(), EngineID::mlx));
  // Equal `info` shows that the projector path was not written into the model, although the option
  // names one.
  EXPECT_EQ(m.info, model.info);
  EXPECT_EQ(m.parallelSlots, 1);
  EXPECT_EQ(m.fit, FitEstimator::estimate(FitKit::FitRequest{*model.info.memoryProfile, 8192, m.kvQuant, EngineID::mlx,
                                                             sixteenGB(), 0, 1, 0, 0}));
  // MLX requests keep the model's plain settings whatever the options say.
  options.gpuLayers = 3;
  options.flashAttention = false;
  options.threads = 8;
  const auto request = options.loadRequest(m);
  EXPECT_EQ(request.gpuLayers, 99);
  EXPECT_TRUE(request.flashAttention);
  EXPECT_FALSE(request.tuning || request.cacheReuse);
  EXPECT_FALSE(request.mmprojURL);
}

TEST(LoadOptions, ProjectorChoices) {
  StorageKitTests::TempDir dir;
  // The size of 1234 bytes differs from the paired projector's 500, so the checks below can tell
  // which file was counted.
  StorageKitTests::writeFile(dir / "chosen-mmproj.gguf", std::string(1234, 'p'));
  auto profile = denseProfile(1'000'000'000, 8192);
  profile.hasVisionProjector = true;
  profile.mmprojBytes = 500;
  profile.visionFamily = FitKit::VisionFamily::gemma3;
  auto model = ggufModel(profile, 8192);
  model.info.pairedProjectorURL = model.info.mmprojURL = "/models/mmproj-f16.gguf";
  model.info.pairedProjectorBytes = 500;
  model.parallelSlots = 3;

  LoadOptions options;
  options.projector = "off";
  // "off" clears the projector in use and its share of the memory profile, but keeps the record of
  // the paired file so that it can be chosen again.
  const auto off = options.inspected(model, sixteenGB());
  EXPECT_FALSE(off.info.mmprojURL);
  EXPECT_EQ(off.info.pairedProjectorURL, model.info.pairedProjectorURL);
  EXPECT_FALSE(off.info.memoryProfile->hasVisionProjector);
  EXPECT_EQ(off.info.memoryProfile->mmprojBytes, 0u);
  EXPECT_FALSE(off.info.memoryProfile->visionFamily);
  EXPECT_FALSE(options.loadRequest(off).mmprojURL);
  EXPECT_EQ(off.parallelSlots, 3);

  options.projector = "";
  // Starts from the stripped `off` and not from `model`, so the projector's size and vision family
  // have to be restored from what `off` still holds.
  const auto paired = options.inspected(off, sixteenGB());
  EXPECT_EQ(paired.info, model.info);
  EXPECT_EQ(options.loadRequest(paired).mmprojURL, fs::path("/models/mmproj-f16.gguf"));

  options.projector = (dir / "chosen-mmproj.gguf").string();
  const auto chosen = options.inspected(model, sixteenGB());
  EXPECT_EQ(chosen.info.mmprojURL, dir / "chosen-mmproj.gguf");
  // The chosen file's size replaces the paired 500 bytes, while the vision family stays.
  EXPECT_EQ(chosen.info.memoryProfile->mmprojBytes, 1234u);
  EXPECT_EQ(chosen.info.memoryProfile->visionFamily, FitKit::VisionFamily::gemma3);
  EXPECT_EQ(options.loadRequest(chosen).mmprojURL, dir / "chosen-mmproj.gguf");

  // A path to nothing still loads as given; only its size counts as 0.
  options.projector = (dir / "gone.gguf").string();
  const auto gone = options.inspected(model, sixteenGB());
  EXPECT_EQ(gone.info.mmprojURL, dir / "gone.gguf");
  EXPECT_EQ(gone.info.memoryProfile->mmprojBytes, 0u);
  EXPECT_TRUE(gone.info.memoryProfile->hasVisionProjector);
}

TEST(LoadOptions, EngineSettingsOfTheRequest) {
  const auto model = LoadOptions{}.inspected(ggufModel(std::nullopt, 4096), sixteenGB());
  struct Case {
    const char* what;
    LoadOptions options;
    std::int64_t gpuLayers;
    std::optional<std::int64_t> cacheReuse, cpuMoELayers;
    std::optional<EngineKit::LlamaTuning> tuning;
  };
  // Builds default options with one change applied, so a row names just what differs from the
  // defaults.
  auto with = [](auto change) {
    LoadOptions o;
    change(o);
    return o;
  };
  // Out-of-range values are corrected, not refused: -5 GPU layers become 0, 200 threads become 64,
  // and -2 threads or a batch of 300 count as unset. A cache reuse of 0 turns into no value.
  // Tuning exists only if something remains to set: a batch of 300 with locked memory still gives
  // a tuning, but a batch of 300 alone gives none.
  const std::vector<Case> cases{
      {"defaults", {}, 99, 256, std::nullopt, std::nullopt},
      {"negative GPU layers", with([](auto& o) { o.gpuLayers = -5; }), 0, 256, std::nullopt, std::nullopt},
      {"CPU only", with([](auto& o) { o.gpuLayers = 0; }), 0, 256, std::nullopt, std::nullopt},
      {"reuse off, experts", with([](auto& o) { o.cacheReuse = 0, o.cpuMoELayers = 6; }), 99, std::nullopt, 6,
       std::nullopt},
      {"threads clamped", with([](auto& o) { o.threads = 200; }), 99, 256, std::nullopt,
       EngineKit::LlamaTuning(64, std::nullopt, false, false)},
      {"odd batch dropped", with([](auto& o) { o.batchSize = 300, o.lockMemory = true; }), 99, 256, std::nullopt,
       EngineKit::LlamaTuning(std::nullopt, std::nullopt, true, false)},
      {"batch kept", with([](auto& o) { o.batchSize = 1024, o.threads = -2; }), 99, 256, std::nullopt,
       EngineKit::LlamaTuning(std::nullopt, 1024, false, false)},
      {"batch 300 alone", with([](auto& o) { o.batchSize = 300; }), 99, 256, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto request = c.options.loadRequest(model);
    EXPECT_EQ(request.gpuLayers, c.gpuLayers) << c.what;
    EXPECT_EQ(request.cacheReuse, c.cacheReuse) << c.what;
    EXPECT_EQ(request.cpuMoELayers, c.cpuMoELayers) << c.what;
    EXPECT_EQ(request.tuning, c.tuning) << c.what;
    // The options leave the context at automatic, so 4096 comes from the inspected model;
    // `loadRequest()` doesn't choose a context again.
    EXPECT_EQ(request.contextLength, 4096) << c.what;
    EXPECT_EQ(request.modelID, OrvaneCore::OrvaneModelID("lib-id")) << c.what;
  }
  LoadOptions noFlash;
  noFlash.flashAttention = false;
  EXPECT_FALSE(noFlash.loadRequest(model).flashAttention);

  // An embedding model keeps the plain request whatever the options say.
  auto embedder = model;
  embedder.info.isEmbedder = true;
  LoadOptions busy =
      with([](auto& o) { o.gpuLayers = 3, o.flashAttention = false, o.threads = 8, o.cpuMoELayers = 2; });
  const auto request = busy.loadRequest(embedder);
  // Comparing whole requests also covers the fields not checked one by one below, such as the CPU
  // expert layers set above.
  EXPECT_EQ(request, embedder.loadRequest());
  EXPECT_EQ(request.gpuLayers, 99);
  EXPECT_TRUE(request.flashAttention);
  EXPECT_TRUE(request.embeddingsOnly);
  EXPECT_FALSE(request.tuning);
}
