/*
 * Checks how figures from a model's configuration become a cache layout: which layers keep a
 * key-value cache, which carry a fixed recurrent state and which see only a sliding window. Each
 * test fills an `Input`, builds a `ConfigKVLayout` from it and compares the derived fields. The
 * later tests apply such a layout to a `ModelMemoryProfile`, turn that into a `KVLayout`, and map
 * architecture names to vision families.
 */
#include <FitKit/ConfigKVLayout.hpp>
#include <FitKit/ModelMemoryProfile.hpp>
#include <FitKit/VisionFamily.hpp>

#include <gtest/gtest.h>

using namespace FitKit;

namespace {

ConfigKVLayout::Input hybridInput() {
  // Three linear-attention layers, then one full-attention layer, 48 layers.
  ConfigKVLayout::Input in(48, 2, 256);
  in.fullAttentionInterval = 4;
  in.linearKeyHeads = 16;
  in.linearKeyHeadDim = 128;
  in.linearValueHeads = 32;
  in.linearValueHeadDim = 128;
  return in;
}

}  // namespace

TEST(ConfigKVLayout, PlainModelHasNoPerLayerFeatures) {
  ConfigKVLayout l(ConfigKVLayout::Input(32, 8, 128));
  // Stays empty when nothing sets layers apart, instead of repeating the 32.
  EXPECT_EQ(l.kvLayers, std::nullopt);
  EXPECT_EQ(l.recurrentLayers, 0);
  EXPECT_EQ(l.recurrentStateBytes, 0u);
  EXPECT_EQ(l.kvHeads, 8);
  EXPECT_EQ(l.headDim, 128);
  EXPECT_EQ(l.slidingWindow, std::nullopt);
  EXPECT_EQ(l.swaKVHeads, std::nullopt);
}

// One full layer in four leaves 48 / 4 = 12 cache layers and 36 recurrent ones. The state works
// out as 4 x (24,576 + 524,288) bytes for each recurrent layer.
TEST(ConfigKVLayout, IntervalRecurrenceCountsLayersAndState) {
  ConfigKVLayout l(hybridInput());
  EXPECT_EQ(l.recurrentLayers, 36);
  EXPECT_EQ(l.kvLayers, 12);
  // 4 x (3 x (2x16x128 + 32x128) + 32x128x128)
  EXPECT_EQ(l.recurrentStateBytes, 2'195'456u);

  auto noValueHeads = hybridInput();
  // The interval alone does not make layers recurrent; the linear head figures must be there too.
  noValueHeads.linearValueHeads.reset();
  EXPECT_EQ(ConfigKVLayout(noValueHeads).recurrentLayers, 0);
}

TEST(ConfigKVLayout, LayerTypesDecideRecurrenceAndWindows) {
  ConfigKVLayout::Input in(6, 4, 64);
  // Seven entries for six layers. Of the first six, `conv` and `mamba` are recurrent, which leaves
  // 6 - 2 = 4 cache layers, two of them windowed.
  in.layerTypes = std::vector<std::string>{
      "conv", "full_attention", "mamba", "sliding_attention", "sliding_attention", "full_attention", "conv"};
  in.slidingWindow = 512;
  in.linearConvKernel = 1;
  ConfigKVLayout l(in);
  EXPECT_EQ(l.recurrentLayers, 2);  // entries past the layer count do not count
  EXPECT_EQ(l.kvLayers, 4);
  EXPECT_EQ(l.slidingWindow, (SlidingWindow{512, 2}));
  EXPECT_EQ(l.recurrentStateBytes, 0u);  // no linear head figures

  // The switch overrides both the window size and the layer types.
  in.useSlidingWindow = false;
  EXPECT_EQ(ConfigKVLayout(in).slidingWindow, std::nullopt);
}

// 30 layers less 10 shared ones leave 20 owners. Every fifth owner is a full layer, so 20 - 4 = 16
// are windowed; counting all 30 would give 24.
TEST(ConfigKVLayout, SharedLayersOwnNoCacheAndPatternWindowsCountOwnersOnly) {
  ConfigKVLayout::Input in(30, 2, 256);
  in.numKVSharedLayers = 10;
  in.slidingWindow = 512;
  in.slidingWindowPattern = 5;
  ConfigKVLayout l(in);
  EXPECT_EQ(l.kvLayers, 20);
  EXPECT_EQ(l.slidingWindow, (SlidingWindow{512, 16}));

  // More shared layers than layers gives 0, not -10.
  in.numKVSharedLayers = 40;
  EXPECT_EQ(ConfigKVLayout(in).kvLayers, 0);
}

