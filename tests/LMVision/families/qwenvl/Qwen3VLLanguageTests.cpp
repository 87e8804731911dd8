// The Qwen3-VL text decoder: the interleaved frequency layout, and the
// positions a decoding step takes from the stored delta or from the caller.
#include "Qwen3VLFixtures.hpp"

#include <LMVision/families/qwenvl/Qwen3VLModel.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using arrays::Array;

TEST(Qwen3VLLanguage, FrequenciesInterleaveTheThreeAxes) {
  const Qwen3VLLanguage::RotaryEmbedding rotary(128, 1e6, {24, 20, 20});
  const auto& axes = rotary.axes();
  ASSERT_EQ(axes.size(), 64u);
  for (std::size_t k = 0; k < 64; ++k) {
    // Axes 1 and 2 take every third slot below 3 x 20 = 60: 1, 4, ... 58 and 2, 5, ... 59, twenty
    // each. Axis 0 gets the 22 multiples of 3 plus the leftover slots 61 and 62, which makes the
    // 24 counted below.
    const int expected = k % 3 == 1 && k <= 58 ? 1 : k % 3 == 2 && k <= 59 ? 2 : 0;
    EXPECT_EQ(axes[k], expected) << k;
  }
  EXPECT_EQ(std::count(axes.begin(), axes.end(), 0), 24);

  // Equal axes give the plain angles p * invFreq, twice over.
  const auto [cos, sin] = rotary(Array(std::vector<std::int32_t>{3}, {1, 1}), arrays::Dtype::Float32);
  ASSERT_EQ(sin.shape(), (arrays::Shape{1, 1, 128}));
  const auto s = sin.toVector<float>();
  EXPECT_NEAR(s[0], std::sin(3.0), 1e-6);
  // Entry 65 is 64 + 1, so it repeats frequency 1 of the first half.
  EXPECT_NEAR(s[65], std::sin(3.0 / std::pow(1e6, 2.0 / 128)), 1e-6);
}

TEST(Qwen3VLLanguage, ADecodingStepContinuesFromTheStoredDelta) {
  Qwen3VL model(Qwen3VLConfiguration::decode(VisionTesting::tinyQwen3VLConfig()));
  model.update(VisionTesting::randomQwen3Weights(model, 4));
  const auto& language = model.languageModel();
  std::vector<std::int32_t> prefix(100);
  // The ids run from 3 to 102, clear of the picture and video ids 290 and 291, so the prefix is
  // plain text.
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::int32_t>(3 + i % 250);

  // Each comparison needs its own cache holding the same 100 tokens, because a decoding step
  // extends the cache it is given.
  auto warm = [&] {
    auto cache = model.newCache(nullptr);
    Qwen3VLLanguage::LanguageModel::Call call;
    call.inputIds = Array(prefix, {1, 100});
    (void)language(call, &cache, std::nullopt);
    return cache;
  };
  const Array token(std::vector<std::int32_t>{17}, {1, 1});
  auto fromDelta = warm();
  LMCommon::LMOutput::State state;
  // The cache holds 100 tokens, so a stored delta of -3 puts the next token at 100 - 3 = 97.
  state.set(Qwen3VLLanguage::ropeDeltasKey(), std::optional<Array>(Array(std::vector<std::int32_t>{-3}, {1})));
  Qwen3VLLanguage::LanguageModel::Call step;
  step.inputIds = token;
  const auto a = language(step, &fromDelta, state);

  // Position 97 on all three axes, given as [3, B, L] and as [B, L].
  for (const Array& positions :
       {Array(std::vector<std::int32_t>{97, 97, 97}, {3, 1, 1}), Array(std::vector<std::int32_t>{97}, {1, 1})}) {
    auto given = warm();
    Qwen3VLLanguage::LanguageModel::Call explicitStep = step;
    explicitStep.positionIds = positions;
    const auto b = language(explicitStep, &given, std::nullopt);
    // Exact equality is intended: the same position reached by any of the three routes should lead
    // to the same arithmetic.
    EXPECT_EQ(a.logits.toVector<float>(), b.logits.toVector<float>()) << positions.ndim();
  }
  // Position 100 (no delta) differs.
  auto plain = warm();
  Qwen3VLLanguage::LanguageModel::Call at100 = step;
  at100.positionIds = Array(std::vector<std::int32_t>{100}, {1, 1});
  // Guards the checks above, which would also pass if positions had no effect on the logits.
  EXPECT_NE(a.logits.toVector<float>(), language(at100, &plain, std::nullopt).logits.toVector<float>());

  // A call that carries no input at all is refused, even without a cache.
  Qwen3VLLanguage::LanguageModel::Call empty;
  EXPECT_THROW((void)language(empty, nullptr, std::nullopt), std::invalid_argument);
}
