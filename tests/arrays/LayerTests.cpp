/*
 * Checks linear and embedding layers, plain and quantised, against matrix products worked out in
 * double with plain loops. Each test draws inputs from fixed random keys, loads the weights
 * through update(), runs the layer and turns the results into row-major doubles with values().
 * Float layers are then held to a small tolerance, while quantised products get a bound worked out
 * from the weights and activations themselves. One test instead asks for exact equality with
 * quantizedMatmul, because there both sides should do the same arithmetic.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace arrays;
using namespace arrays::nn;

namespace {

// Row-major float copy of any array.
std::vector<double> values(const Array& a) {
  // The cast lets one toVector<float> serve every dtype used here. Widening bfloat16 to float and
  // float to double loses nothing, so callers may still compare the results exactly.
  std::vector<float> f = contiguous(astype(a, Dtype::Float32)).toVector<float>();
  return {f.begin(), f.end()};
}

// y[r, o] = sum_k x[r, k] w[o, k] (+ b[o]) in double.
std::vector<double> referenceLinear(const std::vector<double>& x, const std::vector<double>& w,
                                    const std::vector<double>& b, std::int64_t rows, std::int64_t in,
                                    std::int64_t out) {
  std::vector<double> y(rows * out);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t o = 0; o < out; ++o) {
      // An empty b means the layer has no bias, so callers pass an empty vector instead of zeros.
      double s = b.empty() ? 0.0 : b[o];
      // w holds one row per output, [out, in], which is the layout of the layer's weight. An
      // embedding table of [count, dims] fits unchanged, with count as the outputs.
      for (std::int64_t k = 0; k < in; ++k) s += x[r * in + k] * w[o * in + k];
      y[r * out + o] = s;
    }
  return y;
}

// |got - want| <= tol × (1 + max |want|): quantised products may round their
// activations to 8 bits, so their error scales with the size of the sums.
void expectNearDoubles(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  // The size check must stop the helper, since the loop below indexes want by positions of got. An
  // ASSERT leaves only this function, so the calling test carries on after a failure.
  ASSERT_EQ(got.size(), want.size());
  double largest = 0;
  for (double w : want) largest = std::max(largest, std::abs(w));
  // With tol 1e-4 and a largest |want| of 19, each element may be off by 1e-4 * 20 = 2e-3.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol * (1 + largest)) << "at " << i;
}

// Decoding products may quantise each group of activations to int8, which
// moves each activation by at most max|x in group| / 254 while the bias term
// uses exact sums: the error of one output is bounded by
// sum_k |w_k - bias_group| * max|x_group| / 254, plus float rounding.
void expectWithinActivationRounding(const std::vector<double>& got, const std::vector<double>& want,
                                    const std::vector<double>& x, const std::vector<double>& w,
                                    const std::vector<double>& groupBiases, std::int64_t rows, std::int64_t in,
                                    std::int64_t out, std::int64_t groupSize, double rounding) {
  // Assumes that in is a multiple of groupSize. groupBiases is then [out, groups], read below as o
  // * groups + g.
  const std::int64_t groups = in / groupSize;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t o = 0; o < out; ++o) {
      double bound = 0;
      for (std::int64_t g = 0; g < groups; ++g) {
        // The group's largest activation sets the rounding step for the whole group, so it has to
        // be known before any weight adds to the bound. With xmax 2.54, a weight lying 1 away from
        // its group bias adds 2.54 / 254 = 0.01.
        double xmax = 0;
        for (std::int64_t k = g * groupSize; k < (g + 1) * groupSize; ++k)
          xmax = std::max(xmax, std::abs(x[r * in + k]));
        for (std::int64_t k = g * groupSize; k < (g + 1) * groupSize; ++k)
          bound += std::abs(w[o * in + k] - groupBiases[o * groups + g]) * xmax / 254.0;
      }
      double expected = want[r * out + o];
      // The second term covers float rounding, which the activation bound leaves out and which
      // would matter when a group's activations are all near zero.
      EXPECT_NEAR(got[r * out + o], expected, bound + rounding * (1 + std::abs(expected))) << r << "," << o;
    }
}

TEST(Layers, LinearMatchesReferenceWithAndWithoutBias) {
  for (bool bias : {false, true}) {
    Linear lin(64, 24, bias);
    std::map<std::string, Array> w{{"weight", random::normal({24, 64}, float32, 0, 1, random::key(1))}};
    if (bias) w["bias"] = random::normal({24}, float32, 0, 1, random::key(2));
    lin.update(w);
    // The two leading axes are batch axes: 2 * 3 gives the 6 rows that the flat reference works
    // on, while the layer must keep them in its output shape.
    Array x = random::normal({2, 3, 64}, float32, 0, 1, random::key(3));
    Array y = lin(x);
    EXPECT_EQ(y.shape(), (Shape{2, 3, 24}));
    expectNearDoubles(
        values(y),
        referenceLinear(values(x), values(w["weight"]), bias ? values(w["bias"]) : std::vector<double>{}, 6, 64, 24),
        1e-4);
  }
}

TEST(Layers, EmbeddingTakesRowsAndTiedHeadUsesTranspose) {
  Embedding emb(10, 8);
  Array table = random::normal({10, 8}, float32, 0, 1, random::key(4));
  emb.update({{"weight", table}});
  // Id 3 appears twice and 9 is the last row, so the lookup has to cope with repeats and with the
  // upper end of the table.
  Array ids(std::vector<std::int32_t>{3, 0, 9, 3}, Shape{2, 2});
  Array rows = emb(ids);
  ASSERT_EQ(rows.shape(), (Shape{2, 2, 8}));
  std::vector<double> t = values(table), r = values(rows);
  const int want[] = {3, 0, 9, 3};
  // A lookup copies rows without arithmetic, so exact equality is right here.
  for (int i = 0; i < 4; ++i)
    for (int d = 0; d < 8; ++d) EXPECT_EQ(r[i * 8 + d], t[want[i] * 8 + d]);
  Array x = random::normal({5, 8}, float32, 0, 1, random::key(5));
  // The tied head multiplies by the transposed table: 8 features in, one score for each of the 10
  // rows out.
  expectNearDoubles(values(emb.asLinear(x)), referenceLinear(values(x), t, {}, 5, 8, 10), 1e-4);
  // Ids must be integers; a float array is refused instead of being rounded.
  EXPECT_THROW(emb(Array(std::vector<float>{1.0f})), ArrayError);
}

// The quantised layers compute with the dequantized weights: compare them
// against the float layer built from those same weights.
TEST(Layers, QuantizedLinearMatchesDequantizedReference) {
  struct Case {
    int groupSize, bits;
    bool bias;
    Dtype dtype;
  };
  // With 128 inputs the cases have 2, 4, 2 and 1 groups per row. They also mix 3, 4 and 8 bits,
  // both bias settings and a bfloat16 layer.
  for (const Case& c : {Case{64, 4, false, float32}, Case{32, 8, true, float32}, Case{64, 4, true, bfloat16},
                        Case{128, 3, false, float32}}) {
    SCOPED_TRACE(testing::Message() << c.groupSize << "/" << c.bits << " " << dtypeName(c.dtype));
    const std::int64_t in = 128, out = 40;
    Array w = random::normal({out, in}, c.dtype, 0, 1, random::key(6));
    auto [wq, scales, biases] = quantize(w, c.groupSize, c.bits);
    QuantizationSettings s{c.groupSize, c.bits, QuantizationMode::affine};
    QuantizedLinear q(in, out, c.bias, s);
    std::map<std::string, Array> params{{"weight", wq}, {"scales", scales}, {"biases", biases}};
    Array bias = random::normal({out}, c.dtype, 0, 1, random::key(7));
    if (c.bias) params["bias"] = bias;
    q.update(params);
    Array x = random::normal({3, in}, c.dtype, 0, 1, random::key(8));
    Array y = q(x);
    EXPECT_EQ(y.dtype(), c.dtype);
    EXPECT_EQ(y.shape(), (Shape{3, out}));
    // The reference uses the weights after the quantise and dequantise round trip, so the error of
    // quantising w itself does not count against the layer.
    std::vector<double> ref = referenceLinear(values(x), values(dequantize(wq, scales, biases, c.groupSize, c.bits)),
                                              c.bias ? values(bias) : std::vector<double>{}, 3, in, out);
    // bfloat16 keeps only 8 significant bits, hence the rounding allowance of 2e-2 instead of
    // 1e-3.
    expectWithinActivationRounding(values(y), ref, values(x),
                                   values(dequantize(wq, scales, biases, c.groupSize, c.bits)), values(biases), 3, in,
                                   out, c.groupSize, c.dtype == bfloat16 ? 2e-2 : 1e-3);
  }
}

// The layer keeps its scales arranged for decoding beside the weights: new
// weights (a second load, an adapter fused in) must be what the next
// product uses, not the arrangement of the old ones.
TEST(Layers, QuantizedLinearUsesWeightsLoadedAfterItsFirstProduct) {
  const std::int64_t in = 128, out = 24;
  QuantizedLinear q(in, out, false, {64, 4, QuantizationMode::affine});
  const Array x = random::normal({1, in}, float32, 0, 1, random::key(21));
  // Both rounds go through the same q. The product in the first round gives the layer a chance to
  // arrange its scales, and the second round fails if that arrangement outlives the update.
  for (std::uint64_t seed : {22u, 23u}) {
    auto [wq, scales, biases] = quantize(random::normal({out, in}, float32, 0, 1, random::key(seed)), 64, 4);
    q.update({{"weight", wq}, {"scales", scales}, {"biases", biases}});
    EXPECT_EQ(q(x).toVector<float>(), quantizedMatmul(x, wq, scales, biases, true, 64, 4).toVector<float>())
        << "weights " << seed;
  }
}

TEST(Layers, QuantizedEmbeddingDequantizesOnlyTheRowsAskedFor) {
  const std::int64_t count = 50, dims = 64;
  Array table = random::normal({count, dims}, bfloat16, 0, 1, random::key(9));
  auto [wq, scales, biases] = quantize(table, 32, 4);
  QuantizedEmbedding q(count, dims, {32, 4, QuantizationMode::affine});
  q.update({{"weight", wq}, {"scales", scales}, {"biases", biases}});
  // Dequantizing the whole table gives the rows to compare with; the layer must produce the same
  // bits for the few rows it is asked for.
  Array full = dequantize(wq, scales, biases, 32, 4);
  std::vector<double> f = values(full);

  Array ids(std::vector<std::int64_t>{49, 0, 7}, Shape{1, 3});
  Array rows = q(ids);
  ASSERT_EQ(rows.shape(), (Shape{1, 3, dims}));
  EXPECT_EQ(rows.dtype(), bfloat16);
  std::vector<double> r = values(rows);
  const int want[] = {49, 0, 7};
  for (int i = 0; i < 3; ++i)
    for (int d = 0; d < dims; ++d) ASSERT_EQ(r[i * dims + d], f[want[i] * dims + d]);

  // x is float32 although the table came from bfloat16 values, so this product mixes the two
  // dtypes.
  Array x = random::normal({2, dims}, float32, 0, 1, random::key(10));
  Array logits = q.asLinear(x);
  EXPECT_EQ(logits.shape(), (Shape{2, count}));
  expectWithinActivationRounding(values(logits), referenceLinear(values(x), f, {}, 2, dims, count), values(x), f,
                                 values(biases), 2, dims, count, 32, 1e-2);
  EXPECT_THROW(q(Array(std::vector<float>{1.0f})), ArrayError);
}

}  // namespace