TEST(ConfigKVLayout, PatternOfSixOverTwentySixLayers) {
  ConfigKVLayout::Input in(26, 4, 256);
  in.slidingWindow = 4096;
  in.slidingWindowPattern = 6;
  // 26 / 6 rounds down to 4 full layers, which leaves 22.
  EXPECT_EQ(ConfigKVLayout(in).slidingWindow, (SlidingWindow{4096, 22}));
  in.slidingWindowPattern = 0;  // every layer windowed
  EXPECT_EQ(ConfigKVLayout(in).slidingWindow, (SlidingWindow{4096, 26}));
}

// The main head fields describe the full layers, so the global figures go there and the local ones
// move to the `swa` fields. Without a window the `swa` fields stay empty, though the global head
// size still applies.
TEST(ConfigKVLayout, GlobalHeadSizeMovesLocalFiguresToWindowFields) {
  ConfigKVLayout::Input in(26, 8, 128);
  in.globalHeadDim = 512;
  in.numGlobalKVHeads = 2;
  in.slidingWindow = 1024;
  in.slidingWindowPattern = 6;
  ConfigKVLayout l(in);
  EXPECT_EQ(l.headDim, 512);
  EXPECT_EQ(l.kvHeads, 2);
  EXPECT_EQ(l.swaKVHeads, 8);
  EXPECT_EQ(l.swaHeadDim, 128);

  in.slidingWindow.reset();
  ConfigKVLayout noWindow(in);
  EXPECT_EQ(noWindow.headDim, 512);
  EXPECT_EQ(noWindow.swaKVHeads, std::nullopt);
  EXPECT_EQ(noWindow.swaHeadDim, std::nullopt);
}

TEST(ConfigKVLayout, AbsurdFiguresNeitherHangNorOverflow) {
  // Visiting 2^60 layers one by one would not end in useful time, so such a count yields no
  // recurrent layers and no window.
  ConfigKVLayout::Input in(std::int64_t{1} << 60, 8, 128);
  in.fullAttentionInterval = 4;
  in.linearValueHeads = std::int64_t{1} << 40;
  in.linearValueHeadDim = std::int64_t{1} << 40;
  in.slidingWindow = 10;
  in.slidingWindowPattern = 2;
  ConfigKVLayout l(in);
  EXPECT_EQ(l.recurrentLayers, 0);
  EXPECT_EQ(l.slidingWindow, std::nullopt);

  // The layer count is ordinary here, so the state size really is computed. 2^40 x 2^40 passes 64
  // bits, which only unsigned arithmetic may do. The value itself doesn't matter.
  auto big = hybridInput();
  big.linearValueHeads = std::int64_t{1} << 40;
  big.linearValueHeadDim = std::int64_t{1} << 40;
  big.linearKeyHeadDim = std::int64_t{1} << 40;
  (void)ConfigKVLayout(big).recurrentStateBytes;  // wraps, no undefined overflow
}

TEST(ModelMemoryProfile, AppliesLayoutAndConvertsToStoredLayout) {
  // Starts with other head figures to show that `apply` replaces them but leaves the weights
  // alone.
  ModelMemoryProfile p;
  p.weightsBytes = 1000;
  p.layers = 48;
  p.kvHeads = 16;
  p.headDim = 64;
  p.apply(ConfigKVLayout(hybridInput()));
  EXPECT_EQ(p.weightsBytes, 1000u);
  EXPECT_EQ(p.kvHeads, 2);
  EXPECT_EQ(p.headDim, 256);
  EXPECT_EQ(p.recurrentLayers, 36);

  KVLayout stored = p.kvLayout();
  EXPECT_EQ(stored.kvLayers, 12);
  EXPECT_EQ(stored.recurrentLayers, 36);
  EXPECT_EQ(stored.recurrentStateBytes, 2'195'456u);

  EXPECT_EQ(ModelMemoryProfile{}.kvLayout(), KVLayout{});  // zero counts are left out
}

TEST(VisionFamily, NamesFromArchitectureText) {
  // Case doesn't matter and a family name may sit inside a longer one, as in `paligemma`. `qwen3`
  // without `vl` is not a vision model.
  const std::pair<std::optional<std::string_view>, VisionFamily> cases[] = {
      {std::nullopt, VisionFamily::other},  {"Gemma3", VisionFamily::gemma3},
      {"paligemma", VisionFamily::gemma3},  {"qwen2_5_vl", VisionFamily::qwenVL},
      {"QWEN3VLMOE", VisionFamily::qwenVL}, {"llava_next", VisionFamily::llava},
      {"pixtral", VisionFamily::llava},     {"idefics3", VisionFamily::smolVLM},
      {"qwen3", VisionFamily::other},       {"", VisionFamily::other},
  };
  for (const auto& [text, family] : cases) EXPECT_EQ(visionFamily(text), family) << text.value_or("<none>");
}
