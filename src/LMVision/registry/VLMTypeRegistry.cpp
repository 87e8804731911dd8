/*
 * Maps the model type of a config.json to a model creator, and the processor class of a processor
 * configuration to an input processor creator. Each table starts as an ordered list from rows(),
 * which its shared() turns into a map and hands to a registry on first use. Listing a row builds
 * no model or processor; the creator decodes, validates and constructs only when it is called. The
 * two tables are keyed independently, so a new family usually needs a row in each.
 */
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMVision/families/fastvlm/FastVLMModel.hpp>
#include <LMVision/families/fastvlm/FastVLMProcessor.hpp>
#include <LMVision/families/gemma3/Gemma3Model.hpp>
#include <LMVision/families/gemma3/Gemma3Processor.hpp>
#include <LMVision/families/gemma4/Gemma4Model.hpp>
#include <LMVision/families/gemma4/Gemma4Processor.hpp>
#include <LMVision/families/gemma4/Gemma4Unified.hpp>
#include <LMVision/families/gemma4/Gemma4UnifiedProcessor.hpp>
#include <LMVision/families/glmocr/GlmOcrModel.hpp>
#include <LMVision/families/glmocr/GlmOcrProcessor.hpp>
#include <LMVision/families/idefics3/Idefics3Model.hpp>
#include <LMVision/families/idefics3/Idefics3Processor.hpp>
#include <LMVision/families/idefics3/SmolVLMProcessor.hpp>
#include <LMVision/families/lfm2vl/LFM2VLModel.hpp>
#include <LMVision/families/lfm2vl/LFM2VLProcessor.hpp>
#include <LMVision/families/mistral3/Mistral3Model.hpp>
#include <LMVision/families/mistral3/Mistral3Processor.hpp>
#include <LMVision/families/paligemma/PaliGemmaModel.hpp>
#include <LMVision/families/paligemma/PaliGemmaProcessor.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerModel.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerProcessor.hpp>
#include <LMVision/families/pixtral/PixtralModel.hpp>
#include <LMVision/families/pixtral/PixtralProcessor.hpp>
#include <LMVision/families/qwen35/Qwen35Model.hpp>
#include <LMVision/families/qwenvl/Qwen2VLModel.hpp>
#include <LMVision/families/qwenvl/Qwen3VLMoEModel.hpp>
#include <LMVision/families/qwenvl/Qwen3VLModel.hpp>
#include <LMVision/families/qwenvl/Qwen3VLProcessor.hpp>
#include <LMVision/families/qwenvl/QwenVLProcessor.hpp>

#include <LMCommon/models/RoPEKindCheck.hpp>

#include <map>

