#include <LMVision/families/qwen35/Qwen35Configuration.hpp>

#include <LMVision/families/qwenvl/QwenVisionConfigurationFields.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using LMCommon::StringOrNumber;
using namespace LMText::ConfigurationFields;
using namespace QwenVisionFields;

namespace {

constexpr std::int64_t qwen35VocabularySize = 248320;

std::optional<std::int64_t> qwen35OptionalInt(const PlainValue& json, const char* key) {
  return optional<std::int64_t>(json, key, decoding::readInt);
}

}  // namespace

std::vector<std::int64_t> Qwen35Configuration::mropeSection() const {
  const std::vector<std::int64_t> fallback{11, 11, 10};
  if (!textConfiguration.ropeScaling) return fallback;
  const auto it = textConfiguration.ropeScaling->find("mrope_section");
  if (it == textConfiguration.ropeScaling->end()) return fallback;
  std::vector<std::int64_t> section;
  if (it->second.kind() == StringOrNumber::Kind::ints)
    section = *it->second.asInts();
  else if (it->second.kind() == StringOrNumber::Kind::int_)
    section = {*it->second.asInt()};
  return section.size() < 3 ? fallback : section;
}

Qwen35Configuration Qwen35Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen35Configuration c;
  const PlainValue& text = nestedObject(json, "text_config");
  c.textConfiguration = LMText::Qwen35TextConfiguration::decode(text);
  if (!decoding::optionalMember(text, "vocab_size")) c.textConfiguration.vocabularySize = qwen35VocabularySize;
  // Without "rope_parameters" the top-level rotary keys replace the default
  // map's entries of the same name.
  if (!decoding::optionalMember(text, "rope_parameters") && !decoding::optionalMember(text, "rope_scaling")) {
    auto map = LMText::Qwen35TextConfiguration::defaultRopeScaling();
    map.insert_or_assign("rope_theta", StringOrNumber::floating(c.textConfiguration.ropeTheta));
    map.insert_or_assign("partial_rotary_factor", StringOrNumber::floating(c.textConfiguration.partialRotaryFactor));
    c.textConfiguration.ropeScaling = std::move(map);
  }
  c.visionConfiguration = Qwen3VLConfiguration::VisionConfiguration::decode(nestedObject(json, "vision_config"));
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c._ignoreIndex = qwen35OptionalInt(json, "ignore_index");
  c._imageTokenId = qwen35OptionalInt(json, "image_token_id");
  c._videoTokenId = qwen35OptionalInt(json, "video_token_id");
  c._imageTokenIndex = qwen35OptionalInt(json, "image_token_index");
  c._videoTokenIndex = qwen35OptionalInt(json, "video_token_index");
  c._visionStartTokenId = qwen35OptionalInt(json, "vision_start_token_id");
  c._visionEndTokenId = qwen35OptionalInt(json, "vision_end_token_id");
  c._vocabSize = qwen35OptionalInt(json, "vocab_size");
  c._eosTokenId = optional<std::vector<std::int64_t>>(json, "eos_token_id", readIntOrIntList);
  return c;
}

PlainValue Qwen35Configuration::encode() const {
  PlainValue out = PlainValue::object();
  PlainValue text = textConfiguration.encode();
  if (text.contains("rope_scaling")) {
    text["rope_parameters"] = text["rope_scaling"];
    text.erase("rope_scaling");
  }
  out["text_config"] = std::move(text);
  out["vision_config"] = visionConfiguration.encode();
  out["model_type"] = modelType;
  putIfPresent(out, "ignore_index", _ignoreIndex);
  putIfPresent(out, "image_token_id", _imageTokenId);
  putIfPresent(out, "video_token_id", _videoTokenId);
  putIfPresent(out, "image_token_index", _imageTokenIndex);
  putIfPresent(out, "video_token_index", _videoTokenIndex);
  putIfPresent(out, "vision_start_token_id", _visionStartTokenId);
  putIfPresent(out, "vision_end_token_id", _visionEndTokenId);
  putIfPresent(out, "vocab_size", _vocabSize);
  putIntOrIntList(out, "eos_token_id", _eosTokenId);
  return out;
}

void Qwen35Configuration::validate() const {
  textConfiguration.validate();
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Qwen35Configuration: " + what);
  };
  if (visionConfiguration.spatialMergeSize < 1) refuse("vision_config.spatial_merge_size must be at least 1");
  if (textConfiguration.rotaryDimensions() % 2 != 0)
    refuse("partial_rotary_factor × head_dim gives " + std::to_string(textConfiguration.rotaryDimensions()) +
           " rotary channels; the rotation needs an even number");
  if (visionConfiguration.outHiddenSize != textConfiguration.hiddenSize)
    refuse("vision_config.out_hidden_size (" + std::to_string(visionConfiguration.outHiddenSize) +
           ") must equal text_config.hidden_size (" + std::to_string(textConfiguration.hiddenSize) + ")");
}

}  // namespace LMVision
