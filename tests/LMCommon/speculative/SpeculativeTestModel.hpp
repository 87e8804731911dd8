// A deterministic stand-in language model for speculative decoding: it keeps
// every token it is given in its layer caches and favours the next token by a
// rule over the whole history read back from the first cache, so a position
// that the caches lost, kept too long or hold out of order changes the
// answer. A second instance can be told to favour another token at chosen
// positions, which makes it a draft model whose guesses are rejected there.
#pragma once

#include "shared/TokenLoopSupport.hpp"

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>

#include <arrays/Layout.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <vector>

namespace LMCommonTesting {

class HistoryRuleModel : public LMCommon::LanguageModel, public LMCommon::KVCacheDimensionProvider {
 public:
  static constexpr std::int64_t vocabulary = 16;
  static constexpr std::int64_t width = 4;
  enum class Prefill { allButLast, wholePromptLogits };

  Prefill prefillMode = Prefill::allButLast;
  // Positions (0 = the first prompt token) at which this model favours the
  // token after the rule's choice.
  std::set<std::int64_t> disagreeAt;
  std::vector<std::int64_t> callLengths;
  // Added to every choice (all positions).
  std::int64_t shift = 0;

  // The rule's choice for the position after `history`.
  static std::int64_t rule(const std::vector<std::int64_t>& history) {
    const std::int64_t sum = std::accumulate(history.begin(), history.end(), std::int64_t{0});
    const auto position = static_cast<std::int64_t>(history.size()) - 1;
    return (sum * 7 + position * 3 + history.back()) % vocabulary;
  }
  std::int64_t favoured(const std::vector<std::int64_t>& history) const {
    const std::int64_t choice = (rule(history) + shift) % vocabulary;
    return disagreeAt.count(static_cast<std::int64_t>(history.size())) ? (choice + 1) % vocabulary : choice;
  }
  // Plain greedy decoding of the rule.
  static std::vector<std::int64_t> greedyTokens(std::vector<std::int64_t> history, std::int64_t count) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < count; ++i) {
      out.push_back(rule(history));
      history.push_back(out.back());
    }
    return out;
  }

  std::vector<std::int64_t> kvHeads() const override { return {1, 1}; }

  using LanguageModel::prepare;
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters&) override {
    const arrays::Array& tokens = input.text.tokens;
    const std::int64_t total = tokens.dim(0);
    if (prefillMode == Prefill::wholePromptLogits)
      return LMCommon::PrepareResult::logits(
          callAsFunction(LMCommon::LMInput::Text(tokens.expandDims(0)), &cache, state));
    callAsFunction(LMCommon::LMInput::Text(arrays::sliceAxis(tokens, 0, 0, total - 1).expandDims(0)), &cache, state);
    return LMCommon::PrepareResult::tokens(LMCommon::LMInput::Text(arrays::sliceAxis(tokens, 0, total - 1, total)));
  }

  using LanguageModel::callAsFunction;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override {
    EXPECT_EQ(input.tokens.ndim(), 2);
    const auto tokens = input.tokens.astype(arrays::Dtype::Int64).toVector<std::int64_t>();
    const auto length = static_cast<std::int64_t>(tokens.size());
    callLengths.push_back(length);
    std::vector<float> rows(static_cast<std::size_t>(length * width), 0.0f);
    for (std::int64_t i = 0; i < length; ++i) rows[static_cast<std::size_t>(i * width)] = static_cast<float>(tokens[i]);
    const arrays::Array keys(rows, {1, 1, length, width});
    arrays::Array stored;
    for (auto& layer : *cache) {
      auto all = layer->update(keys, keys).first;
      if (!stored.valid()) stored = all;
    }
    const std::vector<std::int64_t> history = tokensOf(stored);

    std::vector<float> logits;
    const auto start = static_cast<std::int64_t>(history.size()) - length;
    for (std::int64_t i = 0; i < length; ++i) {
      const std::int64_t target = favoured(std::vector<std::int64_t>(history.begin(), history.begin() + start + i + 1));
      for (std::int64_t v = 0; v < vocabulary; ++v)
        logits.push_back(-static_cast<float>((v - target + vocabulary) % vocabulary));
    }
    LMCommon::LMOutput::State next = state.value_or(LMCommon::LMOutput::State{});
    const LMCommon::LMOutput::Key<int> calls("rule.calls");
    next.set(calls, std::optional<int>(next.get(calls).value_or(0) + 1));
    return LMCommon::LMOutput(arrays::Array(logits, {1, length, vocabulary}), next);
  }

  // The tokens held by keys of shape [1, 1, positions, width].
  static std::vector<std::int64_t> tokensOf(const arrays::Array& keys) {
    std::vector<std::int64_t> out;
    const auto flat = keys.astype(arrays::Dtype::Float32).toVector<float>();
    for (std::size_t i = 0; i < flat.size(); i += static_cast<std::size_t>(width)) out.push_back(std::lround(flat[i]));
    return out;
  }
};

// The tokens a storage's first layer holds, in order.
inline std::vector<std::int64_t> cachedTokens(const LMCommon::KVCacheStorage& storage) {
  const auto state = storage.cache().front()->state();
  if (state.empty()) return {};
  return HistoryRuleModel::tokensOf(state.front());
}

// Makes the token sampled last the least likely next one, so the logits it
// gives depend on everything the processor was told.
struct AvoidLastProcessor : LMCommon::ValueLogitProcessor<AvoidLastProcessor> {
  std::optional<std::int64_t> last;
  std::shared_ptr<std::vector<std::int64_t>> heard = std::make_shared<std::vector<std::int64_t>>();
  void prompt(const arrays::Array& tokens) override {
    last = tokens.astype(arrays::Dtype::Int64).toVector<std::int64_t>().back();
  }
  arrays::Array process(const arrays::Array& logits) const override {
    if (!last) return logits;
    auto values = logits.astype(arrays::Dtype::Float32).toVector<float>();
    const auto vocabularySize = static_cast<std::size_t>(logits.dim(-1));
    for (std::size_t row = 0; row < values.size() / vocabularySize; ++row)
      values[row * vocabularySize + static_cast<std::size_t>(*last)] = -1000.0f;
    return arrays::Array(values, logits.shape());
  }
  void didSample(const arrays::Array& token) override {
    last = token.astype(arrays::Dtype::Int64).toVector<std::int64_t>().back();
    heard->push_back(*last);
  }
  // A copy hears into a list of its own.
  std::unique_ptr<LMCommon::LogitProcessor> copy() const override {
    auto copy = std::make_unique<AvoidLastProcessor>();
    copy->last = last;
    *copy->heard = *heard;
    return copy;
  }
};

// The prompt the rule models are run on, and its length.
inline const std::vector<std::int64_t> rulePrompt{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5};
inline constexpr std::int64_t rulePromptLength = 11;

// Positions 0 to 199: a draft that disagrees everywhere.
inline std::set<std::int64_t> everyPosition() {
  std::set<std::int64_t> all;
  for (std::int64_t p = 0; p < 200; ++p) all.insert(p);
  return all;
}

}  // namespace LMCommonTesting