namespace LMVision {

// Makes a fresh list on each call, so changing the returned rows has no effect on the shared
// registry.
std::vector<std::pair<std::string, ModelCreator>> VLMTypeRegistry::rows() {
  std::vector<std::pair<std::string, ModelCreator>> table;
  // One row per model type, in the table's order; the families add theirs as
  // they are built.
  table.emplace_back("qwen2_vl", makeVLMModelCreator<Qwen2VLConfiguration, Qwen2VL>());
  table.emplace_back("qwen2_5_vl", makeVLMModelCreator<Qwen25VLConfiguration, Qwen25VL>());
  table.emplace_back("qwen3_vl", makeVLMModelCreator<Qwen3VLConfiguration, Qwen3VL>());
  table.emplace_back("qwen3_vl_moe", makeVLMModelCreator<Qwen3VLMoEConfiguration, Qwen3VLMoE>());
  table.emplace_back("gemma3", makeVLMModelCreator<Gemma3Configuration, Gemma3>());
  table.emplace_back("qwen3_5", makeVLMModelCreator<Qwen35Configuration, Qwen35>());
  // Shares the configuration record with "qwen3_5" but builds a different model class, so a change
  // to Qwen35Configuration affects both rows.
  table.emplace_back("qwen3_5_moe", makeVLMModelCreator<Qwen35Configuration, Qwen35MoE>());
  table.emplace_back("gemma4", makeVLMModelCreator<Gemma4Configuration, Gemma4>());
  // The underscore and hyphen spellings each need a row, because keys are compared exactly. Both
  // build the same model from the same record.
  table.emplace_back("lfm2_vl", makeVLMModelCreator<LFM2VLConfiguration, LFM2VL>());
  table.emplace_back("lfm2-vl", makeVLMModelCreator<LFM2VLConfiguration, LFM2VL>());
  table.emplace_back("idefics3", makeVLMModelCreator<Idefics3Configuration, Idefics3>());
  // Same record and model as "idefics3"; the two differ on the processor side, where
  // SmolVLMProcessor has a row and a configuration of its own.
  table.emplace_back("smolvlm", makeVLMModelCreator<Idefics3Configuration, Idefics3>());
  table.emplace_back("pixtral", makeVLMModelCreator<PixtralConfiguration, PixtralVLM>());
  table.emplace_back("mistral3", makeVLMModelCreator<Mistral3VLMConfiguration, Mistral3VLM>());
  table.emplace_back("glm_ocr", makeVLMModelCreator<GlmOcrConfiguration, GlmOcr>());
  table.emplace_back("muse_glimmer", makeVLMModelCreator<MuseGlimmerConfiguration, MuseGlimmer>());
  table.emplace_back("fastvlm", makeVLMModelCreator<FastVLMConfiguration, FastVLM>());
  // A second key for the FastVLM model, so a folder with either model type loads through the same
  // classes.
  table.emplace_back("llava_qwen2", makeVLMModelCreator<FastVLMConfiguration, FastVLM>());
  table.emplace_back("paligemma", makeVLMModelCreator<PaliGemmaConfiguration, PaliGemma>());
  table.emplace_back("gemma4_unified", makeVLMModelCreator<Gemma4UnifiedConfiguration, Gemma4Unified>());
  // Replaces each creator in place with one wrapped by checkingRoPEKinds. The loop must stay after
  // the last row, since a row added below it would go out unwrapped.
  for (auto& [type, creator] : table) creator = LMCommon::checkingRoPEKinds(std::move(creator));
  return table;
}

// The static is set by a lambda that runs once, also when several threads make the first call
// together. The registry is not deleted, so references to it stay valid through exit.
VLMModelTypeRegistry& VLMTypeRegistry::shared() {
  static VLMModelTypeRegistry* registry = [] {
    std::map<std::string, ModelCreator> creators;
    // Moving out of the rows is fine, as this list is a temporary that lives just for the loop.
    // emplace keeps the existing entry when a key repeats, so of two rows with the same model type
    // the first would win.
    for (auto& [type, creator] : rows()) creators.emplace(std::move(type), std::move(creator));
    return new VLMModelTypeRegistry(creators);
  }();
  return *registry;
}

// Keys here are processor class names, not model types, and they need not match the C++ class that
// is built. Unlike the model rows, these creators are returned without a further wrapper.
std::vector<std::pair<std::string, ProcessorCreator>> VLMProcessorTypeRegistry::rows() {
  std::vector<std::pair<std::string, ProcessorCreator>> table;
  // One row per processor class, in the table's order; the families add
  // theirs as they are built.
  table.emplace_back("Qwen2VLProcessor", makeVLMProcessorCreator<Qwen2VLProcessorConfiguration, Qwen2VLProcessor>());
  table.emplace_back("Qwen2_5_VLProcessor",
                     makeVLMProcessorCreator<Qwen25VLProcessorConfiguration, Qwen25VLProcessor>());
  // The Qwen3.5 model types have no processor class of their own in this table, so their folders
  // depend on naming one of the classes listed here or on a key added at run time.
  table.emplace_back("Qwen3VLProcessor", makeVLMProcessorCreator<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>());
  table.emplace_back("Gemma3Processor", makeVLMProcessorCreator<Gemma3ProcessorConfiguration, Gemma3Processor>());
  table.emplace_back("Gemma4Processor", makeVLMProcessorCreator<Gemma4ProcessorConfiguration, Gemma4Processor>());
  // The key's capitals differ from the C++ class name and must stay as they are, because
  // "LFM2VLProcessor" would not find this row.
  table.emplace_back("Lfm2VlProcessor", makeVLMProcessorCreator<LFM2VLProcessorConfiguration, LFM2VLProcessor>());
  table.emplace_back("Idefics3Processor", makeVLMProcessorCreator<Idefics3ProcessorConfiguration, Idefics3Processor>());
  // Has its own configuration record and processor class, although the "smolvlm" model type is
  // built from the Idefics3 classes.
  table.emplace_back("SmolVLMProcessor", makeVLMProcessorCreator<SmolVLMProcessorConfiguration, SmolVLMProcessor>());
  table.emplace_back("PixtralProcessor", makeVLMProcessorCreator<PixtralProcessorConfiguration, PixtralProcessor>());
  table.emplace_back("Mistral3Processor",
                     makeVLMProcessorCreator<Mistral3VLMProcessorConfiguration, Mistral3VLMProcessor>());
  // The key and the class differ here: a configuration naming "Glm46VProcessor" gets a
  // GlmOcrProcessor.
  table.emplace_back("Glm46VProcessor", makeVLMProcessorCreator<GlmOcrProcessorConfiguration, GlmOcrProcessor>());
  table.emplace_back("MuseGlimmerProcessor",
                     makeVLMProcessorCreator<MuseGlimmerProcessorConfiguration, MuseGlimmerProcessor>());
  table.emplace_back("FastVLMProcessor", makeVLMProcessorCreator<FastVLMProcessorConfiguration, FastVLMProcessor>());
  // Separate from "Gemma4Processor", just as "gemma4_unified" is a separate model type; neither
  // key falls back to the other.
  table.emplace_back("Gemma4UnifiedProcessor",
                     makeVLMProcessorCreator<Gemma4UnifiedProcessorConfiguration, Gemma4UnifiedProcessor>());
  table.emplace_back("PaliGemmaProcessor",
                     makeVLMProcessorCreator<PaliGemmaProcessorConfiguration, PaliGemmaProcessor>());
  return table;
}

// Built in the same way as the model registry: once, on first use, and kept without being deleted.
LMCommon::ProcessorTypeRegistry& VLMProcessorTypeRegistry::shared() {
  static LMCommon::ProcessorTypeRegistry* registry = [] {
    std::map<std::string, ProcessorCreator> creators;
    // As with the model types, a repeated processor class would keep its first row and drop the
    // later one without an error.
    for (auto& [type, creator] : rows()) creators.emplace(std::move(type), std::move(creator));
    return new LMCommon::ProcessorTypeRegistry(std::move(creators));
  }();
  return *registry;
}

}  // namespace LMVision
