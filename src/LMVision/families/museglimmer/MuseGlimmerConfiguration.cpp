/*
 * Reads the text, vision and combined settings of the model from JSON, writes them back and checks
 * them. Decoding starts from each struct's defaults and overwrites the fields whose keys are
 * present, then derives missing per-layer lists from fields read earlier, so the order of those
 * reads matters. Decoding does not check how values relate to each other; that is left to
 * validate, which a caller has to run separately. Encoding writes the derived lists out, so
 * decoding the result takes them as given instead of deriving them again.
 */
#include <LMVision/families/museglimmer/MuseGlimmerConfiguration.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

using Path = std::vector<std::string>;

// Reads `key` of `json` into `field` when it is present.
template <class T, class Read>
void museReadInto(const PlainValue& json, const char* key, const Path& path, T& field, Read read) {
  // An absent key leaves the field untouched, which is how the struct's default survives. The key
  // is appended to the path so that the reader knows the full position of the value.
  if (const PlainValue* value = decoding::optionalMember(json, key))
    field = read(*value, decoding::appending(path, key));
}

std::int64_t museReadInteger(const PlainValue& value, const Path& path) { return decoding::readInt(value, path); }

// The fallback is returned for a missing map, a missing "rope_theta", a string, and a value that
// has no float form. For the text model, {"rope_theta": "10000"} therefore gives 500000, while the
// number 10000 gives 10000.
float museThetaOf(const std::optional<std::map<std::string, LMCommon::StringOrNumber>>& parameters, float fallback) {
  if (!parameters) return fallback;
  const auto found = parameters->find("rope_theta");
  if (found == parameters->end()) return fallback;
  // A string reads as no number here, whatever it spells.
  if (found->second.stringValue()) return fallback;
  return found->second.asFloat().value_or(fallback);
}

// The message is built before the call even when the condition holds, so its expressions must also
// be valid for values that pass.
void museRequire(bool condition, const std::string& message) {
  if (!condition) throw LMCommon::ModelFactoryError::invalidConfiguration("MuseGlimmer: " + message);
}

// Bounds on the counts and widths a configuration may name: a layer count
// read from the file sizes the default per-layer lists before validation,
// and the widths multiply into the merged vision width.
constexpr std::int64_t museMaximumLayers = 65536;
// Together with the merge limit this keeps the merged width in range: 2^24 · 1024 · 1024 = 2^44,
// far below the limit of a 64-bit integer.
constexpr std::int64_t museMaximumWidth = std::int64_t{1} << 24;
constexpr std::int64_t museMaximumMerge = 1024;

}  // namespace

// Computed from ropeParameters at each call, so a later change to the map shows here, but not in a
// layerRopeTheta list that was already filled.
float MuseGlimmerTextConfiguration::ropeTheta() const { return museThetaOf(ropeParameters, 500000.0f); }
float MuseGlimmerVisionConfiguration::ropeTheta() const { return museThetaOf(ropeParameters, 10000.0f); }

