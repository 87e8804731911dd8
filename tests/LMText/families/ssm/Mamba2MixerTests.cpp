// The Mamba2 mixer over a batch whose rows end at different lengths (right
// padding, the cache's per-row lengths): each row's kept convolution
// history, state and outputs are those of the row run alone.
#include <LMText/families/ssm/Mamba2Mixer.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using arrays::Array;
using arrays::Dtype;

namespace {

float mixerWorst(const Array& a, const Array& b) {
  const std::vector<float> u = arrays::astype(a, Dtype::Float32).toVector<float>();
  const std::vector<float> v = arrays::astype(b, Dtype::Float32).toVector<float>();
  if (u.size() != v.size()) return INFINITY;
  float worst = 0;
  for (std::size_t i = 0; i < u.size(); ++i) worst = std::max(worst, std::abs(u[i] - v[i]));
  return worst;
}

Array mixerRow(const Array& a, std::int64_t row) { return arrays::sliceAxis(a, 0, row, row + 1); }

}  // namespace

TEST(Mamba2Mixer, RowsOfDifferentLengthsKeepTheirOwnHistoryAndState) {
  LMText::Mamba2MixerLayout m;
  m.hiddenSize = 32;
  m.heads = 2;
  m.headDim = 8;
  m.intermediateSize = 16;
  m.stateSize = 32;
  m.chunkLength = 4;
  m.gateNorm = LMText::Mamba2GateNorm::normThenGate;
  m.useCacheLengths = true;
  LMText::Mamba2Mixer mixer(m);
  std::map<std::string, Array> values;
  std::uint64_t seed = 1;
  for (const auto& [key, value] : mixer.flattenedParameters())
    values[key] = arrays::multiply(
        arrays::random::normal(value.shape(), Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed++)), Array(0.3f));
  mixer.update(values);

  const std::vector<std::int64_t> lengths = {3, 5};
  const Array u = arrays::random::normal({2, 5, 32}, Dtype::Float32, 0.0f, 1.0f, arrays::random::key(99));
  LMCommon::MambaCache batch;
  batch.prepare(lengths);
  const Array y = mixer(u, batch.makeMask(5), &batch);

  for (std::int64_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    LMCommon::MambaCache alone;
    const Array own = mixer(arrays::sliceAxis(mixerRow(u, r), 1, 0, lengths[r]), std::nullopt, &alone);
    EXPECT_LE(mixerWorst(arrays::sliceAxis(mixerRow(y, r), 1, 0, lengths[r]), own), 1e-5f);
    // The history holds the K − 1 inputs before the row's own end.
    EXPECT_LE(mixerWorst(mixerRow(batch.slot(0), r), alone.slot(0)), 1e-6f);
    EXPECT_LE(mixerWorst(mixerRow(batch.slot(1), r), alone.slot(1)), 1e-5f);
  }
  EXPECT_EQ(batch.offset(), 5);
  EXPECT_EQ(batch.lengths()->astype(Dtype::Int64).toVector<std::int64_t>(), (std::vector<std::int64_t>{-2, 0}));
}
