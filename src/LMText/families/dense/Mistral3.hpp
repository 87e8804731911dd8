// The Mistral3 text model: a Llama-shaped decoder that may mix full-attention
// and sliding-window layers ("layer_types"), may scale its queries by a
// position-dependent factor (1 + beta ln(floor(p / M) + 1), from
// "rope_parameters"), reads its keys from "text_config" when the file has
// one, and loads the text half of vision-language checkpoints as well as
// weights stored with per-tensor inverse scales (FP8 codes among them).
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct Mistral3TextConfiguration {
  std::string modelType = "ministral3";
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::optional<std::int64_t> headDimensions;
  std::optional<std::int64_t> maxPositionEmbeddings;
  std::int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  std::optional<LMCommon::RoPEScalingConfig> ropeParameters;
  bool tieWordEmbeddings = false;
  std::vector<std::string> layerTypes;
  std::optional<std::int64_t> slidingWindow;
  // Set by the vision-language model: the query scale then needs only a
  // beta, its period falling back to this value when
  // "original_max_position_embeddings" is missing or not an integer.
  std::optional<std::int64_t> scalingPeriodFallback;

  // Reads every key from "text_config" when the file has one (the tie flag
  // falls back to the top level); throws LMCommon::DecodingError.
  static Mistral3TextConfiguration decode(const LMCommon::PlainValue& json);
  // From values, with the decoder's defaults for the layer kinds and the
  // key/value heads.
  static Mistral3TextConfiguration make(std::int64_t hiddenSize, std::int64_t hiddenLayers,
                                        std::int64_t intermediateSize, std::int64_t attentionHeads, float rmsNormEps,
                                        std::int64_t vocabularySize, std::optional<std::int64_t> kvHeads = std::nullopt,
                                        std::optional<std::vector<std::string>> layerTypes = std::nullopt);
  // The 15 keys at the top level, optional ones only when present.
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from.
  void validate() const;
  std::int64_t headDim() const;
  // rope_parameters["rope_theta"] when it converts, else rope_theta.
  float ropeBase() const;
  // Beta and M of the query scale, when both are present and convert (M
  // from scalingPeriodFallback when that is set).
  std::optional<std::pair<float, std::int64_t>> queryScaling() const;
};

class Mistral3TextModel : public LLMModel,
                          public LMCommon::KVCacheDimensionProvider,
                          public LMCommon::LastPositionLogitsProviding,
                          public arrays::nn::Module {
 public:
  explicit Mistral3TextModel(const Mistral3TextConfiguration& configuration);
  std::string typeName() const override { return "Mistral3TextModel"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  // With ready-made input embeddings [B, L, hidden] in place of the lookup.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache,
                               const std::optional<arrays::Array>& inputEmbeddings);
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;

  // One cache per layer: a rotating cache bounded by the window for sliding
  // layers, the ordinary cache for the others; throws
  // KVCacheConfigurationError (invalidSlidingWindow for a window below 1).
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Keeps the "language_model." subtree of vision-language checkpoints,
  // drops stored rotary frequencies and a tied head, and resolves weights
  // stored with a "weight_scale_inv" into their product (in bfloat16).
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::mistral; }

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  const Mistral3TextConfiguration& configuration() const { return configuration_; }
  // The first full-attention layer (0 when none) and the first sliding one.
  std::size_t faIdx() const { return faIdx_; }
  std::optional<std::size_t> swaIdx() const { return swaIdx_; }

 private:
  arrays::Array hidden(const arrays::Array& tokens, Caches* cache,
                       const std::optional<arrays::Array>& embeddings) const;
  arrays::Array head(const arrays::Array& h) const;

  Mistral3TextConfiguration configuration_;
  std::vector<std::int64_t> kvHeads_;
  std::vector<bool> sliding_;
  std::size_t faIdx_ = 0;
  std::optional<std::size_t> swaIdx_;
};

}  // namespace LMText
