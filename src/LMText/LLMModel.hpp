// The interface of every text model, with the defaults the text models share:
// the prompt is run through the model in windows before decoding, and the
// message generator is the default one unless a class says otherwise.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// Text models take low-rank adapters: each family lists its adaptable
// layers (its decoder blocks) in loraLayers, and the adapted projections
// default to every linear layer inside them (LoRAModel::loraDefaultKeys).
class LLMModel : public LMCommon::LanguageModel, public LMCommon::LoRAModel {
 public:
  using LMCommon::LanguageModel::prepare;

  // No layers: a class that does not list its blocks takes no adapters.
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override { return {}; }

  // A new DefaultMessageGenerator; the tokenizer is not looked at.
  virtual std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator(
      const LMCommon::Tokenizer& tokenizer) const;

  // Windowed prefill: a prompt of at most one window is returned as it is;
  // a longer one is run through the model window by window (leaving the last
  // token, or the last window under `remainder`, for the first decoding
  // step) and the tokens not yet run are returned.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
};

// The windowed prefill on its own, for classes that add to it.
LMCommon::PrepareResult windowedPrefill(LMCommon::LanguageModel& model, const LMCommon::LMInput& input,
                                        LMCommon::LanguageModel::Caches& cache,
                                        std::optional<LMCommon::LMOutput::State> state,
                                        const LMCommon::PrefillParameters& prefill);

// The system-role probe of classes whose templates may refuse a system
// message: renders one system message ("test"); when that fails for any
// reason (no template included) NoSystemMessageGenerator, else the default.
std::shared_ptr<const LMCommon::MessageGenerator> systemRoleProbeGenerator(const LMCommon::Tokenizer& tokenizer);

// The tool-call format of the Llama class, from its configuration: llama3 for
// a "llama" model (any letter case) with a vocabulary of 128000 or more, or
// whose "rope_scaling" has "rope_type" equal to the string "llama3".
std::optional<LMCommon::ToolCallFormat> llamaToolCallFormat(
    const std::optional<std::string>& modelType, std::int64_t vocabularySize,
    const std::optional<LMCommon::RoPEScalingConfig>& ropeScaling);

}  // namespace LMText
