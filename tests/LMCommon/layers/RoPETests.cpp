/*
 * Checks rotary position layers against closed forms worked out in double precision. A typical
 * test builds a layer through initializeRope or its constructor, derives one period per feature
 * pair, compares freqs() with those periods, and lets expectRotation compare the layer with
 * reference() at several offsets. The arrays from freqs() hold periods, so a larger entry means a
 * slower turn. Settings are written as JSON5 text and pass through scaling(), while factoryError
 * turns success or refusal into a string that can be compared. The last parts cover the validation
 * rules, which differ in places from what the factory accepts, and the start position taken from a
 * cache or an offset.
 */
#include <LMCommon/layers/DynamicNTKAlphaRoPE.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/layers/Llama3RoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/ProportionalRoPE.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/layers/SuScaledRoPE.hpp>
#include <LMCommon/layers/YarnRoPE.hpp>
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace LMCommon;

namespace {

constexpr double pi = 3.14159265358979323846;

// Going through the JSON5 reader gives the tests the same value kinds as a parsed file, and lets a
// case write Infinity, which plain JSON has no number for.
RoPEScalingConfig scaling(const std::string& json5) {
  return decodeStringOrNumberMap(JSON5Reader::parse(json5), {"rope_scaling"});
}

// The closed form every rotary layer reduces to: base^(2i/dims).
std::vector<double> periods(double base, int count, int dims) {
  std::vector<double> out;
  // Base 10000 with dims 8 gives 1, 10, 100 and 1000. The count is separate from dims because a
  // layer may rotate fewer pairs than the exponent's width suggests, as the proportional one does.
  for (int i = 0; i < count; ++i) out.push_back(std::pow(base, 2.0 * i / dims));
  return out;
}

// One rotated pair of features and its period (angle = position / period).
struct Pair {
  int first, second;
  double period;
};

// Four periods give the pairs (0, 4), (1, 5), (2, 6) and (3, 7). The half is taken from the number
// of periods and not from the input width, so features beyond the rotated ones stay unpaired.
std::vector<Pair> halfSplitPairs(const std::vector<double>& p) {
  std::vector<Pair> out;
  const int half = static_cast<int>(p.size());
  for (int i = 0; i < half; ++i) out.push_back({i, i + half, p[i]});
  return out;
}

// Four periods give (0, 1), (2, 3), (4, 5) and (6, 7), the layout of the traditional flag.
std::vector<Pair> adjacentPairs(const std::vector<double>& p) {
  std::vector<Pair> out;
  for (int i = 0; i < static_cast<int>(p.size()); ++i) out.push_back({2 * i, 2 * i + 1, p[i]});
  return out;
}

// [B, H, L, D] inputs with distinct values in [-1, 1].
arrays::Array input(std::int64_t B, std::int64_t H, std::int64_t L, std::int64_t D) {
  std::vector<float> v(static_cast<std::size_t>(B * H * L * D));
  // The values depend only on the index, so every run sees the same input, and neighbouring
  // features differ enough to expose a wrong pairing.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i) + 0.3));
  return arrays::Array(v, {B, H, L, D});
}

// The rotation worked out in double precision: row l of batch row b sits at
// rowStart[b] + l; the first `scaledDims` features are multiplied by
// `preScale` first; features in no pair pass through.
std::vector<float> reference(const arrays::Array& x, const std::vector<Pair>& pairs,
                             const std::vector<std::int64_t>& rowStart, double preScale = 1.0, int scaledDims = 0) {
  const auto& s = x.shape();
  const std::int64_t B = s[0], H = s[1], L = s[2], D = s[3];
  std::vector<float> in = x.toVector<float>();
  std::vector<float> out(in.size());
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t h = 0; h < H; ++h)
      for (std::int64_t l = 0; l < L; ++l) {
        // Index of the first feature of this row in the flat array, with axes in the order batch,
        // head, position, feature.
        const std::int64_t row = ((b * H + h) * L + l) * D;
        std::vector<double> v(in.begin() + row, in.begin() + row + D);
        // The scale is applied before the turn and only to the leading features, so that trailing
        // ones pass through unscaled as well as unrotated.
        for (int f = 0; f < scaledDims; ++f) v[f] *= preScale;
        // The result starts as a copy, which is what lets unpaired features pass through. The
        // turns below read from v and write to r, because the second line of a pair still needs
        // the old first value.
        std::vector<double> r = v;
        // The position depends on batch row and sequence index but not on the head, so all heads
        // of a batch row turn alike.
        const double position = static_cast<double>(rowStart[b] + l);
        for (const auto& p : pairs) {
          const double theta = position / p.period;
          r[p.first] = v[p.first] * std::cos(theta) - v[p.second] * std::sin(theta);
          r[p.second] = v[p.first] * std::sin(theta) + v[p.second] * std::cos(theta);
        }
        for (std::int64_t f = 0; f < D; ++f) out[row + f] = static_cast<float>(r[f]);
      }
  return out;
}

