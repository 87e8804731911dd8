/*
 * Checks the path from a catalogue model and one of its variants to a memory and speed estimate.
 * CatalogueFit::profile prepares the figures the estimator works on, from the architecture record
 * if there is one and otherwise from rough values based on parameter count or download size; its
 * second result tells which. autoFit then chooses context and KV quantisation itself, while fit
 * takes them from the caller. The helpers give a bare model and variant, so a test sets just the
 * fields it is about.
 */
#include <CatalogKit/CatalogueFit.hpp>

#include <FitKit/FitEstimator.hpp>
#include <gtest/gtest.h>

using namespace CatalogKit;
using FitKit::VisionFamily;
using HardwareKit::HardwareSnapshot;
using OrvaneCore::EngineID;
using OrvaneCore::KVQuant;

namespace {

// The bytes are split over two files that add up exactly, also for odd numbers (1 becomes 0 and
// 1), so a right total shows that the files are summed.
CatalogueVariant variant(std::string engine, std::uint64_t bytes) {
  CatalogueVariant v;
  v.id = "v";
  v.engine = std::move(engine);
  v.format = v.engine == "mlx" ? "mlx" : "gguf";
  v.hfRepo = "o/r";
  v.files = {{"a", bytes / 2, std::nullopt}, {"b", bytes - bytes / 2, std::nullopt}};
  return v;
}

// No parameter count, architecture or context limit is set, so this model takes the rough path
// until a test fills them in.
CatalogueModel model() {
  CatalogueModel m;
  m.id = "m";
  m.name = "M";
  return m;
}

}  // namespace

