/*
 * Checks bicubic and nearest resizing of [batch, channels, height, width] pictures, from the
 * argument calculation down to the shared kernels. Bicubic results are compared with a slow
 * double-precision version that visits one output pixel at a time, over a table of sizes and
 * factors. Further tests pin single properties with small pictures whose answers can be worked out
 * by hand: corners, borders, filter width, rounding of sizes and element types. The rest covers
 * refused calls, thread group sizes and the kernel manager shared between threads.
 */
#include "shared/TestArrays.hpp"
#include <LMCommon/layers/InterpolationUtils.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
using arrays::Shape;

namespace {

// The cubic convolution weight (a = -0.5), written out term by term.
double referenceCubicWeight(double d) {
  // The absolute value makes the weight symmetric around the sample.
  const double a = -0.5, x = std::abs(d);
  // Gives 1 at distance 0 and 0 at distance 1, so a sample that falls on a pixel takes that pixel
  // alone.
  if (x <= 1) return (a + 2) * std::pow(x, 3) - (a + 3) * std::pow(x, 2) + 1;
  // This outer part is negative between 1 and 2, for example -0.0625 at 1.5, so results can lie
  // outside the range of the source values.
  if (x < 2) return a * std::pow(x, 3) - 5 * a * std::pow(x, 2) + 8 * a * x - 4 * a;
  return 0;
}

// The factors are kept apart from the output size because rounding down can make them disagree: a
// factor of 1.5 on 5 rows gives 7 rows, a ratio of 1.4. The factors decide the filter width, the
// sizes decide the coordinates.
struct BicubicReferenceRequest {
  std::int64_t outH = 0, outW = 0;
  bool alignCorners = false, antialias = false;
  // The requested factors, or out / in when a size was given.
  double scaleH = 1, scaleW = 1;
};

// One output pixel at a time, in double precision: the source coordinate,
// the window of support (times the filter scale when antialiasing), the
// weights over the window cut to the image, then the renormalised sum.
std::vector<double> referenceBicubic(const std::vector<double>& in, std::int64_t planes, std::int64_t inH,
                                     std::int64_t inW, const BicubicReferenceRequest& r) {
  // One shrinking axis is enough to switch antialiasing on, but each axis has its own filter
  // scale. Going from 9 x 20 to 9 x 6 leaves the row scale at 1 and makes the column scale 20 / 6
  // = 3.33.
  const bool shrinking = std::min(r.scaleH, r.scaleW) < 1;
  const bool aa = r.antialias && shrinking;
  const double fsH = r.antialias && r.scaleH < 1 ? 1 / r.scaleH : 1;
  const double fsW = r.antialias && r.scaleW < 1 ? 1 / r.scaleW : 1;
  // Both output sides must exceed 1, since the aligned formula divides by outH - 1 and outW - 1.
  // One side of 1 therefore turns alignment off for both axes.
  const bool align = r.alignCorners && r.outH > 1 && r.outW > 1;
  std::vector<double> out;
  for (std::int64_t p = 0; p < planes; ++p)
    for (std::int64_t yo = 0; yo < r.outH; ++yo)
      for (std::int64_t xo = 0; xo < r.outW; ++xo) {
        // Aligned, the last output row lands on the last source row: for 4 to 7 rows, 6 · 3 / 6 =
        // 3. Otherwise pixel centres are matched: for 2 to 4 rows, row 0 samples at 0.5 / 4 · 2 -
        // 0.5 = -0.25.
        const double yIn = align ? yo * double(inH - 1) / double(r.outH - 1) : (yo + 0.5) / r.outH * inH - 0.5;
        const double xIn = align ? xo * double(inW - 1) / double(r.outW - 1) : (xo + 0.5) / r.outW * inW - 0.5;
        const double supH = aa ? 2 * fsH : 2, supW = aa ? 2 * fsW : 2;
        // The range is half open and cut to the picture. A sample at 2.5 with support 2 covers
        // pixels 1 to 4; one at -0.25 in a picture of two rows would start at -2 and is cut to
        // rows 0 and 1.
        const auto y0 = std::max<std::int64_t>(0, std::int64_t(std::floor(yIn - supH)) + 1);
        const auto y1 = std::min<std::int64_t>(inH, std::int64_t(std::floor(yIn + supH)) + 1);
        const auto x0 = std::max<std::int64_t>(0, std::int64_t(std::floor(xIn - supW)) + 1);
        const auto x1 = std::min<std::int64_t>(inW, std::int64_t(std::floor(xIn + supW)) + 1);
        double sum = 0, weights = 0;
        for (std::int64_t y = y0; y < y1; ++y)
          for (std::int64_t x = x0; x < x1; ++x) {
            // Dividing the distance by the filter scale stretches the curve over the widened
            // window, so it still reaches zero at the window's edge.
            const double wy = aa ? referenceCubicWeight((y - yIn) / fsH) : referenceCubicWeight(y - yIn);
            const double wx = aa ? referenceCubicWeight((x - xIn) / fsW) : referenceCubicWeight(x - xIn);
            sum += in[std::size_t((p * inH + y) * inW + x)] * wy * wx;
            weights += wy * wx;
          }
        // Cutting the window leaves weights that no longer add up to 1, so the sum is divided by
        // their total. The threshold keeps a total near zero from being used as a divisor.
        out.push_back(weights > 1e-8 ? sum / weights : sum);
      }
  return out;
}

std::vector<double> interpolationValuesOf(const Array& a) {
  const auto f = TestArrays::floatsOf(a);
  return std::vector<double>(f.begin(), f.end());
}

// Values are drawn as floats and cast afterwards, so the same seed gives the same picture in each
// type, apart from rounding.
Array randomInterpolationImage(Shape shape, unsigned seed, Dtype dtype = Dtype::Float32) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(static_cast<std::size_t>(arrays::shapeSize(shape)));
  for (float& f : v) f = u(random);
  return Array(v, shape).astype(dtype);
}

