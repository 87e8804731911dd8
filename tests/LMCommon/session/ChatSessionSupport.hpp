// Stand-ins for driving chat sessions: a byte model that keeps every token
// it is given in its layer caches and picks the next letter from the whole
// history it reads back (so a lost or doubled cached position changes the
// answer), a template processor that renders messages as "R:content\n" lines
// followed by the generation prompt "A:", and helpers to run tasks.
#pragma once

#include "shared/TokenLoopSupport.hpp"

#include <LMCommon/models/PreparedInputSplitting.hpp>
#include <LMCommon/session/ChatSession.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>

#include <arrays/Layout.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace LMCommonTesting {

class LetterHistoryModel : public LMCommon::LanguageModel, public LMCommon::KVCacheDimensionProvider {
 public:
  static constexpr std::int64_t vocabulary = 260;
  static constexpr std::int64_t width = 2;

  // The letter after `history`.
  static std::int64_t next(const std::vector<std::int64_t>& history) {
    const std::int64_t sum = std::accumulate(history.begin(), history.end(), std::int64_t{0});
    return 'a' + (sum * 5 + static_cast<std::int64_t>(history.size())) % 26;
  }
  static std::string greedy(std::vector<std::int64_t> history, std::int64_t count) {
    std::string out;
    for (std::int64_t i = 0; i < count; ++i) {
      out.push_back(static_cast<char>(next(history)));
      history.push_back(next(history));
    }
    return out;
  }

  // Replaces the letter rule when set.
  std::function<std::int64_t(const std::vector<std::int64_t>&)> rule;

  // The length of every forward call, in order.
  std::vector<std::int64_t> callLengths;
  std::int64_t fedTokens() const { return std::accumulate(callLengths.begin(), callLengths.end(), std::int64_t{0}); }

  std::vector<std::int64_t> kvHeads() const override { return {1, 1}; }

  using LanguageModel::prepare;
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters&) override {
    const arrays::Array tokens = input.text.tokens.ndim() > 1 ? input.text.tokens.reshape({-1}) : input.text.tokens;
    const std::int64_t total = tokens.dim(0);
    if (total > 1)
      callAsFunction(LMCommon::LMInput::Text(arrays::sliceAxis(tokens, 0, 0, total - 1).expandDims(0)), &cache, state);
    return LMCommon::PrepareResult::tokens(LMCommon::LMInput::Text(arrays::sliceAxis(tokens, 0, total - 1, total)));
  }

  using LanguageModel::callAsFunction;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override {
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
    const auto history = tokensOf(stored);
    std::vector<float> logits;
    const auto start = static_cast<std::int64_t>(history.size()) - length;
    for (std::int64_t i = 0; i < length; ++i) {
      const std::vector<std::int64_t> prefix(history.begin(), history.begin() + start + i + 1);
      const std::int64_t target = rule ? rule(prefix) : next(prefix);
      for (std::int64_t v = 0; v < vocabulary; ++v) logits.push_back(v == target ? 10.0f : 0.0f);
    }
    return LMCommon::LMOutput(arrays::Array(logits, {1, length, vocabulary}), state);
  }

  static std::vector<std::int64_t> tokensOf(const arrays::Array& keys) {
    std::vector<std::int64_t> out;
    const auto flat = keys.astype(arrays::Dtype::Float32).toVector<float>();
    for (std::size_t i = 0; i < flat.size(); i += static_cast<std::size_t>(width)) out.push_back(std::lround(flat[i]));
    return out;
  }
};

// The ids a storage's first layer holds, in order.
inline std::vector<std::int64_t> storedTokens(const LMCommon::KVCacheStorage& storage) {
  const auto state = storage.cache().front()->state();
  if (state.empty()) return {};
  return LetterHistoryModel::tokensOf(state.front());
}

// Renders a chat as "R:content\n" per message (R: S, U, A or T; "[img]"
// before the content of a message with images) and ends with the
// generation prompt "A:". Any image gives the input a one-pixel processed
// image. Remembers what it was given.
class LineTemplateProcessor : public LMCommon::UserInputProcessor {
 public:
  static std::string render(const std::vector<LMCommon::Chat::Message>& messages) {
    std::string text;
    for (const auto& message : messages) {
      static const char roles[] = {'U', 'A', 'S', 'T'};
      text += roles[static_cast<int>(message.role)];
      text += ":" + std::string(message.images.empty() ? "" : "[img]") + message.content + "\n";
    }
    return text + "A:";
  }
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override {
    inputs.push_back(input);
    if (renderNothing) return LMCommon::LMInput(arrays::Array(std::vector<std::int64_t>{}));
    LMCommon::LMInput prepared(arrays::Array(bytesOf(render(*input.prompt().chatValue()))));
    if (!input.images.empty())
      prepared.image = LMCommon::LMInput::ProcessedImage{arrays::Array(std::vector<float>{0.5f}), {}, {}};
    return prepared;
  }
  std::vector<LMCommon::UserInput> inputs;
  bool renderNothing = false;
};

struct ChatFixture {
  std::shared_ptr<LetterHistoryModel> model = std::make_shared<LetterHistoryModel>();
  std::shared_ptr<LineTemplateProcessor> processor = std::make_shared<LineTemplateProcessor>();
  std::shared_ptr<LMCommon::ModelContainer> container =
      std::make_shared<LMCommon::ModelContainer>(LMCommon::ModelContext(
          LMCommon::ModelConfiguration("test/chat"), model, processor, std::make_shared<LoopTokenizer>()));

  static LMCommon::ChatSession::Options options(std::int64_t maxTokens = 4) {
    LMCommon::ChatSession::Options options;
    options.generateParameters.temperature = 0;
    options.generateParameters.maxTokens = maxTokens;
    return options;
  }
};

template <class T>
T run(conc::Task<T> task) {
  conc::MainExecutor main;
  return conc::runMain(main, std::move(task));
}

inline LMCommon::ChatSession::RealizedCache realizedOf(LMCommon::ChatSession& session) {
  const auto cache = run(session.cacheSnapshot());
  EXPECT_NE(cache.realized(), nullptr);
  return cache.realized() ? *cache.realized() : LMCommon::ChatSession::RealizedCache{};
}

}  // namespace LMCommonTesting
