// The MiniCPM text model: a Llama-shaped decoder with three scales of its
// own: token embeddings times "scale_emb", both residual branches of every
// layer times scale_depth / sqrt(num_hidden_layers), and the final hidden
// states divided by hidden_size / dim_model_base before the output head.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

// "model_type", the common keys with "max_position_embeddings" required
// ("head_dim", "rope_traditional" and the biases are not read), and the
// width and depth scales.
struct MiniCPMConfiguration : DecoderFields {
  std::string modelType = "minicpm";
  std::int64_t dimModelBase = 0;
  float scaleDepth = 1.0f;
  float scaleEmb = 1.0f;

  MiniCPMConfiguration() { tieWordEmbeddings = false; }

  // "num_key_value_heads" defaults to the head count and "dim_model_base"
  // to the width; throws LMCommon::DecodingError.
  static MiniCPMConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from and a dim_model_base of 0 or
  // below (the final division would be by an infinite or negative ratio).
  void validate() const;
  // scale_depth / sqrt(num_hidden_layers), on both branches of every layer.
  float residualScale() const;
  FamilyDecoderLayout layout() const;
};

class MiniCPMModel : public FamilyDecoderModel {
 public:
  explicit MiniCPMModel(const MiniCPMConfiguration& configuration);
  std::string typeName() const override { return "MiniCPMModel"; }

  // Drops a tied head's "lm_head" weights; nothing else.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const MiniCPMConfiguration& configuration() const { return configuration_; }

 private:
  MiniCPMConfiguration configuration_;
};

}  // namespace LMText
