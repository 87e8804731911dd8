// The Qwen2-VL text decoder: its three-stream rotary embedding (the section
// split, and equality with the plain rotary embedding on equal streams) and
// where a forward pass takes its positions from (the call, the state's
// position entry, or the cache offset plus the stored delta).
#include <LMVision/families/qwenvl/Qwen2VLLanguage.hpp>

#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace LMVision;
using namespace LMVision::Qwen2VLLanguage;
using arrays::Array;

namespace {

// Each of the 4 heads is 32 / 4 = 8 wide and so has 4 rotary frequencies, which is what the
// default section 2 + 1 + 1 adds up to. A caller that changes the width or the head count must
// pass a section with the matching sum.
TextSettings tinyTextSettings(std::vector<std::int64_t> section = {2, 1, 1}) {
  TextSettings s;
  s.hiddenSize = 32;
  s.hiddenLayers = 2;
  s.intermediateSize = 48;
  s.attentionHeads = 4;
  s.kvHeads = 2;
  s.vocabularySize = 64;
  s.ropeTheta = 10000.0f;
  s.ropeScaling = LMCommon::RoPEScalingConfig{{"mrope_section", LMCommon::StringOrNumber::ints(std::move(section))}};
  return s;
}

// The fixed seed makes the weights repeatable. Norm parameters, picked by "norm" in their key, are
// drawn around 1 and all others around 0 with deviation 0.2, so the norm layers scale their input
// roughly by one instead of nearly erasing it.
void fillRandomly(arrays::nn::Module& module, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::map<std::string, Array> weights;
  for (const auto& [key, placeholder] : module.flattenedParameters()) {
    const bool norm = key.find("norm") != std::string::npos;
    std::vector<float> values(static_cast<std::size_t>(arrays::shapeSize(placeholder.shape())));
    for (auto& v : values) v = norm ? 1.0f + 0.1f * normal(random) : 0.2f * normal(random);
    weights[key] = Array(values, placeholder.shape());
  }
  module.update(weights);
}

// Converts to Float32 first, so the typed read fits whatever type the array has.
std::vector<float> languageValues(const Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
}

// Compares element counts, not shapes. A failed ASSERT leaves only this helper, so the calling
// test runs on after it.
void expectLanguageClose(const Array& a, const Array& b, float tolerance) {
  const auto x = languageValues(a), y = languageValues(b);
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], tolerance) << i;
}

// Positions start ..< start + length, repeated for the time, height and width streams as [3, 1,
// length]; equalStreams(40, 1) holds 40 three times.
Array equalStreams(std::int64_t start, std::int64_t length) {
  const Array row = arrays::arange(start, start + length, 1, arrays::Dtype::Int32);
  return arrays::contiguous(arrays::broadcastTo(arrays::reshape(row, {1, 1, length}), {3, 1, length}));
}

// Makes one separate cache per decoder layer, so `layers` has to equal the model's hiddenLayers.
LMCommon::LanguageModel::Caches freshCaches(std::size_t layers) {
  LMCommon::LanguageModel::Caches caches;
  for (std::size_t i = 0; i < layers; ++i) caches.push_back(std::make_shared<LMCommon::KVCacheSimple>());
  return caches;
}

}  // namespace

TEST(Qwen2VLLanguage, SectionsSplitTheFrequenciesAmongTheStreams) {
  // One head of width 128 has 64 frequencies, and 16 + 24 + 24 = 64 shares them all out.
  TextSettings s = tinyTextSettings({16, 24, 24});
  s.hiddenSize = 128;
  s.attentionHeads = 1;
  s.kvHeads = 1;
  const Attention attention(s);
  // Streams 3, 50 and 700 for the one token.
  const Array positions(std::vector<std::int32_t>{3, 50, 700}, {3, 1, 1});
  const auto [cos, sin] = attention.multimodalRotaryEmbedding(positions);
  ASSERT_EQ(cos.shape(), (arrays::Shape{1, 1, 128}));
  const auto c = languageValues(cos), n = languageValues(sin);
  for (int j = 0; j < 128; ++j) {
    // The second half of the last axis repeats the angles of the first: j = 70 uses frequency 6
    // again.
    const int f = j % 64;
    // The bounds are running sums of the section: 16, then 16 + 24 = 40. Frequency 20 therefore
    // turns by the second stream's 50.
    const double position = f < 16 ? 3 : f < 40 ? 50 : 700;
    // For f = 32 the divisor is 10000^0.5 = 100, so position 50 gives an angle of 0.5.
    const double angle = position / std::pow(10000.0, 2.0 * f / 128.0);
    EXPECT_NEAR(c[j], std::cos(angle), 2e-4) << j;
    EXPECT_NEAR(n[j], std::sin(angle), 2e-4) << j;
  }
  TextSettings noSection = tinyTextSettings();
  noSection.ropeScaling.reset();
  // Only the rope scaling is gone from otherwise usable settings, so the throw comes from the
  // missing section.
  EXPECT_THROW(Attention{noSection}, std::logic_error);
  EXPECT_THROW(Attention{TextSettings{}}, LMCommon::ModelFactoryError);
}