// A failed ASSERT returns from this helper only and the calling test goes on, so the label must
// say which comparison failed. ASSERT also stops at the first bad element instead of reporting
// each one.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance,
                const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i], tolerance) << what << " at element " << i;
}

// Applies the layer from several scalar offsets and with per-row offsets and
// compares each result with the closed form.
void expectRotation(const RoPELayer& layer, std::int64_t width, const std::vector<Pair>& pairs, double preScale = 1.0,
                    int scaledDims = 0) {
  // The width may be larger than the layer's dims; the extra features are then expected to come
  // back unchanged, since no pair names them.
  const auto x = input(2, 2, 3, width);
  for (std::int64_t offset : {0, 5, 4093}) {
    // Float angles at position ~4000 are good to a few units in 1e-4.
    const double tolerance = offset > 1000 ? 3e-3 : 2e-4 * std::max(1.0, preScale);
    // A scalar offset starts both batch rows at the same position, hence the repeated entry.
    expectNear(layer(x, offset).toVector<float>(), reference(x, pairs, {offset, offset}, preScale, scaledDims),
               tolerance, "offset " + std::to_string(offset));
  }
  // One Int32 offset per batch row: the first row covers positions 2, 3 and 4, the second 9, 10
  // and 11. A layer that used one offset for the whole batch would fail on one of them.
  const arrays::Array rows(std::vector<std::int32_t>{2, 9}, {2});
  expectNear(layer(x, rows).toVector<float>(), reference(x, pairs, {2, 9}, preScale, scaledDims), 2e-4,
             "per-row offsets 2 and 9");
}

void expectFreqs(const arrays::Array& freqs, const std::vector<double>& expected) {
  auto actual = freqs.toVector<float>();
  ASSERT_EQ(actual.size(), expected.size());
  // The bound is relative because periods run from 1 into the thousands and beyond. An absolute
  // bound would be too strict for the slow pairs or too loose for the fast ones.
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 2e-6 * std::fabs(expected[i])) << "pair " << i;
}

// Runs the callable and returns the message of a ModelFactoryError, or "built" when nothing is
// thrown. Exceptions of other types are not caught and fail the test, so a wrong error type cannot
// pass as a refusal.
template <class F>
std::string factoryError(F&& build) {
  try {
    build();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Kind::invalidConfiguration);
    return e.what();
  }
  return "built";
}

// Uses the default set of accepted types; the test that supplies its own set calls
// validateRoPEConfiguration directly.
std::string validation(const std::optional<RoPEScalingConfig>& config,
                       const std::string& context = "Qwen3Configuration.rope_scaling") {
  return factoryError([&] { validateRoPEConfiguration(config, context); });
}

}  // namespace

// --- standard and linear ---------------------------------------------------

TEST(RoPEFactory, DefaultAndLinearGiveTheStandardLayerWithScaleOneOverFactor) {
  struct Case {
    std::optional<std::string> json;
    float scale;
  };
  // A one-element array counts as a number, so [2] gives 1 / 2, while the text "4" does not and
  // falls back to factor 1. In the last case "type" is present but not text, and "rope_type" is
  // not consulted in its place.
  for (const Case& c : std::vector<Case>{{std::nullopt, 1.0f},
                                         {"{}", 1.0f},
                                         {R"({"type": "default"})", 1.0f},
                                         {R"({"type": "linear", "factor": 4})", 0.25f},
                                         {R"({"type": "linear"})", 1.0f},
                                         {R"({"type": "linear", "factor": "4"})", 1.0f},
                                         {R"({"rope_type": "linear", "factor": [2]})", 0.5f},
                                         // A type that is not text names no type at all.
                                         {R"({"type": 3, "rope_type": "linear", "factor": 4})", 1.0f}}) {
    SCOPED_TRACE(c.json.value_or("no dictionary"));
    std::optional<RoPEScalingConfig> config;
    if (c.json) config = scaling(*c.json);
    auto layer = initializeRope(8, 10000.0f, false, config, std::nullopt);
    auto* standard = dynamic_cast<RoPE*>(layer.get());
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(standard->scale(), c.scale);
    // Angle p * scale / base^(2i/d) is a period of base^(2i/d) / scale.
    auto p = periods(10000.0, 4, 8);
    // Scale 0.25 turns the periods 1, 10, 100, 1000 into 4, 40, 400, 4000: positions count for a
    // quarter of their distance.
    for (double& v : p) v /= c.scale;
    expectRotation(*layer, 8, halfSplitPairs(p));
  }
}

TEST(RoPEFactory, TraditionalLayersRotateAdjacentPairsAndLeaveTrailingFeatures) {
  auto layer = initializeRope(8, 500.0f, true, std::nullopt, std::nullopt);
  // The layer covers 8 features and the input has 12, so features 8 to 11 have no pair and must
  // come back as they were.
  expectRotation(*layer, 12, adjacentPairs(periods(500.0, 4, 8)));
}

