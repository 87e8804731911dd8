/*
 * Turns the parsed config.json of a model folder into typed records and back into a plain value.
 * The top-level decode hands its two nested objects to the text and vision decoders, and encode
 * mirrors that path. Required keys land in plain fields. Optional keys land in std::optional
 * fields exactly as read, with no default filled in, so the accessors can apply defaults while
 * encode still knows which keys were there. A new key therefore has to be added to both decode and
 * encode of its record, or it is lost on a round trip.
 */
#include <LMVision/families/qwenvl/Qwen3VLConfiguration.hpp>

#include <LMVision/families/qwenvl/QwenVisionConfigurationFields.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;
using namespace QwenVisionFields;

namespace {

// Reads a required string. The key is passed as the path to readString, so that an error about the
// value can name it.
std::string stringMember(const PlainValue& json, const std::string& key) {
  return decoding::readString(decoding::requireMember(json, key, {}), {key});
}

// Gives readInt the fixed form, value and path in and std::int64_t out, in which
// optional<std::int64_t> is handed its reader.
std::int64_t readInteger(const PlainValue& value, const decoding::Path& path) { return decoding::readInt(value, path); }

}  // namespace

// All three keys are optional, so an empty object decodes to a record with nothing set. The length
// of the section list is not checked here; the language model rejects one with fewer than three
// entries.
Qwen3VLConfiguration::RoPEScaling Qwen3VLConfiguration::RoPEScaling::decode(const PlainValue& json) {
  decoding::requireObject(json, {"rope_scaling"});
  RoPEScaling r;
  r.type = optional<std::string>(json, "type", decoding::readString);
  r.mropeInterleaved = optional<bool>(json, "mrope_interleaved", readBool);
  r.mropeSection = optional<std::vector<std::int64_t>>(json, "mrope_section", readIntList);
  return r;
}

PlainValue Qwen3VLConfiguration::RoPEScaling::encode() const {
  PlainValue out = PlainValue::object();
  putIfPresent(out, "type", type);
  putIfPresent(out, "mrope_interleaved", mropeInterleaved);
  putIfPresent(out, "mrope_section", mropeSection);
  return out;
}

// The default applies both when there is no "rope_scaling" and when that object lacks
// "mrope_section". A list that is present but empty is returned as it is. The default adds up to
// 64, the number of rotary frequencies of a head of width 128.
std::vector<std::int64_t> Qwen3VLConfiguration::TextConfiguration::mropeSection() const {
  if (_ropeScaling && _ropeScaling->mropeSection) return *_ropeScaling->mropeSection;
  return {24, 20, 20};
}

// Adds no range checks of its own; the language model's constructor tests the sizes it depends on.
Qwen3VLConfiguration::TextConfiguration Qwen3VLConfiguration::TextConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  TextConfiguration c;
  c.modelType = stringMember(json, "model_type");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  // Stays empty when the key is absent. With 32 attention heads numKeyValueHeads() then answers
  // 32, yet encode writes no such key.
  c._numKeyValueHeads = optional<std::int64_t>(json, "num_key_value_heads", readInteger);
  c.headDim = requiredInt(json, "head_dim");
  c._ropeTheta = optional<double>(json, "rope_theta", readDouble);
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c._rmsNormEps = optional<double>(json, "rms_norm_eps", readDouble);
  // Without the key the field stays empty, which differs from an empty object: that one sets the
  // field and is written back as an empty object.
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c._ropeScaling = RoPEScaling::decode(*scaling);
  c._normTopKProb = optional<bool>(json, "norm_topk_prob", readBool);
  c._tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool);
  c._attentionBias = optional<bool>(json, "attention_bias", readBool);
  c._hiddenAct = optional<std::string>(json, "hidden_act", decoding::readString);
  c.vocabSize = requiredInt(json, "vocab_size");
  return c;
}

// Required fields are written unconditionally, so a record that was never decoded yields zeros and
// empty strings for them. Keys that decode does not read are not carried over.
PlainValue Qwen3VLConfiguration::TextConfiguration::encode() const {
  PlainValue out = PlainValue::object();
  out["model_type"] = modelType;
  out["hidden_size"] = hiddenSize;
  out["intermediate_size"] = intermediateSize;
  out["num_hidden_layers"] = numHiddenLayers;
  out["num_attention_heads"] = numAttentionHeads;
  putIfPresent(out, "num_key_value_heads", _numKeyValueHeads);
  out["head_dim"] = headDim;
  putIfPresent(out, "rope_theta", _ropeTheta);
  out["max_position_embeddings"] = maxPositionEmbeddings;
  putIfPresent(out, "rms_norm_eps", _rmsNormEps);
  if (_ropeScaling) out["rope_scaling"] = _ropeScaling->encode();
  putIfPresent(out, "norm_topk_prob", _normTopKProb);
  putIfPresent(out, "tie_word_embeddings", _tieWordEmbeddings);
  putIfPresent(out, "attention_bias", _attentionBias);
  putIfPresent(out, "hidden_act", _hiddenAct);
  out["vocab_size"] = vocabSize;
  return out;
}

