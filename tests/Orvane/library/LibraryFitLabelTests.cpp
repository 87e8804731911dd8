// The model picker's fit label: a pure function of the library record, the
// catalogue model and the settings, checked against the real estimator on a
// reference 16 GiB machine. Model sizes are found by searching the estimator,
// so the cases stay meaningful if its constants move.
#include <gtest/gtest.h>

#include <functional>

#include <CatalogKit/CatalogueModel.hpp>
#include <FitKit/FitEstimator.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/LocalModel.hpp>

#include <Orvane/library/LibraryFitLabel.hpp>

#include <Orvane/state/settings/AppSettings.hpp>
#include <sys/SettingsStore.hpp>

#include "support/TempDirectory.hpp"

namespace libraryfittest {

using FitKit::FitLabel;
using OrvaneCore::EngineID;
using OrvaneCore::KVQuant;

// The machine is a function-local static, built on the first call and handed out by reference, so
// the searches, the direct estimates and the label under test all measure against the same
// hardware.
const HardwareKit::HardwareSnapshot& fitMachine() {
  static const auto hw = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, std::nullopt);
  return hw;
}

// 64 layers of 128-wide heads: with 64 KV heads, 2 MiB of f16 cache per token.
StorageKit::LocalModel fitModel(std::uint64_t sizeBytes, EngineID engine = EngineID::llamaCpp,
                                std::int64_t kvHeads = 64) {
  StorageKit::LocalModel m;
  m.id = "m";
  m.displayName = "M";
  m.engine = engine;
  // The format follows the engine, so a record asked for as MLX is MLX in both members and no test
  // runs on a mixed one.
  m.format = engine == EngineID::mlx ? OrvaneCore::ModelFormat::mlx : OrvaneCore::ModelFormat::gguf;
  m.sizeBytes = sizeBytes;
  m.layers = 64;
  m.kvHeads = kvHeads;
  m.headDim = 128;
  return m;
}

// Builds the estimator's input by hand, for a context and cache type fixed by the caller.
// Comparing its label with the one from `libraryFitLabel` shows which context and cache type the
// settings led to.
FitKit::FitRequest fitRequestFor(const StorageKit::LocalModel& m, std::int64_t context, KVQuant kv) {
  FitKit::FitRequest r;
  // The dereference needs a model with layers, KV heads and head width, because the profile is
  // empty without them. `fitModel` fills in all three.
  r.profile = *Orvane::libraryModelProfile(m, nullptr);
  r.contextTokens = context;
  r.kvCacheQuant = kv;
  r.engine = m.engine;
  r.hardware = fitMachine();
  return r;
}

// The smallest model size (in 25 MB steps) for which `holds` is true.
std::uint64_t firstSizeWhere(const std::function<bool(const StorageKit::LocalModel&)>& holds,
                             EngineID engine = EngineID::llamaCpp, std::int64_t kvHeads = 64) {
  // The sizes are tried one by one in rising order, up to 1599 of them, so the result is the
  // smallest match even if the condition does not hold for every larger size.
  for (std::uint64_t size = 25'000'000; size < 40'000'000'000; size += 25'000'000)
    if (holds(fitModel(size, engine, kvHeads))) return size;
  // An ASSERT macro cannot be used in a function that returns a value. The failure is recorded
  // here and the test carries on with size 0.
  ADD_FAILURE() << "no model size satisfies the condition";
  return 0;
}

// Settings backed by a file in a temporary folder, new for each test. The member order matters:
// the store needs the folder and the settings need the store, and they are destroyed in the
// reverse order.
struct FitLabelSettings {
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "settings.json"};
  Orvane::AppSettings settings{defaults};

  // A context of 0 stands for the automatic choice, and an empty `kv` leaves the cache type
  // unchosen.
  void power(std::int64_t context, std::optional<KVQuant> kv) {
    settings.mode.set(Orvane::AppMode::power);
    settings.contextTokens.set(context);
    settings.kvQuant.set(kv);
  }
  std::optional<FitLabel> label(const StorageKit::LocalModel& m, const CatalogKit::CatalogueModel* c = nullptr) {
    return Orvane::libraryFitLabel(m, c, fitMachine(), settings);
  }
};

