/*
 * Checks the helpers around an MTP drafting head: picking and reshaping its weights, drafting a
 * token block, sampling a seed token and normalizing token shapes. The weight tests feed small
 * maps of counting or zero tensors to qwenMTPSanitizeWeights, so that a wrong slice, order or
 * offset shows up in the values. The drafting tests replace the real network with Chain, a forward
 * pass that advances one-hot tokens by one, and use an identity embedding that doubles as the
 * output head. Predicted tokens can therefore be worked out by hand, while Chain records the
 * positions and hidden states it was handed.
 */
#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/generation/LogitSampler.hpp>
#include <LMCommon/speculative/QwenMTP.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Module.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace LMCommon;
using testing::HasSubstr;

namespace {

// Distinct values 0, 1, 2, ... offset by `start`, in the given shape.
arrays::Array counting(const arrays::Shape& shape, float start = 0) {
  // The std::int64_t{1} seed keeps the product in 64 bits and makes an empty shape count as one
  // element.
  const auto count = std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
  std::vector<float> values(static_cast<std::size_t>(count));
  std::iota(values.begin(), values.end(), start);
  return arrays::Array(values, shape);
}

std::vector<float> valuesOf(const arrays::Array& a) { return a.astype(arrays::Dtype::Float32).toVector<float>(); }

// Keys come out in the map's iteration order, and the comparison with a literal list below depends
// on that order.
std::vector<std::string> keysOf(const WeightMap& weights) {
  std::vector<std::string> keys;
  for (const auto& entry : weights) keys.push_back(entry.first);
  return keys;
}

const std::string mlp0 = "mtp.layers.0.mlp";

}  // namespace

TEST(QwenMTPWeights, KeepsOnlyTheHeadAndStacksPerExpertProjections) {
  WeightMap weights{{"model.embed_tokens.weight", counting({4, 2})}, {"lm_head.weight", counting({4, 2})}};
  // Neither key belongs to the head, so nothing is left, even with experts and the shift asked
  // for.
  EXPECT_TRUE(qwenMTPSanitizeWeights(weights, 1, 2, true).empty());

  // Expert e counts from 100 * e, so expert 0 holds 0 to 5 and expert 1 holds 100 to 105. Stacking
  // them in the wrong order would change the values, not just the names.
  for (std::int64_t e = 0; e < 2; ++e)
    for (const char* projection : {"gate_proj", "up_proj", "down_proj"})
      weights[mlp0 + ".experts." + std::to_string(e) + "." + projection + ".weight"] = counting({3, 2}, 100.0f * e);
  weights["mtp.fc.weight"] = counting({2, 2});
  const WeightMap head = qwenMTPSanitizeWeights(weights, 1, 2, false);
  EXPECT_EQ(keysOf(head),
            (std::vector<std::string>{"mtp.fc.weight", mlp0 + ".switch_mlp.down_proj.weight",
                                      mlp0 + ".switch_mlp.gate_proj.weight", mlp0 + ".switch_mlp.up_proj.weight"}));
  const arrays::Array& gate = head.at(mlp0 + ".switch_mlp.gate_proj.weight");
  EXPECT_EQ(gate.shape(), (arrays::Shape{2, 3, 2}));
  // Experts are stacked on a new leading axis, so the flat values are all of expert 0 followed by
  // all of expert 1: 0 to 5, then 100 to 105.
  auto expected = valuesOf(counting({3, 2}));
  const auto second = valuesOf(counting({3, 2}, 100));
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(valuesOf(gate), expected);

  // Without experts the per-expert keys stay where they were.
  EXPECT_EQ(qwenMTPSanitizeWeights(weights, 1, 0, false).count(mlp0 + ".experts.1.up_proj.weight"), 1u);

  // Expert 0 still has its down_proj, so the stack is incomplete rather than absent. That must
  // raise an error naming the missing key instead of giving a shorter stack.
  weights.erase(mlp0 + ".experts.1.down_proj.weight");
  try {
    qwenMTPSanitizeWeights(weights, 1, 2, false);
    FAIL() << "a missing expert projection went unnoticed";
  } catch (const arrays::nn::UpdateError& error) {
    EXPECT_THAT(error.what(), HasSubstr(mlp0 + ".experts.1.down_proj.weight"));
  }
}

