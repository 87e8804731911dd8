/*
 * Checks the fusion of several quantized linear layers with a common input into one layer that
 * yields their concatenated outputs. A fusion consists of the fused layer and one view per source
 * into its buffers. The cache passes those views to the owner through an install callback and
 * tracks the outcome as unprepared, preparing, ready or ineligible. ProjectionLayer plays the
 * owner: it supplies its children as sources, swaps them on install, and runs through the fused
 * layer once the cache is ready. The environment switch is read only inside child processes,
 * because its value is kept after the first read.
 */
#include "shared/TestArrays.hpp"
#include <LMCommon/layers/FusedQuantizedLinearProjection.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
using arrays::nn::Module;
using arrays::nn::QuantizationSettings;
using arrays::nn::QuantizedLinear;
using State = FusedQuantizedLinearProjectionCache::State;

namespace {

// Quantizes a random [outputs, inputs] matrix and puts the result in place of the new layer's own
// parameters. The seed fixes the weights, so equal arguments give equal layers.
std::shared_ptr<QuantizedLinear> quantizedLayer(std::int64_t outputs, std::int64_t inputs, std::uint64_t seed,
                                                QuantizationSettings settings = {32, 4}) {
  const Array w = arrays::random::normal({outputs, inputs}, Dtype::Float32, 0.0f, 0.5f, arrays::random::key(seed));
  auto [packed, scales, biases] = arrays::quantize(w, settings.groupSize, settings.bits);
  auto layer = std::make_shared<QuantizedLinear>(inputs, outputs, false, settings);
  layer->setParameter("weight", packed);
  layer->setParameter("scales", scales);
  layer->setParameter("biases", biases);
  return layer;
}

// Differs from its base in type and type name alone, which lets a test offer a source whose
// parameters would otherwise fit.
class RotatedQuantizedLinear : public QuantizedLinear {
 public:
  using QuantizedLinear::QuantizedLinear;
  std::string typeName() const override { return "RotatedQuantizedLinear"; }
};

// An owning layer as the linear-attention blocks hold one: four input
// projections, a cache, and an install that swaps the children.
struct ProjectionLayer : Module {
  // The order is significant: widths, sources and installed modules are all matched to these names
  // by position.
  static inline const std::vector<std::string> names = {"in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a"};
  FusedQuantizedLinearProjectionCache cache;
  int installs = 0;
  std::function<void(int)> beforeInstall;  // may throw; gets the install's number

  explicit ProjectionLayer(const std::vector<std::int64_t>& widths, std::int64_t inputs = 64) {
    for (std::size_t i = 0; i < names.size(); ++i) setChild(names[i], quantizedLayer(widths[i], inputs, 10 + i));
  }
  std::vector<std::shared_ptr<Module>> sources() const {
    std::vector<std::shared_ptr<Module>> out;
    for (const auto& n : names) out.push_back(child(n));
    return out;
  }
  // The callback captures this layer by pointer, so the layer must outlive it. The same callback
  // serves for installing the views and for putting the originals back.
  FusedQuantizedLinearProjectionCache::Install install() {
    return [this](const std::vector<std::shared_ptr<Module>>& modules) {
      // Counted before the hook runs, so a throwing install still counts and the first one is
      // number 1. The hook also precedes every setChild, so a throw leaves the children untouched.
      ++installs;
      if (beforeInstall) beforeInstall(installs);
      for (std::size_t i = 0; i < names.size(); ++i) setChild(names[i], modules[i]);
    };
  }
  bool prepare(bool enabled = true) { return cache.prepare(enabled, sources(), install()); }
  // The concatenated outputs, through the fused layer when there is one.
  Array operator()(const Array& x) const {
    if (cache.isPrepared()) return (*cache.fused())(x);
    std::vector<Array> parts;
    for (const auto& n : names) parts.push_back((*std::static_pointer_cast<QuantizedLinear>(child(n)))(x));
    // Joined along the feature axis: widths 8, 4, 2 and 2 give 16 outputs, in the order of names.
    return arrays::concatenate(parts, -1);
  }
};

// The fixed key makes each call return the same numbers, so outputs from separate calls can be
// compared.
Array input() { return arrays::random::normal({2, 3, 64}, Dtype::Float32, 0.0f, 1.0f, arrays::random::key(99)); }

}  // namespace

