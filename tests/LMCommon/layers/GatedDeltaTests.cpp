/*
 * Compares gatedDeltaUpdate and gatedDeltaReferenceUpdate with a plain double-precision loop over
 * batch, head and step. A Problem holds seeded random inputs; gates turns its raw gate inputs into
 * decay and write strength, and runRule carries the state through the steps to give the wanted
 * readout and final state. The tests then run the library on the same arrays and compare within a
 * tolerance, since its final state is Float32. Masks exist in two forms that must agree: a flat
 * vector of flags for the loop and a Bool array for the library.
 */
#include <LMCommon/layers/GatedDelta.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
using arrays::Shape;

namespace {

// Casts to Float32 first, so bfloat16 results can be read too, and makes the data contiguous so
// that toVector sees the values in row-major order, which the index arithmetic in runRule relies
// on.
std::vector<double> doubles(const Array& a) {
  const auto f = arrays::contiguous(arrays::astype(a, Dtype::Float32)).toVector<float>();
  return std::vector<double>(f.begin(), f.end());
}

// The explicit key makes a draw depend only on its arguments, so a failing case repeats with the
// same numbers.
Array draw(const Shape& shape, std::uint64_t seed, float scale = 1.0f) {
  return arrays::random::normal(shape, Dtype::Float32, 0.0f, scale, arrays::random::key(seed));
}

// One set of inputs: q and k are [B, T, Hk, Dk], v is [B, T, Hv, Dv], a and b are [B, T, Hv], and
// aLog and dtBias hold one value per value head. Hv must be a multiple of Hk, because runRule
// shares each key head among Hv / Hk value heads.
struct Problem {
  std::int64_t B, T, Hk, Hv, Dk, Dv;
  Array q, k, v, a, b, aLog, dtBias;

