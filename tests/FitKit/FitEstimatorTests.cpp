/*
 * Checks the estimate of whether a model fits a computer's memory, mostly on one 16 GiB machine
 * with figures worked out by hand. An estimate adds weights, cache, compute, engine and image
 * costs, compares the sum with a GPU and a main-memory budget, and turns the ratio into a label
 * and a sentence. The searches for a context length, for a second model beside loaded ones and for
 * the number of expert layers on the CPU build on it. Several are therefore compared with direct
 * estimates instead of fixed numbers.
 */
#include <FitKit/FitEstimator.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace FitKit;
using HardwareKit::HardwareSnapshot;
using OrvaneCore::EngineID;
using OrvaneCore::KVQuant;

namespace {

constexpr std::uint64_t gib = 1ull << 30;
constexpr double infinity = std::numeric_limits<double>::infinity();

// The 16 GiB machine of the worked examples.
HardwareSnapshot machine16() {
  // Set by hand so that the expected figures don't depend on what `reference` derives for the GPU.
  auto h = HardwareSnapshot::reference(16, std::nullopt, std::nullopt);
  h.gpuWorkingSetBytes = 11'453'251'584;
  return h;
}

// In f16 each layer needs 2 x 8 x 128 x 2 = 4096 bytes per token: keys and values, heads, head
// size, bytes per number.
ModelMemoryProfile dense(std::uint64_t weights = 4'920'000'000) {
  ModelMemoryProfile p;
  p.weightsBytes = weights;
  p.layers = 32;
  p.kvHeads = 8;
  p.headDim = 128;
  return p;
}

// Both parameter counts are needed to split the weights into experts, which can move to the CPU,
// and the rest.
ModelMemoryProfile moe() {
  ModelMemoryProfile p;
  p.weightsBytes = 9'000'000'000;
  p.layers = 48;
  p.kvHeads = 4;
  p.headDim = 128;
  p.totalParamsB = 30.5;
  p.moeActiveParamsB = 3.3;
  return p;
}

FitRequest request(ModelMemoryProfile p, std::int64_t tokens, KVQuant q = KVQuant::f16,
                   EngineID engine = EngineID::llamaCpp) {
  // The last four values are bytes already loaded, parallel slots, images and expert layers on the
  // CPU.
  return FitRequest{std::move(p), tokens, q, engine, machine16(), 0, 1, 0, 0};
}

}  // namespace