// --- Llama 3 ---------------------------------------------------------------

TEST(Llama3RoPE, SlowsLongWavelengthsKeepsShortOnesAndBlendsBetween) {
  auto layer = initializeRope(16, 500000.0f, false, scaling(R"({"rope_type": "llama3", "factor": 8})"), std::nullopt);
  auto* llama = dynamic_cast<Llama3RoPE*>(layer.get());
  ASSERT_NE(llama, nullptr);
  // No maximum length was passed to the factory, and 2048 is what the layer falls back to.
  EXPECT_EQ(llama->maxPositionEmbeddings(), 2048);

  // factor 8, low 1, high 4, L 8192: wavelengths above 8192 are slowed by 8,
  // below 2048 kept, in between blended.
  std::vector<double> expected;
  int slowed = 0, kept = 0, blended = 0;
  for (double p : periods(500000.0, 8, 16)) {
    const double wavelen = 2 * pi * p;
    if (wavelen > 8192) {
      expected.push_back(p * 8), ++slowed;
    } else if (wavelen < 2048) {
      expected.push_back(p), ++kept;
    } else {
      // Pair 4 has period about 707 and wavelength about 4443, so smooth is (1.844 - 1) / 3, about
      // 0.281. Its period becomes 707 / (0.719 / 8 + 0.281), about 1905, which lies between the
      // kept 707 and the slowed 5657.
      const double smooth = (8192 / wavelen - 1) / (4 - 1);
      expected.push_back(p / ((1 - smooth) / 8 + smooth)), ++blended;
    }
  }
  // Makes sure that the chosen base and width reach all three branches; otherwise changing them
  // could quietly drop one from the test.
  ASSERT_TRUE(slowed > 0 && kept > 0 && blended > 0);
  expectFreqs(llama->freqs(), expected);
  expectRotation(*layer, 16, halfSplitPairs(expected));
}

TEST(Llama3RoPE, AWavelengthExactlyOnEitherBoundIsLeftUnchanged) {
  // With dims 2 the only pair has period 1 and wavelength 2 pi (6.2831855f);
  // set L so that the low or the high bound is exactly that wavelength.
  for (const char* json : {R"({"type": "llama3", "factor": 8, "original_max_position_embeddings": 6.2831855})",
                           R"({"type": "llama3", "factor": 8, "original_max_position_embeddings": 25.132742})"}) {
    Llama3RoPE layer(2, 2048, false, 10000.0f, scaling(json));
    // On the low bound the blend formula would have smooth 0 and give period 8, so the expected 1
    // shows that the bound itself is not blended. The second value of L is four times the
    // wavelength, which puts the high bound on it.
    EXPECT_EQ(layer.freqs().toVector<float>(), std::vector<float>{1.0f}) << json;
  }
  // With L at 6.28 the wavelength 6.2832 lies just above the low bound, so the full factor 8
  // applies. Together with the exact case this pins down which side of the bound is slowed.
  Llama3RoPE slowed(2, 2048, false, 10000.0f,
                    scaling(R"({"type": "llama3", "factor": 8, "original_max_position_embeddings": 6.28})"));
  EXPECT_EQ(slowed.freqs().toVector<float>(), std::vector<float>{8.0f});
  EXPECT_EQ(factoryError([] { Llama3RoPE(8, 2048, false, 10000.0f, std::nullopt); }),
            "Invalid model configuration: Llama3RoPE requires scaling_config");
}

// --- YaRN ------------------------------------------------------------------

namespace {
// The YaRN frequencies worked out from their definition.
std::vector<double> yarnPeriods(int d, double base, double factor, double L, double betaFast, double betaSlow) {
  // For d 16, base 10000, L 4096 and betas 32 and 1 the raw bounds are about 2.62 and 5.63,
  // rounded outwards to 2 and 6. Pairs 0 to 2 then keep their period, pairs 6 and 7 are fully
  // interpolated, and 3 to 5 are blended.
  double low = std::floor(d * std::log(L / (2 * betaFast * pi)) / (2 * std::log(base)));
  double high = std::ceil(d * std::log(L / (2 * betaSlow * pi)) / (2 * std::log(base)));
  low = std::max(low, 0.0);
  high = std::min(high, d - 1.0);
  // Widens an empty band slightly, since the ramp would otherwise divide zero by zero for the pair
  // on the bound.
  if (low == high) high += 0.001;
  std::vector<double> out;
  for (int j = 0; j < d / 2; ++j) {
    const double ramp = std::clamp((j - low) / (high - low), 0.0, 1.0);
    const double mask = 1 - ramp;
    const double extra = std::pow(base, 2.0 * j / d), inter = factor * extra;
    // Mask 1 reduces this to extra and mask 0 to inter. In the example above pair 4 has ramp 0.5,
    // so its period 100 becomes 3200 * 100 / (1600 + 50), about 194: the blend averages
    // frequencies, not periods.
    out.push_back(inter * extra / (inter * mask + extra * (1 - mask)));
  }
  return out;
}
}  // namespace

