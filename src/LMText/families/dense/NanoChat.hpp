// The NanoChat text model: weight names of its own ("transformer.wte",
// "transformer.h.N.attn.c_q", ...), parameter-free RMS normalisation
// everywhere, a rotation that turns the opposite way to the usual one,
// query/key normalisation after the rotation, a squared-ReLU feed-forward,
// an untied output head and soft-capped logits.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <string>

namespace LMText {

// "model_type", the common sizes with "max_position_embeddings" required
// and "rms_norm_eps" optional (1e-5); of the rest only "rope_theta" is read.
struct NanoChatConfiguration : DecoderFields {
  std::string modelType = "nanochat";
  float logitsSoftcap = 15.0f;

  NanoChatConfiguration() { rmsNormEps = 1e-5f; }

  // "num_key_value_heads" defaults to the head count; throws
  // LMCommon::DecodingError.
  static NanoChatConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from, an odd head size among them.
  void validate() const;
};

// x / sqrt(mean(x^2) + eps) over the last axis, without a weight.
arrays::Array parameterFreeRMSNorm(const arrays::Array& x, float eps);

// The rotation with frequencies -theta^(i / half): the array layer's rotary
// operation divides positions by them, so every pair turns by the usual
// angle with the opposite sign. Computed once, not loaded.
class NanoChatRoPE : public LMCommon::RoPELayer {
 public:
  NanoChatRoPE(std::int64_t dimensions, float theta);
  std::string typeName() const override { return "NanoChatRoPE"; }
  arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const override;
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& offsets) const override;
  const arrays::Array& freqs() const { return freqs_; }

 private:
  int dimensions_;
  arrays::Array freqs_;
};

class NanoChatModel : public LLMModel,
                      public LMCommon::KVCacheDimensionProvider,
                      public LMCommon::LastPositionLogitsProviding,
                      public arrays::nn::Module {
 public:
  explicit NanoChatModel(const NanoChatConfiguration& configuration);
  std::string typeName() const override { return "NanoChatModel"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;

  // The weights as they are: nothing is dropped, not even a head equal to
  // the embedding.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override { return weights; }
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  const NanoChatConfiguration& configuration() const { return configuration_; }

  // The soft cap c * tanh(logits / c) when c > 0, else the logits as they are.
  static arrays::Array softcapped(const arrays::Array& logits, float cap);

 private:
  // Final-normed hidden states.
  arrays::Array hidden(const arrays::Array& tokens, Caches* cache) const;

  NanoChatConfiguration configuration_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
