/*
 * Checks how model metadata and a layer count become a cache layout: which layers use a sliding
 * window, which are recurrent, how many hold a KV cache and with what head figures. The helpers
 * build the metadata in memory, so no model file is read. Many tests go through kvLayout, which
 * brings the separate rules together, while swaFlags, swaLayers, slidingWindow and
 * recurrentStateBytes are also called directly to pin one rule at a time. An empty optional means
 * that no figure applies, and the tests keep it apart from 0.
 */
#include <StorageKit/SlidingWindowRules.hpp>

#include <gtest/gtest.h>

using namespace StorageKit;
using FitKit::SlidingWindow;
using R = SlidingWindowRules;

namespace {

GGUFValue intValue(std::int64_t v) { return {v}; }
// Wraps each integer in its own GGUFValue, because an array value holds values and not raw
// integers. The tests use such arrays as per-layer lists, where the position is the layer index.
GGUFValue list(std::initializer_list<std::int64_t> xs) {
  GGUFValue::Array a;
  for (auto x : xs) a.push_back(intValue(x));
  return {std::move(a)};
}
// The parentheses around n and the value ask for n copies; braces could be read as a list of
// elements instead.
GGUFValue repeated(std::size_t n, std::int64_t x) { return {GGUFValue::Array(n, intValue(x))}; }

// Metadata with keys given relative to the architecture.
GGUFMetadata md(const std::string& arch, std::initializer_list<std::pair<std::string, GGUFValue>> entries) {
  GGUFMetadata m;
  // The architecture and a dot go in front, so "sliding_window" style keys of one architecture are
  // not seen by the rules of another. A key given twice keeps its last value.
  for (const auto& [k, v] : entries) m[arch + "." + k] = v;
  return m;
}

}  // namespace

// A flag is true for a windowed layer. Period 0 means there is no full-attention layer at all, and
// otherwise one layer per period is false: the last of the run, or the first when the third
// argument is true.
TEST(SlidingWindowRules, FlagsFromAPeriod) {
  EXPECT_TRUE(R::swaFlags(0, 6, false).empty());
  EXPECT_EQ(R::swaFlags(3, 0, false), std::vector<bool>({true, true, true}));
  EXPECT_EQ(R::swaFlags(7, 6, false), std::vector<bool>({true, true, true, true, true, false, true}));
  EXPECT_EQ(R::swaFlags(5, 4, true), std::vector<bool>({false, true, true, true, false}));
  // Full layers stand at 5, 11, 17, 23 and 29, so 34 - 5 = 29 remain windowed. The unfinished run
  // 30 to 33 has no full layer.
  EXPECT_EQ(R::swaLayerCount(34, 6, false), 29);
}

