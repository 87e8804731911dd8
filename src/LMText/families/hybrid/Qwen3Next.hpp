// The Qwen3-Next text models ("qwen3_next"): the gated delta-net and gated
// attention layers of the Qwen3.5 family with combined, per-key-head
// interleaved input projections, experts chosen per layer by
// "decoder_sparse_step" and "mlp_only_layers", and a single-token decoding
// step for 16-bit float models that runs each stretch of layers between two
// attention cores as one compiled function.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/hybrid/Qwen35.hpp>
#include <LMText/families/hybrid/Qwen3NextConfiguration.hpp>

#include <LMCommon/models/CompiledDecodeSegment.hpp>
#include <LMCommon/models/CompiledTrace.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// The delta-net mixer ("linear_attn") with "in_proj_qkvz" (H -> 2·Kd + 2·Vd)
// and "in_proj_ba" (H -> 2·Hv): for each key head its query, key, value and
// gate rows together, and its r b-rows followed by its r a-rows. Everything
// after the projections is the shared gated delta-net step.
class Qwen3NextGatedDeltaNet : public Qwen35GatedDeltaNet {
 public:
  explicit Qwen3NextGatedDeltaNet(const Qwen35TextConfiguration& layerSettings);
  std::string typeName() const override { return "Qwen3NextGatedDeltaNet"; }
  Projections projectInputs(const arrays::Array& hidden, std::int64_t batch, std::int64_t sequence) override;
};

// A shared decoder layer chosen by the Qwen3-Next layer rule, with the
// partial forms the compiled decoding runs.
class Qwen3NextDecoderLayer : public Qwen35DecoderLayer {
 public:
  Qwen3NextDecoderLayer(const Qwen3NextConfiguration& configuration, std::int64_t layerIdx);
  std::string typeName() const override { return "Qwen3NextDecoderLayer"; }

  struct DeltaNetStep {
    arrays::Array output;
    arrays::Array convState;
    arrays::Array recurrentState;
  };
  // The whole delta-net layer over explicit states and without a mask.
  DeltaNetStep deltaNetStep(const arrays::Array& x, const arrays::Array& convState,
                            const arrays::Array& recurrentState) const;
  // A full-attention layer up to its attention core: the projections of
  // input_layernorm(x) (queries and keys normed, not rotated).
  Qwen35Attention::Projected attentionProjections(const arrays::Array& x) const;
  // The rest of a full-attention layer after its core: x + o_proj(attention
  // · sigmoid(gate)), then the feed-forward residual.
  arrays::Array finishAttention(const arrays::Array& x, const arrays::Array& attention,
                                const arrays::Array& gate) const;
  const Qwen35Attention& attention() const;
};

// "embed_tokens", "layers", "norm".
class Qwen3NextModelInner : public arrays::nn::Module, public LMCommon::CompiledTraceHolding {
 public:
  explicit Qwen3NextModelInner(const Qwen3NextConfiguration& configuration);
  std::string typeName() const override { return "Qwen3NextModelInner"; }

  // Final-normed hidden states [B, L, H]. With `allowCompiled`, a one-token
  // step whose caches need no mask and take the plain route runs through
  // the compiled segments when the activations are float16.
  arrays::Array operator()(const arrays::Array& ids, LMCommon::LanguageModel::Caches* cache, bool allowCompiled);
  arrays::Array embeddingAsLinear(const arrays::Array& h) const;

  const std::vector<LMCommon::CompiledDecodeSegment>& decodeSegments() const { return decodeSegments_; }
  const LMCommon::CompiledDecodeSegmentCache<Qwen3NextModelInner>& compiledSegments() const {
    return compiledSegments_;
  }
  std::vector<LMCommon::CompiledTraceInvalidating*> compiledTraceItems() override { return {&compiledSegments_}; }

 private:
  const Qwen3NextDecoderLayer& layer(std::int64_t i) const;
  arrays::Array norm(const arrays::Array& h) const;
  std::optional<arrays::Array> compiledStep(const arrays::Array& h, LMCommon::LanguageModel::Caches& caches);
  std::vector<const arrays::nn::Module*> segmentModules(std::int64_t segment) const;
  std::vector<arrays::Array> runSegment(std::int64_t segment, const std::vector<arrays::Array>& inputs) const;

  std::int64_t faIdx_;
  std::vector<LMCommon::CompiledDecodeSegment> decodeSegments_;
  LMCommon::CompiledDecodeSegmentCache<Qwen3NextModelInner> compiledSegments_;
};

class Qwen3NextModel : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for a configuration no
  // model can be built from (Qwen3NextConfiguration::validate).
  explicit Qwen3NextModel(const Qwen3NextConfiguration& configuration);
  std::string typeName() const override { return "Qwen3NextModel"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  // A MambaCache per delta-net layer, the requested attention cache per
  // full-attention layer.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Drops a tied head and every "mtp." weight; a checkpoint whose layer 0
  // holds per-expert tensors also gets its experts stacked (refusing an
  // incomplete set, naming the missing key), [C, 1, K] convolutions turned
  // into [C, K, 1] and 1 added to the listed norm weights. Any other
  // checkpoint is taken as converted and left as it is.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override;
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override;

  const Qwen3NextConfiguration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabularySize; }
  Qwen3NextModelInner& inner() const;

 private:
  Qwen3NextConfiguration configuration_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
