/*
 * Checks a key/value cache that first holds raw arrays and later coded ones. Plain updates fill
 * the raw stores; the first attention step, or an explicit call, encodes them, after which new
 * positions are appended in coded form. The keys have three stored forms, chosen by the key bits:
 * raw for 0, affine for 8 and rotated codes for 2 to 4, while the values are coded in all three.
 * The tests decode the stores, run plain attention over them and compare, then check growth,
 * trimming, saved state, copies and errors.
 */
#include "AttentionReference.hpp"
#include "TurboQuantReference.hpp"

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/TurboQuantKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/Reductions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMCommon;
using attention_reference::maxAbsDiff;
using attention_reference::randomArray;

namespace {

// Stores are allocated in blocks of 256 positions, so the part past the offset holds no data and
// must be cut off before decoding.
arrays::Array cut(const arrays::Array& a, std::int64_t n) { return arrays::sliceAxis(a, 2, 0, n); }

// What the cache's stores stand for: keys and values [B, kvHeads, T, D].
std::pair<arrays::Array, arrays::Array> decodedContents(const TurboQuantKVCache& cache) {
  const std::int64_t t = cache.offset();
  auto values = turbo_reference::decode(cut(cache.valPackedMSE(), t), cut(cache.valNorms(), t), *cache.valueMSECodec());
  arrays::Array keys;
  if (cache.rawKeyMode())
    keys = cut(cache.rawKeys(), t).astype(arrays::Dtype::Float32);
  else if (cache.affineKeyMode())
    keys = arrays::dequantize(cut(cache.affKeyW(), t), cut(cache.affKeyScales(), t), cut(cache.affKeyBiases(), t),
                              static_cast<int>(cache.keyGroupSize()), 8)
               .astype(arrays::Dtype::Float32);
  else
    keys = turbo_reference::decode(cut(cache.keyPackedMSE(), t), cut(cache.keyNorms(), t), *cache.keyMSECodec(),
                                   cache.keyCalibScale());
  return {keys, values};
}

// Keys whose rotated coordinates have unequal spreads, so coded keys get a
// calibration scale.
arrays::Array unbalancedKeys(const arrays::Shape& shape, std::int64_t keyBits, std::uint64_t seed) {
  const std::int64_t dim = shape.back();
  auto y = randomArray(shape, seed).toVector<float>();
  // Index i steps over whole vectors, so just coordinate 0 of each is made four times as large.
  for (std::size_t i = 0; i < y.size(); i += dim) y[i] *= 4.0f;
  auto codec = sharedMSECodec(dim, keyBits, 42);
  // The data is built in the rotated space and turned back with Π; the cache's own Πᵀ then gives y
  // again, so the uneven spread reaches the encoder. This holds as long as the cache's key codec
  // has the same seed, 42.
  return arrays::matmul(arrays::Array(y, shape), codec->rotation());
}

TurboQuantKVCache prefilled(std::int64_t keyBits, std::int64_t valueBits, std::int64_t positions,
                            arrays::Dtype dtype = arrays::Dtype::Float32, std::int64_t dim = 64) {
  TurboQuantKVCache cache(std::max(keyBits, valueBits), keyBits, valueBits, 42);
  auto keys = keyBits >= 2 && keyBits <= 4 ? unbalancedKeys({1, 2, positions, dim}, keyBits, 1)
                                           : randomArray({1, 2, positions, dim}, 1);
  // update leaves the cache raw: a test that wants coded stores must call compressRawStore or
  // attend once.
  cache.update(keys.astype(dtype), randomArray({1, 2, positions, dim}, 2).astype(dtype));
  return cache;
}

}  // namespace