  Problem(std::int64_t B, std::int64_t T, std::int64_t Hk, std::int64_t Hv, std::int64_t Dk, std::int64_t Dv,
          std::uint64_t seed = 1)
      : B(B), T(T), Hk(Hk), Hv(Hv), Dk(Dk), Dv(Dv) {
    // Gives q and k rows an expected squared length of 1: at Dk 64 the unit is 1/8, and 64 · 1/64
    // = 1. Much longer keys could make a write overshoot its target and the state grow from step
    // to step.
    const float unit = 1.0f / std::sqrt(static_cast<float>(Dk));
    q = draw({B, T, Hk, Dk}, seed, unit);
    // Each array takes its own seed offset, so that no two of them are drawn from the same key.
    k = draw({B, T, Hk, Dk}, seed + 1, unit);
    v = draw({B, T, Hv, Dv}, seed + 2);
    a = draw({B, T, Hv}, seed + 3, 2.0f);
    b = draw({B, T, Hv}, seed + 4, 2.0f);
    aLog = draw({Hv}, seed + 5, 0.5f);
    dtBias = draw({Hv}, seed + 6, 0.5f);
  }
};

// The rule written out step by step in double precision. `g` is per key
// column [B, T, Hv, Dk]; y is the readout of the updated state at every step,
// masked or not; masked steps leave the state as it was.
struct Oracle {
  std::vector<double> y, state;
};

// The starting state comes in by value as [B, Hv, Dv, Dk], is advanced in place and is moved into
// the result. An empty `real` means that no step is masked.
Oracle runRule(const Problem& p, const std::vector<double>& g, const std::vector<double>& beta,
               std::vector<double> state, const std::vector<bool>& real) {
  const auto q = doubles(p.q), k = doubles(p.k), v = doubles(p.v);
  Oracle out;
  out.y.assign(p.B * p.T * p.Hv * p.Dv, 0.0);
  const std::int64_t group = p.Hv / p.Hk;
  for (std::int64_t b = 0; b < p.B; ++b)
    for (std::int64_t h = 0; h < p.Hv; ++h) {
      // Consecutive value heads share a key head: with Hk 2 and Hv 4 the group is 2, so heads 0
      // and 1 read key head 0 and heads 2 and 3 read key head 1.
      const std::int64_t hk = h / group;
      double* S = &state[(b * p.Hv + h) * p.Dv * p.Dk];
      for (std::int64_t t = 0; t < p.T; ++t) {
        const double* kt = &k[((b * p.T + t) * p.Hk + hk) * p.Dk];
        const double* qt = &q[((b * p.T + t) * p.Hk + hk) * p.Dk];
        const double* gt = &g[((b * p.T + t) * p.Hv + h) * p.Dk];
        const double bt = beta[(b * p.T + t) * p.Hv + h];
        // Works on a copy, so a masked step can still produce its y while S keeps the values from
        // before the step.
        std::vector<double> next(S, S + p.Dv * p.Dk);
        for (std::int64_t dv = 0; dv < p.Dv; ++dv) {
          double* row = &next[dv * p.Dk];
          double kv = 0;
          // The decay is applied before the product with the key, so the prediction kv comes from
          // the decayed row, not from the stored one.
          for (std::int64_t j = 0; j < p.Dk; ++j) kv += (row[j] *= gt[j]) * kt[j];
          const double delta = (v[((b * p.T + t) * p.Hv + h) * p.Dv + dv] - kv) * bt;
          double y = 0;
          // The row is written before it is read, so y includes the step's own write. From a zero
          // state the first step gives kv = 0, delta = v · beta and y = beta · v · (k · q).
          for (std::int64_t j = 0; j < p.Dk; ++j) y += (row[j] += kt[j] * delta) * qt[j];
          out.y[((b * p.T + t) * p.Hv + h) * p.Dv + dv] = y;
        }
        if (real.empty() || real[b * p.T + t]) std::copy(next.begin(), next.end(), S);
      }
    }
  out.state = std::move(state);
  return out;
}

// The decay and write strength from the raw gate inputs, per key column.
std::pair<std::vector<double>, std::vector<double>> gates(const Problem& p) {
  const auto a = doubles(p.a), b = doubles(p.b), aLog = doubles(p.aLog), dt = doubles(p.dtBias);
  std::vector<double> g, beta;
  for (std::int64_t i = 0; i < p.B * p.T * p.Hv; ++i) {
    const std::int64_t h = i % p.Hv;
    // The log1p term is a softplus and the outer exponent is negative, which keeps the decay
    // between 0 and 1. With aLog = 0 and a + dt = 0 it is exp(-ln 2) = 0.5.
    const double decay = std::exp(-std::exp(aLog[h]) * std::log1p(std::exp(a[i] + dt[h])));
    // There is one decay per head, repeated Dk times because runRule expects one per key column.
    g.insert(g.end(), p.Dk, decay);
    beta.push_back(1.0 / (1.0 + std::exp(-b[i])));
  }
  return {g, beta};
}

// The bound is absolute near zero and relative for large values: with tol 2e-5 a wanted 3 may be
// off by 8e-5. Reporting stops after five differences to keep the log short.
void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int reported = 0;
  for (std::size_t i = 0; i < want.size() && reported < 5; ++i)
    if (std::abs(got[i] - want[i]) > tol * (1.0 + std::abs(want[i]))) {
      ADD_FAILURE() << what << " differs at " << i << ": " << got[i] << " vs " << want[i];
      ++reported;
    }
}

// Row 0 loses its last three steps (right padding), row 1 its first two and
// one in the middle (left padding and a hole).
std::vector<bool> paddingMask(std::int64_t B, std::int64_t T) {
  std::vector<bool> real(B * T, true);
  // For T = 17 this clears steps 14, 15 and 16; the lower bound of 0 keeps the index valid when T
  // is below 3. Row 1 then loses steps 0, 1 and 8.
  for (std::int64_t t = std::max<std::int64_t>(0, T - 3); t < T; ++t) real[t] = false;
  if (B > 1)
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{1}, T / 2}) real[T + t] = false;
  return real;
}

Array maskArray(const std::vector<bool>& real, std::int64_t B, std::int64_t T) {
  // std::vector<bool> packs its flags and has no plain element storage, so they are copied into
  // bytes before the array is built.
  std::vector<std::uint8_t> bytes(real.begin(), real.end());
  return arrays::astype(Array(bytes, {B, T}), Dtype::Bool);
}

}  // namespace

