// The NemotronH text model: a token embedding under "backbone.", one block
// per pattern character (an RMS norm and its mixer: a Mamba2 mixer whose
// gated norm works group by group, attention without any positions, a
// squared-ReLU MLP, or sigmoid-routed experts with a choosing bias, optional
// group limits and an optional shared MLP), a final norm and an output head.
// Only the Mamba and attention blocks hold a cache, in layer order.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/ssm/NemotronHConfiguration.hpp>

#include <LMCommon/layers/GroupLimitedRouter.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// down_proj(relu(up_proj(x))²).
class NemotronHMLP : public arrays::nn::Module {
 public:
  NemotronHMLP(std::int64_t hiddenSize, std::int64_t width, bool bias);
  std::string typeName() const override { return "NemotronHMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// "fc1" [E, M, H] and "fc2" [E, H, M]: per chosen expert fc2(relu(fc1(x))²).
class NemotronHSwitchMLP : public arrays::nn::Module {
 public:
  NemotronHSwitchMLP(std::int64_t hiddenSize, std::int64_t width, std::int64_t experts);
  std::string typeName() const override { return "NemotronHSwitchMLP"; }
  // x [..., H] and expert ids [..., k] → [..., k, H].
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& indices) const;
};

// "gate" ("weight" [E, H], "e_score_correction_bias" [E]), "switch_mlp" and,
// with shared experts, "shared_experts".
class NemotronHMoE : public arrays::nn::Module {
 public:
  explicit NemotronHMoE(const NemotronHConfiguration& configuration);
  std::string typeName() const override { return "NemotronHMoE"; }
  // The chosen experts [..., k] and their float32 weights.
  std::pair<arrays::Array, arrays::Array> route(const arrays::Array& x) const;
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  LMCommon::GroupLimitedRouting routing_;
  bool shared_;
};

// "norm" and "mixer" of one pattern character.
class NemotronHBlock : public arrays::nn::Module {
 public:
  NemotronHBlock(const NemotronHConfiguration& configuration, NemotronHBlockType type);
  std::string typeName() const override { return "NemotronHBlock"; }
  // h + mixer(norm(h)); the Mamba mixer reads `ssmMask` and a MambaCache
  // (another cache kind runs it without state), attention `mask` and the
  // cache.
  arrays::Array operator()(const arrays::Array& h, const LMCommon::AttentionMaskMode& mask,
                           const std::optional<arrays::Array>& ssmMask, LMCommon::KVCache* cache,
                           std::optional<std::int64_t> checkpointAfter) const;
  NemotronHBlockType blockType() const { return type_; }

 private:
  NemotronHBlockType type_;
};

class NemotronHModel : public LLMModel,
                       public LMCommon::KVCacheDimensionProvider,
                       public LMCommon::SpeculativeCacheRewindModel,
                       public arrays::nn::Module {
 public:
  // Refuses what NemotronHConfiguration::validate refuses.
  explicit NemotronHModel(const NemotronHConfiguration& configuration);
  std::string typeName() const override { return "NemotronHModel"; }

  // A cache list, when given, holds one cache per Mamba or attention block
  // in layer order (std::invalid_argument when shorter).
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  // The plain forward; a "mtp.cacheCheckpointIndex" in the state checkpoints
  // every Mamba block's state after that many positions.
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  // A MambaCache per "M", the requested attention cache per "*"; throws what
  // the attention cache factory throws.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
  // Drops a tied head, turns [W, 1, K] convolution weights into [W, K, 1]
  // and stacks per-expert "up_proj"/"down_proj" tensors of the first
  // "num_hidden_layers" layers into "switch_mlp.fc1"/"fc2".
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override {
    return LMCommon::ToolCallFormat::xmlFunction;
  }
  std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }
  const NemotronHConfiguration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabSize; }

 private:
  arrays::Array forward(const arrays::Array& inputs, Caches* cache, std::optional<std::int64_t> checkpointAfter) const;
  NemotronHConfiguration configuration_;
  std::vector<std::int64_t> kvHeads_;
  std::optional<std::size_t> firstAttentionCacheIndex_;
  std::optional<std::size_t> firstMambaCacheIndex_;
};

}  // namespace LMText
