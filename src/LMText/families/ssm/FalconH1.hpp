// The FalconH1 hybrid text model: every layer runs grouped-query attention
// and a Mamba2 mixer side by side on the same normed input, adds both to the
// residual stream, then a gated MLP. The configuration's multipliers are
// folded into the weights once, when an unconverted checkpoint is adapted;
// a converted checkpoint carries a metadata marker and is never folded
// again. Only the key multiplier (and, with a tied head, the ratio of the
// head and embedding multipliers) stays a run-time factor. Each layer's
// cache is a CacheList of a MambaCache and the attention cache.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/ssm/Mamba2Mixer.hpp>

#include <LMCommon/conversion/ModelConversionMetadataProvider.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// The converted-checkpoint marker: key and value.
inline constexpr const char* falconH1ScalingMetadataKey = "quarrow_kit.falcon_h1.scaling";
inline constexpr const char* falconH1ScalingMetadataValue = "attention_qkv_runtime_key_v1";

// Every key is optional; the keys that only describe training are not read.
struct FalconH1Configuration {
  std::string modelType = "falcon_h1";
  bool attentionBias = false;
  float attentionInMultiplier = 1.0f;
  float attentionOutMultiplier = 1.0f;
  float embeddingMultiplier = 1.0f;
  std::int64_t headDim = 64;
  std::int64_t hiddenSize = 4096;
  // 4 × hidden_size when absent.
  std::optional<std::int64_t> intermediateSize;
  float keyMultiplier = 1.0f;
  float lmHeadMultiplier = 1.0f;
  std::int64_t mambaChunkSize = 256;
  bool mambaConvBias = true;
  std::int64_t mambaDConv = 4;
  std::int64_t mambaDHead = 64;
  std::int64_t mambaDSSM = 1536;
  std::int64_t mambaDState = 256;
  std::int64_t mambaNGroups = 1;
  std::int64_t mambaNHeads = 128;
  bool mambaNormBeforeGate = true;
  bool mambaProjBias = false;
  bool mambaRMSNorm = false;
  std::int64_t maxPositionEmbeddings = 8192;
  bool mlpBias = false;
  std::vector<float> mlpMultipliers = {1.0f, 1.0f};
  std::int64_t numAttentionHeads = 32;
  std::int64_t numHiddenLayers = 32;
  std::int64_t numKeyValueHeads = 8;
  std::int64_t numLogitsToKeep = 1;
  bool projectorsBias = false;
  float rmsNormEps = 1e-5f;
  bool ropeTraditional = false;
  // A linear rotary scaling factor ("rope_scaling" is a number or null).
  std::optional<float> ropeScaling;
  float ropeTheta = 100000.0f;
  float ssmInMultiplier = 1.0f;
  std::vector<float> ssmMultipliers = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float ssmOutMultiplier = 1.0f;
  bool tieWordEmbeddings = false;
  std::int64_t vocabSize = 128000;

  // Throws LMCommon::DecodingError for a value of the wrong type.
  static FalconH1Configuration decode(const LMCommon::PlainValue& json);
  // ModelFactoryError::invalidConfiguration led by "FalconH1Configuration",
  // naming the key: sizes below 1 (a vocabulary, heads, chunk length,
  // groups), "mlp_multipliers" under two or "ssm_multipliers" under five
  // entries, a mixer width that is not heads × head size, heads the groups
  // or key/value heads do not divide, products that overflow.
  void validate() const;

  std::int64_t mlpWidth() const { return intermediateSize.value_or(4 * hiddenSize); }
  Mamba2MixerLayout mixerLayout() const;
  // One scale per output row of the mixer's input projection: the five
  // "ssm_multipliers" over the gate, x, B, C and dt segments.
  std::vector<float> mupVector() const;
};

class FalconH1DecoderLayer : public arrays::nn::Module {
 public:
  explicit FalconH1DecoderLayer(const FalconH1Configuration& configuration);
  std::string typeName() const override { return "FalconH1DecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, LMCommon::KVCache* cache,
                           const LMCommon::AttentionMaskMode& attentionMask,
                           const std::optional<arrays::Array>& mambaMask,
                           std::optional<std::int64_t> checkpointAfter) const;
};

class FalconH1Model : public LLMModel,
                      public LMCommon::KVCacheDimensionProvider,
                      public LMCommon::ModelConversionMetadataProvider,
                      public arrays::nn::Module {
 public:
  explicit FalconH1Model(const FalconH1Configuration& configuration);
  std::string typeName() const override { return "FalconH1Model"; }

  // Logits of the last min(k, L) positions when k > 0, of all with k = 0;
  // k absent means "num_logits_to_keep". A cache list shorter than the
  // layers is refused (std::invalid_argument); a list holding anything but
  // CacheLists runs without caches.
  arrays::Array forward(const arrays::Array& inputs, Caches* cache, std::optional<std::int64_t> logitsToKeep,
                        std::optional<std::int64_t> checkpointAfter = std::nullopt) const;
  // All positions (k = 0).
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  // The last "num_logits_to_keep" positions, no model state; a
  // "mtp.cacheCheckpointIndex" checkpoints the mixer states.
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  // Per layer a CacheList of a fresh MambaCache and a copy of the attention
  // cache the parameters ask for.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // A checkpoint carrying the marker passes with only a tied head dropped;
  // otherwise sanitize(weights).
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights,
                               const std::map<std::string, std::string>& metadata) const override;
  // Drops a tied head; a checkpoint whose first convolution weight is
  // already [W, K, 1] passes unchanged; otherwise the multipliers are folded
  // into the weights and the convolution weights transposed. Throws
  // arrays::nn::UpdateError when the first layer's convolution weight is
  // missing.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;

  // The marker pair a converted checkpoint's metadata carries.
  std::map<std::string, std::string> modelConversionMetadata() const override;
  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  const FalconH1Configuration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabSize; }

 private:
  FalconH1Configuration configuration_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