TEST(YarnRoPE, DefaultsBlendTheBandAndScaleTheRotatedFeatures) {
  for (const char* type : {"yarn", "deepseek_yarn", "telechat3-yarn"}) {
    SCOPED_TRACE(type);
    // The 100 passed as maximum length must have no effect on the frequencies, which are expected
    // to follow the default original length of 4096.
    auto layer = initializeRope(16, 10000.0f, false, scaling(std::string(R"({"type": ")") + type + R"("})"), 100);
    auto* yarn = dynamic_cast<YarnRoPE*>(layer.get());
    ASSERT_NE(yarn, nullptr);
    // factor 32, L 4096, betaFast 32, betaSlow 1, mscale 1, mscaleAllDim 0.
    EXPECT_NEAR(yarn->mscale(), 0.1 * std::log(32.0) + 1, 1e-6);
    // A plain number beside the formula: 0.1 * ln 32 is about 0.3466. It would catch a mistake
    // made in both the layer and the expression above.
    EXPECT_NEAR(yarn->mscale(), 1.3466, 1e-4);
    const auto expected = yarnPeriods(16, 10000.0, 32, 4096, 32, 1);
    expectFreqs(yarn->freqs(), expected);
    // The 4 trailing features are neither scaled nor rotated.
    expectRotation(*layer, 20, halfSplitPairs(expected), yarn->mscale(), 16);
  }
}

TEST(YarnRoPE, SettingsFromTheDictionaryAndNoScalingAtFactorOne) {
  auto layer =
      initializeRope(8, 10000.0f, true,
                     scaling(R"({"type": "yarn", "factor": 4, "original_max_position_embeddings": 2048, "beta_fast": 16,
                  "beta_slow": 2, "mscale": 0.707, "mscale_all_dim": 0.707})"),
                     std::nullopt);
  auto* yarn = dynamic_cast<YarnRoPE*>(layer.get());
  ASSERT_NE(yarn, nullptr);
  EXPECT_EQ(yarn->mscale(), 1.0f);  // mscale equal to mscale_all_dim cancels out
  // These settings give a band from 1 to 3, so only pair 2 is blended: its period 100 becomes 4 /
  // 2.5 times as long, which is 160.
  const auto expected = yarnPeriods(8, 10000.0, 4, 2048, 16, 2);
  expectFreqs(yarn->freqs(), expected);
  expectRotation(*layer, 8, adjacentPairs(expected));

  // Factor 1 makes the interpolated and the original period equal, so every blend gives the plain
  // period. The scale also stays 1 although mscale is 2 here.
  YarnRoPE unscaled(8, false, 0, 10000.0f, 1.0f, 4096, 32.0f, 1.0f, 2.0f, 0.0f);
  EXPECT_EQ(unscaled.mscale(), 1.0f);
  expectFreqs(unscaled.freqs(), periods(10000.0, 4, 8));
}

TEST(YarnRoPE, ABandOfZeroWidthJumpsFromExtrapolatedToInterpolated) {
  // With L 4 both bounds clamp to 0: pair 0 keeps its period, every later
  // pair is fully interpolated.
  YarnRoPE layer(16, false, 0, 10000.0f, 8.0f, 4, 32.0f, 1.0f, 1.0f, 0.0f);
  auto expected = periods(10000.0, 8, 16);
  // The bounds are widened to 0 and 0.001, so pair 0 has ramp 0 and pair 1 already reaches 1 after
  // clamping.
  for (std::size_t j = 1; j < expected.size(); ++j) expected[j] *= 8;
  expectFreqs(layer.freqs(), expected);
}

TEST(YarnRoPE, LeavesTheCallersArrayUntouched) {
  YarnRoPE layer(8, false, 0, 10000.0f, 32.0f, 4096, 32.0f, 1.0f, 1.0f, 0.0f);
  const auto x = input(1, 1, 2, 8);
  // This layer has a scale above 1 for its rotated features, so multiplying in place would show up
  // in the caller's data. The copy is taken before the call for that reason.
  const auto before = x.toVector<float>();
  layer(x, std::int64_t{3});
  EXPECT_EQ(x.toVector<float>(), before);
}

// --- long rope (su-scaled) -------------------------------------------------