// Like the text record, this one adds no range checks, so whoever builds a tower from it has to
// test the sizes.
Qwen3VLConfiguration::VisionConfiguration Qwen3VLConfiguration::VisionConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  VisionConfiguration c;
  c.modelType = stringMember(json, "model_type");
  c.depth = requiredInt(json, "depth");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.outHiddenSize = requiredInt(json, "out_hidden_size");
  c.numHeads = requiredInt(json, "num_heads");
  c.patchSize = requiredInt(json, "patch_size");
  c.spatialMergeSize = requiredInt(json, "spatial_merge_size");
  c.temporalPatchSize = requiredInt(json, "temporal_patch_size");
  c.numPositionEmbeddings = requiredInt(json, "num_position_embeddings");
  c._inChannels = optional<std::int64_t>(json, "in_channels", readInteger);
  c._hiddenAct = optional<std::string>(json, "hidden_act", decoding::readString);
  // An absent list and an empty one look the same through deepstackVisualIndexes(), but only the
  // present one is written back.
  c._deepstackVisualIndexes = optional<std::vector<std::int64_t>>(json, "deepstack_visual_indexes", readIntList);
  return c;
}

PlainValue Qwen3VLConfiguration::VisionConfiguration::encode() const {
  PlainValue out = PlainValue::object();
  out["model_type"] = modelType;
  out["depth"] = depth;
  out["hidden_size"] = hiddenSize;
  out["intermediate_size"] = intermediateSize;
  out["out_hidden_size"] = outHiddenSize;
  out["num_heads"] = numHeads;
  out["patch_size"] = patchSize;
  out["spatial_merge_size"] = spatialMergeSize;
  out["temporal_patch_size"] = temporalPatchSize;
  out["num_position_embeddings"] = numPositionEmbeddings;
  putIfPresent(out, "in_channels", _inChannels);
  putIfPresent(out, "hidden_act", _hiddenAct);
  putIfPresent(out, "deepstack_visual_indexes", _deepstackVisualIndexes);
  return out;
}

// The nested objects are decoded first, so a fault inside "text_config" is reported before a
// missing top-level "model_type".
Qwen3VLConfiguration Qwen3VLConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen3VLConfiguration c;
  c.textConfiguration = TextConfiguration::decode(nestedObject(json, "text_config"));
  c.visionConfiguration = VisionConfiguration::decode(nestedObject(json, "vision_config"));
  c.modelType = stringMember(json, "model_type");
  c._ignoreIndex = optional<std::int64_t>(json, "ignore_index", readInteger);
  // The id and index keys stay four separate fields. If only "image_token_id" is present, say 5,
  // imageTokenIndex() also answers 5, but encode writes just the id key.
  c._imageTokenId = optional<std::int64_t>(json, "image_token_id", readInteger);
  c._videoTokenId = optional<std::int64_t>(json, "video_token_id", readInteger);
  c._imageTokenIndex = optional<std::int64_t>(json, "image_token_index", readInteger);
  c._videoTokenIndex = optional<std::int64_t>(json, "video_token_index", readInteger);
  c._visionStartTokenId = optional<std::int64_t>(json, "vision_start_token_id", readInteger);
  c._visionEndTokenId = optional<std::int64_t>(json, "vision_end_token_id", readInteger);
  c._visionTokenId = optional<std::int64_t>(json, "vision_token_id", readInteger);
  // Separate from the text record's required "vocab_size", which serves as the fallback in
  // vocabSize().
  c._vocabSize = optional<std::int64_t>(json, "vocab_size", readInteger);
  c._eosTokenId = optional<std::vector<std::int64_t>>(json, "eos_token_id", readIntList);
  return c;
}

// Reads the underscored fields rather than the accessors. Going through visionTokenId(), for
// instance, would write 151654 into a configuration that never had the key.
PlainValue Qwen3VLConfiguration::encode() const {
  PlainValue out = PlainValue::object();
  out["text_config"] = textConfiguration.encode();
  out["vision_config"] = visionConfiguration.encode();
  out["model_type"] = modelType;
  putIfPresent(out, "ignore_index", _ignoreIndex);
  putIfPresent(out, "image_token_id", _imageTokenId);
  putIfPresent(out, "video_token_id", _videoTokenId);
  putIfPresent(out, "image_token_index", _imageTokenIndex);
  putIfPresent(out, "video_token_index", _videoTokenIndex);
  putIfPresent(out, "vision_start_token_id", _visionStartTokenId);
  putIfPresent(out, "vision_end_token_id", _visionEndTokenId);
  putIfPresent(out, "vision_token_id", _visionTokenId);
  putIfPresent(out, "vocab_size", _vocabSize);
  putIfPresent(out, "eos_token_id", _eosTokenId);
  return out;
}

}  // namespace LMVision