TEST(Qwen2VLLanguage, EqualStreamsMatchThePlainRotaryEmbedding) {
  LanguageModel model(tinyTextSettings(), StateKeys::qwen2VL());
  fillRandomly(model, 4);
  const Array tokens(std::vector<std::int32_t>{5, 9, 2, 33, 17, 8}, {1, 6});
  const auto plain = model(tokens, nullptr, std::nullopt, std::nullopt, std::nullopt);
  const auto streams = model(tokens, nullptr, std::nullopt, std::nullopt, equalStreams(0, 6));
  EXPECT_EQ(plain.logits.shape(), (arrays::Shape{1, 6, 64}));
  expectLanguageClose(plain.logits, streams.logits, 1e-4f);
}

TEST(Qwen2VLLanguage, PositionsComeFromTheCallTheStateOrTheStoredDelta) {
  LanguageModel model(tinyTextSettings(), StateKeys::qwen25VL());
  fillRandomly(model, 9);
  std::vector<std::int32_t> prompt(100);
  // The remainder keeps each id below the vocabulary size of 64.
  for (int i = 0; i < 100; ++i) prompt[i] = (i * 7) % 64;
  const Array promptTokens(prompt, {1, 100});
  const Array next(std::vector<std::int32_t>{12}, {1, 1});
  const auto& keys = model.stateKeys();

  // After a 100-token prompt whose delta is -60, decoding continues at 40.
  auto withDelta = freshCaches(2), explicitPositions = freshCaches(2);
  (void)model(promptTokens, &withDelta, std::nullopt, std::nullopt, std::nullopt);
  (void)model(promptTokens, &explicitPositions, std::nullopt, std::nullopt, std::nullopt);
  LMCommon::LMOutput::State state;
  state.set(keys.ropeDeltas, std::optional<Array>(Array(std::vector<std::int32_t>{-60}, {1})));
  const auto fromDelta = model(next, &withDelta, state, std::nullopt, std::nullopt);
  // This cache also holds 100 tokens, so the explicit 40 must win over the offset. The cached
  // tokens sit at 0 to 99, so a step at 100 would have other distances to them and give other
  // logits.
  const auto atForty = model(next, &explicitPositions, std::nullopt, std::nullopt, equalStreams(40, 1));
  expectLanguageClose(fromDelta.logits, atForty.logits, 1e-5f);
  ASSERT_TRUE(fromDelta.state);
  // The delta stays in the returned state, since each later decoding step needs it again.
  EXPECT_TRUE(fromDelta.state->get(keys.ropeDeltas));

  // A stored position entry is used once and removed; an explicit argument
  // wins over it but still removes it.
  LMCommon::LMOutput::State withPositions;
  withPositions.set(keys.positionIds, std::optional<Array>(equalStreams(0, 100)));
  const auto consumed = model(promptTokens, nullptr, withPositions, std::nullopt, std::nullopt);
  // Left in place, these 100 positions would not fit a following one-token step.
  EXPECT_FALSE(consumed.state->get(keys.positionIds));
  const auto plain = model(promptTokens, nullptr, std::nullopt, std::nullopt, std::nullopt);
  expectLanguageClose(consumed.logits, plain.logits, 1e-4f);
  withPositions.set(keys.positionIds, std::optional<Array>(equalStreams(500, 100)));
  const auto overridden = model(promptTokens, nullptr, withPositions, std::nullopt, equalStreams(0, 100));
  EXPECT_FALSE(overridden.state->get(keys.positionIds));
  expectLanguageClose(overridden.logits, plain.logits, 1e-4f);

  // Without a cache the delta is not used: the plain rotary runs at 0.
  const auto noCache = model(promptTokens, nullptr, state, std::nullopt, std::nullopt);
  expectLanguageClose(noCache.logits, plain.logits, 1e-4f);

  // With no tokens and every other argument empty there is nothing to run on, which must throw.
  EXPECT_THROW(model(std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt), std::logic_error);
}
