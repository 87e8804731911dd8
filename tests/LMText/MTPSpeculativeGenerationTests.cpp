// Multi-token-prediction drafting over tiny random-weight transformers: with
// greedy sampling the tokens equal plain greedy decoding of the main model,
// for a drafter that keeps caches of its own and for one that drafts afresh
// from the main model's history each round, whether the drafter runs the main
// model itself (every proposal agrees) or a smaller one (proposals are
// rejected and the staged rounds keep only the accepted prefix).
#include "DenseModelTestSupport.hpp"

#include <LMCommon/layers/ArrayIndex.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/speculative/MTPSpeculativeTokenIterator.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <arrays/Layout.hpp>

#include <gtest/gtest.h>

using namespace LMTextTesting;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

TinyModelOptions tinyMTP(std::int64_t layers) {
  TinyModelOptions options;
  options.seed = 5;
  options.format = WeightFormat::float32;
  options.layers = layers;
  options.tieWordEmbeddings = false;
  options.successorHead = 6.0f;
  return options;
}

std::vector<std::int64_t> drainMTPTokens(LMCommon::TokenIteratorProtocol& iterator) {
  std::vector<std::int64_t> out;
  for (auto token : iterator) out.push_back(token);
  return out;
}

std::vector<std::int64_t> idsOf(const arrays::Array& tokens) {
  return tokens.astype(arrays::Dtype::Int64).reshape({-1}).toVector<std::int64_t>();
}

// A real model that publishes drafter entries when asked: its logits stand
// in for the final hidden states of each position (they are what its last
// layer produced), its first layer's keys and values are the shared
// full-attention entry. It also keeps the token history its caches hold, for
// a drafter that drafts afresh each round. The whole prompt runs in one call.
class PublishingModel : public LMCommon::LanguageModel {
 public:
  explicit PublishingModel(std::shared_ptr<LMCommon::LanguageModel> inner) : inner_(std::move(inner)) {}

  const std::vector<std::int64_t>& history() const { return history_; }

  Caches newCache(const LMCommon::GenerateParameters* parameters) override { return inner_->newCache(parameters); }

  using LanguageModel::prepare;
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters&) override {
    return LMCommon::PrepareResult::logits(
        callAsFunction(LMCommon::LMInput::Text(arrays::expandDims(input.text.tokens, 0)), &cache, state));
  }

  using LanguageModel::callAsFunction;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override {
    const auto& first = *cache->front();
    history_.resize(static_cast<std::size_t>(first.offset()));
    const auto tokens = idsOf(input.tokens);
    history_.insert(history_.end(), tokens.begin(), tokens.end());

    LMCommon::LMOutput output = inner_->callAsFunction(input, cache, std::nullopt);
    LMCommon::LMOutput::State next = state.value_or(LMCommon::LMOutput::State{});
    if (next.get(LMCommon::mtpEmitFlagKey).value_or(false)) {
      const auto kv = first.state();
      next.set(LMCommon::mtpLastHiddenStatesKey, std::optional(output.logits));
      next.set(LMCommon::mtpSharedKVStatesKey, std::optional(LMCommon::SharedKV{{"full_attention", {kv[0], kv[1]}}}));
      next.set(LMCommon::mtpSharedKVSourceIndicesKey,
               std::optional(LMCommon::MTPLayerKindCounts{{"full_attention", 0}}));
      next.set(LMCommon::mtpSharedKVOffsetsKey,
               std::optional(LMCommon::MTPLayerKindCounts{{"full_attention", first.offset()}}));
    }
    output.state = next;
    return output;
  }

 private:
  std::shared_ptr<LMCommon::LanguageModel> inner_;
  std::vector<std::int64_t> history_;
};

// One greedy step of `model` over `tokens` (a row) into `caches`.
arrays::Array step(LMCommon::LanguageModel& model, const arrays::Array& tokens, LMCommon::LanguageModel::Caches& caches,
                   const LMCommon::LogitSampler& sampler) {
  const LMCommon::LMInput::Text text(arrays::reshape(tokens, {1, -1}));
  const LMCommon::LMOutput output = model.callAsFunction(text, &caches, std::nullopt);
  using LMCommon::ArrayIndex;
  return sampler.sample(LMCommon::index(output.logits, {ArrayIndex::all(), -1, ArrayIndex::all()}));
}