TEST(TurboQuantKVCache, AttentionOverTheCodedStoresEqualsAttentionOverWhatTheyHold) {
  struct Mode {
    std::int64_t keyBits, valueBits;
  } modes[] = {{0, 4}, {8, 3}, {4, 4}, {3, 3}, {2, 2}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(testing::Message() << "keys " << mode.keyBits << " values " << mode.valueBits);
    // Two batch rows, 8 query heads over 2 key/value heads, 40 raw positions.
    const std::int64_t batch = 2, heads = 8, kvHeads = 2, dim = 64;
    TurboQuantKVCache cache(std::max(mode.keyBits, mode.valueBits), mode.keyBits, mode.valueBits, 42);
    auto keys = mode.keyBits >= 2 && mode.keyBits <= 4 ? unbalancedKeys({batch, kvHeads, 40, dim}, mode.keyBits, 3)
                                                       : randomArray({batch, kvHeads, 40, dim}, 3);
    cache.update(keys, randomArray({batch, kvHeads, 40, dim}, 4));
    // Coded keys are compressed ahead so that the calibration scale can be checked; in the raw and
    // affine key modes the first step below does the compression.
    if (mode.keyBits >= 2 && mode.keyBits <= 4) {
      cache.compressRawStore();
      EXPECT_TRUE(cache.keyCalibScale().has_value());
    }

    struct Step {
      const char* name;
      std::int64_t length;
      AttentionMaskMode mask;
      bool causal;
    };
    auto hideEveryThird = [](std::int64_t positions) {
      std::vector<std::uint8_t> keep;
      // Hides positions 1, 4, 7 and so on; 1 means visible.
      for (std::int64_t s = 0; s < positions; ++s) keep.push_back(s % 3 != 1);
      return arrays::Array(keep, {1, 1, 1, positions}, arrays::Dtype::Bool);
    };
    // The order matters, as each step appends to the same cache: 40 positions become 41, 42, 45,
    // 47, 48 and 49, so the two masks must cover exactly 48 and 49 positions.
    std::vector<Step> steps = {
        {"decode, no mask", 1, AttentionMaskMode::none(), false},
        {"decode, causal", 1, AttentionMaskMode::causal(), true},
        {"chunk, causal", 3, AttentionMaskMode::causal(), true},
        {"chunk, no mask", 2, AttentionMaskMode::none(), false},
        {"decode, array mask", 1, AttentionMaskMode::array(hideEveryThird(48)), false},
        {"decode, mask list", 1, AttentionMaskMode::arrays({hideEveryThird(49)}), false},
    };
    std::uint64_t seed = 10;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      auto q = randomArray({batch, heads, step.length, dim}, seed++);
      auto k = randomArray({batch, kvHeads, step.length, dim}, seed++);
      auto v = randomArray({batch, kvHeads, step.length, dim}, seed++);
      const float scale = 0.125f;
      auto out = cache.compressedAttention(q, k, v, step.mask, scale);
      ASSERT_TRUE(cache.isCompressed());
      // The offset already counts the step's own positions, and the decoded stores hold them too,
      // so the reference attends over the same history as the cache. Comparing with the stored
      // form rather than the original input leaves quantisation error out.
      const std::int64_t t = cache.offset();
      auto [storedKeys, storedValues] = decodedContents(cache);
      attention_reference::Visibility visible = attention_reference::all();
      if (step.causal) visible = attention_reference::causal(step.length, t);
      const arrays::Array* mask = step.mask.arrayValue();
      if (!mask && step.mask.arraysValue()) mask = &step.mask.arraysValue()->front();
      if (mask) {
        auto keep = mask->toVector<std::uint8_t>();
        // The mask has one entry per position, so just s decides; batch row, head and query row do
        // not matter.
        visible = [keep](std::int64_t, std::int64_t, std::int64_t, std::int64_t s) { return keep[s] != 0; };
      }
      auto expected = attention_reference::attend(q, storedKeys, storedValues, scale, visible);
      EXPECT_LT(maxAbsDiff(out, expected), 5e-4f);
    }
  }
}

TEST(TurboQuantKVCache, OutputHasTheQueriesElementType) {
  auto cache = prefilled(4, 4, 5, arrays::Dtype::Float16);
  auto q = randomArray({1, 4, 1, 64}, 3).astype(arrays::Dtype::Float16);
  auto k = randomArray({1, 2, 1, 64}, 4).astype(arrays::Dtype::Float16);
  auto out = cache.compressedAttention(q, k, k, AttentionMaskMode::none(), 0.125f);
  EXPECT_EQ(out.dtype(), arrays::Dtype::Float16);
  EXPECT_EQ(out.shape(), (arrays::Shape{1, 4, 1, 64}));
}

