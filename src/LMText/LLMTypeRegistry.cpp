#include <LMText/LLMTypeRegistry.hpp>

#include <LMText/Llama.hpp>

namespace LMText {

std::map<std::string, ModelCreator> LLMTypeRegistry::creators() {
  std::map<std::string, ModelCreator> table;
  // One row per model type, for example
  //   table.emplace("llama", makeModelCreator<LlamaConfiguration, LlamaModel>());
  // Families add theirs as they are built.
  table.emplace("llama", makeModelCreator<LlamaConfiguration, LlamaModel>());
  table.emplace("mistral", makeModelCreator<LlamaConfiguration, LlamaModel>());
  return table;
}

TextModelTypeRegistry& LLMTypeRegistry::shared() {
  static TextModelTypeRegistry registry(creators());
  return registry;
}

}  // namespace LMText