// The total is 4,920,000,000 of weights + 1,073,741,824 of cache (8192 x 32 x 4096) + 256,000,000
// + 150,000,000. Main memory offers 17,179,869,184 - 3,500,000,000 bytes, more than the GPU's
// working set, so the GPU decides. The sentence counts in units of 2^30 bytes, hence 6.0.
TEST(FitEstimator, DenseModelOnSixteenGiB) {
  auto r = FitEstimator::estimate(request(dense(), 8192));
  EXPECT_EQ(r.breakdown.kvBytes, 1'073'741'824u);
  EXPECT_EQ(r.breakdown.computeBytes, 256'000'000u);
  EXPECT_EQ(r.breakdown.engineBytes, 150'000'000u);
  EXPECT_EQ(r.totalBytes, 6'399'741'824u);
  EXPECT_EQ(r.breakdown.osHeadroomBytes, 3'500'000'000u);
  EXPECT_EQ(r.breakdown.ramBudgetBytes, 13'679'869'184u);
  EXPECT_EQ(r.breakdown.gpuBudgetBytes, 11'453'251'584u);
  EXPECT_EQ(r.budgetBytes, 11'453'251'584u);
  EXPECT_NEAR(r.ratio, 0.5588, 1e-4);
  EXPECT_EQ(r.label, FitLabel::runsGreat);
  EXPECT_EQ(r.explanation,
            "This model needs about 6.0 GB. Your computer can give it about 10.7 GB, so it should run great.");
  EXPECT_EQ(FitEstimator::explanation(request(dense(), 8192)), r.explanation);
}

TEST(FitEstimator, ExpertsOnTheCPU) {
  auto req = request(moe(), 4096, KVQuant::q8_0);
  req.cpuMoELayers = 24;
  auto r = FitEstimator::estimate(req);
  EXPECT_EQ(r.breakdown.kvBytes, 213'909'504u);
  EXPECT_EQ(r.totalBytes, 9'619'909'504u);
  // Works out as 9,000,000,000 x (1 - 3.3 / (2 x 30.5)) x 24 / 48. It comes off the GPU's share
  // but stays in the total.
  EXPECT_EQ(r.breakdown.cpuExpertBytes, 4'256'557'377u);
  EXPECT_EQ(r.breakdown.gpuBytes(), 5'363'352'127u);
  EXPECT_EQ(r.breakdown.cpuMoELayers, 24);
  // The worse of two ratios counts: about 0.47 for the GPU, 9,619,909,504 / 13,679,869,184 = 0.703
  // for main memory. The reported budget is the one that decided.
  EXPECT_NEAR(r.ratio, 0.703, 5e-4);
  EXPECT_EQ(r.budgetBytes, r.breakdown.ramBudgetBytes);
  EXPECT_EQ(r.label, FitLabel::runsOK);
  EXPECT_EQ(r.explanation,
            "With the experts of 24 layers on the CPU, this model needs about 5.0 GB of GPU memory (9.0 GB in total). "
            "Your computer can give it about 10.7 GB of GPU memory and 12.7 GB in total, so it should run OK, though "
            "it may slow down with other apps open.");

  req.cpuMoELayers = 0;
  r = FitEstimator::estimate(req);
  // With all experts on the GPU, the same total is held against the smaller GPU budget.
  EXPECT_NEAR(r.ratio, 0.840, 5e-4);
  EXPECT_EQ(r.budgetBytes, 11'453'251'584u);

  // More layers than the model has count as all of them.
  req.cpuMoELayers = 500;
  EXPECT_EQ(FitEstimator::estimate(req).breakdown.cpuMoELayers, 48);

  // MLX keeps every expert on the GPU and has no projector file.
  req = request(moe(), 4096, KVQuant::q8_0, EngineID::mlx);
  req.cpuMoELayers = 24;
  req.profile.mmprojBytes = 1'000'000;
  r = FitEstimator::estimate(req);
  EXPECT_EQ(r.breakdown.cpuExpertBytes, 0u);
  EXPECT_EQ(r.breakdown.cpuMoELayers, 0);
  EXPECT_EQ(r.breakdown.mmprojBytes, 0u);
  EXPECT_EQ(r.breakdown.engineBytes, 650'000'000u);
}

TEST(FitEstimator, SlidingWindowCells) {
  // One byte-pair per head: a full layer costs 4 bytes per token in f16.
  ModelMemoryProfile p;
  p.layers = 2;
  p.kvHeads = 1;
  p.headDim = 1;
  p.slidingWindow = SlidingWindow{1024, 1};
  // The windowed layer is charged 4608 cells, not 32768, and the other layer the whole context.
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 32768, KVQuant::f16, 1), 4u * 32768 + 4u * 4608);
  // A short context can make a windowed layer dearer than a full one: 3424 cells against 800.
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 800, KVQuant::f16, 1), 4u * 800 + 4u * 3424);
  // The windowed layers have their own head figures.
  p.swaKVHeads = 2;
  p.swaHeadDim = 4;
  // 2 heads of size 4 make 8 x 4 = 32 bytes per cell in the windowed layer only.
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 800, KVQuant::f16, 1), 4u * 800 + 32u * 3424);
  // A window needs both figures at least 1.
  p.slidingWindow = SlidingWindow{1024, 0};
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 800, KVQuant::f16, 1), 4u * 800 * 2);
}

TEST(FitEstimator, CacheLayersSlotsAndRecurrentState) {
  ModelMemoryProfile p = dense(1'000'000'000);
  p.kvLayers = 8;
  p.recurrentLayers = 24;
  p.recurrentStateBytes = 1'000'000;
  const std::uint64_t one = 4096u * 8 * 4096 + 24'000'000;  // 4096 bytes per token and layer in f16
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 4096, KVQuant::f16, 1), one);
  // Zero slots count as one.
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 4096, KVQuant::f16, 0), one);
  // Each slot has a cache and a recurrent state of its own, so both are multiplied.
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 4096, KVQuant::f16, 4), 4 * one);
  // q4_0 packs 32 numbers into 18 bytes where f16 takes 64. The recurrent state is not quantised
  // and keeps its size.
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 4096, KVQuant::q4_0, 1), 4096u * 8 * 4096 * 18 / 64 + 24'000'000);
  // Without kvLayers, layers less recurrent ones; more recurrent layers than
  // layers leave no cache layers.
  p.kvLayers.reset();
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 1, KVQuant::f16, 1), 4096u * 8 + 24'000'000);
  p.recurrentLayers = 40;
  // The recurrent count is capped at the 32 layers, so the state is 32 x 1,000,000 bytes, not 40
  // x.
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 1, KVQuant::f16, 1), 32'000'000u);
  // Damaged figures: negative counts give no cache, never a negative one.
  p = dense();
  // The product of the two negatives is positive, so each figure has to be checked by itself; a
  // check of the result would miss this.
  p.kvHeads = -8;
  p.headDim = -128;
  EXPECT_EQ(FitEstimator::kvCacheBytes(p, 4096, KVQuant::f16, 1), 0u);
  EXPECT_EQ(FitEstimator::kvCacheBytes(dense(), -5, KVQuant::f16, 1), 0u);
}

