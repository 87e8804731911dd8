/*
 * Checks the gradients returned by valueAndGrad, mainly against central differences taken over a
 * table of small functions. For each table entry, random inputs are drawn, the output is reduced
 * to one number with random weights, and every input element is shifted in turn to estimate its
 * derivative. Further tests compare a fused product with its separate steps, require operations
 * without a gradient rule to fail by name, and check module gradients. Recording uses a shared
 * tape, which must be empty again after a call, even one that threw.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

using namespace arrays;

namespace {

// Positive draws inputs from 0.5 to 2, which keeps log, sqrt, rsqrt and divisors well away from
// zero even after a difference step.
enum class Domain { Any, Positive };

using GradientFunction = std::function<Array(const std::vector<Array>&)>;

// One row of the gradient table: a function, the shapes of its inputs and how closely the two
// gradients must agree. The defaults suit Float32 functions; a case overrides step and tolerance
// when its arithmetic is coarser, and sets smooth only when differences of f itself would be
// meaningless.
struct GradientCase {
  GradientCase(std::string n, std::vector<Shape> s, GradientFunction function, Domain d = Domain::Any, float h = 5e-3f,
               float tol = 1e-2f, GradientFunction smoothFunction = {})
      : name(std::move(n)),
        shapes(std::move(s)),
        f(std::move(function)),
        domain(d),
        step(h),
        tolerance(tol),
        smooth(std::move(smoothFunction)) {}
  std::string name;
  // One random input is drawn for each shape, and the gradient is checked for all of them. Data
  // that must not be differentiated, such as indices, is built inside the function instead.
  std::vector<Shape> shapes;
  GradientFunction f;
  Domain domain;
  // Half the distance between the two evaluations. It must be large against the rounding of the
  // function: bfloat16 values just above 1 are 2^-7, about 0.0078, apart, so the default 0.005
  // could vanish in the cast and that case uses 0.1.
  float step;
  // Multiplied by 1 + |numeric| when compared, so it acts as an absolute bound for small
  // derivatives and a relative one for large ones.
  float tolerance;
  // The function the differences are taken of, when f itself is not smooth
  // (the quantised product rounds its input to 8 bits: its gradient is that
  // of the dense product with the dequantised matrix).
  GradientFunction smooth;
};

// Advances the caller's generator, so the values depend on every draw made before. Adding or
// reordering table cases changes the inputs of the cases after them.
Array randomInput(const Shape& shape, Domain domain, std::mt19937& rng) {
  std::vector<float> v(static_cast<std::size_t>(shapeSize(shape)));
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> positive(0.5f, 2.0f);
  for (float& x : v) x = domain == Domain::Positive ? positive(rng) : normal(rng);
  return Array(v, shape);
}

// sum(f(inputs) * w) for fixed random w, so that every output element weighs
// differently in the checked gradient.
double weightedLoss(const GradientCase& c, const std::vector<Array>& inputs, const Array& weights) {
  // The cast brings half-precision outputs to Float32 before weighting. The weights must have the
  // shape of the output, or multiply would broadcast or fail.
  return sum(multiply(astype((c.smooth ? c.smooth : c.f)(inputs), Dtype::Float32), weights)).item<double>();
}

Array indices(std::vector<std::int32_t> v, Shape shape) { return Array(v, std::move(shape)); }

// The quantised matrix of a fixed random [8, 64] weight.
struct QuantizedMatrix {
  Array w, scales, biases;
  Array dense() const { return dequantize(w, scales, biases, 64, 4); }
};
// The seed is fixed inside, so separate calls give the same matrix. The quantised cases depend on
// this, because f and smooth each capture the result of their own call.
QuantizedMatrix quantizedMatrix() {
  std::mt19937 rng(7);
  auto [w, s, b] = quantize(randomInput({8, 64}, Domain::Any, rng), 64, 4);
  return {w, s, b};
}

// Builds the table for the central difference test. Each function reads its inputs by position, in
// the order of the shapes listed beside it.
std::vector<GradientCase> gradientCases() {
  using V = const std::vector<Array>&;
  // The attention cases capture this by value, since their functions are called after this one has
  // returned.
  const fast::AttentionMask causal = fast::AttentionMask::causal();
  return {
      {"matmul", {{2, 3}, {3, 4}}, [](V x) { return matmul(x[0], x[1]); }},
      {"matmul batched and broadcast", {{2, 2, 3}, {3, 4}}, [](V x) { return matmul(x[0], x[1]); }},
      {"matmul vector", {{3}, {3, 4}}, [](V x) { return matmul(x[0], x[1]); }},
      {"add broadcast", {{2, 3}, {3}}, [](V x) { return add(x[0], x[1]); }},
      {"subtract broadcast", {{2, 1}, {1, 3}}, [](V x) { return subtract(x[0], x[1]); }},
      {"multiply broadcast", {{2, 3}, {2, 1}}, [](V x) { return multiply(x[0], x[1]); }},
      {"divide broadcast", {{2, 3}, {3}}, [](V x) { return divide(x[0], x[1]); }, Domain::Positive},
      {"negative", {{5}}, [](V x) { return negative(x[0]); }},
      {"exp", {{5}}, [](V x) { return exp(x[0]); }},
      {"log", {{5}}, [](V x) { return log(x[0]); }, Domain::Positive},
      {"sqrt", {{5}}, [](V x) { return sqrt(x[0]); }, Domain::Positive},
      {"rsqrt", {{5}}, [](V x) { return rsqrt(x[0]); }, Domain::Positive},
      {"square and scalar", {{5}}, [](V x) { return square(x[0]) * 0.5f; }},
      {"sigmoid", {{5}}, [](V x) { return sigmoid(x[0]); }},
      {"silu", {{5}}, [](V x) { return silu(x[0]); }},
      {"siluMultiply", {{2, 3}, {2, 3}}, [](V x) { return siluMultiply(x[0], x[1]); }},
      {"gelu", {{5}}, [](V x) { return gelu(x[0]); }},
      {"geluApprox", {{5}}, [](V x) { return geluApprox(x[0]); }},
      {"tanh", {{5}}, [](V x) { return tanh(x[0]); }},
      {"soft-capping", {{5}}, [](V x) { return tanh(x[0] / 0.7f) * 0.7f; }},
      {"maximum", {{2, 3}, {3}}, [](V x) { return maximum(x[0], x[1]); }},
      {"sum over axes",
       {{2, 3, 4}},
       [](V x) {
         return sum(x[0], std::vector<int>{0, 2});
       }},
      {"mean keepdims", {{2, 3}}, [](V x) { return mean(x[0], -1, true); }},
      {"max along an axis", {{3, 4}}, [](V x) { return max(x[0], 1); }},
      {"reshape and transpose",
       {{2, 3, 4}},
       [](V x) {
         // The input reaches the result along two paths, so the gradient must add both
         // contributions, each brought back to [2, 3, 4].
         return transpose(reshape(x[0], {6, 4}), {1, 0}) * x[0].reshape({4, 6});
       }},
      {"slice with a step",
       {{4, 5}},
       [](V x) {
         // Keeps rows 1 to 3 and columns 0, 2 and 4. Row 0 and columns 1 and 3 do not reach the
         // output, so their gradient must be zero.
         return slice(x[0], {1, 0}, {4, 5}, {1, 2});
       }},
      {"concatenate",
       {{2, 3}, {2, 2}},
       [](V x) {
         // The gradient has to be split again at column 3, giving pieces of 3 and 2 columns.
         return concatenate({x[0], x[1]}, 1);
       }},
      {"take (embedding, repeated ids)",
       {{5, 3}},
       [](V x) {
         // Row 1 is taken twice, so its gradient is the sum of two output rows; rows 2 and 3 are
         // never taken and get zero.
         return take(x[0], indices({1, 4, 1, 0}, {2, 2}), 0);
       }},
      {"take along an axis",
       {{3, 4}},
       [](V x) {
         // Picks one element per row, at columns 3, 0 and 3; the others must receive zero.
         return takeAlongAxis(x[0], indices({3, 0, 3}, {3, 1}), 1);
       }},
      {"where", {{2, 3}, {2, 3}}, [](V x) { return where(greater(x[0], Array(0.0f)), x[0], x[1] * 2.0f); }},
      {"astype through float16",
       {{5}},
       [](V x) { return astype(astype(x[0], Dtype::Float16), Dtype::Float32); },
       Domain::Any,
       5e-2f,
       5e-2f},
      {"astype through bfloat16",
       {{5}},
       [](V x) { return astype(astype(x[0], Dtype::BFloat16), Dtype::Float32); },
       Domain::Any,
       1e-1f,
       1e-1f},
      {"rmsNorm", {{2, 4}, {4}}, [](V x) { return fast::rmsNorm(x[0], x[1], 1e-5f); }},
      {"layerNorm", {{2, 4}, {4}, {4}}, [](V x) { return fast::layerNorm(x[0], x[1], x[2], 1e-5f); }},
      {"rope", {{1, 2, 3, 6}}, [](V x) { return fast::rope(x[0], 4, false, 10000.0f, 1.0f, 2); }},
      {"rope traditional, per-row offsets",
       {{2, 1, 3, 4}},
       [](V x) {
         // Each of the two batch rows has its own offset, 0 and 5.
         return fast::rope(x[0], 4, true, 100.0f, 0.5f, indices({0, 5}, {2}));
       }},
      {"softmax", {{2, 4}}, [](V x) { return softmax(x[0], -1); }},
      {"logSoftmax", {{2, 4}}, [](V x) { return logSoftmax(x[0], 0); }},
      {"logsumexp", {{2, 4}}, [](V x) { return logsumexp(x[0], -1); }},
      {"cross-entropy",
       {{3, 5}},
       [](V x) {
         Array targets = indices({4, 0, 2}, {3, 1});
         // Log of the summed exponentials minus the target's logit is the negative log probability
         // of the target. Keeping the reduced axis gives [3, 1], the shape of the picked logits;
         // without it, [3] would broadcast against [3, 1] to [3, 3].
         return subtract(logsumexp(x[0], -1, true), takeAlongAxis(x[0], targets, -1));
       }},
      {"attention, causal, grouped heads",
       {{1, 4, 3, 2}, {1, 2, 3, 2}, {1, 2, 3, 2}},
       [=](V x) { return fast::scaledDotProductAttention(x[0], x[1], x[2], 0.7f, causal); }},
      {"attention, causal, queries at the end of longer keys",
       {{1, 2, 2, 2}, {1, 1, 4, 2}, {1, 1, 4, 3}},
       [=](V x) { return fast::scaledDotProductAttention(x[0], x[1], x[2], 0.7f, causal); }},
      {"attention, additive mask as input",
       {{2, 2, 2, 2}, {2, 1, 3, 2}, {2, 1, 3, 2}, {2, 1, 1, 3}},
       [](V x) { return fast::scaledDotProductAttention(x[0], x[1], x[2], 1.0f, fast::AttentionMask::array(x[3])); }},
      {"attention, bool mask and sinks",
       {{1, 2, 2, 2}, {1, 2, 3, 2}, {1, 2, 3, 2}, {2}},
       [](V x) {
         // Query 0 has true for keys 0 and 2, query 1 for keys 0 and 1, so the two queries are
         // masked differently. The sinks are passed as x[3] and have their gradient checked too.
         Array seen = Array(std::vector<bool>{true, false, true, true, true, false}, {1, 1, 2, 3});
         return fast::scaledDotProductAttention(x[0], x[1], x[2], 1.0f, fast::AttentionMask::array(seen), x[3]);
       }},
      {"quantized product with respect to x",
       {{2, 64}},
       [q = quantizedMatrix()](V x) { return quantizedMatmul(x[0], q.w, q.scales, q.biases, true, 64, 4); },
       Domain::Any,
       5e-3f,
       1e-2f,
       [q = quantizedMatrix()](V x) { return matmul(x[0], transpose(q.dense())); }},
      {"quantized products and the product adding",
       {{2, 64}, {2, 8}},
       [q = quantizedMatrix()](V x) {
         QuantizedWeights weights{q.w, q.scales, q.biases, Array()};
         // Takes only the second product, so the first one has no part in the loss and must add
         // nothing to the gradient.
         return quantizedMatmuls(x[0], {weights, weights}, 64, 4)[1] * 2.0f +
                quantizedMatmulAdd(x[1], x[0], weights, 64, 4);
       },
       Domain::Any,
       5e-3f,
       1e-2f,
       [q = quantizedMatrix()](V x) {
         Array y = matmul(x[0], transpose(q.dense()));
         // Must match the function above term by term: twice the second product plus the one
         // inside quantizedMatmulAdd makes 3, and x[1] is added once.
         return y * 3.0f + x[1];
       }},
      {"dropout's kept mask",
       {{2, 3}},
       [](V x) {
         // The mask is a constant, not an input, so the gradient is the weight times 2 where an
         // element is kept and 0 where it is dropped.
         return x[0] * Array(std::vector<float>{2.0f, 0.0f, 2.0f, 2.0f, 0.0f, 0.0f}, {2, 3});
       }},
  };
}

TEST(Gradients, EveryRuleAgreesWithCentralDifferences) {
  // A fixed seed keeps the run repeatable. This matters for maximum, max and where: an input
  // within one step of the switching point would make the difference quotient disagree with the
  // gradient.
  std::mt19937 rng(11);
  for (const GradientCase& c : gradientCases()) {
    SCOPED_TRACE(c.name);
    std::vector<Array> inputs;
    for (const Shape& s : c.shapes) inputs.push_back(randomInput(s, c.domain, rng));
    // The function runs once just to learn the output shape, which the table does not state.
    const Array weights = randomInput(astype(c.f(inputs), Dtype::Float32).shape(), Domain::Any, rng);
    // The gradient is always taken of f, never of smooth.
    ValueAndGradients result = valueAndGrad(
        [&](const std::vector<Array>& x) { return sum(multiply(astype(c.f(x), Dtype::Float32), weights)); }, inputs);
    ASSERT_EQ(result.gradients.size(), inputs.size());
    // With smooth set, weightedLoss evaluates a different function whose value need not equal that
    // of f, so only the gradients are compared.
    if (!c.smooth) {
      EXPECT_NEAR(result.value.item<double>(), weightedLoss(c, inputs, weights), 1e-4);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      ASSERT_EQ(result.gradients[i].shape(), inputs[i].shape());
      const std::vector<float> analytic = result.gradients[i].toVector<float>();
      std::vector<float> values = inputs[i].toVector<float>();
      for (std::size_t e = 0; e < values.size(); ++e) {
        // Evaluates the loss with element e of input i moved by delta. Both the values and the
        // input list are copied, so one shift never carries over into the next.
        auto at = [&](float delta) {
          std::vector<float> moved = values;
          moved[e] += delta;
          std::vector<Array> shifted = inputs;
          shifted[i] = Array(moved, inputs[i].shape());
          return weightedLoss(c, shifted, weights);
        };
        // The even error terms cancel in a symmetric difference. For x squared at 1 with step
        // 0.005 it gives (1.010025 - 0.990025) / 0.01 = 2, the exact slope.
        const double numeric = (at(c.step) - at(-c.step)) / (2.0 * c.step);
        // With a tolerance of 0.01, a derivative of 50 may be off by 0.51 and one near 0 by about
        // 0.01.
        EXPECT_NEAR(analytic[e], numeric, c.tolerance * (1.0 + std::abs(numeric))) << "input " << i << " element " << e;
      }
    }
    EXPECT_EQ(tapeSize(), 0u);
  }
}

// The fused gate-and-up product keeps its input's gradient: inside a scope
// it gives what the two recorded products and the recorded gate give.
TEST(Gradients, TheFusedGatedProductGivesTheGradientOfItsTwoSteps) {
  const QuantizedMatrix q = quantizedMatrix();
  const QuantizedWeights weights{q.w, q.scales, q.biases, Array()};
  std::mt19937 rng(3);
  const Array x = randomInput({2, 64}, Domain::Any, rng);
  const Array w = randomInput({2, 8}, Domain::Any, rng);
  // Both variants share the input, the weights w and the reduction, so any difference in gradient
  // comes from the product alone.
  auto loss = [&](bool fused) {
    return valueAndGrad(
        [&](const std::vector<Array>& v) {
          if (fused) return sum(multiply(quantizedGatedMatmul(v[0], weights, weights, 64, 4), w));
          const std::vector<Array> p = quantizedMatmuls(v[0], {weights, weights}, 64, 4);
          return sum(multiply(siluMultiply(p[0], p[1]), w));
        },
        {x});
  };
  const ValueAndGradients fused = loss(true), steps = loss(false);
  const std::vector<float> g = fused.gradients[0].toVector<float>(), h = steps.gradients[0].toVector<float>();
  ASSERT_EQ(g.size(), h.size());
  double norm = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_NEAR(g[i], h[i], 1e-5f * (1.0f + std::abs(h[i]))) << i;
    norm += std::abs(g[i]);
  }
  // Two gradients that were both zero would pass the comparison above, so this requires a real
  // one.
  EXPECT_GT(norm, 1.0);
  EXPECT_EQ(tapeSize(), 0u);
}

TEST(Gradients, AnOperationWithoutARuleFailsByName) {
  // The strings are more than labels: each must occur in the message of the error its function
  // raises.
  for (auto [name, f] : std::vector<std::pair<std::string, std::function<Array(const Array&)>>>{
           {"cumsum", [](const Array& x) { return cumsum(x, 0); }},
           {"floor", [](const Array& x) { return floor(x); }},
           {"sliceUpdate", [](const Array& x) { return sliceUpdateAxis(zeros({4}), x, 0, 0, 4); }},
           {"conv2d", [](const Array& x) { return conv2d(reshape(x, {1, 2, 2, 1}), ones({1, 1, 1, 1})); }},
           {"hadamardTransform", [](const Array& x) { return hadamardTransform(x); }},
           {"gatherMM", [](const Array& x) {
              return gatherMM(reshape(x, {1, 4}), ones({2, 4, 3}), Array(std::vector<std::int32_t>{1}, {1}));
            }}}) {
    SCOPED_TRACE(name);
    try {
      // The sum makes the value a single element, so the failure cannot be the refusal of a larger
      // value that is tested at the end.
      valueAndGrad([&](const std::vector<Array>& x) { return sum(f(x[0])); }, {Array({1.0f, 2.0f, 3.0f, 4.0f}, {4})});
      ADD_FAILURE() << "no error";
    } catch (const GradientError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    // The tape has to be cleared although the call ended in an exception; leftovers would carry
    // into the next entry.
    EXPECT_EQ(tapeSize(), 0u);
  }
  // A value that is not one element is refused.
  EXPECT_THROW(valueAndGrad([](const std::vector<Array>& x) { return x[0] * 2.0f; }, {Array({1.0f, 2.0f}, {2})}),
               GradientError);
}

TEST(Gradients, NothingIsRecordedOutsideAScopeAndTheTapeIsFreedAfterEachStep) {
  const Array x = Array({1.0f, 2.0f, 3.0f}, {3});
  // The counter does not go back when a scope ends, so it is compared with a starting value
  // instead of zero.
  const std::uint64_t before = recordedOperations();
  Array plain = sum(exp(x) * x);
  EXPECT_EQ(recordedOperations(), before);
  EXPECT_EQ(plain.tapeNode(), 0u);

  // Measured while x and plain are alive. The results in the loop go out of scope with each pass,
  // so the same amount must be active afterwards.
  const std::size_t memory = getActiveMemory();
  // The second pass shows that a step leaves nothing behind for the next one.
  for (int step = 0; step < 2; ++step) {
    ValueAndGradients r = valueAndGrad([](const std::vector<Array>& v) { return sum(exp(v[0]) * v[0]); }, {x});
    EXPECT_GT(recordedOperations(), before);
    EXPECT_EQ(tapeSize(), 0u);
    EXPECT_FLOAT_EQ(r.value.item<float>(), plain.item<float>());
  }
  EXPECT_EQ(getActiveMemory(), memory);
  // Arrays kept from a finished scope are plain values in the next one.
  ValueAndGradients first = valueAndGrad([](const std::vector<Array>& v) { return sum(v[0]); }, {x});
  ValueAndGradients second =
      valueAndGrad([&](const std::vector<Array>& v) { return sum(v[0] * first.gradients[0]); }, {x});
  // The derivative of v * g with respect to v is g, here the ones from the first scope.
  EXPECT_EQ(second.gradients[0].toVector<float>(), (std::vector<float>{1, 1, 1}));
}

TEST(Gradients, ModuleGradientsAreKeyedLikeTheTrainableParametersAndSkipFrozenOnes) {
  nn::Linear layer(3, 2, true);
  std::mt19937 rng(3);
  layer.update(std::map<std::string, Array>{{"weight", randomInput({2, 3}, Domain::Any, rng)},
                                            {"bias", randomInput({2}, Domain::Any, rng)}});
  const Array weight = layer.parameter("weight");
  // Freezes the weight alone, leaving the bias as the only trainable parameter.
  layer.freeze(true, std::vector<std::string>{"weight"});
  const Array x = randomInput({4, 3}, Domain::Any, rng);
  // The callback receives the base class, so the cast is valid only while the module passed in is
  // a Linear.
  ModuleValueAndGradients r = valueAndGrad(layer, [&](nn::Module& m) { return sum(static_cast<nn::Linear&>(m)(x)); });
  ASSERT_EQ(r.gradients.size(), 1u);
  EXPECT_EQ(r.gradients[0].first, "bias");
  // The bias is added to each of the 4 input rows, so each of its elements contributes 4 times to
  // the sum.
  EXPECT_EQ(r.gradients[0].second.toVector<float>(), (std::vector<float>{4, 4}));
  // The model keeps its own handles, untracked.
  EXPECT_EQ(layer.parameter("weight").buffer(), weight.buffer());
  EXPECT_EQ(layer.parameter("bias").tapeNode(), 0u);
}

}  // namespace