TEST(LibraryFitLabel, UnknownShapeGivesNoLabel) {
  FitLabelSettings f;
  // Each pass blanks one of the three shape members through a pointer to member, on a fresh model,
  // so a missing value is tested alone.
  for (auto drop :
       {&StorageKit::LocalModel::layers, &StorageKit::LocalModel::kvHeads, &StorageKit::LocalModel::headDim}) {
    auto m = fitModel(1'000'000);
    m.*drop = std::nullopt;
    EXPECT_FALSE(Orvane::libraryModelProfile(m, nullptr));
    EXPECT_EQ(f.label(m), std::nullopt);
    f.power(4096, KVQuant::f16);
    EXPECT_EQ(f.label(m), std::nullopt);
    // Leaves power mode again, so the next pass also makes its first check outside it.
    f.settings.mode.set(Orvane::AppMode::beginner);
  }
}

TEST(LibraryFitLabel, TightIsTooBigOutsidePowerMode) {
  FitLabelSettings f;
  // An MLX model: its default cache type is f16 on every machine.
  const auto size = firstSizeWhere(
      [](const StorageKit::LocalModel& m) {
        return FitKit::FitEstimator::estimate(fitRequestFor(m, 4096, KVQuant::f16)).label == FitLabel::tight;
      },
      EngineID::mlx);
  const auto m = fitModel(size, EngineID::mlx);
  // These are the same context and cache type as in the search, so power mode has to give the
  // estimator's own label unchanged.
  f.power(4096, KVQuant::f16);
  EXPECT_EQ(f.label(m), FitLabel::tight);
  f.settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(f.label(m), FitLabel::tooBig);
  f.settings.mode.set(std::nullopt);
  EXPECT_EQ(f.label(m), FitLabel::tooBig) << "no mode chosen yet counts as beginner";
}

TEST(LibraryFitLabel, ChosenContextIsCappedAtTheModelMaximum) {
  FitLabelSettings f;
  // The smallest model too big for 32768 tokens (8 GiB of cache) with 8
  // KV heads; 8192 tokens fit.
  const auto size = firstSizeWhere(
      [](const StorageKit::LocalModel& m) {
        // With 8 KV heads a token takes 64 x 8 x 128 x 2 values of 2 bytes, which is 256 KiB. So
        // 32768 tokens need 8 GiB and 8192 tokens need 2 GiB.
        return FitKit::FitEstimator::estimate(fitRequestFor(m, 32768, KVQuant::f16)).label == FitLabel::tooBig;
      },
      EngineID::llamaCpp, 8);
  auto m = fitModel(size, EngineID::llamaCpp, 8);
  const auto at8192 = FitKit::FitEstimator::estimate(fitRequestFor(m, 8192, KVQuant::f16)).label;
  // If both contexts were too big, the checks below could not tell a capped context from an
  // uncapped one.
  ASSERT_NE(at8192, FitLabel::tooBig);
  f.power(32768, KVQuant::f16);
  EXPECT_EQ(f.label(m), FitLabel::tooBig) << "no maximum: the setting is used";
  m.maxContext = 8192;
  EXPECT_EQ(f.label(m), at8192) << "estimated for 8192 tokens";
  // The smaller of the two values counts: 32768 from the settings against 65536 from the model
  // leaves 32768.
  m.maxContext = 65536;
  EXPECT_EQ(f.label(m), FitLabel::tooBig) << "a larger maximum leaves the setting";
}

TEST(LibraryFitLabel, AutomaticContextIgnoresTheCacheSetting) {
  FitLabelSettings f;
  // Too big for every automatic choice, yet it would fit with a q4_0 cache.
  const auto size = firstSizeWhere([](const StorageKit::LocalModel& m) {
    // `autoContext` returns an empty optional when it finds no choice for the model, and the
    // search stops at the first such size.
    return !FitKit::FitEstimator::autoContext(*Orvane::libraryModelProfile(m, nullptr), fitMachine(), m.engine, 0, 0,
                                              1);
  });
  const auto m = fitModel(size);
  // Guards the premise. Only if a q4_0 cache would fit does the label below prove that the setting
  // was ignored.
  ASSERT_NE(FitKit::FitEstimator::estimate(fitRequestFor(m, 4096, KVQuant::q4_0)).label, FitLabel::tooBig);
  f.power(0, KVQuant::q4_0);
  EXPECT_EQ(f.label(m), FitLabel::tooBig);

  // A smaller model takes the label of the automatic choice, whatever the cache setting.
  const auto small = fitModel(size / 4);
  const auto chosen = FitKit::FitEstimator::autoContext(*Orvane::libraryModelProfile(small, nullptr), fitMachine(),
                                                        small.engine, 0, 0, 1);
  ASSERT_TRUE(chosen);
  // The values are wrapped in `std::optional` so that the list has one element type and can
  // include the unset case.
  for (auto kv : {std::optional(KVQuant::q4_0), std::optional(KVQuant::f16), std::optional<KVQuant>()}) {
    f.power(0, kv);
    EXPECT_EQ(f.label(small), chosen->result.label);
  }
}