TEST(FitEstimator, ImagesAndVisionEncoder) {
  struct Case {
    std::optional<VisionFamily> family;
    bool projector;
    std::int64_t images;
    std::int64_t tokens;
    std::uint64_t encoder;
  };
  // Neither 4096 nor 1024 divides by 7, as the cost of images is capped. 81 and 1024 tokens both
  // need 256,000,000 encoder bytes, while zero or negative images cost nothing.
  const Case cases[] = {
      {VisionFamily::qwenVL, false, 7, 4096, 536'870'912},
      {VisionFamily::gemma3, false, 7, 1024, 256'000'000},
      {std::nullopt, false, 7, 0, 0},
      {std::nullopt, true, 2, 1536, 402'653'184},  // a projector alone counts as `other`
      {VisionFamily::smolVLM, false, 1, 81, 256'000'000},
      {VisionFamily::llava, false, 0, 0, 0},
      {VisionFamily::llava, false, -3, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = dense();
    p.visionFamily = c.family;
    p.hasVisionProjector = c.projector;
    EXPECT_EQ(FitEstimator::imageTokens(p, c.images), c.tokens) << c.images;
    EXPECT_EQ(FitEstimator::visionEncoderBytes(p, c.images), c.encoder) << c.images;
    auto req = request(p, 1000);
    req.expectedImages = c.images;
    auto r = FitEstimator::estimate(req);
    EXPECT_EQ(r.breakdown.imageTokens, c.tokens);
    // Image tokens join the text tokens before the cache is sized, so they cost cache memory on
    // top of the encoder.
    EXPECT_EQ(r.breakdown.kvBytes, FitEstimator::kvCacheBytes(p, 1000 + c.tokens, KVQuant::f16, 1));
    EXPECT_EQ(r.breakdown.visionEncoderBytes, c.encoder);
  }
}

TEST(FitEstimator, EmptyBudgetIsTooBig) {
  auto req = request(dense(), 8192);
  // 12 GiB is above the working set of about 10.7 GiB. The unsigned subtraction must stop at 0, as
  // wrapping round would give a huge budget.
  req.alreadyLoadedBytes = 12 * gib;  // more than the working set
  auto r = FitEstimator::estimate(req);
  EXPECT_EQ(r.breakdown.gpuBudgetBytes, 0u);
  EXPECT_EQ(r.budgetBytes, 0u);
  EXPECT_EQ(r.ratio, infinity);
  EXPECT_EQ(r.label, FitLabel::tooBig);
  EXPECT_EQ(r.explanation,
            "This model needs about 6.0 GB. Your computer can give it about 0 MB, so it's too big for this computer.");

  // A machine smaller than its headroom has no main-memory budget either.
  req = request(dense(), 8192);
  // 2 GiB is less than the 3,000,000,000 bytes kept for the system.
  req.hardware = HardwareSnapshot::reference(2, std::nullopt, std::nullopt);
  EXPECT_EQ(FitEstimator::estimate(req).breakdown.ramBudgetBytes, 0u);
  EXPECT_EQ(FitEstimator::estimate(req).label, FitLabel::tooBig);
}

TEST(FitEstimator, SaturatedNeedIsTooBig) {
  // Any further cost passes the 64-bit limit. A sum that wrapped would come out tiny and look like
  // a perfect fit, so it stays at the maximum, and that maximum yields an infinite ratio.
  auto req = request(dense(UINT64_MAX - 10), 8192);
  req.hardware = HardwareSnapshot::reference(1'000'000'000, std::nullopt, std::nullopt);
  auto r = FitEstimator::estimate(req);
  EXPECT_EQ(r.totalBytes, UINT64_MAX);
  EXPECT_EQ(r.ratio, infinity);
  EXPECT_EQ(r.label, FitLabel::tooBig);

  // Here the token count itself is at its limit before the image tokens are added and the slots
  // multiply the cache.
  req = request(dense(), INT64_MAX);
  req.parallelSlots = INT64_MAX;
  req.expectedImages = 4;
  req.profile.hasVisionProjector = true;
  r = FitEstimator::estimate(req);
  EXPECT_EQ(r.breakdown.kvBytes, UINT64_MAX);
  EXPECT_EQ(r.label, FitLabel::tooBig);
}

TEST(FitEstimator, HeadroomAndDefaultKVType) {
  // Each step is tested at its first byte and one byte below, so the lower bounds belong to the
  // larger headroom.
  const std::pair<std::uint64_t, std::uint64_t> headroom[] = {
      {0, 3'000'000'000},        {12 * gib - 1, 3'000'000'000},
      {12 * gib, 3'500'000'000}, {20 * gib - 1, 3'500'000'000},
      {20 * gib, 4'000'000'000}, {44 * gib - 1, 4'000'000'000},
      {44 * gib, 6'000'000'000}, {UINT64_MAX, 6'000'000'000},
  };
  for (auto [physical, bytes] : headroom) EXPECT_EQ(FitEstimator::osHeadroomBytes(physical), bytes) << physical;

  auto h16 = HardwareSnapshot::reference(16, std::nullopt, std::nullopt);
  auto h20 = HardwareSnapshot::reference(20, std::nullopt, std::nullopt);
  // The smaller cache type is chosen for llama.cpp at 16 GiB but no longer at 20, and not for MLX.
  EXPECT_EQ(FitEstimator::defaultKVQuant(h16, EngineID::llamaCpp), KVQuant::q8_0);
  EXPECT_EQ(FitEstimator::defaultKVQuant(h16, EngineID::mlx), KVQuant::f16);
  EXPECT_EQ(FitEstimator::defaultKVQuant(h20, EngineID::llamaCpp), KVQuant::f16);

  // Both figures fit one percent of the weights with a floor of 256,000,000 bytes; 40,000,000,000
  // gives 400,000,000.
  EXPECT_EQ(FitEstimator::computeBytes(0), 256'000'000u);
  EXPECT_EQ(FitEstimator::computeBytes(40'000'000'000), 400'000'000u);
}

TEST(FitEstimator, AutoContextWalksTheCandidates) {
  const auto h = machine16();
  // Uses q8_0 because that is the default for llama.cpp on this machine, which `autoContext` picks
  // by itself.
  auto at = [&](const ModelMemoryProfile& p, std::int64_t tokens) {
    return FitEstimator::estimate(FitRequest{p, tokens, KVQuant::q8_0, EngineID::llamaCpp, h, 0, 1, 0, 0});
  };

  // A small model runs great at the largest candidate.
  auto small = dense(1'000'000'000);
  auto a = FitEstimator::autoContext(small, h, EngineID::llamaCpp, 0, 0, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->contextTokens, 32768);
  EXPECT_EQ(a->kvQuant, KVQuant::q8_0);
  EXPECT_EQ(a->result, at(small, 32768));

  // The model's own limit cuts the list; below every candidate it is the only one.
  small.maxContext = 10000;
  EXPECT_EQ(FitEstimator::autoContext(small, h, EngineID::llamaCpp, 0, 0, 1)->contextTokens, 8192);
  small.maxContext = 2048;
  a = FitEstimator::autoContext(small, h, EngineID::llamaCpp, 0, 0, 1);
  EXPECT_EQ(a->contextTokens, 2048);
  EXPECT_EQ(a->result, at(small, 2048));

  // 8192 is not great, 4096 is.
  auto mid = dense(7'200'000'000);
  mid.maxContext = 10000;
  EXPECT_NE(at(mid, 8192).label, FitLabel::runsGreat);
  a = FitEstimator::autoContext(mid, h, EngineID::llamaCpp, 0, 0, 1);
  EXPECT_EQ(a->contextTokens, 4096);
  EXPECT_EQ(a->result.label, FitLabel::runsGreat);

  // Nothing runs great: the smallest candidate when it runs OK, else nothing.
  auto ok = dense(9'000'000'000);
  ASSERT_EQ(at(ok, 4096).label, FitLabel::runsOK);
  a = FitEstimator::autoContext(ok, h, EngineID::llamaCpp, 0, 0, 1);
  EXPECT_EQ(a->contextTokens, 4096);
  EXPECT_EQ(a->result, at(ok, 4096));
  // About 0.98 still fits, but a tight fit is not offered as an automatic choice.
  auto tight = dense(10'500'000'000);
  ASSERT_EQ(at(tight, 4096).label, FitLabel::tight);
  EXPECT_EQ(FitEstimator::autoContext(tight, h, EngineID::llamaCpp, 0, 0, 1), std::nullopt);

  // Loaded models, images and slots go into every estimate.
  a = FitEstimator::autoContext(dense(1'000'000'000), h, EngineID::mlx, 2 * gib, 2, 3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kvQuant, KVQuant::f16);
  EXPECT_EQ(a->result, FitEstimator::estimate(FitRequest{dense(1'000'000'000), a->contextTokens, KVQuant::f16,
                                                         EngineID::mlx, h, 2 * gib, 3, 2, 0}));
}

TEST(FitEstimator, MultiFitBudget) {
  const auto h = machine16();
  auto r = FitEstimator::estimate(request(dense(), 8192));
  auto m = FitEstimator::multiFit({}, r, h);
  EXPECT_EQ(m.budgetBytes, 11'453'251'584u);  // the working set is below memory less headroom
  EXPECT_EQ(m.loadedBytes, 0u);
  EXPECT_EQ(m.newBytes, r.totalBytes);
  EXPECT_EQ(m.label, FitLabel::runsGreat);
  EXPECT_TRUE(m.fits);
  EXPECT_EQ(m.overBudgetBytes(), 0u);

  // The same model twice needs 12,799,483,648 bytes, 1,346,232,064 more than the budget.
  m = FitEstimator::multiFit({r}, r, h);
  EXPECT_EQ(m.loadedBytes, r.totalBytes);
  EXPECT_EQ(m.label, FitLabel::tooBig);
  EXPECT_FALSE(m.fits);
  EXPECT_EQ(m.overBudgetBytes(), 2 * r.totalBytes - 11'453'251'584u);

  // Memory less headroom below the working set decides instead.
  auto low = h;
  low.gpuWorkingSetBytes = 16 * gib;
  EXPECT_EQ(FitEstimator::multiFit({}, r, low).budgetBytes, 13'679'869'184u);
  // The headroom exceeds the memory, so the budget stops at 0 and the ratio is infinite.
  low.physicalMemoryBytes = 1'000'000'000;
  m = FitEstimator::multiFit({}, r, low);
  EXPECT_EQ(m.budgetBytes, 0u);
  EXPECT_EQ(m.ratio, infinity);
  EXPECT_FALSE(m.fits);
}

// Compares the search with a plain scan that takes the smallest count reaching the target. Moving
// layers shrinks the GPU's share and leaves the total as it is, so the GPU ratio can only fall as
// the count grows, which a binary search depends on.
TEST(FitEstimator, CPUMoELayersNeededMatchesAScanOfEveryCount) {
  const FitLabel targets[] = {FitLabel::runsGreat, FitLabel::runsOK, FitLabel::tight, FitLabel::tooBig};
  int nontrivial = 0;
  for (std::uint64_t workingSet = 3 * gib; workingSet <= 12 * gib; workingSet += gib / 2) {
    for (auto target : targets) {
      auto req = request(moe(), 4096, KVQuant::q8_0);
      // 24 GiB leaves far more main memory than the model's 9.6 GB need, so the working set alone
      // decides the label.
      req.hardware = HardwareSnapshot::reference(24, std::nullopt, std::nullopt);
      req.hardware.gpuWorkingSetBytes = workingSet;
      std::optional<std::int64_t> scan;
      for (std::int64_t c = 0; c <= req.profile.layers && !scan; ++c) {
        auto r = req;
        r.cpuMoELayers = c;
        // Labels are ordered from best to worst, so `<=` means at least as good as the target.
        // Changing the order of the enum would break this.
        if (FitEstimator::estimate(r).label <= target) scan = c;
      }
      EXPECT_EQ(FitEstimator::cpuMoELayersNeeded(req, target), scan) << workingSet << " " << static_cast<int>(target);
      // Counts the cases whose answer lies beyond 0 and 1.
      nontrivial += scan.value_or(0) > 1 ? 1 : 0;
    }
  }
  EXPECT_GT(nontrivial, 3);  // the table reaches the binary search, not just its ends

  // A dense model: 0 when the target is reached, else nothing.
  EXPECT_EQ(FitEstimator::cpuMoELayersNeeded(request(dense(), 8192), FitLabel::runsGreat), 0);
  EXPECT_EQ(FitEstimator::cpuMoELayersNeeded(request(dense(10'500'000'000), 8192), FitLabel::runsGreat), std::nullopt);
  // MLX cannot move experts.
  auto mlx = request(moe(), 4096, KVQuant::q8_0, EngineID::mlx);
  // 6 GiB is less than the weights alone, so the target can't be met with every expert on the GPU.
  mlx.hardware.gpuWorkingSetBytes = 6 * gib;
  EXPECT_EQ(FitEstimator::cpuMoELayersNeeded(mlx, FitLabel::runsOK), std::nullopt);
}