// A size mismatch ends the helper before the loop, which indexes both vectors with the same i.
void expectInterpolationClose(const Array& got, const std::vector<double>& want, double tol) {
  const auto g = TestArrays::floatsOf(got);
  ASSERT_EQ(g.size(), want.size());
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], want[i], tol) << "at " << i;
}

// Each case sets either a size or a factor and leaves the other empty; the test body reads the
// factor only when there is no size. The name also becomes part of the test's name, so it must be
// unique and free of spaces.
struct BicubicCase {
  const char* name;
  Shape input;
  std::optional<InterpolationSize> size;
  std::optional<InterpolationScale> factor;
  bool alignCorners, antialias;
};

class BicubicAgainstReference : public testing::TestWithParam<BicubicCase> {};

TEST_P(BicubicAgainstReference, MatchesThePixelByPixelDefinition) {
  const BicubicCase c = GetParam();
  const Array x = randomInterpolationImage(c.input, 7);
  const Array y = bicubicInterpolate(x, c.size, c.factor, c.alignCorners, c.antialias);
  const std::int64_t inH = c.input[2], inW = c.input[3];
  BicubicReferenceRequest r;
  r.alignCorners = c.alignCorners;
  r.antialias = c.antialias;
  if (c.size) {
    r.outH = c.size->first;
    r.outW = c.size->second;
    // The ratio is formed in float and only then widened, so the reference works with a
    // single-precision factor, the type in which the kernel parameters are held.
    r.scaleH = double(float(r.outH) / float(inH));
    r.scaleW = double(float(r.outW) / float(inW));
  } else {
    // The conversion to an integer drops the fraction: 1.5 · 5 = 7.5 gives 7 rows.
    r.outH = std::int64_t(c.factor->first * float(inH));
    r.outW = std::int64_t(c.factor->second * float(inW));
    r.scaleH = c.factor->first;
    r.scaleW = c.factor->second;
  }
  ASSERT_EQ(y.shape(), (Shape{c.input[0], c.input[1], r.outH, r.outW}));
  // Batch and channels are folded into one count of planes, as the resize treats each plane on its
  // own.
  expectInterpolationClose(y, referenceBicubic(interpolationValuesOf(x), c.input[0] * c.input[1], inH, inW, r), 2e-5);
}

