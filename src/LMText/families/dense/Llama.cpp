/*
 * Decodes Llama settings, checks their rotary scaling and hands the shared dense decoder a layout
 * derived from the fields. Scaling errors surface while decoding, whereas size errors surface when
 * validate runs or the model is constructed. The model keeps a copy of the configuration because
 * weight filtering and the tool call format depend on it later.
 */
#include <LMText/families/dense/Llama.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::DecodingError;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

void validateRopeScaling(const LMCommon::RoPEScalingConfig& scaling) {
  const decoding::Path path{"rope_scaling"};
  if (!scaling.count("factor")) throw DecodingError::dataCorrupted(path, "rope_scaling must contain 'factor'");
  // "type" wins when both keys are present: with "type" set to "linear", the value of "rope_type"
  // is not looked at.
  auto kind = scaling.find("type");
  if (kind == scaling.end()) kind = scaling.find("rope_type");
  if (kind == scaling.end())
    throw DecodingError::dataCorrupted(path, "rope_scaling must contain either 'type' or 'rope_type'");
  // Only a kind stored as a string is compared with the known names; a kind of another type passes
  // this check.
  if (const std::string* name = kind->second.stringValue()) {
    if (*name != "linear" && *name != "dynamic" && *name != "llama3")
      throw DecodingError::dataCorrupted(
          path, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3', got '" + *name + "'");
  }
}

LlamaConfiguration LlamaConfiguration::decode(const PlainValue& json) {
  LlamaConfiguration c;
  c.readDecoderFields(json);
  if (c.ropeScaling) validateRopeScaling(*c.ropeScaling);
  c.modelType = optional<std::string>(json, "model_type", decoding::readString);
  return c;
}

DenseDecoderLayout LlamaConfiguration::layout() const { return denseLayoutOf(*this); }

void LlamaConfiguration::validate() const { layout().validate("LlamaConfiguration"); }

LlamaModel::LlamaModel(const LlamaConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), "LlamaConfiguration"), configuration_(configuration) {}

// Rotary frequencies are dropped whether or not the head is tied; the tie flag governs only the
// "lm_head" weights.
LMCommon::WeightMap LlamaModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

std::shared_ptr<const LMCommon::MessageGenerator> LlamaModel::messageGenerator(
    const LMCommon::Tokenizer& tokenizer) const {
  return systemRoleProbeGenerator(tokenizer);
}

std::optional<LMCommon::ToolCallFormat> LlamaModel::toolCallFormat() const {
  return llamaToolCallFormat(configuration_.modelType, configuration_.vocabularySize, configuration_.ropeScaling);
}

}  // namespace LMText
