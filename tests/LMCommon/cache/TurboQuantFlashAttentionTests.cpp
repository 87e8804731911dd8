/*
 * Compares the block-wise attention kernels for coded keys and values with plain attention over
 * the decoded data. A fixture encodes random keys and values, decodes them with the reference
 * decoder and keeps the queries both plain and rotated. Both sides of a comparison rest on the
 * same codes, so quantisation error drops out and a small tolerance is enough. The last test feeds
 * hand-made block sums straight to the merge pass.
 */
#include "AttentionReference.hpp"
#include "TurboQuantReference.hpp"

#include <LMCommon/cache/TurboQuantFlashAttention.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using attention_reference::maxAbsDiff;
using attention_reference::randomArray;

namespace {

// Coded keys and values of nKV heads × T positions, their decoded forms as
// [1, nKV, T, dim], and rotated queries [heads × L, dim] with their plain
// form [1, heads, L, dim].
struct CodedFixture {
  std::shared_ptr<const MSECodec> keyCodec, valueCodec;
  arrays::Array keyPacked, keyNorms, valuePacked, valueNorms;
  arrays::Array keys, values, queries, rotatedQueries;

  CodedFixture(std::int64_t dim, std::int64_t keyBits, std::int64_t valueBits, std::int64_t tokens,
               std::int64_t kvHeads, std::int64_t heads, std::int64_t length, std::uint64_t seed) {
    keyCodec = sharedMSECodec(dim, keyBits, 42);
    valueCodec = sharedMSECodec(dim, valueBits, 43);
    auto k = turboFusedEncode(randomArray({kvHeads * tokens, dim}, seed), *keyCodec, dim);
    auto v = turboFusedEncode(randomArray({kvHeads * tokens, dim}, seed + 1), *valueCodec, dim);
    keyPacked = k.first.reshape({kvHeads, tokens, -1});
    keyNorms = k.second.reshape({kvHeads, tokens});
    valuePacked = v.first.reshape({kvHeads, tokens, -1});
    valueNorms = v.second.reshape({kvHeads, tokens});
    keys = turbo_reference::decode(keyPacked, keyNorms, *keyCodec).reshape({1, kvHeads, tokens, dim});
    values = turbo_reference::decode(valuePacked, valueNorms, *valueCodec).reshape({1, kvHeads, tokens, dim});
    // The kernels take no scale argument, so the scaling is put into the queries here and the
    // reference runs with scale 1.
    queries = arrays::multiply(randomArray({1, heads, length, dim}, seed + 2), arrays::Array(0.3f));
    // A decoded key is y · Π with y the coded coordinates, and q · (y · Π)ᵀ = (q · Πᵀ) · yᵀ, so
    // rotating the queries once gives the same scores without rotating a key back.
    rotatedQueries = arrays::matmul(queries, keyCodec->rotationT()).reshape({heads * length, dim});
  }
};

}  // namespace