TEST(SuScaledRoPE, FactoryBuildsLongFactorFrequenciesAndTheLengthScale) {
  auto config = scaling(R"({"type": "longrope", "original_max_position_embeddings": 4096,
                            "short_factor": [1, 1, 1, 1], "long_factor": [1.0, 2.5, 4, 16]})");
  auto layer = initializeRope(8, 10000.0f, true, config, std::nullopt);  // 131072 by default
  auto* su = dynamic_cast<SuScaledRoPE*>(layer.get());
  ASSERT_NE(su, nullptr);
  EXPECT_EQ(su->originalMaxPositionEmbeddings(), 4096);
  // The ratio of 131072 to 4096 is 32, and ln 32 / ln 4096 is 5 / 12, so the scale is the square
  // root of 17 / 12.
  EXPECT_NEAR(su->scale(), std::sqrt(1 + std::log(32.0) / std::log(4096.0)), 1e-6);
  EXPECT_NEAR(su->scale(), 1.1902, 1e-4);
  auto expected = periods(10000.0, 4, 8);
  const std::vector<double> longFactor = {1.0, 2.5, 4, 16};
  // The long factors lengthen the periods 1, 10, 100, 1000 to 1, 25, 400 and 16000; the short
  // factors are all 1 and leave no trace.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] *= longFactor[i];
  expectFreqs(su->freqs(), expected);
  // Always the half-split pairing, whatever the traditional flag said; the
  // trailing features are neither scaled nor rotated.
  expectRotation(*layer, 10, halfSplitPairs(expected), su->scale(), 8);
}

TEST(SuScaledRoPE, ScaleIsOneUpToTheOriginalLengthOrTheGivenLongScale) {
  const std::vector<float> ones(4, 1.0f);
  // Equal lengths and a maximum below the original both mean that no stretching takes place, so
  // the length formula is not applied.
  EXPECT_EQ(SuScaledRoPE(8, 10000.0f, 4096, 4096, ones, ones).scale(), 1.0f);
  EXPECT_EQ(SuScaledRoPE(8, 10000.0f, 2048, 4096, ones, ones).scale(), 1.0f);
  EXPECT_EQ(SuScaledRoPE(8, 10000.0f, 131072, 4096, ones, ones, std::nullopt, 1.0f).scale(), 1.0f);
  // The last two arguments are the short and the long scale. A long scale replaces the formula,
  // and the short scale 3 given beside it has no influence.
  EXPECT_EQ(SuScaledRoPE(8, 10000.0f, 131072, 4096, ones, ones, 3.0f, 1.25f).scale(), 1.25f);

  // With scale 1 the layer is the plain rotation with its frequencies.
  SuScaledRoPE plain(8, 10000.0f, 4096, 4096, ones, {1, 2, 3, 4});
  auto expected = periods(10000.0, 4, 8);
  for (std::size_t i = 0; i < 4; ++i) expected[i] *= static_cast<double>(i + 1);
  expectRotation(plain, 8, halfSplitPairs(expected));
}

TEST(SuScaledRoPE, ShortFactorsAndShortScaleChangeNothing) {
  const std::vector<float> longFactor = {1, 2, 3, 4};
  SuScaledRoPE a(8, 10000.0f, 131072, 4096, {1, 1, 1, 1}, longFactor);
  SuScaledRoPE b(8, 10000.0f, 131072, 4096, {9, 8, 7, 6}, longFactor, 0.5f);
  // Position 11 is far inside the original length of 4096, and even there the long factors are
  // used. The comparison is exact, so the short settings may not enter the arithmetic in any way.
  const auto x = input(1, 2, 3, 8);
  EXPECT_EQ(a(x, std::int64_t{11}).toVector<float>(), b(x, std::int64_t{11}).toVector<float>());
}

TEST(SuScaledRoPE, SettingsThatCannotBeAppliedFailTheLoad) {
  const std::vector<float> ones(4, 1.0f);
  EXPECT_EQ(factoryError([&] { SuScaledRoPE(7, 10000.0f, 131072, 4096, ones, ones); }),
            "Invalid model configuration: SuScaledRoPE dimensions must be even, got 7");
  EXPECT_EQ(factoryError([&] {
              SuScaledRoPE(8, 10000.0f, 131072, 4096, ones, {1, 2, 3});
            }),
            "Invalid model configuration: long_factor must have 4 entries, got 3");
  // The logarithm of an original length of 1 is zero, so the length formula would divide by it.
  // The layer refuses instead of producing infinite features.
  EXPECT_EQ(factoryError([&] { SuScaledRoPE(8, 10000.0f, 131072, 1, ones, ones); }),
            "Invalid model configuration: SuScaledRoPE scale is not finite for original_max_position_embeddings 1");
  // One long factor applies to every pair.
  SuScaledRoPE single(8, 10000.0f, 4096, 4096, ones, {2.0f});
  auto expected = periods(10000.0, 4, 8);
  for (double& v : expected) v *= 2;
  expectFreqs(single.freqs(), expected);
}

// --- proportional, NTK alpha -------------------------------------------------