MuseGlimmerTextConfiguration MuseGlimmerTextConfiguration::decode(const PlainValue& json) {
  // The path is fixed, so keys are located under "text_config" even when this is called on an
  // object that was not nested there.
  const Path path{"text_config"};
  decoding::requireObject(json, path);
  MuseGlimmerTextConfiguration c;
  museReadInto(json, "model_type", path, c.modelType, decoding::readString);
  museReadInto(json, "vocab_size", path, c.vocabularySize, museReadInteger);
  museReadInto(json, "hidden_size", path, c.hiddenSize, museReadInteger);
  museReadInto(json, "intermediate_size", path, c.intermediateSize, museReadInteger);
  museReadInto(json, "num_hidden_layers", path, c.hiddenLayers, museReadInteger);
  museReadInto(json, "num_attention_heads", path, c.attentionHeads, museReadInteger);
  museReadInto(json, "num_key_value_heads", path, c.kvHeads, museReadInteger);
  museReadInto(json, "head_dim", path, c.headDimensions, museReadInteger);
  museReadInto(json, "max_position_embeddings", path, c.maxPositionEmbeddings, museReadInteger);
  museReadInto(json, "rms_norm_eps", path, c.rmsNormEps, readFloat);
  museReadInto(json, "post_norm_eps", path, c.postNormEps, readFloat);
  museReadInto(json, "attention_bias", path, c.attentionBias, readBool);
  museReadInto(json, "sliding_window", path, c.slidingWindow, museReadInteger);
  museReadInto(json, "qk_scale_factor", path, c.qkScaleFactor, readFloat);
  museReadInto(json, "output_multiplier", path, c.outputMultiplier, readFloat);
  museReadInto(json, "final_logit_softcapping", path, c.finalLogitSoftcapping, readFloat);
  museReadInto(json, "tie_word_embeddings", path, c.tieWordEmbeddings, readBool);
  if (const PlainValue* value = decoding::optionalMember(json, "rope_parameters"))
    c.ropeParameters = LMCommon::decodeStringOrNumberMap(*value, decoding::appending(path, "rope_parameters"));
  if (const PlainValue* value = decoding::optionalMember(json, "layer_types")) {
    // A given list is taken at its own length; validate compares it with the layer count.
    c.layerTypes = readStringList(*value, decoding::appending(path, "layer_types"));
  } else if (c.hiddenLayers <= museMaximumLayers) {
    // Counts back from the last layer, which is therefore full, as is each fourth one before it.
    // Six layers give full attention at indices 1 and 5, eight at 3 and 7. A count of zero or less
    // adds nothing, and one above the limit skips the loop, leaving an empty list and a count that
    // validate refuses.
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back((c.hiddenLayers - 1 - i) % 4 == 0 ? "full_attention" : "sliding_attention");
  }
  // Has to follow both the rope parameters and the layer types, since the default list is built
  // from the two.
  if (const PlainValue* value = decoding::optionalMember(json, "layer_rope_theta")) {
    c.layerRopeTheta = readFloatList(*value, decoding::appending(path, "layer_rope_theta"));
  } else {
    // One entry per layer type, so the length follows layerTypes and not hiddenLayers. Six default
    // layers without rope parameters give 500000, 0, 500000, 500000, 500000, 0. A type with any
    // other name than "full_attention" gets the shared theta.
    for (const std::string& type : c.layerTypes)
      c.layerRopeTheta.push_back(type == "full_attention" ? 0.0f : c.ropeTheta());
  }
  return c;
}

PlainValue MuseGlimmerTextConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["vocab_size"] = vocabularySize;
  json["hidden_size"] = hiddenSize;
  json["intermediate_size"] = intermediateSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["num_attention_heads"] = attentionHeads;
  json["num_key_value_heads"] = kvHeads;
  json["head_dim"] = headDimensions;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["rms_norm_eps"] = rmsNormEps;
  json["post_norm_eps"] = postNormEps;
  json["attention_bias"] = attentionBias;
  json["sliding_window"] = slidingWindow;
  json["qk_scale_factor"] = qkScaleFactor;
  json["output_multiplier"] = outputMultiplier;
  json["final_logit_softcapping"] = finalLogitSoftcapping;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  // These two lists are stored in full, so editing "num_hidden_layers" or "rope_theta" in the
  // written JSON does not rebuild them; remove the lists as well to have them derived again.
  json["layer_types"] = layerTypes;
  json["layer_rope_theta"] = layerRopeTheta;
  // Left out when unset, which keeps "no parameters given" distinct from an empty map.
  if (ropeParameters) json["rope_parameters"] = LMCommon::encodeStringOrNumberMap(*ropeParameters);
  return json;
}

