/*
 * Turns parsed JSON into the FastVLM configuration and derives two values from it, the image
 * feature width and the projector depth. The top-level decode hands the "vision_config" member to
 * the encoder's record and the whole root object to the text and base records. Encoder fields are
 * fetched as required members and read with a path that ends in their key, which ties a decoding
 * error to its place. List lengths are not compared with one another here.
 */
#include <LMVision/families/fastvlm/FastVLMConfiguration.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <charconv>
#include <cmath>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace fastvlmconfiguration {

using Path = std::vector<std::string>;
const Path visionPath{"vision_config"};

const PlainValue& memberOf(const PlainValue& json, const char* key) {
  return decoding::requireMember(json, key, visionPath);
}

Path at(const char* key) { return decoding::appending(visionPath, key); }

// Reads the elements one by one so that a bad entry carries its own position: the third element of
// "downsamples" has the path vision_config, downsamples, Index 2.
std::vector<bool> readBoolList(const PlainValue& value, const Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<Bool>");
  std::vector<bool> out;
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(readBool(value[i], decoding::appending(path, "Index " + std::to_string(i))));
  return out;
}

// A null element becomes an empty optional instead of being skipped, so positions still line up
// with the stages: [null, [7, 7]] gives two entries, the first without a shape.
std::vector<std::optional<std::vector<std::int64_t>>> readShapeList(const PlainValue& value, const Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<Array<Int>?>");
  std::vector<std::optional<std::vector<std::int64_t>>> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_null())
      out.emplace_back(std::nullopt);
    else
      out.emplace_back(readIntegerList(value[i], decoding::appending(path, "Index " + std::to_string(i))));
  }
  return out;
}

}  // namespace fastvlmconfiguration

// Fills the record key by key in the order below. An exception from a reader abandons the partly
// filled record, so a caller gets a complete one or none.
FastVLMConfiguration::VisionConfiguration FastVLMConfiguration::VisionConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, fastvlmconfiguration::visionPath);
  VisionConfiguration v;
  v.classHeadRatio =
      readFloat(fastvlmconfiguration::memberOf(json, "cls_ratio"), fastvlmconfiguration::at("cls_ratio"));
  v.downPatchSize = decoding::readInt(fastvlmconfiguration::memberOf(json, "down_patch_size"),
                                      fastvlmconfiguration::at("down_patch_size"));
  v.downStride =
      decoding::readInt(fastvlmconfiguration::memberOf(json, "down_stride"), fastvlmconfiguration::at("down_stride"));
  v.downSamples = fastvlmconfiguration::readBoolList(fastvlmconfiguration::memberOf(json, "downsamples"),
                                                     fastvlmconfiguration::at("downsamples"));
  v.embedDimensions =
      readIntegerList(fastvlmconfiguration::memberOf(json, "embed_dims"), fastvlmconfiguration::at("embed_dims"));
  v.hiddenSize =
      decoding::readInt(fastvlmconfiguration::memberOf(json, "hidden_size"), fastvlmconfiguration::at("hidden_size"));
  v.imageSize =
      decoding::readInt(fastvlmconfiguration::memberOf(json, "image_size"), fastvlmconfiguration::at("image_size"));
  v.intermediateSize = decoding::readInt(fastvlmconfiguration::memberOf(json, "intermediate_size"),
                                         fastvlmconfiguration::at("intermediate_size"));
  v.layers = readIntegerList(fastvlmconfiguration::memberOf(json, "layers"), fastvlmconfiguration::at("layers"));
  v.layerScaleInitValue = readFloat(fastvlmconfiguration::memberOf(json, "layer_scale_init_value"),
                                    fastvlmconfiguration::at("layer_scale_init_value"));
  v.mlpRatios =
      readIntegerList(fastvlmconfiguration::memberOf(json, "mlp_ratios"), fastvlmconfiguration::at("mlp_ratios"));
  v.numClasses =
      decoding::readInt(fastvlmconfiguration::memberOf(json, "num_classes"), fastvlmconfiguration::at("num_classes"));
  v.patchSize =
      decoding::readInt(fastvlmconfiguration::memberOf(json, "patch_size"), fastvlmconfiguration::at("patch_size"));
  v.posEmbedShapes = fastvlmconfiguration::readShapeList(fastvlmconfiguration::memberOf(json, "pos_embs_shapes"),
                                                         fastvlmconfiguration::at("pos_embs_shapes"));
  v.projectionDim = decoding::readInt(fastvlmconfiguration::memberOf(json, "projection_dim"),
                                      fastvlmconfiguration::at("projection_dim"));
  v.repMixerKernelSize = decoding::readInt(fastvlmconfiguration::memberOf(json, "repmixer_kernel_size"),
                                           fastvlmconfiguration::at("repmixer_kernel_size"));
  v.tokenMixers =
      readStringList(fastvlmconfiguration::memberOf(json, "token_mixers"), fastvlmconfiguration::at("token_mixers"));
  return v;
}

