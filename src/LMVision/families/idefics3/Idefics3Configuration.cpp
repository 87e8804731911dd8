/*
 * Decodes, encodes and checks the model's configuration with its text and vision sections. The two
 * sections and their required keys are read strictly, with errors naming the full path, while the
 * top-level integers fall back to defaults. Decoding does not look at ranges; validate() does
 * that, and featuresPerImage() relies on the divisibility it establishes. Optional section values
 * stay unset when absent, so encoding leaves them out again.
 */
#include <LMVision/families/idefics3/Idefics3Configuration.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace idefics3configuration {

// Readers of one nested object, naming keys by their whole path.
struct Idefics3FieldReader {
  // Held by reference: the reader must not outlive the JSON value it was built from.
  const PlainValue& json;
  // The path of the enclosing object, put before each key in error messages.
  decoding::Path base;

  decoding::Path path(const std::string& key) const { return decoding::appending(base, key); }
  const PlainValue& required(const std::string& key) const { return decoding::requireMember(json, key, base); }
  std::int64_t integer(const std::string& key) const { return decoding::readInt(required(key), path(key)); }
  float number(const std::string& key) const { return readFloat(required(key), path(key)); }
  std::string text(const std::string& key) const { return decoding::readString(required(key), path(key)); }
  // Decoded only when present and not null; a wrong type is still an error.
  template <class T, class Read>
  std::optional<T> optional(const std::string& key, Read read) const {
    // A null pointer stands for a missing or null key, so `read` is not called for it; otherwise
    // errors thrown by `read` pass through to the caller.
    const PlainValue* value = decoding::optionalMember(json, key);
    return value ? std::optional<T>(read(*value, path(key))) : std::nullopt;
  }
};

// Checks the section's type before its fields are read, so a "text_config" that is a string is
// reported under that name and not as a missing field. The reference points into `json`.
const PlainValue& objectAt(const PlainValue& json, const std::string& key) {
  const PlainValue& value = decoding::requireMember(json, key, {});
  decoding::requireObject(value, {key});
  return value;
}

// The integer under `key`, or nothing when it is missing, null or not an
// integer.
std::optional<std::int64_t> lenientInteger(const PlainValue& json, const std::string& key) {
  // Catches decoding errors alone; any other exception still leaves the function. A "scale_factor"
  // holding a word thus counts as absent and the caller's default applies.
  try {
    return decoding::readInt(decoding::requireMember(json, key, {}), {key});
  } catch (const LMCommon::DecodingError&) {
    return std::nullopt;
  }
}

// Marked noreturn because the checks in validate() call it as a statement and rely on nothing
// after it running.
[[noreturn]] void refuse(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("Idefics3Configuration: " + message);
}

}  // namespace idefics3configuration

using idefics3configuration::Idefics3FieldReader;

Idefics3Configuration::TextConfiguration Idefics3Configuration::TextConfiguration::decode(const PlainValue& json) {
  const Idefics3FieldReader r{json, {"text_config"}};
  TextConfiguration c;
  c.modelType = r.text("model_type");
  c.hiddenSize = r.integer("hidden_size");
  // Kept as an optional and not filled with a default, so encode() can tell an absent key from one
  // that was written out.
  c._numHiddenLayers = r.optional<std::int64_t>("num_hidden_layers", decoding::readInt);
  c.intermediateSize = r.integer("intermediate_size");
  c.numAttentionHeads = r.integer("num_attention_heads");
  c.rmsNormEps = r.number("rms_norm_eps");
  c.vocabSize = r.integer("vocab_size");
  c.numKeyValueHeads = r.integer("num_key_value_heads");
  c.ropeTheta = r.number("rope_theta");
  c._ropeTraditional = r.optional<bool>("rope_traditional", readBool);
  c._tieWordEmbeddings = r.optional<bool>("tie_word_embeddings", readBool);
  return c;
}

PlainValue Idefics3Configuration::TextConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  // Written only when it was set, so decoding the result leaves the field unset again.
  if (_numHiddenLayers) json["num_hidden_layers"] = *_numHiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = numAttentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabSize;
  json["num_key_value_heads"] = numKeyValueHeads;
  json["rope_theta"] = ropeTheta;
  if (_ropeTraditional) json["rope_traditional"] = *_ropeTraditional;
  if (_tieWordEmbeddings) json["tie_word_embeddings"] = *_tieWordEmbeddings;
  return json;
}

// Values called as functions come from accessors over optional fields, so the tower settings get
// plain numbers even when keys were absent. One epsilon serves both the layers' norms and the
// final norm.
SigLIPVisionSettings Idefics3Configuration::VisionConfiguration::tower() const {
  SigLIPVisionSettings s;
  s.hiddenSize = hiddenSize;
  s.intermediateSize = intermediateSize();
  s.attentionHeads = numAttentionHeads;
  s.layers = numHiddenLayers();
  s.patchSize = patchSize;
  s.imageSize = imageSize;
  s.channels = numChannels();
  s.layerNormEps = layerNormEps();
  s.postLayerNormEps = layerNormEps();
  return s;
}

