// The text-only wrapper of Gemma 4 vision-language and unified (vision and
// audio) folders: their text model under "language_model", the text settings
// under "text_config" (or at the top level), the vocabulary size taken from
// the top level. Loading drops the vision and audio weights.
#pragma once

#include <LMText/families/gemma/Gemma4Text.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <string>

namespace LMText {

struct Gemma4Configuration {
  std::string modelType = "gemma4";
  Gemma4TextConfiguration textConfig;
  std::int64_t vocabSize = 262144;

  // Every key is optional. The text settings come from "text_config" when
  // present, else from the top level; either way their vocabulary size is
  // the top-level "vocab_size" (262144 without one). Throws
  // LMCommon::DecodingError.
  static Gemma4Configuration decode(const LMCommon::PlainValue& json);
  void validate() const { textConfig.validate(); }
};

class Gemma4Model : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  explicit Gemma4Model(const Gemma4Configuration& configuration);
  std::string typeName() const override { return "Gemma4Model"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Removes one leading "model.", drops the vision and audio towers,
  // projectors and embedders, moves "model.language_model." to
  // "language_model.model.", then sanitises as the text model does.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::gemma4; }
  std::vector<std::int64_t> kvHeads() const override { return languageModel().kvHeads(); }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override { return languageModel().loraLayers(); }

  std::int64_t vocabularySize() const { return languageModel().vocabularySize(); }
  Gemma4TextModel& languageModel() const;
};

}  // namespace LMText