TEST(LibraryFitLabel, ProfileFromTheRecordTheCatalogueAndTheStoredLayout) {
  auto m = fitModel(3'000'000'000, EngineID::mlx);
  m.maxContext = 32768;
  m.mmprojPath = "/models/mmproj.gguf";
  CatalogKit::CatalogueModel c;
  c.id = "c";
  c.paramsB = 30;
  c.architecture = CatalogKit::Architecture{};
  c.architecture->moeActiveB = 3;
  c.architecture->moeExpertFraction = 0.9;

  const auto bare = *Orvane::libraryModelProfile(m, nullptr);
  EXPECT_EQ(bare.weightsBytes, 3'000'000'000u);
  EXPECT_EQ(bare.layers, 64);
  EXPECT_EQ(bare.maxContext, 32768);
  EXPECT_TRUE(bare.hasVisionProjector);
  EXPECT_EQ(bare.mmprojBytes, 0u) << "the library keeps no projector size";
  EXPECT_FALSE(bare.totalParamsB || bare.moeActiveParamsB || bare.moeExpertFraction || bare.visionFamily);
  EXPECT_FALSE(bare.kvLayers || bare.slidingWindow || bare.swaKVHeads || bare.swaHeadDim);
  EXPECT_EQ(bare.recurrentLayers, 0);

  const auto withCatalogue = *Orvane::libraryModelProfile(m, &c);
  EXPECT_EQ(withCatalogue.totalParamsB, 30.0);
  EXPECT_EQ(withCatalogue.moeActiveParamsB, 3.0);
  EXPECT_EQ(withCatalogue.moeExpertFraction, 0.9);
  // The total parameter count sits on the catalogue model itself and the expert figures on its
  // architecture, so dropping the architecture loses only the latter.
  c.architecture.reset();
  const auto noArchitecture = *Orvane::libraryModelProfile(m, &c);
  EXPECT_EQ(noArchitecture.totalParamsB, 30.0);
  EXPECT_FALSE(noArchitecture.moeActiveParamsB || noArchitecture.moeExpertFraction);

  // Every layout member is taken, absent ones included; absent counts are 0.
  FitKit::KVLayout layout;
  layout.kvLayers = 16;
  layout.swaKVHeads = 4;
  layout.slidingWindow = FitKit::SlidingWindow{1024, 48};
  // The layout is stored as JSON text in the record, so this checks the encoding and the decoding
  // together.
  m.kvLayoutJSON = StorageKit::LocalModel::encodeKVLayout(layout);
  const auto laidOut = *Orvane::libraryModelProfile(m, nullptr);
  EXPECT_EQ(laidOut.kvLayers, 16);
  EXPECT_EQ(laidOut.swaKVHeads, 4);
  EXPECT_EQ(laidOut.swaHeadDim, std::nullopt);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(laidOut.slidingWindow, (FitKit::SlidingWindow{1024, 48}));
  EXPECT_EQ(laidOut.recurrentLayers, 0);
  EXPECT_EQ(laidOut.recurrentStateBytes, 0u);
  layout.recurrentLayers = 12;
  layout.recurrentStateBytes = 1000;
  m.kvLayoutJSON = StorageKit::LocalModel::encodeKVLayout(layout);
  EXPECT_EQ(Orvane::libraryModelProfile(m, nullptr)->recurrentLayers, 12);
  // A decoding failure costs only the layout. The profile itself is still returned, which the `->`
  // below depends on.
  m.kvLayoutJSON = "not json";
  EXPECT_FALSE(Orvane::libraryModelProfile(m, nullptr)->kvLayers) << "an undecodable layout is no layout";
}

}  // namespace libraryfittest