TEST(GatedDeltaUpdate, BothPathsFollowTheRule) {
  struct Case {
    std::int64_t B, T, Hk, Hv, Dk, Dv;
    bool masked;
  };
  // 17 and 40 steps are not whole chunks of 16; Dk 48 cannot use the step
  // function, so that case takes the reference path even when asked not to.
  const std::vector<Case> cases = {
      {2, 17, 1, 2, 32, 8, false}, {1, 1, 2, 2, 32, 16, false}, {2, 17, 2, 4, 64, 4, true},
      {2, 40, 1, 1, 32, 4, true},  {2, 16, 1, 3, 32, 4, true},  {1, 17, 1, 2, 48, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "B=" << c.B << " T=" << c.T << " Hk=" << c.Hk << " Hv=" << c.Hv << " Dk=" << c.Dk
                                    << " Dv=" << c.Dv << (c.masked ? " masked" : ""));
    const Problem p(c.B, c.T, c.Hk, c.Hv, c.Dk, c.Dv);
    const std::vector<bool> real = c.masked ? paddingMask(c.B, c.T) : std::vector<bool>();
    const Array mask = c.masked ? maskArray(real, c.B, c.T) : Array();
    const auto [g, beta] = gates(p);
    const Oracle want = runRule(p, g, beta, std::vector<double>(c.B * c.Hv * c.Dv * c.Dk, 0.0), real);

    // The empty Array stands for no starting state, matching the zeros given to runRule. The last
    // argument, false, asks for the reference path.
    const auto [yRef, stateRef] = gatedDeltaUpdate(p.q, p.k, p.v, p.a, p.b, p.aLog, p.dtBias, Array(), mask, false);
    EXPECT_EQ(yRef.shape(), (Shape{c.B, c.T, c.Hv, c.Dv}));
    EXPECT_EQ(stateRef.dtype(), Dtype::Float32);
    expectClose(doubles(yRef), want.y, 2e-5, "reference y");
    expectClose(doubles(stateRef), want.state, 2e-5, "reference state");

    const auto [yStep, stateStep] = gatedDeltaUpdate(p.q, p.k, p.v, p.a, p.b, p.aLog, p.dtBias, Array(), mask, true);
    const bool stepFunction = c.Dk % 32 == 0;
    // The two paths differ in y at masked steps, so the wanted values are adjusted for the step
    // function only. Dividing i by Hv · Dv gives the flat batch and step index: with Hv 4 and Dv
    // 4, i = 230 falls in step 14 of row 0, which is masked. The wanted state needs no such
    // change.
    std::vector<double> wantY = want.y;
    if (stepFunction && c.masked)
      for (std::size_t i = 0; i < wantY.size(); ++i)
        if (!real[i / (c.Hv * c.Dv)]) wantY[i] = 0.0;  // the step function writes 0 for a masked step
    expectClose(doubles(yStep), wantY, 2e-5, "step y");
    expectClose(doubles(stateStep), want.state, 2e-5, "step state");
  }
}

TEST(GatedDeltaUpdate, StartingStateAndElementTypes) {
  const Problem p(1, 5, 1, 2, 32, 4, 7);
  const Array zero = arrays::zeros({1, 2, 4, 32});
  for (bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "step function" : "reference path");
    const auto [y0, s0] = gatedDeltaUpdate(p.q, p.k, p.v, p.a, p.b, p.aLog, p.dtBias, Array(), Array(), kernel);
    const auto [y1, s1] = gatedDeltaUpdate(p.q, p.k, p.v, p.a, p.b, p.aLog, p.dtBias, zero, Array(), kernel);
    // Exact equality is meant here: leaving the state out must give the same numbers as passing
    // zeros, on either path.
    EXPECT_EQ(doubles(y0), doubles(y1));
    EXPECT_EQ(doubles(s0), doubles(s1));

    // A bfloat16 state is widened first; bfloat16 queries give bfloat16 y.
    const Array start = arrays::astype(draw({1, 2, 4, 32}, 3, 0.5f), Dtype::BFloat16);
    // The wide run starts from values already rounded to bfloat16, so both runs begin with the
    // same state. Queries do not enter the state in the rule; the loose 2e-2 leaves room for their
    // rounding and that of y.
    const auto [yWide, sWide] = gatedDeltaUpdate(p.q, p.k, p.v, p.a, p.b, p.aLog, p.dtBias,
                                                 arrays::astype(start, Dtype::Float32), Array(), kernel);
    const auto [yNarrow, sNarrow] = gatedDeltaUpdate(arrays::astype(p.q, Dtype::BFloat16), p.k, p.v, p.a, p.b, p.aLog,
                                                     p.dtBias, start, Array(), kernel);
    EXPECT_EQ(sNarrow.dtype(), Dtype::Float32);
    EXPECT_EQ(yNarrow.dtype(), Dtype::BFloat16);
    expectClose(doubles(sNarrow), doubles(sWide), 2e-2, "state");
    expectClose(doubles(yNarrow), doubles(yWide), 2e-2, "y");
  }
}

