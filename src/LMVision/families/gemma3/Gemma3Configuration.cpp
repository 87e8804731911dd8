/*
 * Reads the Gemma 3 model configuration from JSON, writes it back and checks that its sizes fit
 * together. Gemma3Configuration::decode hands the text and vision objects to their own decoders,
 * which read keys through Reader so that errors carry the full path. layers() and tower()
 * translate the two parts into the settings of the shared text model and vision tower. validate is
 * a separate step that decode does not call; it uses both translations and then checks the image
 * token count against the patch grid.
 */
#include <LMVision/families/gemma3/Gemma3Configuration.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <cmath>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// Readers of one object at `base`, naming keys by their whole path.
struct Reader {
  // Held by reference, so the JSON object must outlive the reader; the decoders below use it only
  // as a local.
  const PlainValue& json;
  decoding::Path base;

  decoding::Path path(const std::string& key) const { return decoding::appending(base, key); }
  const PlainValue& required(const std::string& key) const { return decoding::requireMember(json, key, base); }
  std::int64_t integer(const std::string& key) const { return decoding::readInt(required(key), path(key)); }
  std::string text(const std::string& key) const { return decoding::readString(required(key), path(key)); }
  // An absent key gives nullopt, while a present one is read like a required key and reports
  // errors under its path.
  std::optional<std::int64_t> optionalInteger(const std::string& key) const {
    const PlainValue* value = decoding::optionalMember(json, key);
    return value ? std::optional(decoding::readInt(*value, path(key))) : std::nullopt;
  }
  std::optional<float> optionalFloat(const std::string& key) const {
    const PlainValue* value = decoding::optionalMember(json, key);
    return value ? std::optional(readFloat(*value, path(key))) : std::nullopt;
  }
};

// Looks the key up at the root, hence the empty base path, and makes sure an object is there
// before a nested decoder gets it.
const PlainValue& objectAt(const PlainValue& json, const std::string& key) {
  const PlainValue& value = decoding::requireMember(json, key, {});
  decoding::requireObject(value, {key});
  return value;
}

[[noreturn]] void refuse(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma3Configuration: " + message);
}

}  // namespace

// A stored cap of zero or less counts as no cap. encode writes the stored value all the same, so
// it survives a round trip.
std::optional<float> Gemma3TextConfiguration::softcap() const {
  if (finalLogitSoftcapping && *finalLogitSoftcapping > 0) return finalLogitSoftcapping;
  return std::nullopt;
}

LMText::Gemma3TextConfiguration Gemma3TextConfiguration::layers() const {
  LMText::Gemma3TextConfiguration c;
  c.modelType = modelType;
  c.hiddenSize = hiddenSize;
  c.hiddenLayers = hiddenLayers;
  c.intermediateSize = intermediateSize;
  // Head counts, head width and the query scalar go through accessors, because the underscored
  // fields behind them are optional and may be empty. The soft cap is not handed over here;
  // softcap() supplies it.
  c.attentionHeads = attentionHeads();
  c.headDim = headDim();
  c.rmsNormEps = rmsNormEps;
  c.vocabularySize = vocabularySize;
  c.kvHeads = kvHeads();
  c.ropeTheta = ropeTheta;
  c.ropeLocalBaseFreq = ropeLocalBaseFreq;
  c.ropeTraditional = false;
  c.queryPreAttnScalar = queryPreAttnScalar();
  c.slidingWindow = slidingWindow;
  c.slidingWindowPattern = slidingWindowPattern;
  c.maxPositionEmbeddings = maxPositionEmbeddings;
  c.ropeScaling = ropeScaling;
  return c;
}

Gemma3TextConfiguration Gemma3TextConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {"text_config"});
  const Reader r{json, {"text_config"}};
  // Fields that layers() passes on but no line here reads, such as rmsNormEps, vocabularySize and
  // ropeTheta, keep the values the struct starts with.
  Gemma3TextConfiguration c;
  c.modelType = r.text("model_type");
  c.hiddenSize = r.integer("hidden_size");
  c.hiddenLayers = r.integer("num_hidden_layers");
  c.intermediateSize = r.integer("intermediate_size");
  c.slidingWindow = r.integer("sliding_window");
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, r.path("rope_scaling"));
  c.finalLogitSoftcapping = r.optionalFloat("final_logit_softcapping");
  c._attentionHeads = r.optionalInteger("num_attention_heads");
  c._kvHeads = r.optionalInteger("num_key_value_heads");
  c._headDim = r.optionalInteger("head_dim");
  c._queryPreAttnScalar = r.optionalFloat("query_pre_attn_scalar");
  return c;
}

PlainValue Gemma3TextConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["sliding_window"] = slidingWindow;
  // Optional keys are written from the stored fields and not from the accessors, so a key that was
  // absent on decoding stays absent.
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  if (finalLogitSoftcapping) json["final_logit_softcapping"] = *finalLogitSoftcapping;
  if (_attentionHeads) json["num_attention_heads"] = *_attentionHeads;
  if (_kvHeads) json["num_key_value_heads"] = *_kvHeads;
  if (_headDim) json["head_dim"] = *_headDim;
  if (_queryPreAttnScalar) json["query_pre_attn_scalar"] = *_queryPreAttnScalar;
  return json;
}

