// Properties every dense decoder family keeps on its tiny folders: running a
// sequence token by token through the caches gives the logits of one pass
// over the whole sequence, and so does pre-filling the prompt in windows.
#include "DenseModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// A size mismatch is recorded as a failure without stopping the function, so the loop is bounded
// by the shorter vector to stay in range.
float invariantMaxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Qwen2 folders carry query/key/value biases and a tied head; Qwen3 folders
// carry query/key norms, their own head and a head size of 32 (not 64 / 4).
TinyModelOptions tiny(Family family, WeightFormat format, std::uint64_t seed) {
  TinyModelOptions options;
  options.family = family;
  options.format = format;
  options.seed = seed;
  options.tieWordEmbeddings = family != Family::qwen3;
  if (family == Family::qwen3) options.headDimensions = 32;
  return options;
}

// The parameter is the model family, so each test below runs once per family listed at the end.
class DenseModelInvariants : public testing::TestWithParam<Family> {};

}  // namespace

TEST_P(DenseModelInvariants, TokenByTokenWithTheCacheEqualsOneFullPass) {
  for (WeightFormat format : {WeightFormat::float32, WeightFormat::affine4}) {
    SCOPED_TRACE(tinymodel::formatName(format));
    TinyModelFolder folder(tiny(GetParam(), format, 11));
    TextModelFactory f;
    auto context = f.load(folder.path());
    const std::vector<std::int32_t> tokens = {5, 77, 130, 9, 250, 31, 64, 200, 18, 3, 99, 140};
    const std::int64_t L = static_cast<std::int64_t>(tokens.size());

    const arrays::Array full = context.model->callAsFunction(tokenArray(tokens), nullptr);
    // One batch entry, one row per token and 320 logits per row.
    ASSERT_EQ(full.shape(), (arrays::Shape{1, L, 320}));

    auto caches = context.model->newCache(nullptr);
    ASSERT_EQ(caches.size(), 2u);
    std::vector<arrays::Array> steps;
    // The caches carry the state between calls, so the tokens must go in order. Each call returns
    // one row of logits, and joining the 12 results on axis 1 restores the shape of the full pass.
    for (auto token : tokens) steps.push_back(context.model->callAsFunction(tokenArray({token}), &caches));
    EXPECT_EQ(caches[0]->offset(), L);
    // Calls of different lengths may round differently, so the logits are compared within a
    // tolerance.
    EXPECT_LT(invariantMaxDifference(logitValues(arrays::concatenate(steps, 1)), logitValues(full)), 1e-3f);
  }
}

TEST_P(DenseModelInvariants, PrefillInWindowsEqualsOnePass) {
  TinyModelFolder folder(tiny(GetParam(), WeightFormat::float32, 5));
  TextModelFactory f;
  auto context = f.load(folder.path());
  std::vector<std::int32_t> tokens;
  // The modulus keeps ids below 300, inside the 320 entries of the logits; i = 8 wraps from 307 to
  // 7.
  for (int i = 0; i < 23; ++i) tokens.push_back((i * 37 + 11) % 300);
  const arrays::Array full = context.model->callAsFunction(tokenArray(tokens), nullptr);
  const std::int64_t L = static_cast<std::int64_t>(tokens.size());
  const arrays::Array lastFull = arrays::sliceAxis(full, 1, L - 1, L);

  // Windows of 4 and 7 split the 23 tokens unevenly, while 512 is longer than the whole prompt.
  for (std::int64_t window : {4, 7, 512}) {
    SCOPED_TRACE(window);
    // Each window needs new caches, or positions from the previous round would shift the offsets.
    auto caches = context.model->newCache(nullptr);
    LMCommon::LMInput input(arrays::Array(tokens, {L}));
    auto prepared = context.model->prepare(input, caches, std::nullopt, std::optional<std::int64_t>(window));
    auto* rest = std::get_if<LMCommon::LMInput::Text>(&prepared.value);
    ASSERT_NE(rest, nullptr);
    const std::int64_t left = rest->tokens.dim(0);
    // Whatever prepare() leaves over, the caches must hold exactly the rest: with 3 tokens left,
    // the offset has to be 20.
    EXPECT_EQ(caches[0]->offset(), L - left);
    // The leftover tokens have a single axis, so a batch axis is added before the model call.
    const arrays::Array logits = context.model->callAsFunction(arrays::expandDims(rest->tokens, 0), &caches);
    EXPECT_EQ(caches[0]->offset(), L);
    // Only the final position is compared, because the windows consumed by prepare() return no
    // logits here.
    EXPECT_LT(invariantMaxDifference(logitValues(arrays::sliceAxis(logits, 1, left - 1, left)), logitValues(lastFull)),
              1e-3f);
  }
}

// The last argument names each instance after its family, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Families, DenseModelInvariants,
                         testing::Values(Family::llama, Family::qwen2, Family::qwen3, Family::phi, Family::phi3,
                                         Family::smollm3, Family::starcoder2),
                         [](const testing::TestParamInfo<Family>& info) { return tinymodel::familyName(info.param); });
