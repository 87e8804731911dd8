// The interfaces every model family implements, with their defaults: weight
// sanitising, the training flag, one-off inference preparation and the
// forward passes the generation engine calls.
#pragma once

#include <LMCommon/models/ChatConventions.hpp>
#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheStatus.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

struct GenerateParameters;

using WeightMap = std::map<std::string, arrays::Array>;

class BaseLanguageModel {
 public:
  virtual ~BaseLanguageModel() = default;

  virtual WeightMap sanitize(WeightMap weights) const { return weights; }
  virtual WeightMap sanitize(WeightMap weights, const std::map<std::string, std::string>& /*metadata*/) const {
    return sanitize(std::move(weights));
  }

  // Sets the training flag; a model that is also a module tree sets that of
  // every module in it too.
  virtual void train(bool mode);
  bool training() const { return training_; }

 private:
  bool training_ = true;
};

// The number of key/value heads of each layer that needs a cache.
class KVCacheDimensionProvider {
 public:
  virtual ~KVCacheDimensionProvider() = default;
  virtual std::vector<std::int64_t> kvHeads() const = 0;
};

// A model class also names the chat conventions its architecture always uses.
class LanguageModel : public BaseLanguageModel, public ChatConventionsProviding {
 public:
  using Caches = std::vector<std::shared_ptr<KVCache>>;

  // One-off preparation for inference (fused projections and the like).
  virtual void prepare() {}

  virtual PrepareResult prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                                const PrefillParameters& prefill) = 0;
  // The same with `windowSize` as the prefill step size, balanced chunks and
  // no progress reports.
  PrepareResult prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                        std::optional<std::int64_t> windowSize);

  // Runs the tokens; the mask and the incoming state are not used.
  virtual LMOutput callAsFunction(const LMInput::Text& input, Caches* cache,
                                  const std::optional<LMOutput::State>& state);
  // Every family implements this; the default stops the program.
  virtual arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache);

  // One cache per layer. By default, for models that also provide kvHeads:
  // a simple cache per entry, or a rotating cache of the requested capacity
  // (origin `requested`) when the parameters ask for one. Throws the
  // configuration errors of the parameters.
  virtual Caches newCache(const GenerateParameters* parameters);

  // The planned status of the caches newCache makes for `parameters` under
  // their plan (the empty plan without parameters). Throws the configuration
  // errors of the parameters.
  virtual KVCacheStatus cacheStatus(const GenerateParameters* parameters);

  // The unqualified type name of the model, for messages.
  std::string typeName() const;
};

// With the flag set, drops every weight whose dotted key has a piece that is
// exactly "lm_head" (the output layer shares the embedding).
WeightMap filterLMHeadWeights(WeightMap weights, bool tiedWordEmbeddings);

}  // namespace LMCommon
