// The state-space step: the one-position step function and the chunked scan
// against each other and against a plain double-precision recurrence, over
// lengths that are not multiples of the chunk, with and without a state,
// state sizes the step function takes (32) and leaves to the scan (48), one
// and two groups; padding; and the inputs the step refuses.
#include <LMText/families/ssm/SSM.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using arrays::Array;
using arrays::Dtype;
using LMText::SSMInputs;

namespace {

struct StepShape {
  std::int64_t b = 2, l = 1, h = 4, p = 8, g = 1, n = 32;
};

SSMInputs stepInputs(const StepShape& s, bool withState, std::uint64_t seed) {
  auto normal = [&](const arrays::Shape& shape, float spread) {
    return arrays::multiply(arrays::random::normal(shape, Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed++)),
                            Array(spread));
  };
  SSMInputs in;
  in.x = normal({s.b, s.l, s.h, s.p}, 1.0f);
  in.aLog = normal({s.h}, 0.5f);
  in.B = normal({s.b, s.l, s.g, s.n}, 0.5f);
  in.C = normal({s.b, s.l, s.g, s.n}, 0.5f);
  in.D = arrays::add(normal({s.h}, 0.3f), Array(1.0f));
  in.dt = normal({s.b, s.l, s.h}, 1.0f);
  in.dtBias = normal({s.h}, 0.5f);
  if (withState) in.state = normal({s.b, s.h, s.p, s.n}, 1.0f);
  in.timeStepLimit = {0.01f, 2.0f};
  return in;
}

// The recurrence position by position in double precision.
LMText::SSMResult stepRecurrence(const SSMInputs& in) {
  const std::int64_t b = in.x.dim(0), l = in.x.dim(1), h = in.x.dim(2), p = in.x.dim(3), g = in.B.dim(2),
                     n = in.B.dim(3);
  auto values = [](const Array& a) {
    const std::vector<float> v = arrays::astype(a, Dtype::Float32).toVector<float>();
    return std::vector<double>(v.begin(), v.end());
  };
  const auto x = values(in.x), aLog = values(in.aLog), B = values(in.B), C = values(in.C), D = values(in.D),
             dt = values(in.dt), bias = values(in.dtBias);
  std::vector<double> state = in.state ? values(*in.state) : std::vector<double>(b * h * p * n, 0.0);
  std::vector<float> y(static_cast<std::size_t>(b * l * h * p));
  for (std::int64_t r = 0; r < b; ++r)
    for (std::int64_t t = 0; t < l; ++t)
      for (std::int64_t head = 0; head < h; ++head) {
        const double v = dt[(r * l + t) * h + head] + bias[head];
        const double step = std::clamp(v > 30 ? v : std::log1p(std::exp(v)), double(in.timeStepLimit.low),
                                       double(in.timeStepLimit.high));
        const double decay = std::exp(-std::exp(aLog[head]) * step);
        const std::int64_t group = head / (h / g);
        for (std::int64_t d = 0; d < p; ++d) {
          const double xv = x[((r * l + t) * h + head) * p + d];
          double acc = 0;
          for (std::int64_t c = 0; c < n; ++c) {
            double& cell = state[((r * h + head) * p + d) * n + c];
            cell = decay * cell + step * xv * B[((r * l + t) * g + group) * n + c];
            acc += cell * C[((r * l + t) * g + group) * n + c];
          }
          y[((r * l + t) * h + head) * p + d] = static_cast<float>(acc + D[head] * xv);
        }
      }
  return {Array(y, {b, l, h, p}), Array(std::vector<float>(state.begin(), state.end()), {b, h, p, n})};
}

float stepWorst(const Array& a, const Array& b) {
  const std::vector<float> u = arrays::astype(a, Dtype::Float32).toVector<float>();
  const std::vector<float> v = arrays::astype(b, Dtype::Float32).toVector<float>();
  if (u.size() != v.size()) return INFINITY;
  float worst = 0;
  for (std::size_t i = 0; i < u.size(); ++i) worst = std::max(worst, std::abs(u[i] - v[i]));
  return worst;
}

SSMInputs positions(const SSMInputs& in, std::int64_t from, std::int64_t to) {
  SSMInputs part = in;
  for (Array* a : {&part.x, &part.B, &part.C, &part.dt}) *a = arrays::sliceAxis(*a, 1, from, to);
  if (in.mask) part.mask = arrays::sliceAxis(*in.mask, 1, from, to);
  return part;
}

}  // namespace

TEST(SSMStep, StepFunctionAndChunkedScanAgreeWithTheRecurrence) {
  for (std::int64_t T : {1, 17, 64})
    for (bool withState : {false, true})
      for (std::int64_t n : {32, 48})
        for (std::int64_t g : {1, 2}) {
          SCOPED_TRACE(testing::Message() << "T=" << T << " state=" << withState << " n=" << n << " g=" << g);
          StepShape shape;
          shape.l = T;
          shape.n = n;
          shape.g = g;
          SSMInputs in = stepInputs(shape, withState, 100 + T + n + g);
          in.step = 24;  // 17 and 64 are not multiples of it
          const LMText::SSMResult expected = stepRecurrence(in);

          const LMText::SSMResult scan = LMText::ssmAttn(in);
          EXPECT_LE(stepWorst(scan.y, expected.y), 2e-4f);
          EXPECT_LE(stepWorst(scan.state, expected.state), 2e-4f);

          // Position by position through the entry point: the step function
          // once a state is held and n is a multiple of 32, else the scan.
          std::optional<Array> state = in.state;
          std::vector<Array> ys;
          for (std::int64_t t = 0; t < T; ++t) {
            SSMInputs one = positions(in, t, t + 1);
            one.state = state;
            EXPECT_EQ(LMText::ssmStepApplies(one), state.has_value() && n == 32);
            const LMText::SSMResult r = LMText::ssmUpdate(one);
            ys.push_back(r.y);
            state = r.state;
          }
          EXPECT_LE(stepWorst(arrays::concatenate(ys, 1), expected.y), 2e-4f);
          EXPECT_LE(stepWorst(*state, expected.state), 2e-4f);
        }
}