TEST(ProportionalRoPE, RotatesTheLeadingPartOfEachHalfAndPassesTheRestThrough) {
  auto layer =
      initializeRope(16, 10000.0f, false,
                     scaling(R"({"type": "proportional", "partial_rotary_factor": 0.5, "factor": 2})"), std::nullopt);
  auto* proportional = dynamic_cast<ProportionalRoPE*>(layer.get());
  ASSERT_NE(proportional, nullptr);
  EXPECT_EQ(proportional->rotatedDims(), 8);
  // Periods factor * base^(2i / full dims) for the 4 rotated pairs; feature
  // i of the first half pairs with feature i of the second half.
  auto p = periods(10000.0, 4, 16);
  // The exponent uses the full 16 dims and not the 8 rotated ones, so the periods are 1, 3.16, 10
  // and 31.6 before doubling. Using 8 would give 1, 10, 100 and 1000.
  for (double& v : p) v *= 2;
  expectFreqs(proportional->freqs(), p);
  std::vector<Pair> pairs;
  // Only features 0 to 3 and 8 to 11 turn. Features 4 to 7 and 12 to 15 lie inside the layer's
  // width but pass through, as do the four extra ones of the 20 wide input.
  for (int i = 0; i < 4; ++i) pairs.push_back({i, 8 + i, p[i]});
  expectRotation(*layer, 20, pairs);

  // Traditional pairs are adjacent within the gathered rotated features.
  ProportionalRoPE traditional(16, true, scaling(R"({"partial_rotary_factor": 0.5, "factor": 2})"), 10000.0f);
  // The gathered features are 0 to 3 followed by 8 to 11. Pairing neighbours in that list gives
  // (0, 1), (2, 3), (8, 9) and (10, 11) in the original numbering.
  expectRotation(traditional, 16, {{0, 1, p[0]}, {2, 3, p[1]}, {8, 9, p[2]}, {10, 11, p[3]}});
}

TEST(ProportionalRoPE, WidthFollowsThePartialFactorAndZeroRotatesNothing) {
  EXPECT_EQ(ProportionalRoPE(256, false, scaling(R"({"partial_rotary_factor": 0.25})"), 10000.0f).rotatedDims(), 64);
  EXPECT_EQ(ProportionalRoPE(256, false, std::nullopt, 10000.0f).rotatedDims(), 256);
  ProportionalRoPE none(16, false, scaling(R"({"partial_rotary_factor": 0})"), 10000.0f);
  EXPECT_EQ(none.rotatedDims(), 0);
  // With nothing to rotate there is no frequency array at all, so callers must test valid() before
  // reading it. Applying the layer still works and returns the input values.
  EXPECT_FALSE(none.freqs().valid());
  const auto x = input(1, 1, 2, 16);
  EXPECT_EQ(none(x, std::int64_t{5}).toVector<float>(), x.toVector<float>());
  // A factor of 2 would ask for 32 rotated features out of 16. An infinite one, tried next, has a
  // message of its own because no width can be computed from it.
  EXPECT_EQ(factoryError([] { ProportionalRoPE(16, false, scaling(R"({"partial_rotary_factor": 2})"), 10000.0f); }),
            "Invalid model configuration: ProportionalRoPE: partial_rotary_factor rotates more than 16 dimensions");
  EXPECT_EQ(factoryError([] { ProportionalRoPE(16, false, scaling(R"({"partial_rotary_factor": Infinity})"), 1.0f); }),
            "Invalid model configuration: ProportionalRoPE: partial_rotary_factor gives no finite rotated width");
}

TEST(DynamicNTKAlphaRoPE, RaisesTheBaseByAlphaToTheDOverDMinusTwo) {
  DynamicNTKAlphaRoPE layer(8, 10000.0f, 1000.0f, false);
  // For 8 dims the exponent is 8 / 6, and 1000 to that power is 10000. The adjusted base is
  // therefore 1e8, with periods 1, 100, 1e4 and 1e6.
  const double adjusted = 10000.0 * std::pow(1000.0, 8.0 / 6.0);
  expectFreqs(layer.freqs(), periods(adjusted, 4, 8));
  expectRotation(layer, 8, halfSplitPairs(periods(adjusted, 4, 8)));
  EXPECT_EQ(factoryError([] { DynamicNTKAlphaRoPE(9, 10000.0f, 2.0f, false); }),
            "Invalid model configuration: DynamicNTKAlphaRoPE dimensions must be even, got 9");
}

// --- factory failures and mrope ----------------------------------------------