void MuseGlimmerTextConfiguration::validate() const {
  museRequire(hiddenLayers >= 1 && hiddenSize >= 1 && vocabularySize >= 1 && intermediateSize >= 1,
              "the text model needs at least one layer and positive sizes");
  // Comes before the list checks because decode leaves the default lists empty above this limit,
  // and the reader should be told of the count and not of a short list.
  museRequire(hiddenLayers <= museMaximumLayers, "num_hidden_layers must be at most " +
                                                     std::to_string(museMaximumLayers) + ", got " +
                                                     std::to_string(hiddenLayers));
  // The test for kvHeads >= 1 stands before the remainder, so a zero never divides. 32 heads with
  // 8 key-value heads pass, 4 to each; 8 heads with 32 fail, since 8 % 32 is 8.
  museRequire(attentionHeads >= 1 && kvHeads >= 1 && attentionHeads % kvHeads == 0,
              "num_attention_heads must be a positive multiple of num_key_value_heads");
  museRequire(headDimensions >= 2 && headDimensions % 2 == 0, "head_dim must be a positive even number");
  // The count is known to be positive by now; a negative one would turn into a huge unsigned
  // number.
  const auto layers = static_cast<std::size_t>(hiddenLayers);
  // Longer lists are accepted, so a configuration may name fewer layers than its lists describe.
  museRequire(layerTypes.size() >= layers, "layer_types has " + std::to_string(layerTypes.size()) + " entries for " +
                                               std::to_string(hiddenLayers) + " layers");
  museRequire(layerRopeTheta.size() >= layers, "layer_rope_theta has " + std::to_string(layerRopeTheta.size()) +
                                                   " entries for " + std::to_string(hiddenLayers) + " layers");
}

// Follows the text decoder's pattern, with the layer count read before the default block types are
// built. There is no per-layer theta list here, so the order of the rope parameters does not
// matter.
MuseGlimmerVisionConfiguration MuseGlimmerVisionConfiguration::decode(const PlainValue& json) {
  const Path path{"vision_config"};
  decoding::requireObject(json, path);
  MuseGlimmerVisionConfiguration c;
  museReadInto(json, "model_type", path, c.modelType, decoding::readString);
  museReadInto(json, "hidden_size", path, c.hiddenSize, museReadInteger);
  museReadInto(json, "intermediate_size", path, c.intermediateSize, museReadInteger);
  museReadInto(json, "num_attention_heads", path, c.attentionHeads, museReadInteger);
  museReadInto(json, "num_hidden_layers", path, c.hiddenLayers, museReadInteger);
  museReadInto(json, "patch_size", path, c.patchSize, museReadInteger);
  museReadInto(json, "patch_temporal", path, c.patchTemporal, museReadInteger);
  museReadInto(json, "merge_size", path, c.mergeSize, museReadInteger);
  museReadInto(json, "pos_emb_height", path, c.positionEmbeddingHeight, museReadInteger);
  museReadInto(json, "pos_emb_width", path, c.positionEmbeddingWidth, museReadInteger);
  museReadInto(json, "layer_norm_eps", path, c.layerNormEps, readFloat);
  if (const PlainValue* value = decoding::optionalMember(json, "rope_parameters"))
    c.ropeParameters = LMCommon::decodeStringOrNumberMap(*value, decoding::appending(path, "rope_parameters"));
  if (const PlainValue* value = decoding::optionalMember(json, "layer_types")) {
    c.layerTypes = readStringList(*value, decoding::appending(path, "layer_types"));
  } else if (c.hiddenLayers <= museMaximumLayers) {
    // Counts from the front, unlike the text model, and adds the last block: ten blocks are full
    // at indices 3, 7 and 9, six at 3 and 5. When the count is a multiple of 4 the two conditions
    // meet on the last block, which still gets one entry.
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back((i + 1) % 4 == 0 || i == c.hiddenLayers - 1 ? "full_attention" : "window_attention");
  }
  return c;
}

PlainValue MuseGlimmerVisionConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["num_hidden_layers"] = hiddenLayers;
  json["patch_size"] = patchSize;
  json["patch_temporal"] = patchTemporal;
  json["merge_size"] = mergeSize;
  json["pos_emb_height"] = positionEmbeddingHeight;
  json["pos_emb_width"] = positionEmbeddingWidth;
  json["layer_norm_eps"] = layerNormEps;
  json["layer_types"] = layerTypes;
  if (ropeParameters) json["rope_parameters"] = LMCommon::encodeStringOrNumberMap(*ropeParameters);
  return json;
}