// Drafts with a small model whose caches are the drafter state: filled with
// the prompt, then fed the last token and every proposal, so the default
// commit trims exactly the rejected ones.
class OwnCachesDrafter : public LMCommon::StatefulMTPDrafterModel {
 public:
  explicit OwnCachesDrafter(std::shared_ptr<LMCommon::LanguageModel> draft) : draft_(std::move(draft)) {}
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }

  LMCommon::MTPDrafterState makeState(const LMCommon::GenerateParameters*) override {
    return LMCommon::MTPDrafterState(draft_->newCache(nullptr), 0, 0);
  }
  void prepareDrafterState(LMCommon::LanguageModel&, const arrays::Array& promptTokens, const arrays::Array&,
                           const arrays::Array&, const std::optional<arrays::Array>&, LMCommon::MTPDrafterState& state,
                           const LMCommon::LogitSampler& sampler) override {
    step(*draft_, promptTokens, state.cache, sampler);
  }
  arrays::Array draftBlock(LMCommon::LanguageModel&, const arrays::Array&, const arrays::Array&,
                           const LMCommon::SharedKV&, const std::optional<arrays::Array>&, std::int64_t, std::int64_t,
                           const LMCommon::LogitSampler&) override {
    ADD_FAILURE() << "drafted without the drafter's state";
    return {};
  }
  arrays::Array draftBlock(LMCommon::LanguageModel&, const arrays::Array& lastToken, const arrays::Array&,
                           const LMCommon::SharedKV&, const std::optional<arrays::Array>&, std::int64_t,
                           std::int64_t blockSize, LMCommon::MTPDrafterState& state,
                           const LMCommon::LogitSampler& sampler) override {
    std::vector<arrays::Array> proposals;
    arrays::Array token = lastToken;
    for (std::int64_t i = 0; i < blockSize - 1; ++i) {
      token = step(*draft_, token, state.cache, sampler);
      proposals.push_back(arrays::reshape(token, {1, 1}));
    }
    step(*draft_, token, state.cache, sampler);
    return arrays::concatenate(proposals, 1);
  }

 private:
  std::shared_ptr<LMCommon::LanguageModel> draft_;
};

// Drafts with a small model over the main model's whole history, with fresh
// caches every round; it needs the shared full-attention entry and checks
// that it covers exactly the positions before the query offset.
class FreshDrafter : public LMCommon::MTPDrafterModel {
 public:
  explicit FreshDrafter(std::shared_ptr<LMCommon::LanguageModel> draft) : draft_(std::move(draft)) {}
  std::int64_t faults = 0;

  arrays::Array draftBlock(LMCommon::LanguageModel& target, const arrays::Array& lastToken, const arrays::Array&,
                           const LMCommon::SharedKV& sharedKV, const std::optional<arrays::Array>&,
                           std::int64_t queryOffset, std::int64_t blockSize,
                           const LMCommon::LogitSampler& sampler) override {
    const auto& keys = sharedKV.at("full_attention").first;
    if (keys.dim(-2) != queryOffset) ++faults;
    std::vector<std::int64_t> history = static_cast<PublishingModel&>(target).history();
    history.resize(static_cast<std::size_t>(queryOffset));
    history.push_back(idsOf(lastToken).back());

    auto caches = draft_->newCache(nullptr);
    std::vector<arrays::Array> proposals;
    arrays::Array token = step(*draft_, arrays::Array(history), caches, sampler);
    for (std::int64_t i = 0; i < blockSize - 1; ++i) {
      proposals.push_back(arrays::reshape(token, {1, 1}));
      if (i + 1 < blockSize - 1) token = step(*draft_, token, caches, sampler);
    }
    return arrays::concatenate(proposals, 1);
  }

 private:
  std::shared_ptr<LMCommon::LanguageModel> draft_;
};

}  // namespace

TEST(MTPSpeculativeGeneration, GreedyTokensOfTinyModelsEqualPlainGreedy) {
  const std::vector<std::int64_t> prompt{5, 77, 130, 9, 250, 31, 64, 200};
  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 24;

  TinyModelFolder mainFolder(tinyMTP(3));
  TinyModelFolder draftFolder(tinyMTP(1));
  TextModelFactory factory;
  auto main = factory.load(mainFolder.path()).model;
  auto smaller = factory.load(draftFolder.path()).model;

  LMCommon::TokenIterator plain(LMCommon::LMInput(arrays::Array(prompt)), main, std::nullopt, std::nullopt, parameters);
  const auto expected = drainMTPTokens(plain);
  ASSERT_EQ(expected.size(), 24u);

  struct Case {
    const char* name;
    bool ownCaches;
    std::shared_ptr<LMCommon::LanguageModel> draft;
    std::int64_t blockSize;
  } cases[] = {
      {"own caches, drafting with the main model", true, main, 4},
      {"own caches, smaller draft", true, smaller, 3},
      {"fresh each round, drafting with the main model", false, main, 5},
      {"fresh each round, smaller draft", false, smaller, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto publishing = std::make_shared<PublishingModel>(main);
    auto fresh = std::make_shared<FreshDrafter>(c.draft);
    std::shared_ptr<LMCommon::MTPDrafterModel> drafter =
        c.ownCaches ? std::shared_ptr<LMCommon::MTPDrafterModel>(std::make_shared<OwnCachesDrafter>(c.draft)) : fresh;
    LMCommon::MTPSpeculativeTokenIterator iterator(LMCommon::LMInput(arrays::Array(prompt)), publishing, drafter,
                                                   std::nullopt, parameters, c.blockSize);
    EXPECT_EQ(drainMTPTokens(iterator), expected);
    EXPECT_FALSE(iterator.passthroughReason());
    EXPECT_EQ(fresh->faults, 0);
    ASSERT_GT(iterator.proposedCount(), 0);
    if (c.draft == main) {
      EXPECT_EQ(iterator.acceptedCount(), iterator.proposedCount());
    } else {
      EXPECT_LT(iterator.acceptedCount(), iterator.proposedCount());
    }
  }
}
