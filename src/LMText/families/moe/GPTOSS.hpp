// The GPT-OSS text model: grouped-query attention with biased projections,
// a YaRN rotary layer and one learned sink logit per head, layers that
// alternate between a sliding window and full attention, and a mixture of
// experts whose biased router takes a softmax over the k chosen logits and
// whose experts use a clamped SwiGLU with a +1 offset on the linear branch.
// Its weight sanitiser also reads the first-published layout (fused,
// interleaved gate/up expert tensors and MXFP4 expert blocks). Tool calls
// travel in Harmony frames.
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct GPTOSSConfiguration {
  std::string modelType = "gpt_oss";
  std::int64_t hiddenLayers = 36;
  std::int64_t localExperts = 128;
  std::int64_t expertsPerToken = 4;
  std::int64_t vocabularySize = 201088;
  float rmsNormEps = 1e-5f;
  std::int64_t hiddenSize = 2880;
  std::int64_t intermediateSize = 2880;
  std::int64_t headDim = 64;
  std::int64_t attentionHeads = 64;
  std::int64_t kvHeads = 8;
  std::int64_t slidingWindow = 128;
  float ropeTheta = 150000.0f;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  std::optional<std::vector<std::string>> layerTypes;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static GPTOSSConfiguration decode(const LMCommon::PlainValue& json);
  // The same keys, "rope_scaling" and "layer_types" only when present.
  LMCommon::PlainValue encode() const;
  // "layer_types", or "sliding_attention", "full_attention" repeated for
  // every pair of layers.
  std::vector<std::string> resolvedLayerTypes() const;
};

// glu · sigmoid(1.702 glu) · (clip(linear, −7, 7) + 1) with glu = min(gate,
// 7): the activation of the GPT-OSS experts.
arrays::Array clampedSwiGLU(const arrays::Array& linear, const arrays::Array& gate);

// FP4 (E2M1) codes packed two to a byte, low nibble first, times 2^(scale −
// 127) per block: blocks [p..., G, B] bytes and scales [p..., G] bytes ->
// [p..., G·B·2] bfloat16. Throws ModelFactoryError::invalidConfiguration
// when the shapes disagree.
arrays::Array dequantizeMXFP4(const arrays::Array& blocks, const arrays::Array& scales);

// Keeps every tool call of an assistant turn: a turn with several calls
// becomes one assistant message per call, each followed by its own result
// (matched by call id, else in order); everything else as the default
// generator writes it.
class GPTOSSMessageGenerator : public LMCommon::DefaultMessageGenerator {
 public:
  using LMCommon::DefaultMessageGenerator::generate;
  std::vector<LMCommon::PlainValue> generate(const std::vector<LMCommon::Chat::Message>& messages) const override;
};

class GPTOSSModel : public LLMModel,
                    public LMCommon::KVCacheDimensionProvider,
                    public LMCommon::LastPositionLogitsProviding,
                    public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for configurations no
  // model can be built from (an odd head, k outside 1...experts, a
  // "layer_types" of the wrong length, an odd layer count without one, ...).
  explicit GPTOSSModel(const GPTOSSConfiguration& configuration);
  std::string typeName() const override { return "GPTOSSModel"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  // The output head over the last position only.
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;

  // A sliding-window cache for every sliding layer, the ordinary cache for
  // the others; throws what the cache factory throws.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Converts the first-published layout: MXFP4 blocks to bfloat16, fused
  // interleaved gate/up tensors split; a converted checkpoint passes as is.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator(
      const LMCommon::Tokenizer& tokenizer) const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::gptOSS; }

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  const GPTOSSConfiguration& configuration() const { return configuration_; }

 private:
  GPTOSSConfiguration configuration_;
  std::vector<bool> sliding_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