TEST(TurboQuantKVCache, StaysRawUntilItsFirstCompressedStepThenGrowsInBlocks) {
  // 1000 positions round up to 4 blocks of 256, 1024 in all.
  auto cache = prefilled(4, 4, 1000, arrays::Dtype::Float32, 32);
  EXPECT_FALSE(cache.isCompressed());
  EXPECT_EQ(cache.rawAllocSteps(), 1024);
  EXPECT_EQ(cache.compressedAllocSteps(), 0);
  auto one = randomArray({1, 2, 1, 32}, 5);
  cache.compressedAttention(randomArray({1, 2, 1, 32}, 6), one, one, AttentionMaskMode::none(), 1.0f);
  EXPECT_TRUE(cache.isCompressed());
  EXPECT_EQ(cache.offset(), 1001);
  EXPECT_EQ(cache.compressedAllocSteps(), 1024);
  // The raw stores are released once their contents are coded; keeping them would hold the history
  // twice.
  EXPECT_FALSE(cache.rawKeys().valid());
  EXPECT_FALSE(cache.rawValues().valid());
  EXPECT_EQ(cache.keyMSECodec()->seed(), 42u);
  EXPECT_EQ(cache.valueMSECodec()->seed(), 43u);
  while (cache.offset() < 1024) cache.appendCompressed(one, one);
  EXPECT_EQ(cache.compressedAllocSteps(), 1024);
  // Position 1025 no longer fits in 1024, so one more block is added: 1024 + 256 = 1280.
  cache.appendCompressed(one, one);
  EXPECT_EQ(cache.offset(), 1025);
  EXPECT_EQ(cache.compressedAllocSteps(), 1280);
}

TEST(TurboQuantKVCache, StateFormsFollowTheKeyMode) {
  const auto bf16 = arrays::Dtype::BFloat16;
  // Arrays expected after compression: the values give two, codes and norms. The keys add one when
  // raw (3 in all), weights, scales and biases when affine (5), codes and norms when coded (4),
  // plus the calibration scale if there is one (5).
  struct Case {
    std::int64_t keyBits, positions;
    std::size_t arrays;
    bool calibrated;
  } cases[] = {{0, 40, 3, false}, {8, 40, 5, false}, {2, 15, 4, false}, {3, 40, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyBits);
    TurboQuantKVCache cache(4, c.keyBits, 4, 42);
    // Thirty vectors are too few for a calibration scale.
    const arrays::Shape shape{1, 2, c.positions, 64};
    auto keys = c.calibrated ? unbalancedKeys(shape, c.keyBits, 1) : randomArray(shape, 1);
    cache.update(keys.astype(bf16), randomArray(shape, 2).astype(bf16));
    EXPECT_EQ(cache.state().size(), 2u);
    cache.compressRawStore();
    auto state = cache.state();
    ASSERT_EQ(state.size(), c.arrays);
    // The state is cut to the used positions, not the 256 allocated. A calibration scale comes
    // last and has no position axis, so the loop leaves it out.
    for (std::size_t i = 0; i + (c.calibrated ? 1 : 0) < state.size(); ++i) EXPECT_EQ(state[i].dim(2), c.positions);
    if (c.keyBits == 0) {
      EXPECT_EQ(state[0].dtype(), arrays::Dtype::BFloat16);
    }

    // A fresh cache given the state and metaState behaves like this one.
    TurboQuantKVCache restored(4, c.keyBits, 4, 42);
    restored.setState(state);
    restored.setMetaState(cache.metaState());
    EXPECT_TRUE(restored.isCompressed());
    EXPECT_EQ(restored.offset(), c.positions);
    auto q = randomArray({1, 4, 1, 64}, 3).astype(bf16), k = randomArray({1, 2, 1, 64}, 4).astype(bf16);
    auto original = cache.compressedAttention(q, k, k, AttentionMaskMode::none(), 0.125f);
    auto again = restored.compressedAttention(q, k, k, AttentionMaskMode::none(), 0.125f);
    // Both caches hold the same codes, so the outputs must match exactly, not just closely.
    EXPECT_EQ(maxAbsDiff(original, again), 0.0f);
  }
}