TEST(GatedDeltaReferenceUpdate, TakesADecayPerKeyColumnAndWiderMasks) {
  const Problem p(2, 17, 1, 2, 16, 4, 11);
  // The decays are handed over directly, bypassing the raw gate inputs, and differ between the key
  // columns of one head, which gates never produces.
  const Array g = arrays::random::uniform(0.5f, 1.0f, {2, 17, 2, 16}, Dtype::Float32, arrays::random::key(5));
  const Array beta = arrays::random::uniform(0.0f, 1.0f, {2, 17, 2}, Dtype::Float32, arrays::random::key(6));
  const Array start = draw({2, 2, 4, 16}, 12, 0.5f);
  const Oracle want = runRule(p, doubles(g), doubles(beta), doubles(start), {});
  const auto [y, state] = gatedDeltaReferenceUpdate(p.q, p.k, p.v, g, beta, start);
  expectClose(doubles(y), want.y, 2e-5, "y");
  expectClose(doubles(state), want.state, 2e-5, "state");

  // A [B, T] mask and the same mask widened over heads and value rows agree.
  const std::vector<bool> real = paddingMask(2, 17);
  const Array mask = maskArray(real, 2, 17);
  // The new axes have length 1 and are then repeated: [2, 17] becomes [2, 17, 1] and [2, 17, 2]
  // here, and [2, 17, 1, 1] and [2, 17, 2, 4] for the rows.
  const Array perHead = arrays::broadcastTo(arrays::expandDims(mask, 2), {2, 17, 2});
  const Array perRow = arrays::broadcastTo(arrays::expandDims(mask, {2, 3}), {2, 17, 2, 4});
  const Oracle masked = runRule(p, doubles(g), doubles(beta), doubles(start), real);
  for (const Array& m : {mask, perHead, perRow}) {
    SCOPED_TRACE(m.ndim());
    const auto [ym, sm] = gatedDeltaReferenceUpdate(p.q, p.k, p.v, g, beta, start, m);
    // Masked steps are compared with the real readout, not with 0, because the reference path
    // still computes y there.
    expectClose(doubles(ym), masked.y, 2e-5, "masked y");
    expectClose(doubles(sm), masked.state, 2e-5, "masked state");
  }
}

TEST(GatedDeltaReferenceUpdateDeathTest, StopsOnDecayOrMaskOfAnotherRank) {
  const Problem p(1, 3, 1, 2, 32, 4);
  const Array beta = arrays::zeros({1, 3, 2});
  const Array state = arrays::zeros({1, 2, 4, 32});
  // The expected text shows the shape of a single step: [1, 3, 2, 4, 32] without its step axis of
  // 3 is [1, 2, 4, 32]. EXPECT_DEATH runs the call in a child process, so the test itself survives
  // the stop.
  EXPECT_DEATH(gatedDeltaReferenceUpdate(p.q, p.k, p.v, arrays::ones({1, 3, 2, 4, 32}), beta, state),
               testing::HasSubstr("Unsupported gating shape [1, 2, 4, 32]"));
  // The decay has an accepted rank this time, so the mask is what stops the call.
  EXPECT_DEATH(gatedDeltaReferenceUpdate(p.q, p.k, p.v, arrays::ones({1, 3, 2}), beta, state,
                                         arrays::ones({1, 3, 2, 4, 1}, Dtype::Bool)),
               testing::HasSubstr("Unsupported mask shape [1, 2, 4, 1]"));
}
