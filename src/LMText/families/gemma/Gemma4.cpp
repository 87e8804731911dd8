/*
 * Decodes the outer settings and wraps a single Gemma4TextModel, stored as the child
 * "language_model", to which forward passes and cache creation are passed on unchanged. Loading
 * runs in two stages: weight names are first filtered and moved to the layout of this wrapper,
 * then the text model sanitises the result. The wrapper keeps no state of its own beyond that
 * child.
 */
#include <LMText/families/gemma/Gemma4.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>

namespace LMText {

using arrays::Array;
namespace decoding = LMCommon::ConfigurationDecoding;

Gemma4Configuration Gemma4Configuration::decode(const LMCommon::PlainValue& json) {
  decoding::requireObject(json, {});
  Gemma4Configuration c;
  if (const auto* type = decoding::optionalMember(json, "model_type"))
    c.modelType = decoding::readString(*type, {"model_type"});
  if (const auto* vocabulary = decoding::optionalMember(json, "vocab_size"))
    c.vocabSize = decoding::readInt(*vocabulary, {"vocab_size"});
  if (const auto* text = decoding::optionalMember(json, "text_config"))
    c.textConfig = Gemma4TextConfiguration::decodeAt(*text, {"text_config"});
  else
    c.textConfig = Gemma4TextConfiguration::decode(json);
  // Must follow both branches above: a "vocab_size" inside "text_config" is decoded first and then
  // replaced here, even by the default.
  c.textConfig.vocabSize = c.vocabSize;
  return c;
}

Gemma4Model::Gemma4Model(const Gemma4Configuration& configuration) {
  setChild("language_model", std::make_shared<Gemma4TextModel>(configuration.textConfig));
}

Gemma4TextModel& Gemma4Model::languageModel() const { return static_cast<Gemma4TextModel&>(*child("language_model")); }

Array Gemma4Model::callAsFunction(const Array& inputs, Caches* cache) {
  return languageModel().callAsFunction(inputs, cache);
}

LMCommon::LanguageModel::Caches Gemma4Model::newCache(const LMCommon::GenerateParameters* parameters) {
  return languageModel().newCache(parameters);
}

LMCommon::WeightMap Gemma4Model::sanitize(LMCommon::WeightMap weights) const {
  const std::string model = "model.", language = "language_model";
  LMCommon::WeightMap out;
  for (auto& [name, array] : weights) {
    const bool prefixed = name.rfind(model, 0) == 0;
    std::string renamed = prefixed ? name.substr(model.size()) : name;
    bool other = false;
    // Matched after the prefix is cut, so "vision_tower.x" and "model.vision_tower.x" are both
    // dropped.
    for (const char* tower :
         {"vision_tower", "multi_modal_projector", "audio_tower", "embed_audio", "embed_vision", "vision_embedder"})
      other = other || renamed.rfind(tower, 0) == 0;
    if (other) continue;
    // "model.language_model.norm.weight" becomes "language_model.model.norm.weight"; a name that
    // came without the leading "model." keeps its form.
    if (prefixed && renamed.rfind(language, 0) == 0) {
      const std::string lead = language + ".";
      if (renamed.rfind(lead, 0) == 0) renamed = language + ".model." + renamed.substr(lead.size());
    }
    out.insert_or_assign(renamed, std::move(array));
  }
  return languageModel().sanitize(std::move(out));
}

}  // namespace LMText