TEST(TurboQuantKVCache, TrimMovesTheOffsetAndTrimmingEverythingEmptiesTheStores) {
  auto cache = prefilled(3, 3, 10);
  cache.compressRawStore();
  EXPECT_EQ(cache.trim(0), 0);
  // A partial trim lowers the offset, 10 − 3 = 7, and keeps the 256 allocated positions for reuse.
  EXPECT_EQ(cache.trim(3), 3);
  EXPECT_EQ(cache.offset(), 7);
  EXPECT_TRUE(cache.isCompressed());
  EXPECT_EQ(cache.compressedAllocSteps(), 256);
  // Requests are capped at what is stored, so 20 removes the remaining 7 and the cache drops its
  // stores, calibration scale included.
  EXPECT_EQ(cache.trim(20), 7);
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_FALSE(cache.isCompressed());
  EXPECT_FALSE(cache.valPackedMSE().valid());
  EXPECT_FALSE(cache.keyCalibScale().has_value());
  EXPECT_EQ(cache.compressedAllocSteps(), 0);
  EXPECT_EQ(cache.storageByteCount(), 0);
  EXPECT_EQ(cache.trim(1), 0);
  // A first step after the full trim stores coded and counts as compressed.
  auto one = randomArray({1, 2, 1, 64}, 9);
  cache.compressedAttention(randomArray({1, 2, 1, 64}, 8), one, one, AttentionMaskMode::none(), 1.0f);
  EXPECT_TRUE(cache.isCompressed());
  // Two vectors, one per head, are too few for a calibration scale, so the state has four arrays
  // rather than five.
  EXPECT_EQ(cache.state().size(), 4u);
}

TEST(TurboQuantKVCache, MetaStateWritesFiveValuesAndReadsOnlyTheOffset) {
  TurboQuantKVCache cache(4, 0, 2, 7);
  // Offset, general bits, key bits, value bits and seed, in that order.
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"0", "4", "0", "2", "7"}));
  cache.setMetaState({"12", "4", "4", "4", "42"});
  EXPECT_EQ(cache.offset(), 12);
  EXPECT_EQ(cache.keyBits(), 0);
  // An offset that is not a number and a list of the wrong length are ignored without an error, so
  // the offset stays 12.
  cache.setMetaState({"x", "4", "4", "4", "42"});
  cache.setMetaState({"30", "4", "4", "4"});
  EXPECT_EQ(cache.offset(), 12);
}

TEST(TurboQuantKVCache, CopiesAreIndependentAndShareTheCodecs) {
  auto cache = prefilled(8, 3, 20);
  auto one = randomArray({1, 2, 1, 64}, 3);
  auto q = randomArray({1, 2, 1, 64}, 4);
  cache.compressedAttention(q, one, one, AttentionMaskMode::none(), 1.0f);
  auto copied = std::dynamic_pointer_cast<TurboQuantKVCache>(cache.copy());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->valueMSECodec().get(), cache.valueMSECodec().get());
  EXPECT_EQ(copied->keyGroupSize(), cache.keyGroupSize());
  EXPECT_EQ(copied->storageByteCount(), cache.storageByteCount());
  // The copy now takes one more step and is then emptied; the original's arrays and its offset of
  // 21 must not change.
  auto before = cache.state();
  copied->compressedAttention(q, one, one, AttentionMaskMode::none(), 1.0f);
  copied->trim(30);
  auto after = cache.state();
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(maxAbsDiff(before[i], after[i]), 0.0f);
  EXPECT_EQ(cache.offset(), 21);
}

TEST(TurboQuantKVCache, StorageByteCountAddsThePresentStores) {
  auto cache = prefilled(0, 4, 3, arrays::Dtype::BFloat16, 64);
  // Raw phase: two bfloat16 stores of 256 positions.
  EXPECT_EQ(cache.storageByteCount(), 2 * (1 * 2 * 256 * 64) * 2);
  // 64 values of 4 bits take 256 bits, 8 words of 4 bytes. Over 2 × 256 positions that is 65536
  // bytes of keys, 16384 of codes and 2048 of norms, 83968 in all against 131072 before.
  cache.compressRawStore();
  // Raw keys stay; values become 8 words and one float per position.
  EXPECT_EQ(cache.storageByteCount(), 1 * 2 * 256 * 64 * 2 + 1 * 2 * 256 * 8 * 4 + 1 * 2 * 256 * 4);
}

