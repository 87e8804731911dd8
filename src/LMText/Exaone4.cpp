/*
 * Translates a configuration into a FamilyDecoderLayout, a set of sizes and factory callbacks from
 * which the shared decoder model is built. One pattern string governs two choices per layer:
 * whether it attends through the sliding window and whether it uses rotary positions. The model's
 * constructor validates first and only then asks for the layout. The forward pass comes from the
 * base class; this code adds the configuration and the weight filter.
 */
#include <LMText/Exaone4.hpp>

#include <LMText/ConfigurationFields.hpp>
#include <LMText/DecoderSizeCheck.hpp>
#include <LMText/SmolLM3.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <textcoding/UTF8.hpp>

#include <cmath>
#include <vector>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

// The last three keys, from rope_scaling on, may be absent. Ranges are left to validate.
Exaone4Configuration Exaone4Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Exaone4Configuration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.headDim = requiredInt(json, "head_dim");
  c.tieWordEmbeddings = readBool(decoding::requireMember(json, "tie_word_embeddings", {}), {"tie_word_embeddings"});
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.slidingWindow = optional<std::int64_t>(json, "sliding_window", decoding::readInt);
  c.slidingWindowPattern = optional<std::string>(json, "sliding_window_pattern", decoding::readString);
  return c;
}

PlainValue Exaone4Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["rope_theta"] = ropeTheta;
  json["head_dim"] = headDim;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  if (slidingWindow) json["sliding_window"] = *slidingWindow;
  if (slidingWindowPattern) json["sliding_window_pattern"] = *slidingWindowPattern;
  return json;
}

void Exaone4Configuration::validate() const {
  validateDecoderSizes("Exaone4Configuration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDim, vocabularySize);
  // An empty pattern would make all layers global and, unlike a missing one, leave them without
  // rotary positions.
  if (slidingWindowPattern && slidingWindowPattern->empty())
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "Exaone4Configuration: sliding_window_pattern must not be empty");
  bool anyLocal = false;
  // Only existing layers count: the pattern "GGGL" with 3 layers has no local one.
  for (std::int64_t i = 0; i < hiddenLayers && !anyLocal; ++i) anyLocal = isLocal(i);
  validateSlidingWindow("Exaone4Configuration", slidingWindow, anyLocal);
}

// The pattern repeats over the layers, and any character but L means global. With "LLLG", layer 5
// reads index 5 % 4 = 1 and is local, while layers 3 and 7 are global.
bool Exaone4Configuration::isLocal(std::int64_t layer) const {
  if (!slidingWindowPattern || slidingWindowPattern->empty()) return false;
  // The pattern is read character by character (code points, not bytes).
  std::vector<char32_t> characters;
  for (std::size_t i = 0; i < slidingWindowPattern->size();) {
    const auto decoded = textcoding::decodeUTF8At(*slidingWindowPattern, i);
    characters.push_back(decoded.codePoint);
    i += decoded.length;
  }
  // The early return for an empty pattern keeps this modulo from dividing by zero.
  return characters[static_cast<std::size_t>(layer) % characters.size()] == U'L';
}

// Without a pattern all layers rotate although none is local; with one, only the local layers do.
bool Exaone4Configuration::usesRope(std::int64_t layer) const { return !slidingWindowPattern || isLocal(layer); }

FamilyDecoderLayout Exaone4Configuration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.kvHeads = kvHeads;
  if (!tieWordEmbeddings) layout.headKey = "lm_head";

  layout.block.residual = ResidualForm::postNorm;
  layout.block.mlpOutputNormKey = "post_feedforward_layernorm";
  // Sizes are captured by value, because the factory may run after this configuration is gone.
  layout.block.makeNorm = [H = hiddenSize, eps = rmsNormEps] { return std::make_shared<RMSNorm>(H, eps); };

  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = attentionHeads;
  layout.attention.kvHeads = kvHeads;
  layout.attention.headDimensions = headDim;
  // The usual 1 / sqrt(head width): a width of 64 gives 0.125. The width is a key of its own and
  // need not equal hiddenSize / attentionHeads.
  layout.attention.scale = std::pow(static_cast<float>(headDim), -0.5f);
  layout.attention.headNorms = HeadNorms::beforeRotation;
  layout.attention.normEps = rmsNormEps;
  // Copies both the configuration and the attention layout as they stand here, so shared attention
  // fields must be set above this line to reach the layers.
  layout.attentionOfLayer = [*this, base = layout.attention](std::int64_t layer) {
    FamilyAttentionLayout attention = base;
    if (usesRope(layer)) {
      attention.makeRope = [head = headDim, theta = ropeTheta, scaling = ropeScaling,
                            positions = maxPositionEmbeddings] {
        return LMCommon::initializeRope(static_cast<int>(head), theta, false, scaling, positions);
      };
    } else {
      // Global layers of a patterned model get an explicit NoPE module in place of the rotary one.
      attention.makeRope = [] { return std::make_shared<NoPE>(); };
    }
    return attention;
  };

  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = intermediateSize;

  // One flag per layer, in layer order, from the same test that selects the rotary layers of a
  // patterned model.
  for (std::int64_t i = 0; i < hiddenLayers; ++i) layout.localLayers.push_back(isLocal(i));
  layout.slidingWindow = slidingWindow;
  return layout;
}

// The comma operator runs validate before layout, so a bad configuration throws before the base
// class is built. The base is initialised ahead of configuration_, hence the use of the parameter
// here.
Exaone4Model::Exaone4Model(const Exaone4Configuration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

// Uses the same flag that decides in layout whether a head key is set, so weights and modules stay
// in step.
LMCommon::WeightMap Exaone4Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