TEST(RoPEFactory, SettingsItCannotHonourFailTheLoadWithTheirMessage) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"type": "dynamic", "factor": 2})", "Unsupported RoPE type: dynamic"},
      {R"({"rope_type": "su"})", "Unsupported RoPE type: su"},
      {R"({"type": "longrope", "short_factor": [1], "long_factor": [1]})",
       "longrope requires original_max_position_embeddings"},
      {R"({"type": "longrope", "original_max_position_embeddings": 4096, "long_factor": [1]})",
       "longrope requires short_factor"},
      {R"({"type": "longrope", "original_max_position_embeddings": 4096, "short_factor": [1], "long_factor": "x"})",
       "longrope requires long_factor"},
      {R"({"type": "mrope", "mrope_section": [16, 24]})", "mrope_section must contain three positive integers"},
      {R"({"type": "mrope", "mrope_section": 16})", "mrope_section must contain three positive integers"},
      {R"({"type": "yarn", "original_max_position_embeddings": 4096})", "YarnRoPE dimensions must be even, got 7"},
  };
  for (const auto& c : cases) {
    // The odd width is needed only by the case that expects it to be refused; the other cases use
    // 8 so that they fail for their own reason.
    const int dims = c.message.find("got 7") != std::string::npos ? 7 : 8;
    EXPECT_EQ(factoryError([&] { initializeRope(dims, 10000.0f, false, scaling(c.json), std::nullopt); }),
              "Invalid model configuration: " + c.message)
        << c.json;
  }
  // A base of 1 puts the YaRN band at infinity.
  EXPECT_EQ(factoryError([] { initializeRope(8, 1.0f, false, scaling(R"({"type": "yarn"})"), std::nullopt); }),
            "Invalid model configuration: YarnRoPE correction range is not finite");
}

TEST(RoPEFactory, MropeBuildsTheStandardLayerAndIgnoresSectionsOfOtherKinds) {
  // The factory refuses a numeric section without three entries but does not look at the sign, so
  // [0, 24, 24] builds. Text and a missing section are ignored. Compare validateMROPESection
  // below, which refuses all of these.
  for (const char* json :
       {R"({"type": "mrope", "mrope_section": [16, 24, 24]})", R"({"type": "mrope", "mrope_section": [0, 24, 24]})",
        R"({"type": "mrope", "mrope_section": "16,24,24"})", R"({"type": "mrope"})"}) {
    auto layer = initializeRope(8, 10000.0f, false, scaling(json), std::nullopt);
    auto* standard = dynamic_cast<RoPE*>(layer.get());
    ASSERT_NE(standard, nullptr) << json;
    EXPECT_EQ(standard->scale(), 1.0f);
  }
}

// --- validation --------------------------------------------------------------

TEST(RoPEValidation, EachRuleFailsWithItsMessageUnderTheContext) {
  struct Case {
    std::string json;
    std::string message;  // empty: accepted
  };
  // A one-element array and true pass as numeric, while text and longer arrays do not. A factor is
  // checked even without a type, but longrope's original length has to be whole, so 4096.5 is
  // reported like a missing one. The yarn row shows that a beta_fast which is text is let through.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"factor": 2})", ""},
      {R"({"type": "default"})", ""},
      {R"({"type": 3})", "type must be a string"},
      {R"({"rope_type": [1]})", "type must be a string"},
      // "type" decides even when "rope_type" would be fine.
      {R"({"type": 3, "rope_type": "llama3"})", "type must be a string"},
      {R"({"type": "dynamic"})", "unsupported type 'dynamic'"},
      {R"({"rope_type": "su"})", "unsupported type 'su'"},
      {R"({"type": "linear", "factor": "4"})", "factor must be numeric"},
      {R"({"type": "linear", "factor": [1, 2]})", "factor must be numeric"},
      {R"({"factor": "4"})", "factor must be numeric"},
      {R"({"type": "linear", "factor": true})", ""},
      {R"({"type": "llama3", "factor": 8, "low_freq_factor": [2]})", ""},
      {R"({"type": "llama3", "factor": 8, "low_freq_factor": true})", ""},
      {R"({"type": "llama3", "low_freq_factor": "2"})", "low_freq_factor must be numeric"},
      {R"({"type": "llama3", "low_freq_factor": [1, 2]})", "low_freq_factor must be numeric"},
      {R"({"type": "llama3", "high_freq_factor": "4"})", "high_freq_factor must be numeric"},
      {R"({"type": "llama3", "original_max_position_embeddings": "8192"})",
       "original_max_position_embeddings must be numeric"},
      {R"({"type": "longrope", "original_max_position_embeddings": 4096, "short_factor": [1], "long_factor": [2]})",
       ""},
      {R"({"type": "longrope", "original_max_position_embeddings": 4096.5, "short_factor": [1], "long_factor": [2]})",
       "longrope requires original_max_position_embeddings"},
      {R"({"type": "longrope", "original_max_position_embeddings": 4096, "long_factor": [2]})",
       "longrope requires numeric short_factor"},
      {R"({"type": "longrope", "original_max_position_embeddings": 4096, "short_factor": [1], "long_factor": "2"})",
       "longrope requires numeric long_factor"},
      {R"({"type": "mrope", "mrope_section": [16, 24, 24]})", ""},
      {R"({"type": "mrope"})", "mrope_section must be an array of integers"},
      {R"({"type": "yarn", "factor": 4, "beta_fast": "x"})", ""},
  };
  for (const auto& c : cases) {
    // The context is put between the fixed prefix and the rule's message, so that the reader of
    // the error can tell which configuration key is meant.
    const std::string expected =
        c.message.empty() ? "built" : "Invalid model configuration: Qwen3Configuration.rope_scaling: " + c.message;
    EXPECT_EQ(validation(scaling(c.json)), expected) << c.json;
  }
  // Having no dictionary is valid and means no scaling.
  EXPECT_EQ(validation(std::nullopt), "built");
}