TEST(ParametricProfile, LayersFromParameterCount) {
  // Tiny models share a floor of 24 layers. Above it the count grows far more slowly than the
  // parameters: ten times as many, 7 to 70, only doubles 43 to 86.
  const std::pair<double, std::int64_t> cases[] = {{0.05, 24}, {0.5, 24}, {6.667, 42}, {7, 43}, {8, 45}, {70, 86}};
  for (auto [params, layers] : cases) {
    auto p = ParametricProfile::profile(1'000'000'000, params, std::nullopt);
    EXPECT_EQ(p.layers, layers) << params;
    EXPECT_EQ(p.totalParamsB, params);
  }
  auto p = ParametricProfile::profile(4'000'000'000, std::nullopt, 32768);
  // The count is derived at 0.6 bytes per parameter: 4 GB / 0.6 gives 6.667 billion, hence the 42
  // layers of the table above.
  EXPECT_NEAR(*p.totalParamsB, 6.667, 1e-3);
  EXPECT_EQ(p.layers, 42);
  EXPECT_EQ(p.kvHeads, 8);
  EXPECT_EQ(p.headDim, 128);
  EXPECT_EQ(p.maxContext, 32768);
  EXPECT_FALSE(p.isMoE() || p.hasVision() || p.slidingWindow || p.kvLayers);
  // An empty download still gives 0.1 billion parameters instead of zero. The floor applies to
  // derived counts only, since a given 0.05 is kept above.
  EXPECT_EQ(ParametricProfile::profile(0, std::nullopt, std::nullopt).totalParamsB, 0.1);
}

TEST(CatalogueFit, RoughProfileWithoutArchitecture) {
  auto [p, rough] = CatalogueFit::profile(model(), variant("llama.cpp", 4'000'000'000));
  EXPECT_TRUE(rough);
  EXPECT_EQ(p.weightsBytes, 4'000'000'000u);
  EXPECT_EQ(p.layers, 42);
  auto m = model();
  // A stated count beats the one derived from size: 4 GB alone would mean 42 layers, but 0.05
  // billion gives 24.
  m.paramsB = 0.05;
  std::tie(p, rough) = CatalogueFit::profile(m, variant("llama.cpp", 4'000'000'000));
  EXPECT_EQ(p.totalParamsB, 0.05);
  EXPECT_EQ(p.layers, 24);
}

TEST(CatalogueFit, ProjectorAndVision) {
  auto v = variant("llama.cpp", 4'000'000'000);
  v.mmproj = CatalogueFile{"mmproj-f16.gguf", 800'000'000, std::nullopt};
  auto [p, rough] = CatalogueFit::profile(model(), v);
  EXPECT_TRUE(p.hasVisionProjector);
  EXPECT_EQ(p.mmprojBytes, 800'000'000u);
  EXPECT_EQ(p.visionFamily, std::nullopt);  // the model does not claim vision
  // A projector without a known family still costs image tokens.
  EXPECT_EQ(FitKit::FitEstimator::imageTokens(p, 1), 768);

  auto m = model();
  m.capabilities.vision = true;
  m.architecture = Architecture{};
  m.architecture->layers = 28;
  m.architecture->kvHeads = 4;
  m.architecture->headDim = 128;
  // The two type names disagree on purpose, so the result shows which one decides the family.
  m.architecture->mlxModelType = "qwen2_5_vl";
  m.architecture->ggufArch = "gemma3";
  auto mlx = variant("mlx", 4'000'000'000);
  // An MLX variant does not use a separate projector, so these 5 bytes must not be counted.
  mlx.mmproj = CatalogueFile{"ignored", 5, std::nullopt};
  std::tie(p, rough) = CatalogueFit::profile(m, mlx);
  EXPECT_FALSE(rough);
  EXPECT_EQ(p.visionFamily, VisionFamily::qwenVL);
  EXPECT_FALSE(p.hasVisionProjector);
  EXPECT_EQ(p.mmprojBytes, 0u);
  // A GGUF variant reads images only with a projector; the family then
  // follows the MLX model type when there is one.
  std::tie(p, rough) = CatalogueFit::profile(m, variant("llama.cpp", 1));
  EXPECT_EQ(p.visionFamily, std::nullopt);
  std::tie(p, rough) = CatalogueFit::profile(m, v);
  EXPECT_EQ(p.visionFamily, VisionFamily::qwenVL);
}

TEST(CatalogueFit, ArchitectureRecord) {
  auto m = model();
  m.paramsB = 30.5;
  m.maxContext = 262144;
  Architecture a;
  a.layers = 48;
  a.kvHeads = 4;
  a.headDim = 128;
  a.moeActiveB = 3.3;
  // A window alone has no effect. It counts only together with a positive number of sliding
  // layers, as the checks on swaLayers below show.
  a.slidingWindow = 4096;
  // A negative count is raised to 0 and does not reach the estimator.
  a.recurrentLayers = -2;
  a.kvLayers = 12;
  a.swaKVHeads = 2;
  m.architecture = a;
  auto [p, rough] = CatalogueFit::profile(m, variant("llama.cpp", 9'000'000'000));
  EXPECT_FALSE(rough);
  EXPECT_EQ(p.layers, 48);
  EXPECT_TRUE(p.isMoE());
  EXPECT_EQ(p.maxContext, 262144);
  EXPECT_EQ(p.slidingWindow, std::nullopt);  // no swa_layers
  EXPECT_EQ(p.recurrentLayers, 0);
  EXPECT_EQ(p.kvLayers, 12);
  EXPECT_EQ(p.swaKVHeads, 2);
  m.architecture->swaLayers = 0;
  EXPECT_EQ(CatalogueFit::profile(m, variant("llama.cpp", 1)).first.slidingWindow, std::nullopt);
  m.architecture->swaLayers = 40;
  EXPECT_EQ(CatalogueFit::profile(m, variant("llama.cpp", 1)).first.slidingWindow, (FitKit::SlidingWindow{4096, 40}));
}

TEST(CatalogueFit, AutoFitAndItsFallbackContext) {
  const auto h = HardwareSnapshot::reference(16, HardwareKit::ChipFamily{1, {}}, 8);
  auto m = model();
  auto f = CatalogueFit::autoFit(m, variant("llama.cpp", 1'000'000'000), h, 0, 0);
  EXPECT_EQ(f.contextTokens, 32768);
  EXPECT_EQ(f.kvQuant, KVQuant::q8_0);
  EXPECT_EQ(f.result.label, FitKit::FitLabel::runsGreat);
  EXPECT_TRUE(f.isRoughEstimate);
  EXPECT_TRUE(f.tokensPerSecond.has_value());

  // Nothing fits: one estimate at the default context, or the model's limit.
  m.defaultContext = 2048;
  f = CatalogueFit::autoFit(m, variant("llama.cpp", 40'000'000'000), h, 0, 0);
  EXPECT_EQ(f.contextTokens, 2048);
  EXPECT_EQ(f.result.label, FitKit::FitLabel::tooBig);
  m.defaultContext = 8192;
  // The smaller of default and limit is used: with 8192 and 3000, the estimate is made at 3000.
  m.maxContext = 3000;
  f = CatalogueFit::autoFit(m, variant("llama.cpp", 40'000'000'000), h, 0, 0);
  EXPECT_EQ(f.contextTokens, 3000);

  // No bandwidth figure: no speed.
  f = CatalogueFit::autoFit(m, variant("llama.cpp", 1'000'000'000), HardwareSnapshot::reference(16, {}, {}), 0, 0);
  EXPECT_EQ(f.tokensPerSecond, std::nullopt);
}

TEST(CatalogueFit, FitForGivenOptions) {
  const auto h = HardwareSnapshot::reference(32, HardwareKit::ChipFamily{1, {}}, 8);
  auto m = model();
  m.maxContext = 8192;
  // The requested 131072 is kept although the model's limit is 8192: fit does not clamp, and a
  // missing quantisation means f16.
  auto f = CatalogueFit::fit(m, variant("llama.cpp", 1'000'000'000), h, 131072, std::nullopt, 0, 0, 0);
  EXPECT_EQ(f.contextTokens, 131072);
  EXPECT_EQ(f.kvQuant, KVQuant::f16);
  EXPECT_EQ(f.result.breakdown.kvBytes,
            FitKit::FitEstimator::kvCacheBytes(CatalogueFit::profile(m, variant("llama.cpp", 1'000'000'000)).first,
                                               131072, KVQuant::f16, 1));
  // "MLX" in capitals is not the MLX engine.
  auto upper = variant("MLX", 1'000'000'000);
  EXPECT_EQ(CatalogueFit::engine(upper), EngineID::llamaCpp);
  f = CatalogueFit::fit(m, upper, h, 4096, KVQuant::q4_0, 0, 0, 0);
  EXPECT_EQ(f.result.breakdown.engineBytes, FitKit::FitEstimator::Constants::llamaCppEngineBytes);
  EXPECT_EQ(f.kvQuant, KVQuant::q4_0);
  // The same call on a lower-case "mlx" variant is charged the MLX engine's memory, in contrast to
  // "MLX" above.
  f = CatalogueFit::fit(m, variant("mlx", 1'000'000'000), h, 4096, std::nullopt, 0, 0, 0);
  EXPECT_EQ(f.result.breakdown.engineBytes, FitKit::FitEstimator::Constants::mlxEngineBytes);
}
