// The Nemotron diffusion language model: a dense decoder (the "encoder")
// that runs causally, like any text model, or bidirectionally, where every
// new position sees every other new position and everything cached; one
// output head ("diffusion_head") serves both. Queries may carry a
// position-dependent temperature from "rope_parameters". Besides the causal
// forward pass that the generation engine drives, the model offers three
// greedy generation procedures of its own (see the bottom of the class):
// autoregressive decoding, block diffusion, and self-speculative decoding
// that drafts with the LoRA adapters switched on and verifies with them off.
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/adapters/LoRALayer.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMText {

struct NemotronLabsDiffusionConfiguration {
  std::string modelType = "nemotron_labs_diffusion";
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::optional<std::int64_t> headDimensions;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::optional<std::int64_t> maxPositionEmbeddings;
  float ropeTheta = 1000000.0f;
  std::optional<LMCommon::RoPEScalingConfig> ropeParameters;
  bool attentionBias = false;
  bool mlpBias = false;
  std::int64_t maskTokenId = 100;
  // Kept in the record; no operation reads them.
  std::int64_t blockSize = 32;
  std::string dlmParadigm = "bidirectional";
  std::optional<std::int64_t> slidingWindow;
  float attentionDropout = 0;

  // "num_key_value_heads" defaults to the head count; "rope_theta" to
  // rope_parameters["rope_theta"] when that converts, else 1000000. Throws
  // LMCommon::DecodingError for missing or mistyped keys.
  static NemotronLabsDiffusionConfiguration decode(const LMCommon::PlainValue& json);
  // The 19 keys, the optional ones only when present.
  LMCommon::PlainValue encode() const;
  // "head_dim", or hidden_size / num_attention_heads (0 without heads).
  std::int64_t headDim() const;
  // The rotary base: rope_parameters["rope_theta"] when it converts, else
  // rope_theta.
  float ropeBase() const;
  // Beta and M of the attention temperature, when both are present and
  // convert.
  std::optional<std::pair<float, std::int64_t>> attentionTemperature() const;
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // no model can be built from, a temperature over M <= 0 positions and a
  // mask token outside the 32-bit range.
  void validate() const;
};

// What a generation procedure returns: the prompt followed by the new
// tokens, and the number of model passes it ran (the prefill included).
struct DiffusionGenerationResult {
  std::vector<std::int64_t> tokens;
  std::int64_t nfe = 0;
};

// Called after each step with the current tokens (prompt included, masks
// included where still masked) and the passes so far.
using DiffusionStepCallback = std::function<void(const std::vector<std::int64_t>& tokens, std::int64_t nfe)>;

class NemotronLabsDiffusionModel : public LLMModel,
                                   public LMCommon::KVCacheDimensionProvider,
                                   public LMCommon::LastPositionLogitsProviding,
                                   public arrays::nn::Module {
 public:
  explicit NemotronLabsDiffusionModel(const NemotronLabsDiffusionConfiguration& configuration);
  std::string typeName() const override { return "NemotronLabsDiffusionModel"; }

  // Causal: token ids [B, L] (or [L]) and one cache per layer → logits
  // [B, L, vocab].
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;

  // The same encoder without any mask: every new position sees every other
  // one and everything cached. With caches the new keys and values are
  // appended like in any pass (callers that only look trim them again).
  virtual arrays::Array bidirectionalLogits(const arrays::Array& inputs, Caches* cache = nullptr);

  // Drops "base_model."-prefixed keys and stored rotary frequencies.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t vocabularySize() const { return configuration_.vocabularySize; }
  const NemotronLabsDiffusionConfiguration& configuration() const { return configuration_; }

  // The LoRA switch. The first switch (or the first after a reset) collects
  // every adapter layer of the model tree and keeps the list; later
  // switches act on that list, so adapters attached afterwards are not
  // switched until resetLoRALayerCache(). The list holds its layers, so a
  // layer an adapter change has replaced stays a valid object.
  void setLoRAEnabled(bool enabled);
  void resetLoRALayerCache();

  // One plain full-attention cache per layer.
  Caches makeGenerationCache() const;

  // Greedy left-to-right decoding: the next token is the argmax of the last
  // position; stops after maxNewTokens tokens or at the end token.
  DiffusionGenerationResult generateAutoregressive(const std::vector<std::int64_t>& prompt, std::int64_t maxNewTokens,
                                                   std::optional<std::int64_t> eosTokenId = std::nullopt);
  // Fills generationLength positions block by block: each block starts
  // masked and repeated bidirectional passes over it unmask the most
  // confident positions (all at or above a positive threshold, else the
  // block-wise schedule), then one causal pass commits it.
  DiffusionGenerationResult generateBlockDiffusion(const std::vector<std::int64_t>& prompt,
                                                   std::int64_t generationLength, std::int64_t blockLength,
                                                   std::optional<float> threshold = std::nullopt,
                                                   std::optional<std::int64_t> eosTokenId = std::nullopt,
                                                   const DiffusionStepCallback& onStep = nullptr);
  // Drafts draftLength tokens by diffusion with the adapters on, verifies
  // them causally with the adapters off, and keeps the agreeing prefix plus
  // the verifier's next token. Leaves the adapters off.
  DiffusionGenerationResult generateSelfSpeculative(const std::vector<std::int64_t>& prompt, std::int64_t maxNewTokens,
                                                    std::int64_t draftLength,
                                                    std::optional<std::int64_t> eosTokenId = std::nullopt,
                                                    const DiffusionStepCallback& onStep = nullptr,
                                                    float threshold = 0.0f);

 private:
  arrays::Array encoder(const arrays::Array& inputs, Caches* cache, bool bidirectional) const;
  arrays::Array head(const arrays::Array& h) const;

  NemotronLabsDiffusionConfiguration configuration_;
  std::vector<std::int64_t> kvHeads_;
  std::optional<std::vector<std::shared_ptr<LMCommon::LoRALayer>>> cachedLoraLayers_;
};

// The positions each denoising step unmasks without a threshold: `steps`
// counts of masked / steps, the first masked % steps of them one larger.
// Throws std::invalid_argument unless steps > 0 and masked >= 0.
std::vector<std::int64_t> transferTokenCounts(std::int64_t masked, std::int64_t steps);

}  // namespace LMText