void MuseGlimmerVisionConfiguration::validate() const {
  // This bound and the next are also what lets the combined check multiply width and merge size
  // without overflow.
  museRequire(
      mergeSize >= 1 && mergeSize <= museMaximumMerge,
      "merge_size must lie between 1 and " + std::to_string(museMaximumMerge) + ", got " + std::to_string(mergeSize));
  museRequire(hiddenSize >= 1 && hiddenSize <= museMaximumWidth,
              "vision hidden_size must lie between 1 and 2^24, got " + std::to_string(hiddenSize));
  // Only the upper bound is tested here; zero and negative counts are caught further down, before
  // the count is cast to an unsigned size.
  museRequire(hiddenLayers <= museMaximumLayers, "vision num_hidden_layers must be at most " +
                                                     std::to_string(museMaximumLayers) + ", got " +
                                                     std::to_string(hiddenLayers));
  museRequire(positionEmbeddingHeight >= 1 && positionEmbeddingHeight == positionEmbeddingWidth,
              "the position table must be square (pos_emb_height " + std::to_string(positionEmbeddingHeight) +
                  ", pos_emb_width " + std::to_string(positionEmbeddingWidth) + ")");
  museRequire(hiddenLayers >= 1 && patchSize >= 1 && patchTemporal >= 1 && intermediateSize >= 1,
              "the vision tower needs at least one block and positive sizes");
  // The head count is tested first because the remainder divides by it. A width of 1024 in 16
  // heads gives 64 each and passes; 96 in 16 heads gives 6, which is not a multiple of 4, and
  // fails.
  museRequire(attentionHeads >= 1 && hiddenSize % attentionHeads == 0 && headWidth() % 4 == 0,
              "hidden_size must split into heads whose width is a multiple of 4");
  museRequire(layerTypes.size() >= static_cast<std::size_t>(hiddenLayers),
              "vision layer_types has " + std::to_string(layerTypes.size()) + " entries for " +
                  std::to_string(hiddenLayers) + " blocks");
}

MuseGlimmerConfiguration MuseGlimmerConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  MuseGlimmerConfiguration c;
  // Both nested objects are required, while the keys read after them may be absent and then keep
  // their defaults. The empty path marks the root of the JSON.
  c.textConfiguration = MuseGlimmerTextConfiguration::decode(decoding::requireMember(json, "text_config", {}));
  c.visionConfiguration = MuseGlimmerVisionConfiguration::decode(decoding::requireMember(json, "vision_config", {}));
  museReadInto(json, "model_type", {}, c.modelType, decoding::readString);
  museReadInto(json, "image_token_id", {}, c.imageTokenId, museReadInteger);
  museReadInto(json, "video_token_id", {}, c.videoTokenId, museReadInteger);
  museReadInto(json, "out_hidden_size", {}, c.outHiddenSize, museReadInteger);
  museReadInto(json, "projector_hidden_size", {}, c.projectorHiddenSize, museReadInteger);
  return c;
}

PlainValue MuseGlimmerConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  // The nested encoders supply their own derived lists, so this output holds the full per-layer
  // description of both models.
  json["text_config"] = textConfiguration.encode();
  json["vision_config"] = visionConfiguration.encode();
  json["model_type"] = modelType;
  json["image_token_id"] = imageTokenId;
  json["video_token_id"] = videoTokenId;
  json["out_hidden_size"] = outHiddenSize;
  json["projector_hidden_size"] = projectorHiddenSize;
  return json;
}

void MuseGlimmerConfiguration::validate() const {
  // Both parts are checked before the product below is formed, because it relies on the vision
  // limits. The first failure throws, so later problems are not reported in the same run.
  textConfiguration.validate();
  visionConfiguration.validate();
  // The size is stated in the JSON and not derived, so it must agree with the tower: a width of
  // 1024 merged 2 × 2 needs 1024 · 2 · 2 = 4096. Changing "merge_size" alone therefore makes a
  // configuration fail here.
  museRequire(
      outHiddenSize == visionConfiguration.hiddenSize * visionConfiguration.mergeSize * visionConfiguration.mergeSize,
      "out_hidden_size must be the merged vision width (hidden_size times merge_size squared)");
  museRequire(projectorHiddenSize >= 1, "projector_hidden_size must be at least 1");
}

}  // namespace LMVision
