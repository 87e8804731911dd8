/*
 * Reads a parsed config.json into typed records, writes the model parts back out and checks that
 * the numbers fit together. Decoding passes a key path down through small readers so that an error
 * can name the nested place it arose. It checks presence and type only; the ranges and the
 * relations between fields are left to validate(), which decode() does not call. A caller should
 * therefore validate before dividing by any of the sizes.
 */
#include <LMVision/families/glmocr/GlmOcrConfiguration.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

using Path = std::vector<std::string>;

// `path` names the object that holds `key` and serves error reporting only; the lookup itself uses
// `json`. A bad width is thus reported under text_config, then hidden_size.
std::int64_t glmIntAt(const PlainValue& json, const char* key, const Path& path) {
  return decoding::readInt(decoding::requireMember(json, key, path), decoding::appending(path, key));
}

// Only an absent or null key yields an empty result. A value that is present but of the wrong type
// still fails in `read`, so a typing mistake is not hidden behind a default.
template <class T, class Read>
std::optional<T> glmOptionalAt(const PlainValue& json, const char* key, const Path& path, Read read) {
  const PlainValue* value = decoding::optionalMember(json, key);
  return value ? std::optional<T>(read(*value, decoding::appending(path, key))) : std::nullopt;
}

// Returns a reference into `json`, not a copy, so the parsed document must outlive its use.
const PlainValue& glmObjectAt(const PlainValue& json, const char* key, const Path& path) {
  const PlainValue& value = decoding::requireMember(json, key, path);
  decoding::requireObject(value, decoding::appending(path, key));
  return value;
}

// "mrope_section" is the one required key here. The other two stay empty when missing, which lets
// encode() tell an unset value from one equal to the default.
GlmOcrConfiguration::RopeParameters glmDecodeRope(const PlainValue& json, const Path& path) {
  GlmOcrConfiguration::RopeParameters r;
  r.mropeSection =
      readIntegerList(decoding::requireMember(json, "mrope_section", path), decoding::appending(path, "mrope_section"));
  r._partialRotaryFactor = glmOptionalAt<float>(json, "partial_rotary_factor", path, readFloat);
  r._ropeTheta = glmOptionalAt<float>(json, "rope_theta", path, readFloat);
  return r;
}

// Expects the nested "text_config" object, not the root; the fixed path only labels errors.
GlmOcrConfiguration::TextConfiguration glmDecodeText(const PlainValue& json) {
  const Path path{"text_config"};
  GlmOcrConfiguration::TextConfiguration t;
  t.hiddenSize = glmIntAt(json, "hidden_size", path);
  t.hiddenLayers = glmIntAt(json, "num_hidden_layers", path);
  t.intermediateSize = glmIntAt(json, "intermediate_size", path);
  t.attentionHeads = glmIntAt(json, "num_attention_heads", path);
  t.kvHeads = glmIntAt(json, "num_key_value_heads", path);
  t.headDim = glmIntAt(json, "head_dim", path);
  t.vocabularySize = glmIntAt(json, "vocab_size", path);
  // The path grows along with the object, so a fault inside the rope record is reported with both
  // enclosing keys.
  t.ropeParameters =
      glmDecodeRope(glmObjectAt(json, "rope_parameters", path), decoding::appending(path, "rope_parameters"));
  t._rmsNormEps = glmOptionalAt<float>(json, "rms_norm_eps", path, readFloat);
  t._tieWordEmbeddings = glmOptionalAt<bool>(json, "tie_word_embeddings", path, readBool);
  return t;
}

GlmOcrConfiguration::VisionConfiguration glmDecodeVision(const PlainValue& json) {
  const Path path{"vision_config"};
  GlmOcrConfiguration::VisionConfiguration v;
  v.depth = glmIntAt(json, "depth", path);
  v.hiddenSize = glmIntAt(json, "hidden_size", path);
  v.intermediateSize = glmIntAt(json, "intermediate_size", path);
  v.numHeads = glmIntAt(json, "num_heads", path);
  v.patchSize = glmIntAt(json, "patch_size", path);
  v.outHiddenSize = glmIntAt(json, "out_hidden_size", path);
  v.spatialMergeSize = glmIntAt(json, "spatial_merge_size", path);
  v.temporalPatchSize = glmIntAt(json, "temporal_patch_size", path);
  v._inChannels = glmOptionalAt<std::int64_t>(json, "in_channels", path, decoding::readInt);
  v._rmsNormEps = glmOptionalAt<float>(json, "rms_norm_eps", path, readFloat);
  return v;
}