// The expected pair is the window size and the number of windowed layers. An empty result covers
// several causes alike: no rule, no window, a window of 0 or below, or no windowed layer left.
TEST(SlidingWindowRules, WindowByArchitectureRule) {
  struct Case {
    const char* name;
    std::string arch;
    std::int64_t layers;
    GGUFMetadata metadata;
    std::optional<SlidingWindow> expected;
  };
  // Worked figures: 42 layers with period 2 give 21 windowed, 64 with period 4 give 48, and 8 with
  // period 4 give 6. An array pattern marks layers one by one, and layers past its end do not
  // count as windowed, so {1, 1, 0} over six layers gives 2.
  const Case cases[] = {
      {"gemma2 default window", "gemma2", 42, {}, SlidingWindow{4096, 21}},
      {"gemma3 window 0 means none", "gemma3", 34, md("gemma3", {{"attention.sliding_window", intValue(0)}}),
       std::nullopt},
      {"gemma3 five full layers", "gemma3", 34, md("gemma3", {{"attention.sliding_window", intValue(1024)}}),
       SlidingWindow{1024, 29}},
      {"gemma3 pattern 1: all full", "gemma3", 34,
       md("gemma3", {{"attention.sliding_window", intValue(1024)}, {"attention.sliding_window_pattern", intValue(1)}}),
       std::nullopt},
      {"gemma3 pattern 0: all windowed", "gemma3", 34,
       md("gemma3", {{"attention.sliding_window", intValue(1024)}, {"attention.sliding_window_pattern", intValue(0)}}),
       SlidingWindow{1024, 34}},
      {"short per-layer pattern array", "gemma3", 6,
       md("gemma3",
          {{"attention.sliding_window", intValue(512)}, {"attention.sliding_window_pattern", list({1, 1, 0})}}),
       SlidingWindow{512, 2}},
      {"gemma3 without any window key", "gemma3", 34, {}, std::nullopt},
      {"exaone4 30 layers: rule does not apply", "exaone4", 30, {}, std::nullopt},
      {"exaone4 64 layers default", "exaone4", 64, {}, SlidingWindow{4096, 48}},
      {"smallthinker forces its window", "smallthinker", 8,
       md("smallthinker", {{"attention.sliding_window", intValue(2048)}}), SlidingWindow{4096, 6}},
      {"smallthinker without a window key", "smallthinker", 8, {}, std::nullopt},
      {"architecture without a rule", "llama", 32, md("llama", {{"attention.sliding_window", intValue(4096)}}),
       std::nullopt},
      {"negative window", "gemma3", 12, md("gemma3", {{"attention.sliding_window", intValue(-5)}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(R::slidingWindow(c.arch, c.layers, std::nullopt, c.metadata), c.expected);
    // The layout must report the same window as the direct call, so a change to one path that
    // misses the other fails here.
    EXPECT_EQ(R::kvLayout(c.arch, c.layers, c.metadata).slidingWindow, c.expected);
  }
}

// A second copy of the rule table, kept by hand. Adding or changing a rule means changing the
// matching row here too.
TEST(SlidingWindowRules, EveryRowOfTheRuleTableActsAsWritten) {
  // Each row shown through what the rules do with it: the per-layer pattern
  // (period and where the full-attention layer stands), the window used with
  // and without one in the file, and the layer count the rule is kept for.
  struct Row {
    std::string arch;
    std::int64_t pattern;
    bool denseFirst;
    std::optional<std::int64_t> defaultWindow, forcedWindow, onlyForLayerCount;
  };
  const std::optional<std::int64_t> none;
  const Row rows[] = {
      {"gemma2", 2, false, 4096, none, none},       {"gemma3", 6, false, none, none, none},
      {"gemma3n", 5, false, none, none, none},      {"gemma4", 6, false, none, none, none},
      {"gpt-oss", 2, false, none, none, none},      {"cohere2", 4, false, none, none, none},
      {"cohere2moe", 4, true, none, none, none},    {"olmo2", 4, false, none, none, none},
      {"exaone4", 4, false, 4096, none, 64},        {"exaone-moe", 4, false, 128, none, none},
      {"afmoe", 4, false, none, none, none},        {"smallthinker", 4, true, none, 4096, none},
      {"laguna", 4, true, none, none, none},        {"mellum", 4, false, none, none, none},
      {"plamo3", 8, false, none, none, none},       {"limite", 4, false, none, none, none},
      {"muse-glimmer", 4, false, none, none, none}, {"ricursive", 5, false, none, none, none},
  };
  // Equal sizes plus the lookup of each row below show that the two tables hold the same
  // architectures, so a rule without a row fails as well.
  EXPECT_EQ(R::rules().size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arch);
    ASSERT_EQ(R::rules().count(row.arch), 1u);
    // One run and one layer more: the full-attention layer opens or closes the run.
    std::vector<bool> flags(static_cast<std::size_t>(row.pattern + 1), true);
    // With period 6 and the full layer last, seven flags are false at index 5 only. With period 4
    // and the full layer first, five flags are false at 0 and 4, which is why the next line clears
    // a second one.
    flags[row.denseFirst ? 0 : static_cast<std::size_t>(row.pattern - 1)] = false;
    if (row.denseFirst) flags[static_cast<std::size_t>(row.pattern)] = false;
    // The restriction to one layer count does not touch swaLayers: the row limited to 64 layers
    // still yields its pattern here for five.
    EXPECT_EQ(R::swaLayers(row.arch, row.pattern + 1, {}), flags);

    // A restricted rule has to be tried at its own layer count, since at another count
    // slidingWindow gives nothing.
    const std::int64_t layers = row.onlyForLayerCount.value_or(row.pattern + 1);
    std::int64_t windowed = 0;
    // Counts windowed layers independently of swaLayerCount, each comparison adding 0 or 1. For
    // period 2 with the full layer last, three layers give 2.
    for (std::int64_t i = 0; i < layers; ++i)
      windowed += row.denseFirst ? i % row.pattern != 0 : i % row.pattern != row.pattern - 1;
    auto withWindow = md(row.arch, {{"attention.sliding_window", intValue(1000)}});
    // The window precedence shows here: a forced window beats the 1000 in the file, and the file
    // beats the default.
    EXPECT_EQ(R::slidingWindow(row.arch, layers, std::nullopt, withWindow),
              (SlidingWindow{row.forcedWindow.value_or(1000), windowed}));
    // Without a window key just the default counts. A forced window alone yields nothing, so it
    // replaces a window but does not create one.
    EXPECT_EQ(R::slidingWindow(row.arch, layers, std::nullopt, {}),
              row.defaultWindow ? std::optional(SlidingWindow{*row.defaultWindow, windowed}) : std::nullopt);
    if (row.onlyForLayerCount) {
      // One layer too many switches the rule off even though the file states a window.
      EXPECT_EQ(R::slidingWindow(row.arch, layers + 1, std::nullopt, withWindow), std::nullopt);
    }
  }
}

// Covers how layers are split into recurrent and KV layers. The two counts need not add up to the
// layer count, because a layer can be neither.
TEST(SlidingWindowRules, HybridRecurrentLayouts) {
  auto plain = R::kvLayout("qwen3next", 48, {});
  EXPECT_EQ(plain.recurrentLayers, 36);
  EXPECT_EQ(plain.kvLayers, 12);

  // Declaring a prediction layer leaves the 36 to 12 split as it was.
  auto withPrediction = R::kvLayout("qwen3next", 48, md("qwen3next", {{"nextn_predict_layers", intValue(1)}}));
  EXPECT_EQ(withPrediction.recurrentLayers, 36);
  EXPECT_EQ(withPrediction.kvLayers, 12);

  // An interval of 0 in the file disables the table's default; the
  // per-layer head list (0 = no attention) then decides.
  auto qwen35 = R::kvLayout(
      "qwen35", 4,
      md("qwen35", {{"full_attention_interval", intValue(0)}, {"attention.head_count_kv", list({0, 0, 2, 0})}}));
  EXPECT_EQ(qwen35.recurrentLayers, 3);
  EXPECT_EQ(qwen35.kvLayers, 1);
  EXPECT_EQ(qwen35.kvHeads, 2);

  // An architecture name alone, with no metadata, can leave the layout at its defaults.
  auto clover = R::kvLayout("clover-moe", 8, {});
  EXPECT_EQ(clover, GGUFKVLayout{});

  // Head-less layers with a feed-forward block are neither recurrent nor KV.
  auto ffn = R::kvLayout(
      "x", 4, md("x", {{"attention.head_count_kv", list({4, 0, 0, 4})}, {"feed_forward_length", list({1, 1, 0, 1})}}));
  // Layer 1 has no heads but a feed-forward block, so it counts nowhere. Layer 2 has neither and
  // is the recurrent one, while layers 0 and 3 hold the cache.
  EXPECT_EQ(ffn.recurrentLayers, 1);
  EXPECT_EQ(ffn.kvLayers, 2);

  // Explicit per-layer marks win over the interval.
  auto marked = R::kvLayout("qwen3next", 4, md("qwen3next", {{"attention.recurrent_layers", list({1, 0, 1, 0})}}));
  EXPECT_EQ(marked.recurrentLayers, 2);
}

TEST(SlidingWindowRules, RecurrentStateBytes) {
  auto ssm = md("mamba2", {{"ssm.conv_kernel", intValue(4)},
                           {"ssm.inner_size", intValue(1536)},
                           {"ssm.state_size", intValue(16)},
                           {"ssm.group_count", intValue(1)}});
  // The figure fits four bytes per element: the convolution part is (4 - 1) * (1536 + 2 * 1 * 16)
  // = 4704, the state part is 16 * 1536 = 24576, and 29280 * 4 = 117120.
  EXPECT_EQ(R::recurrentStateBytes("mamba2", ssm), 117'120);
  // The short convolution case comes to (3 - 1) * 10 * 4 = 80 bytes. Without the keys the answer
  // is 0, not an empty value.
  EXPECT_EQ(R::recurrentStateBytes(
                "lfm2", md("lfm2", {{"shortconv.l_cache", intValue(3)}, {"embedding_length", intValue(10)}})),
            80);
  EXPECT_EQ(R::recurrentStateBytes("lfm2", {}), 0);
  // Damaged sizes saturate rather than overflow.
  auto huge = md("m", {{"ssm.conv_kernel", intValue(INT64_MAX)}, {"ssm.inner_size", intValue(INT64_MAX)}});
  EXPECT_EQ(R::recurrentStateBytes("m", huge), INT64_MAX);

  auto layout = R::kvLayout("mamba2", 3, [&] {
    auto m = ssm;
    m["mamba2.attention.recurrent_layers"] = list({1, 1, 0});
    return m;
  }());
  // Two layers are marked recurrent, yet the value equals the direct result above, so the layout
  // carries bytes per recurrent layer and not a sum.
  EXPECT_EQ(layout.recurrentStateBytes, 117'120u);
}

TEST(SlidingWindowRules, SharedAndLeadingCacheLayers) {
  EXPECT_EQ(R::kvLayout("gemma3n", 35, {}).kvLayers, 20);
  auto shared = R::kvLayout("llama", 10, md("llama", {{"attention.shared_kv_layers", intValue(25)}}));
  // Sharing 25 of 10 layers stops at 0 instead of going negative.
  EXPECT_EQ(shared.kvLayers, 0);
  // With nothing that sets some layers apart, the count stays empty and is not filled with the
  // layer count.
  EXPECT_EQ(R::kvLayout("llama", 10, {}).kvLayers, std::nullopt);
}

TEST(SlidingWindowRules, WindowOverRecurrentModelCountsOnlyKVLayers) {
  // gemma2 pattern 2: even layers windowed. Marking every even layer
  // recurrent leaves no windowed KV layer.
  auto allRecurrent = md("gemma2", {{"attention.recurrent_layers", list({1, 0, 1, 0})}});
  EXPECT_EQ(R::kvLayout("gemma2", 4, allRecurrent).slidingWindow, std::nullopt);
  auto oneRecurrent = md("gemma2", {{"attention.recurrent_layers", list({1, 0, 0, 0})}});
  // Layers 0 and 2 are windowed by the pattern; layer 0 is recurrent, so layer 2 alone remains.
  EXPECT_EQ(R::kvLayout("gemma2", 4, oneRecurrent).slidingWindow, (SlidingWindow{4096, 1}));
}

// Heads of windowed layers are reported apart from those of full-attention layers, since the two
// can differ within one model.
TEST(SlidingWindowRules, HeadFigures) {
  EXPECT_EQ(R::kvLayout("x", 2, md("x", {{"attention.key_length_swa", intValue(256)}})).swaHeadDim, 256);
  // Key and value lengths are averaged with the fraction dropped: (256 + 129) / 2 = 192. With a
  // key length alone, that length is used, and 0 counts as absent.
  EXPECT_EQ(
      R::kvLayout("x", 2,
                  md("x", {{"attention.key_length_swa", intValue(256)}, {"attention.value_length_swa", intValue(129)}}))
          .swaHeadDim,
      192);
  EXPECT_EQ(R::kvLayout("x", 2, md("x", {{"attention.key_length_swa", intValue(0)}})).swaHeadDim, std::nullopt);

  auto positive = R::kvLayout("llama", 3, md("llama", {{"attention.head_count_kv", list({2, 8, 4})}}));
  EXPECT_EQ(positive.recurrentLayers, 0);
  // Uneven per-layer counts are reduced to the largest, 8 of {2, 8, 4}.
  EXPECT_EQ(positive.kvHeads, 8);
  EXPECT_EQ(positive.swaKVHeads, std::nullopt);

  // gemma3 with six layers: layer 5 is full attention with 4 heads.
  auto split = R::kvLayout("gemma3", 6,
                           md("gemma3", {{"attention.sliding_window", intValue(512)},
                                         {"attention.head_count_kv", list({8, 8, 8, 8, 8, 4})}}));
  EXPECT_EQ(split.swaKVHeads, 8);
  EXPECT_EQ(split.kvHeads, 4);
  // A scalar head count is not a per-layer list.
  EXPECT_EQ(R::kvLayout("llama", 3, md("llama", {{"attention.head_count_kv", intValue(8)}})).kvHeads, std::nullopt);
}

// Layer counts come from file contents, so a negative or enormous one must end in an empty layout
// instead of a loop or allocation of that size.
TEST(SlidingWindowRules, DamagedLayerCountsGiveHarmlessLayouts) {
  EXPECT_EQ(R::kvLayout("gemma2", -4, {}), GGUFKVLayout{});
  EXPECT_EQ(R::kvLayout("qwen3next", INT64_MAX, {}), GGUFKVLayout{});
  EXPECT_EQ(R::swaLayers("gemma2", INT64_MAX, {}), std::nullopt);
  // The list covers two of the four layers, and the head count is still taken from the entries
  // present.
  auto big = R::kvLayout("llama", 4, md("llama", {{"attention.head_count_kv", repeated(2, 1)}}));
  EXPECT_EQ(big.kvHeads, 1);
}

// The active count scales the expert tensors by used experts over all experts and takes the other
// tensors in full.
TEST(SlidingWindowRules, ParameterCounts) {
  std::vector<GGUFTensorInfo> tensors{
      {"token_embd.weight", {100, 10}, 0},
      {"blk.0.ffn_up_exps.weight", {8, 100}, 0},
      {"blk.0.ffn_down_exps.weight", {8, 100}, 0},
      {"output_norm.weight", {}, 0},
  };
  auto [total, active] = R::parameterCounts(tensors, 8, 2);
  // The embedding has 100 * 10 elements and the two expert tensors 8 * 100 each. The tensor
  // without dimensions counts as 1, the empty product.
  EXPECT_EQ(total, 1000u + 1600u + 1u);
  // The expert part is 1600 * 2 / 8 = 400, on top of 1000 + 1.
  EXPECT_EQ(active, 1001u + 400u);
  // No active count is given when all experts are used, when their number is unknown, or when no
  // expert tensor exists, as the next checks show.
  EXPECT_EQ(R::parameterCounts(tensors, 8, 8).second, std::nullopt);
  EXPECT_EQ(R::parameterCounts(tensors, std::nullopt, 2).second, std::nullopt);
  EXPECT_EQ(R::parameterCounts({tensors[0]}, 8, 2),
            (std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>{1000u, std::nullopt}));
  EXPECT_EQ(R::parameterCounts({}, 8, 2).first, std::nullopt);
}