SigLIPVisionSettings Gemma3VisionConfiguration::tower() const {
  SigLIPVisionSettings s;
  s.hiddenSize = hiddenSize;
  s.intermediateSize = intermediateSize;
  s.attentionHeads = attentionHeads;
  s.layers = hiddenLayers;
  s.patchSize = patchSize;
  s.imageSize = imageSize;
  s.channels = numChannels;
  s.layerNormEps = layerNormEps;
  // Fixed here, apart from the layerNormEps that the line above passes on.
  s.postLayerNormEps = 1e-5f;
  return s;
}

Gemma3VisionConfiguration Gemma3VisionConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {"vision_config"});
  const Reader r{json, {"vision_config"}};
  // numChannels and layerNormEps are not read from the JSON, so tower() passes on the struct's own
  // values for them.
  Gemma3VisionConfiguration c;
  c.modelType = r.text("model_type");
  c.hiddenLayers = r.integer("num_hidden_layers");
  c.hiddenSize = r.integer("hidden_size");
  c.intermediateSize = r.integer("intermediate_size");
  c.attentionHeads = r.integer("num_attention_heads");
  c.patchSize = r.integer("patch_size");
  c.imageSize = r.integer("image_size");
  return c;
}

PlainValue Gemma3VisionConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["num_hidden_layers"] = hiddenLayers;
  json["hidden_size"] = hiddenSize;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["patch_size"] = patchSize;
  json["image_size"] = imageSize;
  return json;
}

Gemma3Configuration Gemma3Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  const Reader r{json, {}};
  Gemma3Configuration c;
  // Sections are read in sequence and the first failure throws, so a problem in text_config is
  // reported before one in vision_config or at the root.
  c.textConfiguration = Gemma3TextConfiguration::decode(objectAt(json, "text_config"));
  c.visionConfiguration = Gemma3VisionConfiguration::decode(objectAt(json, "vision_config"));
  c.modelType = r.text("model_type");
  c.mmTokensPerImage = r.integer("mm_tokens_per_image");
  if (const PlainValue* quantization = decoding::optionalMember(json, "quantization"))
    c.quantization = LMCommon::BaseConfiguration::Quantization::decode(*quantization, {"quantization"});
  c._vocabularySize = r.optionalInteger("vocab_size");
  c._padTokenId = r.optionalInteger("pad_token_id");
  return c;
}

PlainValue Gemma3Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["text_config"] = textConfiguration.encode();
  json["vision_config"] = visionConfiguration.encode();
  json["model_type"] = modelType;
  json["mm_tokens_per_image"] = mmTokensPerImage;
  if (quantization) {
    // encodeInto adds its keys to an existing object, so an empty one is made for it first.
    PlainValue q = PlainValue::object();
    quantization->encodeInto(q);
    json["quantization"] = std::move(q);
  }
  if (_vocabularySize) json["vocab_size"] = *_vocabularySize;
  if (_padTokenId) json["pad_token_id"] = *_padTokenId;
  return json;
}

// Gives the whole part of the square root: 256 gives 16, and 200 gives 14 because 196 <= 200 <
// 225. A count of zero or less gives 0 and never reaches the root.
std::int64_t Gemma3Configuration::tokensPerSide() const {
  if (mmTokensPerImage <= 0) return 0;
  // A double cannot hold every large 64-bit count exactly, so the root may come out slightly off.
  // The two loops correct it in integers, until root squared is at most the count and the next
  // square is above it.
  auto root = static_cast<std::int64_t>(std::sqrt(static_cast<double>(mmTokensPerImage)));
  while (root * root > mmTokensPerImage) --root;
  while ((root + 1) * (root + 1) <= mmTokensPerImage) ++root;
  return root;
}

// The text and vision settings are checked by their own validators first, ahead of the division by
// patchSize below. The first rule broken throws.
void Gemma3Configuration::validate() const {
  textConfiguration.layers().validate();
  visionConfiguration.tower().validate();
  const Gemma3VisionConfiguration& v = visionConfiguration;
  if (mmTokensPerImage <= 0) refuse("mm_tokens_per_image must be positive, got " + std::to_string(mmTokensPerImage));
  const std::int64_t t = tokensPerSide();
  // tokensPerSide rounds down, so squaring it gives the count back only for a perfect square: 200
  // gives 14, and 196 differs from 200.
  if (t * t != mmTokensPerImage)
    refuse("mm_tokens_per_image must be a square number, got " + std::to_string(mmTokensPerImage));
  // Whole patches along one side of the picture. With an image size of 896 and a patch size of 14
  // that is 64, so 256 tokens, or 16 a side, fit.
  const std::int64_t grid = v.imageSize / v.patchSize;
  if (t > grid)
    refuse("mm_tokens_per_image " + std::to_string(mmTokensPerImage) + " needs more than the " + std::to_string(grid) +
           " patches a side of the vision tower");
}

}  // namespace LMVision