// Reads the root object, hence the empty path. Only "model_type" is required. The "vocab_size" and
// "hidden_size" found here are separate from those in "text_config", and validate() does not
// compare them.
GlmOcrConfiguration::BaseConfiguration glmDecodeBase(const PlainValue& json) {
  const Path path;
  GlmOcrConfiguration::BaseConfiguration b;
  b.modelType = decoding::readString(decoding::requireMember(json, "model_type", path), {"model_type"});
  b._vocabularySize = glmOptionalAt<std::int64_t>(json, "vocab_size", path, decoding::readInt);
  b._imageTokenId = glmOptionalAt<std::int64_t>(json, "image_token_id", path, decoding::readInt);
  b._videoTokenId = glmOptionalAt<std::int64_t>(json, "video_token_id", path, decoding::readInt);
  b._imageStartTokenId = glmOptionalAt<std::int64_t>(json, "image_start_token_id", path, decoding::readInt);
  b._hiddenSize = glmOptionalAt<std::int64_t>(json, "hidden_size", path, decoding::readInt);
  return b;
}

// An empty optional leaves the key out altogether, so encoding does not turn a default into an
// explicit setting.
template <class T>
void glmPutOptional(PlainValue& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Callers start the text with the record's name, giving for example
// "GlmOcrConfiguration.text_config: head_dim must be positive, got 0".
[[noreturn]] void glmRefuse(const std::string& text) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("GlmOcrConfiguration." + text);
}

void glmRequirePositive(const char* record, const char* key, std::int64_t value) {
  if (value <= 0) glmRefuse(std::string(record) + ": " + key + " must be positive, got " + std::to_string(value));
}

}  // namespace

// A factor of 0.5 with a head of 128 gives 64. A factor of 0.75 with a head of 50 gives 37.5, cut
// to 37, which validate() refuses as odd.
std::int64_t GlmOcrConfiguration::TextConfiguration::rotaryDimensions() const {
  return static_cast<std::int64_t>(ropeParameters.partialRotaryFactor() * static_cast<float>(headDim));
}

// Records are decoded in the order text, vision, base, so with several faults the first in that
// order is the one reported.
GlmOcrConfiguration GlmOcrConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GlmOcrConfiguration c;
  c.textConfiguration = glmDecodeText(glmObjectAt(json, "text_config", {}));
  c.visionConfiguration = glmDecodeVision(glmObjectAt(json, "vision_config", {}));
  c.baseConfiguration = glmDecodeBase(json);
  return c;
}

// Required fields are written even when they still hold their initial 0. Optional keys must be
// added to `rope`, `text` and `vision` before each is moved into its parent.
PlainValue GlmOcrConfiguration::encode() const {
  const TextConfiguration& t = textConfiguration;
  PlainValue rope{{"mrope_section", t.ropeParameters.mropeSection}};
  glmPutOptional(rope, "partial_rotary_factor", t.ropeParameters._partialRotaryFactor);
  glmPutOptional(rope, "rope_theta", t.ropeParameters._ropeTheta);
  PlainValue text{{"hidden_size", t.hiddenSize},
                  {"num_hidden_layers", t.hiddenLayers},
                  {"intermediate_size", t.intermediateSize},
                  {"num_attention_heads", t.attentionHeads},
                  {"num_key_value_heads", t.kvHeads},
                  {"head_dim", t.headDim},
                  {"vocab_size", t.vocabularySize},
                  {"rope_parameters", std::move(rope)}};
  glmPutOptional(text, "rms_norm_eps", t._rmsNormEps);
  glmPutOptional(text, "tie_word_embeddings", t._tieWordEmbeddings);
  const VisionConfiguration& v = visionConfiguration;
  PlainValue vision{{"depth", v.depth},
                    {"hidden_size", v.hiddenSize},
                    {"intermediate_size", v.intermediateSize},
                    {"num_heads", v.numHeads},
                    {"patch_size", v.patchSize},
                    {"out_hidden_size", v.outHiddenSize},
                    {"spatial_merge_size", v.spatialMergeSize},
                    {"temporal_patch_size", v.temporalPatchSize}};
  glmPutOptional(vision, "in_channels", v._inChannels);
  glmPutOptional(vision, "rms_norm_eps", v._rmsNormEps);
  // Without the top-level "model_type", decode() does not accept this object as it stands; a
  // caller who wants to read it back must add that key.
  return PlainValue{{"text_config", std::move(text)}, {"vision_config", std::move(vision)}};
}

