// Small stand-ins for driving the token loops: an iterator that hands out a
// fixed list of ids, a byte tokenizer with end and unknown tokens, and a
// helper that reads a whole event stream.
#pragma once

#include "PieceTokenizer.hpp"

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <conc/AsyncStream.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMCommonTesting {

// Ids 0-255 are bytes; 256 "<eos>", 257 "<unk>", 258 "<end>" (an extra end
// text), 259 "<tool>".
class LoopTokenizer : public PieceTokenizer {
 public:
  static constexpr LMCommon::TokenID eos = 256, unk = 257, end = 258;
  LoopTokenizer() : PieceTokenizer(bytesThen({"<eos>", "<unk>", "<end>", "<tool>"}), {256, 257, 258}) {}
  std::optional<std::string> eosToken() const override { return "<eos>"; }
  std::optional<std::string> unknownToken() const override { return "<unk>"; }
};

inline std::vector<std::int64_t> bytesOf(const std::string& text) {
  std::vector<std::int64_t> ids;
  for (unsigned char c : text) ids.push_back(c);
  return ids;
}

// Hands out `tokens` in order, then nothing; stops at maxTokens like the
// real iterator. Counts discards and finalisations.
class ScriptedIterator : public LMCommon::GenerationFinalizingTokenIterator {
 public:
  ScriptedIterator(std::vector<std::int64_t> tokens, std::optional<std::int64_t> maxTokens)
      : tokens_(std::move(tokens)), maxTokens_(maxTokens) {}

  std::optional<std::int64_t> next() override {
    if (maxTokens_ && count_ >= *maxTokens_) return std::nullopt;
    if (static_cast<std::size_t>(count_) >= tokens_.size()) return std::nullopt;
    if (onNext) onNext(count_);
    return tokens_[static_cast<std::size_t>(count_++)];
  }
  std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
  std::int64_t tokenCount() const override { return count_; }
  double promptPrefillTime() const override { return 0.5; }
  void discardGeneratedToken() override { ++*discards; }
  void finalizeGeneration() override { ++*finalizations; }

  std::shared_ptr<int> discards = std::make_shared<int>(0);
  std::shared_ptr<int> finalizations = std::make_shared<int>(0);
  std::function<void(std::int64_t)> onNext;

 private:
  std::vector<std::int64_t> tokens_;
  std::optional<std::int64_t> maxTokens_;
  std::int64_t count_ = 0;
};

// Reads every event of a stream on a main executor of its own.
template <class T>
std::vector<T> drain(conc::AsyncStream<T> stream) {
  conc::MainExecutor main;
  auto read = [](conc::AsyncStream<T> s) -> conc::Task<std::vector<T>> {
    std::vector<T> events;
    while (auto event = co_await s.next()) events.push_back(std::move(*event));
    co_return events;
  };
  return conc::runMain(main, read(std::move(stream)));
}

// Greedy decoding of at most maxTokens tokens (no limit when absent).
inline LMCommon::GenerateParameters greedy(std::optional<std::int64_t> maxTokens) {
  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = maxTokens;
  return parameters;
}

// Every token the iterator hands out until it ends.
inline std::vector<std::int64_t> drainTokens(LMCommon::TokenIteratorProtocol& iterator) {
  std::vector<std::int64_t> out;
  for (auto token : iterator) out.push_back(token);
  return out;
}

inline std::vector<std::int64_t> joined(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace LMCommonTesting