Idefics3Configuration::VisionConfiguration Idefics3Configuration::VisionConfiguration::decode(const PlainValue& json) {
  const Idefics3FieldReader r{json, {"vision_config"}};
  VisionConfiguration c;
  c.modelType = r.text("model_type");
  c._numHiddenLayers = r.optional<std::int64_t>("num_hidden_layers", decoding::readInt);
  c.hiddenSize = r.integer("hidden_size");
  c._intermediateSize = r.optional<std::int64_t>("intermediate_size", decoding::readInt);
  c.numAttentionHeads = r.integer("num_attention_heads");
  c.patchSize = r.integer("patch_size");
  c.imageSize = r.integer("image_size");
  c._numChannels = r.optional<std::int64_t>("num_channels", decoding::readInt);
  c._layerNormEps = r.optional<float>("layer_norm_eps", readFloat);
  return c;
}

PlainValue Idefics3Configuration::VisionConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  if (_numHiddenLayers) json["num_hidden_layers"] = *_numHiddenLayers;
  json["hidden_size"] = hiddenSize;
  if (_intermediateSize) json["intermediate_size"] = *_intermediateSize;
  json["num_attention_heads"] = numAttentionHeads;
  json["patch_size"] = patchSize;
  json["image_size"] = imageSize;
  if (_numChannels) json["num_channels"] = *_numChannels;
  if (_layerNormEps) json["layer_norm_eps"] = *_layerNormEps;
  return json;
}

// The sections are decoded before the top-level fields, so a fault in "text_config" is reported
// ahead of a missing "model_type".
Idefics3Configuration Idefics3Configuration::decode(const PlainValue& json) {
  using idefics3configuration::lenientInteger;
  decoding::requireObject(json, {});
  Idefics3Configuration c;
  c.textConfig = TextConfiguration::decode(idefics3configuration::objectAt(json, "text_config"));
  c.visionConfig = VisionConfiguration::decode(idefics3configuration::objectAt(json, "vision_config"));
  c.modelType = requiredText(json, "model_type");
  c.ignoreIndex = lenientInteger(json, "ignore_index").value_or(-100);
  c.vocabSize = lenientInteger(json, "vocab_size").value_or(128259);
  c.scaleFactor = lenientInteger(json, "scale_factor").value_or(2);
  c.imageTokenId = lenientInteger(json, "image_token_id").value_or(49153);
  // Must follow the line above, whose result is its fallback: with "image_token_id" 7 and no index
  // both become 7, and with neither key both become 49153.
  c.imageTokenIndex = lenientInteger(json, "image_token_index").value_or(c.imageTokenId);
  return c;
}

// Unlike the optional section fields, the top-level integers are always written, so defaults taken
// while decoding appear as explicit values.
PlainValue Idefics3Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["text_config"] = textConfig.encode();
  json["vision_config"] = visionConfig.encode();
  json["model_type"] = modelType;
  json["ignore_index"] = ignoreIndex;
  json["vocab_size"] = vocabSize;
  json["scale_factor"] = scaleFactor;
  json["image_token_id"] = imageTokenId;
  json["image_token_index"] = imageTokenIndex;
  return json;
}

// Each scaleFactor × scaleFactor square of patches becomes one feature: a side of 32 with factor 4
// gives 1024 / 16 = 64. The division is exact once validate() has accepted the side as a multiple
// of the factor.
std::int64_t Idefics3Configuration::featuresPerImage() const {
  const std::int64_t n = patchesPerSide();
  return n * n / (scaleFactor * scaleFactor);
}

// Throws at the first failed check. The order matters: head counts and the scale factor are tested
// for being positive before the remainders below divide by them.
void Idefics3Configuration::validate() const {
  using idefics3configuration::refuse;
  const auto& t = textConfig;
  if (t.numAttentionHeads <= 0) refuse("text num_attention_heads must be positive");
  if (visionConfig.numAttentionHeads <= 0) refuse("vision num_attention_heads must be positive");
  if (visionConfig.patchSize <= 0) refuse("vision patch_size must be positive");
  if (scaleFactor <= 0) refuse("scale_factor must be positive, got " + std::to_string(scaleFactor));
  // The layer count is read through its accessor, so the test covers the value in effect, whether
  // or not the key was present.
  if (t.hiddenSize <= 0 || t.intermediateSize <= 0 || t.vocabSize <= 0 || t.numHiddenLayers() < 1)
    refuse("text hidden_size, intermediate_size, vocab_size and num_hidden_layers must be positive");
  // Heads split the hidden size evenly: 576 with 9 heads gives 64 each, while 576 with 10 leaves 6
  // over and is refused.
  if (t.hiddenSize % t.numAttentionHeads != 0)
    refuse("text hidden_size " + std::to_string(t.hiddenSize) + " is not divisible by num_attention_heads " +
           std::to_string(t.numAttentionHeads));
  // The sign test comes first in the condition, so a count of zero is refused before the remainder
  // could divide by it. With 9 attention heads, 3 passes and 2 does not.
  if (t.numKeyValueHeads <= 0 || t.numAttentionHeads % t.numKeyValueHeads != 0)
    refuse("text num_key_value_heads must be positive and divide num_attention_heads");
  // Rotary position embedding turns values in pairs, so an odd head width would leave one without
  // a partner.
  if (t.headDim() % 2 != 0) refuse("the text head dimension must be even, got " + std::to_string(t.headDim()));
  visionConfig.tower().validate();
  // A side of 32 passes with factor 4 but not with 3, where two rows and columns of patches would
  // not fill a square.
  if (patchesPerSide() % scaleFactor != 0)
    refuse("the patch grid side " + std::to_string(patchesPerSide()) + " is not divisible by scale_factor " +
           std::to_string(scaleFactor));
}

}  // namespace LMVision