// Covers enlarging, shrinking on one or both axes, with and without antialiasing, and corner
// alignment, including the single output row that disables it. The strongest reduction, 40 to 3
// rows, stretches the support from 2 to 2 · 40 / 3 = 26.7 pixels.
INSTANTIATE_TEST_SUITE_P(
    Resizes, BicubicAgainstReference,
    testing::Values(
        BicubicCase{"SameSize", {1, 2, 5, 7}, InterpolationSize{5, 7}, std::nullopt, false, false},
        BicubicCase{"Upscale2x2To4x4", {1, 1, 2, 2}, InterpolationSize{4, 4}, std::nullopt, false, false},
        BicubicCase{"HalveWithAntialias", {2, 3, 16, 12}, std::nullopt, InterpolationScale{0.5f, 0.5f}, false, true},
        BicubicCase{
            "HalveWithoutAntialias", {1, 2, 16, 12}, std::nullopt, InterpolationScale{0.5f, 0.5f}, false, false},
        BicubicCase{"ShrinkOneAxisAntialias", {1, 1, 9, 20}, InterpolationSize{9, 6}, std::nullopt, false, true},
        BicubicCase{"AlignCornersUpscale", {1, 2, 4, 5}, InterpolationSize{7, 9}, std::nullopt, true, false},
        BicubicCase{"AlignCornersSingleRow", {1, 1, 4, 5}, InterpolationSize{1, 9}, std::nullopt, true, false},
        BicubicCase{"FactorOneAndAHalf", {1, 1, 5, 4}, std::nullopt, InterpolationScale{1.5f, 1.5f}, false, false},
        BicubicCase{"LargeShrinkAntialias", {1, 1, 40, 40}, InterpolationSize{3, 5}, std::nullopt, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(BicubicInterpolate, SameSizeWithoutCornerAlignmentReturnsTheSource) {
  const Array x = randomInterpolationImage({2, 3, 6, 5}, 3);
  // With equal sizes each sample falls on a pixel, where the weight is 1 and the neighbours at
  // whole distances weigh 0. The tolerance covers float rounding only.
  expectInterpolationClose(bicubicInterpolate(x, InterpolationSize{6, 5}, std::nullopt), interpolationValuesOf(x),
                           1e-5);
  expectInterpolationClose(bicubicInterpolate(x, 1.0f), interpolationValuesOf(x), 1e-5);
}

TEST(BicubicInterpolate, AntialiasWidensTheFilterOnlyWhenShrinking) {
  // Halving: filter scale 2 on both axes, support 2 stretched to 4.
  const auto halve =
      bicubicInterpolationArguments({1, 1, 16, 16}, std::nullopt, InterpolationScale{0.5f, 0.5f}, false, true);
  // The fourth entry switches antialiasing on, the next two are the filter scales, and the last is
  // the support before stretching.
  EXPECT_EQ(halve.params, (std::array<float, 7>{0.5f, 0.5f, 0, 1, 2, 2, 2}));
  // The order is batch, channels, input height and width, then output height and width.
  EXPECT_EQ(halve.dims, (std::array<std::int32_t, 6>{1, 1, 16, 16, 8, 8}));

  // A source pixel 2.5 output-scaled pixels from a sample counts only with
  // the widened filter: an impulse in column 0 reaches output column 1
  // (source coordinate 2.5) with antialiasing and not without.
  std::vector<float> impulse(16, 0.0f);
  impulse[0] = 1;
  const Array row(impulse, Shape{1, 1, 1, 16});
  // In the wide filter the impulse lies at distance 2.5 / 2 = 1.25, where the weight is about
  // -0.07. The result is therefore negative and is tested by its absolute value. The narrow window
  // around 2.5 starts at column 1 and misses the impulse.
  const auto wide = TestArrays::floatsOf(bicubicInterpolate(row, InterpolationSize{1, 8}, std::nullopt, false, true));
  const auto narrow = TestArrays::floatsOf(bicubicInterpolate(row, InterpolationSize{1, 8}, std::nullopt));
  EXPECT_GT(std::fabs(wide[1]), 1e-3f);
  EXPECT_EQ(narrow[1], 0.0f);

  // Upscaling with antialiasing requested is upscaling without it.
  const auto up = bicubicInterpolationArguments({1, 1, 4, 4}, InterpolationSize{8, 6}, std::nullopt, false, true);
  // The request for antialiasing is dropped and both filter scales stay at 1, because neither axis
  // shrinks.
  EXPECT_EQ(up.params[3], 0.0f);
  EXPECT_EQ(up.params[4], 1.0f);
  EXPECT_EQ(up.params[5], 1.0f);
  const Array x = randomInterpolationImage({1, 2, 4, 4}, 5);
  EXPECT_EQ(TestArrays::floatsOf(bicubicInterpolate(x, InterpolationSize{8, 6}, std::nullopt, false, true)),
            TestArrays::floatsOf(bicubicInterpolate(x, InterpolationSize{8, 6}, std::nullopt, false, false)));
}

TEST(BicubicInterpolate, AlignCornersWithASingleOutputRowUsesHalfPixelCentres) {
  const Array x = randomInterpolationImage({1, 2, 4, 5}, 9);
  // Exact equality is expected: with one output row the alignment request must lead to the same
  // calculation as no request at all.
  EXPECT_EQ(TestArrays::floatsOf(bicubicInterpolate(x, InterpolationSize{1, 9}, std::nullopt, true)),
            TestArrays::floatsOf(bicubicInterpolate(x, InterpolationSize{1, 9}, std::nullopt, false)));
  // With both sides above 1 the corners are the source's corners.
  const auto aligned = TestArrays::floatsOf(bicubicInterpolate(x, InterpolationSize{7, 9}, std::nullopt, true));
  const auto src = TestArrays::floatsOf(x);
  // Both indices stay in the first of the two channels: 7 · 9 - 1 is its last output pixel and 4 ·
  // 5 - 1 its last source pixel.
  EXPECT_NEAR(aligned[0], src[0], 1e-6f);
  EXPECT_NEAR(aligned[7 * 9 - 1], src[4 * 5 - 1], 1e-6f);
}

TEST(BicubicInterpolate, UpscaleCornersSampleAtMinusAQuarterWithRenormalisedWeights) {
  const Array x(std::vector<float>{1, 2, 3, 4}, Shape{1, 1, 2, 2});
  const auto y = TestArrays::floatsOf(bicubicInterpolate(x, InterpolationSize{4, 4}, std::nullopt));
  // Corner sample at -0.25 on both axes: rows and columns 0 and 1 at
  // distances 0.25 and 1.25 weigh w(0.25) and w(1.25), divided by their sum.
  const double w0 = referenceCubicWeight(0.25), w1 = referenceCubicWeight(1.25);
  // The weights are 0.8672 and -0.0703 with a sum of 0.7969, so a is about 1.088 and b about
  // -0.088. The corner then comes to about 0.735, below the smallest source value of 1.
  const double a = w0 / (w0 + w1), b = w1 / (w0 + w1);
  EXPECT_NEAR(y[0], a * a * 1 + a * b * (2 + 3) + b * b * 4, 1e-5);
  // A constant picture stays constant up to the borders.
  for (float v : TestArrays::floatsOf(
           bicubicInterpolate(arrays::full({1, 1, 3, 5}, Array(2.5f)), InterpolationSize{7, 4}, std::nullopt)))
    EXPECT_NEAR(v, 2.5f, 1e-5f);
}

TEST(NearestInterpolate, TakesTheFloorOfTheScaledPosition) {
  // Columns hold their index, rows ten times theirs.
  std::vector<float> v;
  // A value such as 12 names row 1 and column 2, so a wrong pick shows which source pixel was
  // read.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) v.push_back(float(10 * r + c));
  const Array x(v, Shape{1, 1, 3, 4});
  // Rows step by 3 / 2 and columns by 4 / 3, so output row 1 reads row floor(1.5) = 1 and columns
  // 0, 1 and 2 read columns 0, floor(1.33) and floor(2.67).
  EXPECT_EQ(TestArrays::floatsOf(nearestInterpolate(x, InterpolationSize{2, 3}, std::nullopt)),
            (std::vector<float>{0, 1, 2, 10, 11, 12}));
  // Three rows times 1.5 is 4.5, which is cut to 4, while four columns give exactly 6.
  const Array up = nearestInterpolate(x, 1.5f);
  EXPECT_EQ(up.shape(), (Shape{1, 1, 4, 6}));
  EXPECT_EQ(TestArrays::floatsOf(up)[6 * 3 + 5], 23.0f);  // row floor(3 · 0.75) = 2, column floor(5 · 4/6) = 3
}

TEST(Interpolate, AFactorOfOneAndAHalfOnAHeightOfFiveGivesSeven) {
  for (const auto& args :
       {bicubicInterpolationArguments({1, 1, 5, 4}, std::nullopt, InterpolationScale{1.5f, 1.5f}, false, false),
        nearestInterpolationArguments({1, 1, 5, 4}, std::nullopt, InterpolationScale{1.5f, 1.5f})}) {
    // Entries 4 and 5 are the output height and width. Both argument builders must round alike, or
    // the two resizes would give different shapes for one factor.
    EXPECT_EQ(args.dims[4], 7);
    EXPECT_EQ(args.dims[5], 6);
  }
  EXPECT_EQ(nearestInterpolate(arrays::zeros({1, 2, 5, 4}), 1.5f).shape(), (Shape{1, 2, 7, 6}));
}

TEST(Interpolate, SixteenBitInputsComeBackInTheirType) {
  for (Dtype dtype : {Dtype::Float16, Dtype::BFloat16, Dtype::Float32}) {
    const Array x = randomInterpolationImage({1, 2, 6, 6}, 4, dtype);
    // Builds the expected result by widening, resizing and casting back. Exact equality with the
    // direct call shows that the 16-bit types are resized at float precision and rounded once at
    // the end.
    const Array viaFloat = bicubicInterpolate(x.astype(Dtype::Float32), InterpolationSize{3, 4}, std::nullopt);
    const Array y = bicubicInterpolate(x, InterpolationSize{3, 4}, std::nullopt);
    EXPECT_EQ(y.dtype(), dtype);
    EXPECT_EQ(TestArrays::floatsOf(y), TestArrays::floatsOf(viaFloat.astype(dtype)));
    const Array n = nearestInterpolate(x, 0.5f);
    EXPECT_EQ(n.dtype(), dtype);
    EXPECT_EQ(TestArrays::floatsOf(n), TestArrays::floatsOf(nearestInterpolate(x.astype(Dtype::Float32), 0.5f)));
  }
}

TEST(Interpolate, RefusedCallsThrowBeforeAllocating) {
  const Array x = randomInterpolationImage({1, 3, 8, 8}, 1, Dtype::BFloat16);
  const Array flat = randomInterpolationImage({3, 8, 8}, 1);
  // The calls are stored as closures so that they run inside the try block below. They capture the
  // pictures by reference, which must outlive the list.
  struct Refused {
    std::function<Array()> call;
    const char* text;
  };
  const std::vector<Refused> calls{
      {[&] { return bicubicInterpolate(x, std::nullopt, std::nullopt); },
       "Either size or scaleFactor must be specified"},
      {[&] { return nearestInterpolate(x, std::nullopt, std::nullopt); },
       "Either size or scaleFactor must be specified"},
      {[&] {
         return bicubicInterpolate(flat, InterpolationSize{4, 4}, std::nullopt);
       },
       "four-dimensional"},
      {[&] { return nearestInterpolate(flat, 2.0f); }, "four-dimensional"},
      {[&] {
         return bicubicInterpolate(x, InterpolationSize{0, 4}, std::nullopt);
       },
       "is not a positive size"},
      {[&] { return nearestInterpolate(x, 0.1f); }, "is not a positive size"},
      {[&] { return bicubicInterpolate(x, -2.0f); }, "is not a positive size"},
      {[&] { return bicubicInterpolate(x, std::nanf("")); }, "not finite"},
      {[&] { return nearestInterpolate(x, INFINITY); }, "not finite"},
  };
  for (const auto& c : calls) {
    arrays::resetPeakMemory();
    // The baseline is taken after the peak is reset and before the call. A peak equal to it
    // afterwards means that the refused call allocated nothing on its way to the error.
    const std::size_t before = arrays::getActiveMemory();
    try {
      c.call();
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const arrays::ArrayError& e) {
      // The table holds only a telling part of each message.
      EXPECT_THAT(e.what(), testing::HasSubstr(c.text));
    }
    EXPECT_EQ(arrays::getPeakMemory(), before) << c.text;
  }
  try {
    bicubicInterpolate(x, std::nullopt, std::nullopt);
  } catch (const arrays::ArrayError& e) {
    // Pins the whole message, where the table above accepts it as part of a longer text.
    EXPECT_STREQ(e.what(), "Either size or scaleFactor must be specified");
  }
}

TEST(InterpolationThreadGroup, PowersOfTwoWithinTheLimits) {
  struct Case {
    int w, h;
    InterpolationThreadGroup want;
  };
  // Sides that are not powers of two are replaced, as 5 x 7 becomes 8 x 8, and sides of 1 or 2
  // come out as 8. A zero or negative side gives the same 32 x 32 group that many large pictures
  // get.
  for (const Case& c : std::vector<Case>{{300, 200, {32, 32, 1}},
                                         {5, 7, {8, 8, 1}},
                                         {0, 10, {32, 32, 1}},
                                         {10, -1, {32, 32, 1}},
                                         {64, 64, {32, 32, 1}},  // equal sides: the width is halved first
                                         {128, 128, {32, 32, 1}},
                                         {2048, 2, {512, 8, 1}},
                                         {1, 5000, {8, 1024, 1}}})
    EXPECT_EQ(interpolationThreadGroup(c.w, c.h), c.want) << c.w << " x " << c.h;
  EXPECT_EQ(interpolationThreadGroup(2048, 1024), (InterpolationThreadGroup{32, 32, 1}));
}

TEST(InterpolationKernelManager, OneSharedManagerHoldsBothNamedKernels) {
  std::vector<const InterpolationKernelManager*> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the vector is never resized, so no lock is needed.
  // The slots are read only after the joins below.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &InterpolationKernelManager::shared(); });
  for (auto& t : threads) t.join();
  for (const auto* m : seen) EXPECT_EQ(m, &InterpolationKernelManager::shared());
  const auto& m = InterpolationKernelManager::shared();
  EXPECT_EQ(m.bicubicKernel().name, "bicubic_interpolation_antialias");
  EXPECT_EQ(m.bicubicKernel().inputNames, (std::vector<std::string>{"input", "dims", "params"}));
  EXPECT_EQ(m.nearestKernel().name, "nearest_interpolation");
  EXPECT_EQ(m.nearestKernel().inputNames, (std::vector<std::string>{"input", "dims"}));
  EXPECT_EQ(m.nearestKernel().outputName, "output");
  // A kernel refuses inputs that do not match their "dims".
  const Array dims(std::vector<std::int32_t>{1, 1, 2, 2, 3, 3});
  // These dims describe 1 · 1 · 2 · 2 = 4 input values, so five are refused. Four in a flat array
  // are accepted, and the output has 3 · 3 = 9 values.
  EXPECT_THROW(m.nearestKernel().run({arrays::zeros({5}), dims}), arrays::ArrayError);
  EXPECT_EQ(m.nearestKernel().run({arrays::ones({4}), dims}).size(), 9);
}

}  // namespace