void GlmOcrConfiguration::validate() const {
  const TextConfiguration& t = textConfiguration;
  // This loop has to come first: the remainder by kvHeads below would divide by zero if a count of
  // 0 got through.
  for (auto [key, value] : {std::pair{"hidden_size", t.hiddenSize},
                            {"num_hidden_layers", t.hiddenLayers},
                            {"intermediate_size", t.intermediateSize},
                            {"num_attention_heads", t.attentionHeads},
                            {"num_key_value_heads", t.kvHeads},
                            {"head_dim", t.headDim},
                            {"vocab_size", t.vocabularySize}})
    glmRequirePositive("text_config", key, value);
  // Query heads are shared out evenly among key/value heads: 16 over 8 passes, while 16 over 6
  // leaves 4 and is refused.
  if (t.attentionHeads % t.kvHeads != 0)
    glmRefuse("text_config: num_attention_heads " + std::to_string(t.attentionHeads) +
              " is not a multiple of num_key_value_heads " + std::to_string(t.kvHeads));
  const std::int64_t rotated = t.rotaryDimensions();
  // Rotation works on pairs of values, so the width must be even, and it cannot cover more than
  // the head holds.
  if (rotated <= 0 || rotated % 2 != 0 || rotated > t.headDim)
    glmRefuse("text_config: partial_rotary_factor × head_dim gives " + std::to_string(rotated) +
              " rotated values, which must be even, positive and at most head_dim " + std::to_string(t.headDim));
  // A rotated width of 64 has 32 frequencies: sections 8, 12, 12 fill them exactly, and 16, 24, 24
  // add up to 64 and are refused. A smaller sum, or an empty list, passes. Each entry is checked
  // for its sign before being added, since -8 and 40 would otherwise pass as 32.
  std::int64_t sections = 0;
  for (std::int64_t s : t.ropeParameters.mropeSection) {
    if (s < 0) glmRefuse("text_config.rope_parameters: mrope_section holds " + std::to_string(s));
    sections += s;
  }
  if (sections > rotated / 2)
    glmRefuse("text_config.rope_parameters: mrope_section adds up to " + std::to_string(sections) + ", more than the " +
              std::to_string(rotated / 2) + " rotary frequencies");

  const VisionConfiguration& v = visionConfiguration;
  // Depth is tested apart from the other sizes because 0 is allowed, meaning a tower without
  // blocks.
  if (v.depth < 0) glmRefuse("vision_config: depth must not be negative, got " + std::to_string(v.depth));
  for (auto [key, value] : {std::pair{"hidden_size", v.hiddenSize},
                            {"intermediate_size", v.intermediateSize},
                            {"num_heads", v.numHeads},
                            {"patch_size", v.patchSize},
                            {"out_hidden_size", v.outHiddenSize},
                            {"spatial_merge_size", v.spatialMergeSize},
                            {"temporal_patch_size", v.temporalPatchSize},
                            {"in_channels", v.inChannels()}})
    glmRequirePositive("vision_config", key, value);
  // The loop above has already ruled out zero heads, so the division is defined. 1024 over 16
  // gives a head of 64 and passes; 1000 over 20 gives 50, which leaves 2 when divided by 4 and is
  // refused.
  if (v.hiddenSize % v.numHeads != 0 || (v.hiddenSize / v.numHeads) % 4 != 0)
    glmRefuse("vision_config: hidden_size " + std::to_string(v.hiddenSize) + " over num_heads " +
              std::to_string(v.numHeads) + " must give a head width that is a multiple of 4");
  // The tower's output width must equal the decoder's own width. The comparison uses the hidden
  // size from "text_config", not the optional one at the top level.
  if (v.outHiddenSize != t.hiddenSize)
    glmRefuse("vision_config: out_hidden_size " + std::to_string(v.outHiddenSize) +
              " differs from the text hidden_size " + std::to_string(t.hiddenSize));
}

}  // namespace LMVision
