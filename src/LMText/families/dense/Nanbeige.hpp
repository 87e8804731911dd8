// The Nanbeige text model: a Llama-shaped decoder whose stack of blocks runs
// several times over the same hidden states ("loops"), each pass with its
// own caches, with the final norm after every pass (or once at the end),
// optional biases, and the "<think>" reasoning and "xml_function" tool-call
// conventions.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>
#include <LMText/LLMModel.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace LMText {

// The common keys with "num_key_value_heads" required ("rope_traditional"
// is not read), and the loop keys.
struct NanbeigeConfiguration : DecoderFields {
  std::int64_t numLoops = 1;
  std::optional<std::vector<float>> loopLossWeights;
  bool skipLoopFinalNorm = false;
  bool enableDoubleLoopSplit = false;
  bool loopShareKV = false;
  bool enableDepthAttention = false;

  NanbeigeConfiguration() { tieWordEmbeddings = false; }

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static NanbeigeConfiguration decode(const LMCommon::PlainValue& json);
  // Checks "rope_scaling" and refuses the unsupported loop variants
  // (ModelFactoryError::invalidConfiguration).
  void validate() const;
  // The number of passes: the loss weights plus one when that list is
  // present and not empty, else num_loops.
  std::int64_t effectiveLoops() const;
  DenseDecoderLayout layout() const;
};

class NanbeigeModel : public LLMModel, public LMCommon::LastPositionLogitsProviding, public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from and a negative pass count.
  explicit NanbeigeModel(const NanbeigeConfiguration& configuration);
  std::string typeName() const override { return "NanbeigeModel"; }

  // Token ids and passes x blocks caches (pass p, block j at p x blocks + j);
  // a shorter list throws KVCacheError naming both counts.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;
  // passes x blocks caches from the attention cache factory.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Drops stored rotary frequencies and a tied head's "lm_head" weights.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override {
    return LMCommon::ToolCallFormat::xmlFunction;
  }
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override;

  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  const NanbeigeConfiguration& configuration() const { return configuration_; }
  std::int64_t numLoops() const { return numLoops_; }

 private:
  arrays::Array hidden(const arrays::Array& tokens, Caches* cache) const;
  arrays::Array head(const arrays::Array& h) const;

  NanbeigeConfiguration configuration_;
  std::int64_t numLoops_;
};

}  // namespace LMText