TEST(TurboFlashAttention, DecodeEqualsAttentionOverTheDecodedKeysAndValues) {
  struct Case {
    const char* name;
    std::int64_t dim, keyBits, valueBits, tokens, kvHeads, repeat;
    TurboFlashOptions options;
  } cases[] = {
      {"single block at 128", 128, 4, 3, 128, 1, 2, {}},
      {"three blocks at 129", 128, 4, 3, 129, 1, 2, {}},
      {"second block of one position", 64, 2, 2, 65, 2, 1, {64, false}},
      {"matrix rotation, grouped heads", 80, 3, 2, 200, 2, 4, {}},
      {"one position", 64, 4, 4, 1, 1, 3, {}},
      {"forced single pass", 64, 3, 4, 300, 1, 2, {std::nullopt, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t heads = c.kvHeads * c.repeat;
    CodedFixture f(c.dim, c.keyBits, c.valueBits, c.tokens, c.kvHeads, heads, 1, 100 + c.tokens);
    auto expected = attention_reference::attend(f.queries, f.keys, f.values, 1.0f, attention_reference::all());
    auto out = turboFlashAttention(f.rotatedQueries, f.keyPacked, f.keyNorms, f.keyCodec->codebook(), f.valuePacked,
                                   f.valueNorms, f.valueCodec->codebook(), c.tokens, c.repeat, c.keyBits, c.valueBits,
                                   c.dim, f.valueCodec->rotation(), c.options);
    EXPECT_LT(maxAbsDiff(out.reshape({1, heads, 1, c.dim}), expected), 2e-4f);
    // Without the value rotation the rows stay in the rotated space.
    auto rotatedSpace = turboFlashAttention(f.rotatedQueries, f.keyPacked, f.keyNorms, f.keyCodec->codebook(),
                                            f.valuePacked, f.valueNorms, f.valueCodec->codebook(), c.tokens, c.repeat,
                                            c.keyBits, c.valueBits, c.dim, std::nullopt, c.options);
    // Attention is a weighted sum, so applying the value rotation to the finished rows equals
    // applying it to the values first.
    EXPECT_LT(
        maxAbsDiff(arrays::matmul(rotatedSpace, f.valueCodec->rotation()).reshape({1, heads, 1, c.dim}), expected),
        2e-4f);
  }
}

TEST(TurboFlashAttention, CausalChunkSeesOnlyItsPrefixAndSkipsEmptyBlocks) {
  // Four new positions at the end of 130: rows 0 and 1 see nothing of the
  // third block (positions 128, 129).
  const std::int64_t tokens = 130, length = 4, kvHeads = 2, repeat = 2, heads = kvHeads * repeat;
  CodedFixture f(64, 3, 3, tokens, kvHeads, heads, length, 7);
  auto expected =
      attention_reference::attend(f.queries, f.keys, f.values, 1.0f, attention_reference::causal(length, tokens));
  // The chunk starts at position 126, so row r sees up to 126 + r: row 1 ends at 127, the last
  // position of the second block, and row 2 is the first to reach 128.
  auto out = turboFlashAttentionCausal(f.rotatedQueries, f.keyPacked, f.keyNorms, f.keyCodec->codebook(), f.valuePacked,
                                       f.valueNorms, f.valueCodec->codebook(), tokens, repeat, 3, 3, 64, length,
                                       tokens - length, f.valueCodec->rotation());
  EXPECT_LT(maxAbsDiff(out.reshape({1, heads, length, 64}), expected), 2e-4f);
}

TEST(TurboFlashAttention, MergeSkipsBlocksWithoutWeightAndEmptyRowsGiveZeros) {
  // Row 0: blocks (m 1, l 2, o 4) and (m 3, l 1, o 5) and an empty one;
  // row 1: only empty blocks.
  const float inf = std::numeric_limits<float>::infinity();
  // Entries 0 to 2 belong to row 0 and 3 to 5 to row 1; the 99 and the 7s would show in the result
  // if an empty block were counted.
  arrays::Array o(std::vector<float>{4, 5, 99, 7, 7, 7}, {6, 1});
  arrays::Array m(std::vector<float>{1, 3, -inf, -inf, -inf, -inf}, {2, 3});
  arrays::Array l(std::vector<float>{2, 1, 0, 0, 0, 0}, {2, 3});
  auto out = turboFlashPass2(o, m, l, 1, 3, 2, std::nullopt).toVector<float>();
  // Blocks are weighted relative to the largest m, here 3, so a = e^-2 ≈ 0.135 and row 0 gives
  // (0.541 + 5) / (0.271 + 1) ≈ 4.36.
  const float a = std::exp(1.0f - 3.0f);
  EXPECT_NEAR(out[0], (4 * a + 5) / (2 * a + 1), 1e-6f);
  // With no weight in the row the quotient would be 0 / 0; the merge must give an exact zero, not
  // NaN.
  EXPECT_EQ(out[1], 0.0f);
}