TEST(SSMStep, KeepsTheStateTypeAndGivesYInTheInputType) {
  StepShape shape;
  SSMInputs in = stepInputs(shape, true, 7);
  in.x = arrays::astype(in.x, Dtype::BFloat16);
  for (bool kernel : {true, false}) {
    SSMInputs use = in;
    if (!kernel) use.state.reset();
    const LMText::SSMResult r = LMText::ssmUpdate(use);
    // The step function returns y in x's type; the scan's chunks are in x's
    // type and the D skip (float32 here) promotes the sum.
    EXPECT_EQ(r.y.dtype(), kernel ? Dtype::BFloat16 : Dtype::Float32);
    // Without a state the new one takes x's type.
    EXPECT_EQ(r.state.dtype(), kernel ? Dtype::Float32 : Dtype::BFloat16);
  }
}

TEST(SSMStep, TheTimeStepLimitClampsBothEnds) {
  const Array dt = Array(std::vector<float>{-20.0f, 0.0f, 20.0f}, {1, 1, 3});
  const Array bias = arrays::zeros({3});
  const std::vector<float> open = LMText::computeDt(dt, bias, {}).toVector<float>();
  EXPECT_NEAR(open[0], 2.06e-9f, 1e-10f);
  EXPECT_NEAR(open[1], std::log(2.0f), 1e-6f);
  EXPECT_NEAR(open[2], 20.0f, 1e-5f);
  EXPECT_EQ(LMText::computeDt(dt, bias, {0.001f, 10.0f}).toVector<float>(),
            (std::vector<float>{0.001f, std::log(2.0f), 10.0f}));
}

TEST(SSMStep, PaddedPositionsLeaveOutputsAndStateAsWithoutThem) {
  StepShape shape;
  shape.b = 1;
  shape.l = 8;
  SSMInputs in = stepInputs(shape, true, 21);
  in.step = 4;
  // Left padding: the three first positions are masked.
  SSMInputs left = in;
  left.mask = Array(std::vector<float>{0, 0, 0, 1, 1, 1, 1, 1}, {1, 8});
  const LMText::SSMResult padded = LMText::ssmAttn(left);
  SSMInputs tail = positions(in, 3, 8);
  tail.mask.reset();
  const LMText::SSMResult plain = LMText::ssmAttn(tail);
  EXPECT_LE(stepWorst(arrays::sliceAxis(padded.y, 1, 3, 8), plain.y), 1e-4f);
  EXPECT_LE(stepWorst(padded.state, plain.state), 1e-4f);

  // Right padding with lengths [5] over chunks of 4: the state is the one
  // after the fifth position.
  SSMInputs right = in;
  right.mask = Array(std::vector<float>{1, 1, 1, 1, 1, 0, 0, 0}, {1, 8});
  right.lengths = Array(std::vector<std::int32_t>{5}, {1});
  const LMText::SSMResult cut = LMText::ssmAttn(right);
  SSMInputs head = positions(in, 0, 5);
  const LMText::SSMResult five = stepRecurrence(head);
  EXPECT_LE(stepWorst(arrays::sliceAxis(cut.y, 1, 0, 5), five.y), 1e-4f);
  EXPECT_LE(stepWorst(cut.state, five.state), 1e-4f);
}

TEST(SSMStep, RefusesWhatItCannotComputeAsErrorsOfTheCall) {
  StepShape shape;
  shape.l = 3;
  const SSMInputs base = stepInputs(shape, false, 3);
  SSMInputs noChunk = base;
  noChunk.step = 0;
  EXPECT_THROW(LMText::ssmUpdate(noChunk), std::invalid_argument);
  SSMInputs noGroups = base;
  noGroups.B = arrays::zeros({2, 3, 0, 32});
  noGroups.C = noGroups.B;
  EXPECT_THROW(LMText::ssmUpdate(noGroups), std::invalid_argument);
  // A state of another shape than x and B describe.
  StepShape one = shape;
  one.l = 1;
  SSMInputs misfit = stepInputs(one, true, 6);
  misfit.state = arrays::zeros({2, 4, 8, 64});
  EXPECT_THROW(LMText::ssmUpdate(misfit), std::invalid_argument);
  StepShape uneven = shape;
  uneven.g = 3;
  EXPECT_THROW(LMText::ssmUpdate(stepInputs(uneven, true, 4)), std::invalid_argument);

  // Zero positions: without a state nothing can be returned; with one it
  // comes back unchanged.
  SSMInputs empty = positions(base, 0, 0);
  try {
    LMText::ssmUpdate(empty);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "SSM update did not produce a state");
  }
  StepShape withState = shape;
  const SSMInputs stateful = stepInputs(withState, true, 5);
  SSMInputs none = positions(stateful, 0, 0);
  const LMText::SSMResult kept = LMText::ssmUpdate(none);
  EXPECT_EQ(kept.y.dim(1), 0);
  EXPECT_EQ(kept.state.toVector<float>(), stateful.state->toVector<float>());
}