TEST(RoPEValidation, ASuppliedSetOfTypesReplacesTheDefaultOne) {
  const auto config = scaling(R"({"type": "su"})");
  EXPECT_EQ(
      factoryError([&] {
        // The type "su" is refused under the default set and accepted here. The yarn case below
        // shows the other direction: a supplied set is not merged with the default one.
        validateRoPEConfiguration(config, "Phi3Configuration.rope_scaling", std::set<std::string>{"su", "longrope"});
      }),
      "built");
  EXPECT_EQ(factoryError([&] {
              validateRoPEConfiguration(scaling(R"({"type": "yarn"})"), "C.rope_scaling", std::set<std::string>{"su"});
            }),
            "Invalid model configuration: C.rope_scaling: unsupported type 'yarn'");
}

TEST(RoPEValidation, MropeSectionMustBeThreePositiveIntegers) {
  struct Case {
    std::optional<std::string> json;
    std::string message;
  };
  // Values read as whole numbers but with the wrong count or sign get the message about three
  // positive integers, and so does a bare 16. Decimals such as 16.0, text, a missing key and a
  // missing dictionary get the one about an array of integers.
  const std::vector<Case> cases = {
      {R"({"mrope_section": [16, 24, 24]})", ""},
      {R"({"mrope_section": [16, 24]})", "mrope_section must contain three positive integers"},
      {R"({"mrope_section": [0, 32, 32]})", "mrope_section must contain three positive integers"},
      {R"({"mrope_section": 16})", "mrope_section must contain three positive integers"},
      {R"({"mrope_section": [16.0, 24.0, 24.0]})", "mrope_section must be an array of integers"},
      {R"({"mrope_section": "16"})", "mrope_section must be an array of integers"},
      {"{}", "mrope_section must be an array of integers"},
      {std::nullopt, "mrope_section must be an array of integers"},
  };
  for (const auto& c : cases) {
    std::optional<RoPEScalingConfig> config;
    if (c.json) config = scaling(*c.json);
    EXPECT_EQ(factoryError([&] { validateMROPESection(config, "Qwen2VLConfiguration"); }),
              c.message.empty() ? "built" : "Invalid model configuration: Qwen2VLConfiguration: " + c.message)
        << c.json.value_or("no dictionary");
  }
}

// --- applying at a cache's position -------------------------------------------

namespace {
// Stands for a batch whose rows are at different positions. Overriding positionOffset is enough,
// because applyRotaryPosition has to take its start from there; the two entries require an input
// with batch size 2.
class PerRowCache : public BaseKVCache {
 public:
  RoPEOffset positionOffset() const override {
    return RoPEOffset::batch(arrays::Array(std::vector<std::int32_t>{4, 30}, {2}));
  }
};
}  // namespace

TEST(ApplyRotaryPosition, StartsWhereTheCacheOrOffsetSaysAndAtZeroWithout) {
  RoPE layer(8, false, 10000.0f, 1.0f);
  const auto pairs = halfSplitPairs(periods(10000.0, 4, 8));
  const auto x = input(2, 1, 3, 8);

  // The cast gives the null pointer the cache type, which selects the overload for caches. Without
  // a cache the first row sits at position 0.
  expectNear(applyRotaryPosition(layer, x, static_cast<const KVCache*>(nullptr)).toVector<float>(),
             reference(x, pairs, {0, 0}), 1e-5, "no cache");
  expectNear(applyRotaryPosition(layer, x, std::optional<RoPEOffset>()).toVector<float>(), reference(x, pairs, {0, 0}),
             1e-5, "no offset");
  BaseKVCache cache;
  // All batch rows share this one number, so both start at 17 and run to 19.
  cache.setOffset(17);
  expectNear(applyRotaryPosition(layer, x, &cache).toVector<float>(), reference(x, pairs, {17, 17}), 1e-5, "cache");
  PerRowCache rows;
  // Batch row 0 covers positions 4 to 6 and batch row 1 covers 30 to 32, so collapsing the offsets
  // to a single value would be noticed.
  expectNear(applyRotaryPosition(layer, x, &rows).toVector<float>(), reference(x, pairs, {4, 30}), 1e-5,
             "per-row cache");
  expectNear(applyRotaryPosition(layer, x, RoPEOffset::scalar(6)).toVector<float>(), reference(x, pairs, {6, 6}), 1e-5,
             "scalar offset");
}