// Fused tensors move whatever the expert count, split at the rounded-down
// half of the second-to-last axis, for every head layer the count covers
// (at least layer 0).
TEST(QwenMTPWeights, FusedExpertTensorsMoveForEveryCoveredLayer) {
  struct Case {
    const char* name;
    std::int64_t layers;
    arrays::Shape fused;
    // Rows of axis 1 that go to gate_proj; up_proj gets the remainder. Five fused rows split into
    // 2 and 3, six into 3 and 3.
    std::int64_t gateRows;
    bool secondLayerMoved;
  } cases[] = {
      {"no layers still covers layer 0", 0, {2, 6, 3}, 3, false},
      {"one layer", 1, {2, 6, 3}, 3, false},
      {"two layers, odd split", 2, {2, 5, 3}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeightMap weights;
    for (const std::string layer : {"0", "1"}) {
      weights["mtp.layers." + layer + ".mlp.experts.gate_up_proj"] = counting(c.fused);
      weights["mtp.layers." + layer + ".mlp.experts.down_proj"] = counting({2, 3, 4});
    }
    const WeightMap head = qwenMTPSanitizeWeights(weights, c.layers, 0, false);
    const arrays::Array& gate = head.at(mlp0 + ".switch_mlp.gate_proj.weight");
    const arrays::Array& up = head.at(mlp0 + ".switch_mlp.up_proj.weight");
    EXPECT_EQ(gate.shape(), (arrays::Shape{2, c.gateRows, 3}));
    EXPECT_EQ(up.shape(), (arrays::Shape{2, c.fused[1] - c.gateRows, 3}));
    // Joining gate and up along the split axis must give back the fused tensor, which proves that
    // gate took the leading rows and that no row was lost or repeated.
    EXPECT_EQ(valuesOf(arrays::concatenate({gate, up}, 1)), valuesOf(counting(c.fused)));
    EXPECT_EQ(valuesOf(head.at(mlp0 + ".switch_mlp.down_proj.weight")), valuesOf(counting({2, 3, 4})));
    EXPECT_FALSE(head.count(mlp0 + ".experts.gate_up_proj"));
    // A layer beyond the count keeps its fused key under the old name; it is neither renamed nor
    // dropped.
    EXPECT_EQ(head.count("mtp.layers.1.mlp.switch_mlp.gate_proj.weight"), c.secondLayerMoved ? 1u : 0u);
    EXPECT_EQ(head.count("mtp.layers.1.mlp.experts.gate_up_proj"), c.secondLayerMoved ? 0u : 1u);
  }
}

TEST(QwenMTPWeights, ShiftAddsOneToOneDimensionalNormWeightsOnly) {
  // All weights start at zero, so each resulting value is the shift itself. The BFloat16 entry is
  // there to catch an addition that widens the type.
  const WeightMap weights{
      {"mtp.norm.weight", arrays::zeros({4})},
      {"mtp.pre_fc_norm_hidden.weight", arrays::zeros({4}, arrays::Dtype::BFloat16)},
      {"mtp.layers.0.input_layernorm.weight", arrays::zeros({4})},
      {"mtp.layers.0.self_attn.k_norm.weight", arrays::zeros({2})},
      {"mtp.layers.0.self_attn.q_norm.weight", arrays::zeros({2, 2})},
      {"mtp.fc.bias", arrays::zeros({4})},
  };
  // Two entries stay at 0 for different reasons: q_norm has a norm name but two dimensions, and
  // fc.bias has one dimension but is no norm weight.
  const std::map<std::string, float> shifted{{"mtp.norm.weight", 1},
                                             {"mtp.pre_fc_norm_hidden.weight", 1},
                                             {"mtp.layers.0.input_layernorm.weight", 1},
                                             {"mtp.layers.0.self_attn.k_norm.weight", 1},
                                             {"mtp.layers.0.self_attn.q_norm.weight", 0},
                                             {"mtp.fc.bias", 0}};
  for (bool shift : {true, false}) {
    SCOPED_TRACE(shift);
    const WeightMap head = qwenMTPSanitizeWeights(weights, 1, 0, shift);
    for (const auto& [key, value] : head) {
      SCOPED_TRACE(key);
      EXPECT_EQ(value.dtype(), weights.at(key).dtype());
      for (float v : valuesOf(value)) EXPECT_EQ(v, shift ? shifted.at(key) : 0.0f);
    }
  }
}

namespace {

// Token t embeds as the one-hot row t; the forward pass turns one-hot t into
// one-hot t + 1 (mod 5) and records what it was given.
struct Chain {
  std::vector<std::int64_t> positions;
  std::vector<std::vector<float>> hiddenIn;
  // The returned function captures this, so the Chain must outlive every call made through it.
  MTPForward forward() {
    return
        [this](const arrays::Array& embedded, const arrays::Array& hidden, KVCacheList& caches, std::int64_t position) {
          EXPECT_FALSE(caches.empty());
          positions.push_back(position);
          hiddenIn.push_back(valuesOf(hidden));
          // Moves the last column to the front, which rotates the one-hot right by one: token 3
          // becomes 4, and token 4 wraps round to 0.
          return arrays::concatenate({arrays::sliceAxis(embedded, 2, 4, 5), arrays::sliceAxis(embedded, 2, 0, 4)}, 2);
        };
  }
};

std::shared_ptr<arrays::nn::Embedding> identityEmbedding() {
  auto embedding = std::make_shared<arrays::nn::Embedding>(5, 5);
  std::vector<float> identity(25, 0.0f);
  // In a row-major 5 by 5 matrix the diagonal sits at i * 5 + i, hence the step of 6. With this
  // weight the tied head returns the hidden state unchanged as logits, so the arg-max is the token
  // Chain produced.
  for (int i = 0; i < 5; ++i) identity[static_cast<std::size_t>(i * 6)] = 1;
  embedding->setParameter("weight", arrays::Array(identity, {5, 5}));
  return embedding;
}

}  // namespace

// Each drafted token is embedded and fed back with the hidden state the
// previous step returned, at consecutive positions from the query offset.
TEST(QwenMTPDrafting, DraftsABlockByFeedingEachTokenBack) {
  auto embedding = identityEmbedding();
  KVCacheList caches{std::make_shared<KVCacheSimple>()};
  const ArgMaxSampler sampler;
  const arrays::Array lastHidden = counting({2, 1, 5});

  Chain chain;
  const arrays::Array block =
      draftMTPTokenBlock(*embedding, nullptr, *embedding, arrays::Array(std::vector<std::int64_t>{2, 4}), lastHidden, 7,
                         4, sampler, caches, chain.forward());
  EXPECT_EQ(block.shape(), (arrays::Shape{2, 3}));
  // A block size of 4 counts the token already known, so three are drafted per row: 2 leads to 3,
  // 4, 0 and 4 leads to 0, 1, 2.
  EXPECT_EQ(block.astype(arrays::Dtype::Int64).toVector<std::int64_t>(), (std::vector<std::int64_t>{3, 4, 0, 0, 1, 2}));
  EXPECT_EQ(chain.positions, (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_EQ(chain.hiddenIn.front(), valuesOf(lastHidden));

  // An output projection replaces the tied head: this one answers t - 1 for
  // one-hot t, so every draft repeats the last token. Block 2 drafts one.
  auto head = std::make_shared<arrays::nn::Linear>(5, 5, false);
  std::vector<float> shiftBack(25, 0.0f);
  // Row v of the weight reads input v + 1 (mod 5). Starting from token 3, Chain gives one-hot 4,
  // and the output that reads input 4 is 3 again.
  for (int v = 0; v < 5; ++v) shiftBack[static_cast<std::size_t>(v * 5 + (v + 1) % 5)] = 1;
  head->setParameter("weight", arrays::Array(shiftBack, {5, 5}));
  Chain second;
  const arrays::Array one =
      draftMTPTokenBlock(*embedding, head.get(), *embedding, arrays::Array(std::vector<std::int64_t>{{3}}),
                         counting({1, 1, 5}), 0, 2, sampler, caches, second.forward());
  EXPECT_EQ(one.shape(), (arrays::Shape{1, 1}));
  EXPECT_EQ(one.astype(arrays::Dtype::Int64).toVector<std::int64_t>(), std::vector<std::int64_t>{3});

  KVCacheList none;
  // A block size of 1 leaves no token to draft and is refused.
  EXPECT_THROW(draftMTPTokenBlock(*embedding, nullptr, *embedding, arrays::Array(std::vector<std::int64_t>{1}),
                                  lastHidden, 0, 1, sampler, caches, second.forward()),
               std::invalid_argument);
  EXPECT_THROW(draftMTPTokenBlock(*embedding, nullptr, *embedding, arrays::Array(std::vector<std::int64_t>{1}),
                                  lastHidden, 0, 3, sampler, none, second.forward()),
               std::invalid_argument);
}

TEST(QwenMTPDrafting, SeedsAndTokenShapes) {
  auto embedding = identityEmbedding();
  // Flat index is row * 15 + position * 5 + token, for two rows of three positions over five
  // tokens.
  std::vector<float> hidden(2 * 3 * 5, 0.0f);
  hidden[2 * 5 + 1] = 1;       // row 0, last position: token 1
  hidden[15 + 2 * 5 + 4] = 1;  // row 1, last position: token 4
  // The 9 is larger than the ones at the last positions, so token 0 would win row 0 if earlier
  // positions were taken into account.
  hidden[0] = 9;               // an earlier position is ignored
  const arrays::Array seed = sampleMTPSeed(arrays::Array(hidden, {2, 3, 5}), *embedding, nullptr, ArgMaxSampler());
  EXPECT_EQ(seed.shape(), (arrays::Shape{2, 1}));
  EXPECT_EQ(seed.astype(arrays::Dtype::Int64).toVector<std::int64_t>(), (std::vector<std::int64_t>{1, 4}));

  // A flat list of tokens becomes a single row, and the column keeps the last token of each row.
  // For shape {2, 3} the rows are 0, 1, 2 and 3, 4, 5, which gives 2 and 5; a {2, 1} input is
  // already a column and stays as it is.
  struct Case {
    arrays::Shape shape;
    arrays::Shape batch, column;
    std::vector<float> columnValues;
  } cases[] = {
      {{5}, {1, 5}, {1, 1}, {4}},
      {{2, 3}, {2, 3}, {2, 1}, {2, 5}},
      {{2, 1}, {2, 1}, {2, 1}, {0, 1}},
  };
  for (const auto& c : cases) {
    const arrays::Array tokens = counting(c.shape);
    EXPECT_EQ(normalizedMTPTokenBatch(tokens).shape(), c.batch);
    const arrays::Array column = normalizedMTPColumn(tokens);
    EXPECT_EQ(column.shape(), c.column);
    EXPECT_EQ(valuesOf(column), c.columnValues);
  }
}
