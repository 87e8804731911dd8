/*
 * Decodes a JSON configuration and turns it into a FamilyDecoderLayout whose layers attend either
 * through a sliding window or over the full context. The layerTypes list drives that choice:
 * isSliding interprets one entry, and validate, layout and the two index lookups all ask it. The
 * model's constructor validates the configuration before it builds the layout and hands that
 * layout to the base decoder. Encoding writes the fields back under the same keys that decoding
 * reads.
 */
#include <LMText/Olmo3.hpp>

#include <LMText/ConfigurationFields.hpp>
#include <LMText/DecoderSizeCheck.hpp>
#include <LMText/Olmo2.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const char* const fullAttention = "full_attention";

}  // namespace

Olmo3Configuration Olmo3Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Olmo3Configuration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  // Stays unset when the key is missing, so encode() leaves it out again; headDim() works out the
  // fallback.
  c.headDimensions = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  // Without the key there is one key/value head per attention head. The fallback needs
  // attentionHeads to have been read already.
  c.kvHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.attentionHeads);
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.slidingWindow = requiredInt(json, "sliding_window");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  if (auto types = optional<std::vector<std::string>>(json, "layer_types", readStringList)) {
    c.layerTypes = std::move(*types);
  } else {
    // With no list, every fourth layer is full and the rest slide: for 8 layers, i = 3 and i = 7
    // are full.
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back((i + 1) % 4 == 0 ? fullAttention : "sliding_attention");
  }
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  return c;
}

PlainValue Olmo3Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  if (headDimensions) json["head_dim"] = *headDimensions;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["sliding_window"] = slidingWindow;
  json["rope_theta"] = ropeTheta;
  json["attention_bias"] = attentionBias;
  json["layer_types"] = layerTypes;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  return json;
}

// An explicit head_dim wins even if it differs from hiddenSize / attentionHeads. Otherwise 4096 /
// 32 gives 128, any remainder is dropped, and zero heads give 0 instead of a division by zero.
std::int64_t Olmo3Configuration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

// Any entry other than the exact full-attention string counts as sliding, while an index past the
// end of the list does not.
bool Olmo3Configuration::isSliding(std::size_t layer) const {
  return layer < layerTypes.size() && layerTypes[layer] != fullAttention;
}

// The first sliding layer, or 0 when there is none, so a result of 0 does not prove that layer 0
// slides. The default pattern gives 0.
std::int64_t Olmo3Configuration::slidingIndex() const {
  for (std::size_t i = 0; i < layerTypes.size(); ++i)
    if (isSliding(i)) return static_cast<std::int64_t>(i);
  return 0;
}

// The first full layer, with the same fallback of 0. The default pattern gives 3 once there are at
// least four layers.
std::int64_t Olmo3Configuration::fullIndex() const {
  for (std::size_t i = 0; i < layerTypes.size(); ++i)
    if (!isSliding(i)) return static_cast<std::int64_t>(i);
  return 0;
}

void Olmo3Configuration::validate() const {
  validateDecoderSizes("Olmo3Configuration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDim(), vocabularySize);
  // A longer list is accepted: the loops here and in layout() stop at hiddenLayers.
  if (static_cast<std::int64_t>(layerTypes.size()) < hiddenLayers)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "Olmo3Configuration: layer_types has " + std::to_string(layerTypes.size()) +
        " entries but num_hidden_layers is " + std::to_string(hiddenLayers));
  // The window check is told whether some layer in use slides; the search ends at the first one
  // found.
  bool anySliding = false;
  for (std::int64_t i = 0; i < hiddenLayers && !anySliding; ++i) anySliding = isSliding(static_cast<std::size_t>(i));
  validateSlidingWindow("Olmo3Configuration", slidingWindow, anySliding);
}

FamilyDecoderLayout Olmo3Configuration::layout() const {
  const std::int64_t head = headDim();
  FamilyDecoderLayout layout =
      olmoPostNormLayout(vocabularySize, hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, head,
                         rmsNormEps, attentionBias, false, tieWordEmbeddings);
  // The decoder makes the sliding mask from the first layer it treats as
  // local, so a list that spells its sliding layers another way still
  // masks them against a rotating cache.
  for (std::int64_t i = 0; i < hiddenLayers; ++i) layout.localLayers.push_back(isSliding(static_cast<std::size_t>(i)));
  layout.slidingWindow = slidingWindow;
  // The closure below captures copies, not this object, because the layout may outlive the
  // configuration. localLayers must be filled before it is captured.
  const FamilyAttentionLayout shared = layout.attention;
  layout.attentionOfLayer = [shared, head, theta = ropeTheta, scaling = ropeScaling, positions = maxPositionEmbeddings,
                             local = layout.localLayers](std::int64_t i) {
    FamilyAttentionLayout attention = shared;
    // Sliding layers rotate with the base theta at scale 1 and take no rope_scaling; only full
    // layers receive the scaling map and the position limit.
    if (local[static_cast<std::size_t>(i)])
      attention.makeRope = [head, theta] {
        return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), false, theta, 1.0f);
      };
    else
      attention.makeRope = [head, theta, scaling, positions] {
        return LMCommon::initializeRope(static_cast<int>(head), theta, false, scaling, positions);
      };
    return attention;
  };
  return layout;
}

// The comma expression makes validate() run before layout(). Both use the parameter, since the
// base is constructed before configuration_ exists.
Olmo3Model::Olmo3Model(const Olmo3Configuration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap Olmo3Model::sanitize(LMCommon::WeightMap weights) const {
  return sanitizeOlmoWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
