// The token iterator drives one model through one generation: it prefills the
// prompt into the caches, then hands out token ids one by one, each drawn by
// the sampler from logits rewritten by the logit processor, up to the token
// limit. The interfaces here are what the token loops consume.
#pragma once

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>
#include <LMCommon/generation/LogitSampler.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/speculative/SpeculativeDecodingTelemetry.hpp>

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// A sequence of token ids that is its own iterator: next() gives the next id
// or nothing once the sequence is over.
class TokenIteratorProtocol {
 public:
  virtual ~TokenIteratorProtocol() = default;

  virtual std::optional<std::int64_t> next() = 0;
  virtual std::optional<std::int64_t> maxTokens() const = 0;
  // Tokens returned so far.
  virtual std::int64_t tokenCount() const = 0;
  // Seconds spent in prefill.
  virtual double promptPrefillTime() const = 0;
  // The model's auxiliary state after the last model call.
  virtual std::optional<LMOutput::State> state() const { return std::nullopt; }
  virtual std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const { return std::nullopt; }
  // The last returned token is not to be counted as generated output.
  virtual void discardGeneratedToken() {}

  // Range-for over the remaining tokens: `for (auto token : iterator)`.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::int64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::int64_t*;
    using reference = const std::int64_t&;

    Iterator() = default;
    explicit Iterator(TokenIteratorProtocol* source) : source_(source) { advance(); }
    const std::int64_t& operator*() const { return *current_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.done() == b.done(); }

   private:
    bool done() const { return !current_.has_value(); }
    void advance() { current_ = source_ ? source_->next() : std::nullopt; }
    TokenIteratorProtocol* source_ = nullptr;
    std::optional<std::int64_t> current_;
  };
  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }
};

// Iterators that must tidy up after their last token: the streaming loop
// calls finalizeGeneration() exactly once at the end of every generation,
// whatever ended it, before the text decoder is flushed.
class GenerationFinalizingTokenIterator : public TokenIteratorProtocol {
 public:
  virtual void finalizeGeneration() = 0;
};

// Iterators that report the proposals of multi-token-prediction drafting.
class MTPStatsCollecting {
 public:
  virtual ~MTPStatsCollecting() = default;
  virtual std::optional<std::int64_t> proposedDraftTokens() const = 0;
  virtual std::optional<std::int64_t> acceptedDraftTokens() const = 0;
  // Why speculation was given up, when it was.
  virtual std::optional<std::string> passthroughReason() const = 0;
};

// The plain iterator. Decoding is pipelined: each next() runs the model step
// that draws the following token and then returns the token drawn on the
// call before (the first call returns the token drawn during prefill). So
// when k tokens have been returned, the model has been fed all k and the
// processor has seen k + 1 drawn tokens; the caches then hold the prompt and
// every returned token and can be kept for reuse.
//
// The caches live in a KVCacheStorage together with the cache plan and the
// count of processed positions. The plan's conversions (for example to a
// quantised cache) run once after the prompt and then after every step
// until every layer is converted.
//
// A copy iterates on from the copy's state with a processor of its own; the
// storage and its caches are shared reference objects and must not be used
// by anyone else while an iterator runs.
class TokenIterator : public TokenIteratorProtocol {
 public:
  using Caches = LanguageModel::Caches;

  // Resolves the parameters' cache plan, takes the given caches (or the
  // model's newCache(parameters)) into a storage with that plan, validates
  // them against it, runs the components' parameter validator, builds the
  // processor and sampler and prefills the prompt. Every error of these
  // steps propagates; no iterator is made.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<Caches> cache,
                std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                const GenerationComponents& components = {});
  // The same over a ready storage (not null): the storage's own plan
  // governs the generation and the parameters' cache fields are not read.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                std::shared_ptr<KVCacheStorage> cacheStorage, std::optional<LMOutput::State> state,
                const GenerateParameters& parameters, const GenerationComponents& components = {});
  // The same for bare prompt tokens (no mask, no media, no state).
  TokenIterator(const arrays::Array& prompt, std::shared_ptr<LanguageModel> model, std::optional<Caches> cache,
                const GenerateParameters& parameters, const GenerationComponents& components = {});
  // An explicit processor and sampler; the caches are the given ones or the
  // model's newCache() without parameters, in a storage whose plan has no
  // configuration, so no cache is ever converted.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<Caches> cache,
                std::optional<LMOutput::State> state, std::unique_ptr<LogitProcessor> processor,
                std::shared_ptr<LogitSampler> sampler, const PrefillParameters& prefill,
                std::optional<std::int64_t> maxTokens);
  // As above with the prefill step size, balanced chunks and no progress.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<Caches> cache,
                std::optional<LMOutput::State> state, std::unique_ptr<LogitProcessor> processor,
                std::shared_ptr<LogitSampler> sampler, std::optional<std::int64_t> prefillStepSize,
                std::optional<std::int64_t> maxTokens);

  TokenIterator(const TokenIterator& other);
  TokenIterator& operator=(const TokenIterator& other);
  TokenIterator(TokenIterator&&) noexcept = default;
  TokenIterator& operator=(TokenIterator&&) noexcept = default;

  // The next token id, or nothing once maxTokens have been returned (then no
  // model work is done). Array failures surface as exceptions of the array
  // library when the token is read.
  std::optional<std::int64_t> next() override;

  std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
  std::int64_t tokenCount() const override { return tokenCount_; }
  void setTokenCount(std::int64_t count) { tokenCount_ = count; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
  std::optional<LMOutput::State> state() const override { return state_; }

  const std::shared_ptr<LanguageModel>& model() const { return model_; }
  // The input of the next model call: after prefill, the first drawn token.
  const LMInput::Text& y() const { return y_; }
  const std::shared_ptr<KVCacheStorage>& cacheStorage() const { return cacheStorage_; }
  const Caches& cache() const { return cacheStorage_->cache(); }
  const KVCachePlan& plan() const { return cacheStorage_->plan(); }
  // Positions the model has processed into the caches.
  std::int64_t processedTokenCount() const { return cacheStorage_->processedTokenCount(); }
  const LogitProcessor* processor() const { return processor_.get(); }
  const std::shared_ptr<LogitSampler>& sampler() const { return sampler_; }

 private:
  // Validator, processor, sampler, limit, then the timed prefill.
  void start(const LMInput& input, const GenerateParameters& parameters, const GenerationComponents& components);
  void prefill(const LMInput& input, const PrefillParameters& prefill);
  arrays::Array step(const LMInput::Text& previous);
  arrays::Array convertToToken(const arrays::Array& logits);
  void evaluateAsync(const arrays::Array& token) const;

  std::shared_ptr<LanguageModel> model_;
  std::optional<LMOutput::State> state_;
  LMInput::Text y_;
  std::shared_ptr<KVCacheStorage> cacheStorage_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  std::int64_t tokenCount_ = 0;
  std::optional<std::int64_t> maxTokens_;
  double promptPrefillTime_ = 0;
};

}  // namespace LMCommon