TEST(TurboQuantKVCache, KeysThatCannotBeStoredFailAsCacheErrors) {
  // An affine-key cache restored with a head dimension no group divides.
  TurboQuantKVCache affine(8, 8, 4, 42);
  // 80 is a multiple of neither 32, 64 nor 128, so no group size fits. The update succeeds because
  // raw stores need no groups; the error comes at compression.
  auto keys = randomArray({1, 1, 2, 80}, 1);
  affine.update(keys, keys);
  try {
    affine.compressRawStore();
    FAIL() << "no error";
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(),
              "TurboQuant affine key quantization requires head dimensions divisible by one of the supported group "
              "sizes (32, 64, 128). Requested group size: 64. Key head dim: 80.");
  }
  // A compressed cache has no raw values to append to.
  auto compressed = prefilled(0, 4, 4);
  compressed.compressRawStore();
  EXPECT_THROW(compressed.update(keys, keys), KVCacheError);
  // Stores written for another head dimension are refused, not read past.
  auto coded = prefilled(4, 4, 4, arrays::Dtype::Float32, 64);
  coded.compressRawStore();
  auto other = randomArray({1, 2, 1, 128}, 2);
  TurboQuantKVCache restored(4, 4, 4, 42);
  restored.setState(coded.state());
  EXPECT_THROW(
      restored.compressedAttention(randomArray({1, 2, 1, 128}, 3), other, other, AttentionMaskMode::none(), 1.0f),
      KVCacheError);
}

TEST(TurboQuantKVCache, LayerAttentionStoresPromptChunksRawAndStepsCoded) {
  TurboQuantKVCache cache(4, 4, 4, 42);
  auto prompt = randomArray({1, 2, 6, 64}, 1);
  auto promptOut = attentionWithCacheUpdate(randomArray({1, 4, 6, 64}, 2), prompt, prompt, &cache, 0.125f,
                                            AttentionMaskMode::causal());
  // A prompt chunk stays raw; the first single-position step compresses the six raw positions
  // along with its own.
  EXPECT_FALSE(cache.isCompressed());
  EXPECT_EQ(cache.offset(), 6);
  auto step = randomArray({1, 2, 1, 64}, 3);
  attentionWithCacheUpdate(randomArray({1, 4, 1, 64}, 4), step, step, &cache, 0.125f, AttentionMaskMode::none());
  EXPECT_TRUE(cache.isCompressed());
  EXPECT_EQ(cache.offset(), 7);
  EXPECT_FALSE(cache.rawKeys().valid());
  // Once compressed, chunks are stored coded too.
  auto chunk = randomArray({1, 2, 3, 64}, 5);
  attentionWithCacheUpdate(randomArray({1, 4, 3, 64}, 6), chunk, chunk, &cache, 0.125f, AttentionMaskMode::causal());
  EXPECT_EQ(cache.offset(), 10);
  EXPECT_FALSE(cache.rawKeys().valid());
}

TEST(TurboQuantKVCache, ARowMaskedEverywhereAveragesEveryStoredValue) {
  auto cache = prefilled(4, 4, 6);
  auto q = randomArray({1, 2, 1, 64}, 3), k = randomArray({1, 2, 1, 64}, 4);
  // Seven positions: the six stored and the step's own.
  auto hidden = arrays::zeros({1, 1, 1, 7}, arrays::Dtype::Bool);
  auto out = cache.compressedAttention(q, k, k, AttentionMaskMode::array(hidden), 1.0f);
  auto values = decodedContents(cache).second;  // [1, 2, 7, 64]
  auto mean = arrays::mean(values, 2, true);    // one key/value head per query head
  // With all scores masked alike the weights are uniform, so each of the 7 values counts 1/7 and
  // the result is neither zero nor NaN.
  EXPECT_LT(maxAbsDiff(out, mean), 1e-5f);
}
