// A loaded low-rank adapter: its configuration and its tensors, nested by
// their dotted paths from the model's root. It can be read from an adapter
// folder ("adapter_config.json" + "adapters.safetensors", or the PEFT layout
// with "adapter_model.safetensors"), captured from a model being prepared
// for training, and loaded into, fused with or unloaded from any model that
// takes adapters.
#pragma once

#include <LMCommon/adapters/LoRAConfiguration.hpp>
#include <LMCommon/adapters/ModelAdapter.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <filesystem>

namespace LMCommon {

class LoRAContainer : public ModelAdapter {
 public:
  // Evaluates the tensors before returning.
  LoRAContainer(LoRAConfiguration configuration, arrays::nn::ParameterTree parameters);

  // Reads "adapter_config.json" (plain JSON) and "adapters.safetensors";
  // file, decoding and tensor-loading errors pass out unchanged.
  static LoRAContainer from(const std::filesystem::path& directory);
  // Freezes the whole model, installs fresh adapter layers and captures
  // their trainable matrices. Throws ModelAdapterError::incompatibleModelType
  // for a model that takes no adapters.
  static LoRAContainer from(LanguageModel& model, const LoRAConfiguration& configuration);
  // Reads a folder in the PEFT layout ("adapter_config.json" with
  // "peft_type", "r", "lora_alpha", ... and "adapter_model.safetensors").
  // Only plain LoRA is accepted; the keys come from the names of the stored
  // matrices, which are transposed into this layout.
  static LoRAContainer fromPEFT(const std::filesystem::path& directory, std::int64_t numLayers);

  const LoRAConfiguration& configuration() const { return configuration_; }
  const arrays::nn::ParameterTree& parameters() const { return parameters_; }

  // Wraps the chosen projections of the last numLayers adaptable layers in
  // adapter layers (anew from their base weights where an adapter is
  // already in place) and sets the tensors; a tensor that lands on no
  // parameter throws arrays::nn::UpdateError, and the layers replaced so far
  // stay (unload removes them). incompatibleModelType for a model that takes
  // no adapters, before anything changes.
  void load(LanguageModel& model) const override;
  // load, then every adapter layer becomes a plain layer with the update in
  // its weight.
  void fuse(LanguageModel& model) const override;
  // Every adapter layer at the chosen positions becomes a plain layer with
  // its base weights. Does nothing to a model that takes no adapters.
  void unload(LanguageModel& model) const noexcept override;

 private:
  LoRAConfiguration configuration_;
  arrays::nn::ParameterTree parameters_;
};

}  // namespace LMCommon
