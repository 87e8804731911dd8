// The Mamba2 text model: a token embedding, a stack of residual blocks each
// holding one Mamba2 mixer behind an RMS norm, a final norm and an output
// head (its own, or the tied embedding). No attention: each block's
// MambaCache carries everything between calls.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/ssm/Mamba2Mixer.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace LMText {

struct Mamba2Configuration {
  std::string modelType = "mamba2";
  std::int64_t numHeads = 0;
  std::int64_t headDim = 0;
  std::int64_t vocabSize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t stateSize = 0;
  std::int64_t numHiddenLayers = 0;
  float layerNormEpsilon = 1e-5f;
  std::int64_t convKernel = 0;
  std::int64_t nGroups = 1;
  bool useBias = false;
  bool useConvBias = true;
  bool tieWordEmbeddings = false;
  std::vector<float> timeStepLimit = {0.0f, std::numeric_limits<float>::infinity()};
  // "state_size" when absent.
  std::int64_t ssmStateSize = 0;

  // "num_heads", "head_dim", "vocab_size", "hidden_size", "state_size",
  // "num_hidden_layers" and "conv_kernel" are required. Throws
  // LMCommon::DecodingError.
  static Mamba2Configuration decode(const LMCommon::PlainValue& json);
  // ModelFactoryError::invalidConfiguration led by "Mamba2Configuration" for
  // sizes below 1 (a vocabulary, heads, a state, a kernel, groups), heads
  // the groups do not divide, an inverted time-step limit and sizes whose
  // products overflow.
  void validate() const;

  // (first element or 0, second element or +∞).
  SSMTimeStepLimit timeStepLimitPair() const;
  Mamba2MixerLayout mixerLayout() const;
};

// "mixer" and "norm" (epsilon 1e-5 whatever the configuration says).
class Mamba2ResidualBlock : public arrays::nn::Module {
 public:
  explicit Mamba2ResidualBlock(const Mamba2Configuration& configuration);
  std::string typeName() const override { return "Mamba2ResidualBlock"; }
  arrays::Array operator()(const arrays::Array& h, const std::optional<arrays::Array>& mask,
                           LMCommon::MambaCache* cache, std::optional<std::int64_t> checkpointAfter) const;
};

class Mamba2Model : public LLMModel, public LMCommon::SpeculativeCacheRewindModel, public arrays::nn::Module {
 public:
  explicit Mamba2Model(const Mamba2Configuration& configuration);
  std::string typeName() const override { return "Mamba2Model"; }

  // A cache list, when given, holds one cache per block (std::invalid_argument
  // otherwise); a block whose cache is not a MambaCache runs without state.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  // The plain forward; a "mtp.cacheCheckpointIndex" in the state checkpoints
  // every block's state after that many positions.
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  // One MambaCache per block; the parameters are not read.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
  // Drops a tied head and turns [W, 1, K] convolution weights into [W, K, 1].
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }
  const Mamba2Configuration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabSize; }

 private:
  arrays::Array forward(const arrays::Array& inputs, Caches* cache, std::optional<std::int64_t> checkpointAfter) const;
  Mamba2Configuration configuration_;
};

// Turns every "conv1d.weight" whose last axis is not 1 from [W, 1, K] into
// [W, K, 1]; the others pass unchanged.
LMCommon::WeightMap transposeConvolutionWeights(LMCommon::WeightMap weights);

// The cache of `i` as a MambaCache, or null (no list, or another kind).
LMCommon::MambaCache* mambaCacheAt(LMCommon::LanguageModel::Caches* cache, std::size_t i);

// Refuses a cache list shorter than the layers (std::invalid_argument naming
// the model).
void requireCachePerLayer(const std::string& model, const LMCommon::LanguageModel::Caches* cache, std::size_t layers);

}  // namespace LMText