// Multiplies in float and truncates toward zero, which equals the floor for products that are not
// negative: a ratio of 2.0 and a last width of 1536 give 3072. An empty width list counts as 0,
// since back() may not be called on an empty vector.
std::int64_t FastVLMConfiguration::VisionConfiguration::featureWidth() const {
  const float last = embedDimensions.empty() ? 0.0f : static_cast<float>(embedDimensions.back());
  return static_cast<std::int64_t>(classHeadRatio * last);
}

FastVLMConfiguration::BaseConfiguration FastVLMConfiguration::BaseConfiguration::decode(const PlainValue& json) {
  BaseConfiguration b;
  b.modelType = requiredText(json, "model_type");
  // An absent key leaves the optional empty instead of storing a default here; imageToken()
  // supplies the fallback when it is asked.
  b.imageTokenIndex = optional<std::int64_t>(json, "image_token_index", decoding::readInt);
  b.eosTokenId = requiredInt(json, "eos_token_id");
  b.multimodalProjectorType = requiredText(json, "mm_projector_type");
  b.multimodalProjectorHiddenSize = requiredInt(json, "mm_hidden_size");
  b.tokenizerModelMaxLength = requiredInt(json, "tokenizer_model_max_length");
  b.tokenizerPaddingSide = requiredText(json, "tokenizer_padding_side");
  return b;
}

FastVLMConfiguration FastVLMConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  FastVLMConfiguration c;
  c.visionConfiguration = VisionConfiguration::decode(decoding::requireMember(json, "vision_config", {}));
  c.textConfiguration = Qwen2VLConfiguration::TextConfiguration::decode(json);
  c.baseConfiguration = BaseConfiguration::decode(json);
  return c;
}

// Cuts out what stands between the fixed head and tail: "mlp2x_gelu" leaves "2" and yields 2,
// while "linear" yields nothing. A depth of 0 is returned as it stands, and the model's
// constructor refuses it.
std::optional<std::int64_t> FastVLMConfiguration::projectorDepth() const {
  // "mlp", one or more digits, "x_gelu".
  const std::string& type = baseConfiguration.multimodalProjectorType;
  const std::string head = "mlp", tail = "x_gelu";
  // Head and tail take 9 characters, so a longer name has at least one character between them;
  // "mlpx_gelu" has exactly 9 and is turned away. The check also keeps the substr length below
  // from wrapping around.
  if (type.size() <= head.size() + tail.size() || !type.starts_with(head) || !type.ends_with(tail)) return std::nullopt;
  const std::string digits = type.substr(head.size(), type.size() - head.size() - tail.size());
  // from_chars would accept a leading minus, so the characters are checked first: "mlp-1x_gelu"
  // counts as another form, not as a depth of -1.
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t depth = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), depth);
  // With only digits left, the failure that remains is a number too large for 64 bits, such as
  // twenty nines.
  if (error != std::errc() || end != digits.data() + digits.size()) return 2;
  return depth;
}

}  // namespace LMVision