TEST(FusedProjectionSwitch, ValuesThatTurnTheFusionOff) {
  struct Case {
    std::optional<std::string_view> value;
    bool enabled;
  };
  // Absent, empty and unrecognised values leave the fusion on. Surrounding whitespace and letter
  // case are ignored, but the whole word must match: "offline" begins with "off" and still counts
  // as on.
  const std::vector<Case> cases = {{std::nullopt, true}, {"", true},        {"1", true},        {"yes", true},
                                   {"on", true},         {"offline", true}, {" OFF \n", false}, {"False", false},
                                   {"0", false},         {"\toff", false}};
  for (const Case& c : cases)
    EXPECT_EQ(fusedQuantizedProjectionSwitch(c.value), c.enabled) << (c.value ? std::string(*c.value) : "(absent)");
}

// The child exits with 0 only if both reads say off, so the second setenv must have no effect.
// Changes to the environment and the remembered value end with the child.
TEST(FusedProjectionSwitchDeathTest, TheEnvironmentIsReadOnceOnFirstUse) {
  // Nothing in this process reads the switch, so the first read happens
  // inside each child.
  EXPECT_EXIT(
      {
        setenv("MLX_QWEN_FOUR_GDN", " OFF\n", 1);
        const bool first = isFusedQuantizedProjectionEnabled();
        setenv("MLX_QWEN_FOUR_GDN", "1", 1);
        const bool later = isFusedQuantizedProjectionEnabled();
        std::exit(!first && !later ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::HasSubstr(""));
  // A new child has not read the switch yet, so the value remembered by the first one does not
  // apply.
  EXPECT_EXIT(
      {
        unsetenv("MLX_QWEN_FOUR_GDN");
        std::exit(isFusedQuantizedProjectionEnabled() ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::HasSubstr(""));
}

TEST(FuseQuantizedLinearProjections, ViewsCoverConsecutiveRowsOfOneBuffer) {
  const std::vector<std::int64_t> widths = {8, 4, 2, 2};
  ProjectionLayer layer(widths);
  const auto sources = layer.sources();
  const auto fusion = fuseQuantizedLinearProjections(sources);
  ASSERT_TRUE(fusion.has_value());
  const Array& weight = fusion->fused->parameter("weight");
  // The 16 rows are 8 + 4 + 2 + 2 outputs. Each row packs 64 inputs of 4 bits, 256 bits in all,
  // into 8 words of 32 bits.
  EXPECT_EQ(weight.shape(), (arrays::Shape{16, 8}));
  EXPECT_FALSE(fusion->fused->trainableParameters().size());
  ASSERT_EQ(fusion->sourceViews.size(), 4u);

  const Array x = input();
  // First row of the current view within the fused arrays: 0, 8, 12 and 14 in turn.
  std::int64_t row = 0;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& view = *fusion->sourceViews[i];
    EXPECT_EQ(view.parameter("weight").dim(0), widths[i]);
    for (const char* name : {"weight", "scales", "biases"}) {
      // Rows [row, row + width) of the fused arrays, without a copy.
      EXPECT_EQ(view.parameter(name).buffer(), fusion->fused->parameter(name).buffer()) << name;
      // A shared buffer alone does not show that the view starts at the right row, so the values
      // are compared with the matching slice too.
      EXPECT_EQ(TestArrays::floatsOf(view.parameter(name)),
                TestArrays::floatsOf(arrays::sliceAxis(fusion->fused->parameter(name), 0, row, row + widths[i])))
          << name;
    }
    EXPECT_TRUE(view.trainableParameters().empty());
    EXPECT_EQ(TestArrays::floatsOf(view(x)),
              TestArrays::floatsOf((*std::static_pointer_cast<QuantizedLinear>(sources[i]))(x)));
    row += widths[i];
  }

  std::vector<Array> separate;
  for (const auto& s : sources) separate.push_back((*std::static_pointer_cast<QuantizedLinear>(s))(x));
  const auto fused = TestArrays::floatsOf((*fusion->fused)(x)),
             want = TestArrays::floatsOf(arrays::concatenate(separate, -1));
  // Fatal on a mismatch, because the loop indexes both vectors by the size of one.
  ASSERT_EQ(fused.size(), want.size());
  // The tolerance leaves room for rounding differences between one product over 16 rows and four
  // smaller ones. The views above must match their sources exactly.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(fused[i], want[i], 1e-4f) << i;
}

TEST(FuseQuantizedLinearProjections, RefusesSourcesThatDoNotShareALayout) {
  using Sources = std::vector<std::shared_ptr<Module>>;
  auto plain = [](std::uint64_t seed, QuantizationSettings s = {32, 4}, std::int64_t inputs = 64) {
    return std::static_pointer_cast<Module>(quantizedLayer(4, inputs, seed, s));
  };
  auto withParameter = [](std::shared_ptr<QuantizedLinear> l, const char* name, Array value) {
    l->setParameter(name, std::move(value));
    return std::static_pointer_cast<Module>(l);
  };
  // Takes its parameters from an ordinary layer, so that only the type can be the ground for
  // refusal.
  auto rotated = [] {
    auto l = std::make_shared<RotatedQuantizedLinear>(64, 4, false, QuantizationSettings{32, 4});
    auto source = quantizedLayer(4, 64, 7);
    for (const char* n : {"weight", "scales", "biases"}) l->setParameter(n, source->parameter(n));
    return std::static_pointer_cast<Module>(l);
  };
  // Scales and biases are converted together, so the element types clash with the other source and
  // not within this layer.
  auto halfScales = [] {
    auto l = quantizedLayer(4, 64, 8);
    l->setParameter("scales", arrays::astype(l->parameter("scales"), Dtype::Float16));
    l->setParameter("biases", arrays::astype(l->parameter("biases"), Dtype::Float16));
    return std::static_pointer_cast<Module>(l);
  };
  struct Case {
    const char* name;
    Sources sources;
  };
  // Apart from the lone source, each case pairs the same ordinary layer with one that departs from
  // it in a single respect, which ties the refusal to that respect.
  const std::vector<Case> cases = {
      {"one source alone", {plain(1)}},
      {"a linear bias", {plain(1), withParameter(quantizedLayer(4, 64, 2), "bias", arrays::zeros({4}))}},
      {"a subclass", {plain(1), rotated()}},
      {"bits differ", {plain(1), plain(2, {32, 8})}},
      {"group size differs", {plain(1), plain(2, {64, 4})}},
      {"input width differs", {plain(1), plain(2, {32, 4}, 128)}},
      {"element type differs", {plain(1), halfScales()}},
      {"not a quantized layer", {plain(1), std::make_shared<arrays::nn::Linear>(64, 4, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(fuseQuantizedLinearProjections(c.sources).has_value());
    // The cache must reach the same verdict as the free function, and must do so without calling
    // install, so an owner's children stay as they were.
    FusedQuantizedLinearProjectionCache cache;
    int installs = 0;
    EXPECT_FALSE(cache.prepare(true, c.sources, [&](const Sources&) { ++installs; }));
    EXPECT_EQ(cache.state(), State::ineligible);
    EXPECT_EQ(cache.fused(), nullptr);
    EXPECT_EQ(installs, 0);
  }

  // Quantisation biases on some sources only.
  const auto a = quantizedLayer(4, 64, 1), b = quantizedLayer(4, 64, 2);
  // The same pair of layers passes or fails on the last argument alone.
  EXPECT_TRUE(FusedQuantizedLinearProjection::isCompatible(*b, *a, true));
  EXPECT_FALSE(FusedQuantizedLinearProjection::isCompatible(*b, *a, false));
}

TEST(FusedQuantizedLinearProjectionCache, LifecycleOfPrepareAndReset) {
  ProjectionLayer layer({8, 4, 2, 2});
  const Array x = input();
  const auto unfused = TestArrays::floatsOf(layer(x));

  // Being disabled is not a verdict on the sources: the state stays unprepared and not ineligible,
  // so the enabled call below can still fuse.
  EXPECT_FALSE(layer.prepare(false));
  EXPECT_EQ(layer.cache.state(), State::unprepared);
  EXPECT_EQ(layer.installs, 0);

  ASSERT_TRUE(layer.prepare());
  EXPECT_EQ(layer.cache.state(), State::ready);
  EXPECT_TRUE(layer.cache.isPrepared());
  EXPECT_EQ(layer.installs, 1);
  // Kept to show below that a repeated prepare holds on to this very layer and does not build
  // another.
  const auto fused = layer.cache.fused();
  // The children are now views into the fused buffer.
  EXPECT_EQ(layer.child("in_proj_z")->parameter("weight").buffer(), fused->parameter("weight").buffer());
  const auto viaFused = TestArrays::floatsOf(layer(x));
  ASSERT_EQ(viaFused.size(), unfused.size());
  for (std::size_t i = 0; i < unfused.size(); ++i) EXPECT_NEAR(viaFused[i], unfused[i], 1e-4f) << i;

  // Already ready, so prepare reports success without a second install.
  EXPECT_TRUE(layer.prepare());
  EXPECT_EQ(layer.installs, 1);
  EXPECT_EQ(layer.cache.fused(), fused);
  // Disabling after a fusion makes prepare return false but does not undo it. The state stays
  // ready, so the layer's call operator would still take the fused path.
  EXPECT_FALSE(layer.prepare(false));
  EXPECT_EQ(layer.cache.state(), State::ready);

  layer.cache.reset();
  EXPECT_EQ(layer.cache.state(), State::unprepared);
  EXPECT_EQ(layer.cache.fused(), nullptr);
  // Resetting an unprepared cache is allowed and changes nothing.
  layer.cache.reset();
  EXPECT_EQ(layer.cache.state(), State::unprepared);

  // A reset raised by the install itself (the layer's update hook) is ignored.
  layer.beforeInstall = [&](int) {
    // The state is already preparing while install runs. The nested prepare must return false
    // without installing, or this hook would call itself without end.
    EXPECT_EQ(layer.cache.state(), State::preparing);
    EXPECT_FALSE(layer.cache.prepare(true, layer.sources(), layer.install()));
    layer.cache.reset();
  };
  EXPECT_TRUE(layer.prepare());
  EXPECT_EQ(layer.cache.state(), State::ready);
  EXPECT_NE(layer.cache.fused(), nullptr);
}

TEST(FusedQuantizedLinearProjectionCache, IneligibleStaysUnfusedUntilReset) {
  ProjectionLayer layer({8, 4, 2, 2});
  // Group size 64 against 32 in the other three breaks the shared layout.
  layer.setChild("in_proj_b", quantizedLayer(2, 64, 3, {64, 4}));
  EXPECT_FALSE(layer.prepare());
  EXPECT_EQ(layer.cache.state(), State::ineligible);
  // All four sources fit again, yet prepare still returns false: the earlier verdict holds until
  // reset clears it.
  layer.setChild("in_proj_b", quantizedLayer(2, 64, 3));
  EXPECT_FALSE(layer.prepare());
  layer.cache.reset();
  EXPECT_EQ(layer.cache.state(), State::unprepared);
  EXPECT_TRUE(layer.prepare());
}

TEST(FusedQuantizedLinearProjectionCache, FailedInstallRollsBackAndReports) {
  struct Case {
    const char* name;
    bool rollbackFails;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rollback succeeds", false,
       "unable to install fused projection views (views refused); the original projections were restored"},
      {"rollback fails", true,
       "unable to install fused projection views (views refused); restoring the original projections also failed "
       "(originals refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectionLayer layer({8, 4, 2, 2});
    const Array x = input();
    const auto unfused = TestArrays::floatsOf(layer(x));
    const auto originals = layer.sources();
    // Install 1 brings in the views and install 2 is the rollback to the originals, so the number
    // decides which of the two throws.
    layer.beforeInstall = [&](int n) {
      if (n == 1) throw std::runtime_error("views refused");
      if (c.rollbackFails) throw std::runtime_error("originals refused");
    };
    try {
      layer.prepare();
      FAIL() << "prepare succeeded";
    } catch (const FusedQuantizedLinearPreparationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The error carries the install failure in both cases, and a rollback failure only if
      // restoring threw as well.
      EXPECT_TRUE(e.installationError);
      EXPECT_EQ(static_cast<bool>(e.rollbackError), c.rollbackFails);
    }
    // One attempt and one rollback, whether or not the rollback works. Either way the cache ends
    // up ineligible, so the prepare below returns false although a third install could succeed in
    // the first case.
    EXPECT_EQ(layer.installs, 2);
    EXPECT_EQ(layer.cache.state(), State::ineligible);
    EXPECT_EQ(layer.cache.fused(), nullptr);
    EXPECT_FALSE(layer.prepare());
    if (!c.rollbackFails) {
      // Shared pointers compare by address, so the original layer objects themselves must be in
      // place, not equal copies. That is also why the outputs below must match exactly, with no
      // tolerance.
      EXPECT_EQ(layer.sources(), originals);
      EXPECT_EQ(TestArrays::floatsOf(layer(x)), unfused);
    }
  }
}
