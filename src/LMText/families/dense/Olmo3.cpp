/*
 * Turns an OLMo 3 configuration into the layout the shared family decoder is built from. Decoding
 * settles a type for each layer, validation refuses lists that are too short, and the layout uses
 * the same sliding test to mark local layers and to pick each one's rotary layer. Validation has
 * to run before the layout is made, because a layer without an entry would silently count as full
 * attention.
 */
#include <LMText/families/dense/Olmo3.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>
#include <LMText/families/dense/Olmo2.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const char* const fullAttention = "full_attention";

}  // namespace

Olmo3Configuration Olmo3Configuration::decode(const PlainValue& json) {
  Olmo3Configuration c;
  c.readDecoderFields(json, {.required = DecoderKey::maxPositionEmbeddings,
                             .unread = DecoderKey::ropeTraditional | DecoderKey::mlpBias});
  c.slidingWindow = requiredInt(json, "sliding_window");
  if (auto types = optional<std::vector<std::string>>(json, "layer_types", readStringList)) {
    c.layerTypes = std::move(*types);
  } else {
    // Counting from one makes the fourth layer the first full one, so a model of three layers gets
    // sliding layers only.
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back((i + 1) % 4 == 0 ? fullAttention : "sliding_attention");
  }
  return c;
}

// An index past the end of the list answers false, the same as a full-attention layer.
bool Olmo3Configuration::isSliding(std::size_t layer) const {
  return layer < layerTypes.size() && layerTypes[layer] != fullAttention;
}

std::int64_t Olmo3Configuration::slidingIndex() const {
  for (std::size_t i = 0; i < layerTypes.size(); ++i)
    if (isSliding(i)) return static_cast<std::int64_t>(i);
  return 0;
}

std::int64_t Olmo3Configuration::fullIndex() const {
  for (std::size_t i = 0; i < layerTypes.size(); ++i)
    if (!isSliding(i)) return static_cast<std::int64_t>(i);
  return 0;
}

void Olmo3Configuration::validate() const {
  validateDecoderSizes("Olmo3Configuration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDimensions(), vocabularySize);
  // A longer list passes, since layout() reads only the first hiddenLayers entries. The signed
  // cast keeps a negative layer count from wrapping to a huge number in the comparison.
  if (static_cast<std::int64_t>(layerTypes.size()) < hiddenLayers)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "Olmo3Configuration: layer_types has " + std::to_string(layerTypes.size()) +
        " entries but num_hidden_layers is " + std::to_string(hiddenLayers));
  bool anySliding = false;
  for (std::int64_t i = 0; i < hiddenLayers && !anySliding; ++i) anySliding = isSliding(static_cast<std::size_t>(i));
  validateSlidingWindow("Olmo3Configuration", slidingWindow, anySliding);
}

FamilyDecoderLayout Olmo3Configuration::layout() const {
  const std::int64_t head = resolvedHeadDimensions();
  FamilyDecoderLayout layout = olmoPostNormLayout(*this);
  // The decoder makes the sliding mask from the first layer it treats as
  // local, so a list that spells its sliding layers another way still
  // masks them against a rotating cache.
  for (std::int64_t i = 0; i < hiddenLayers; ++i) layout.localLayers.push_back(isSliding(static_cast<std::size_t>(i)));
  layout.slidingWindow = slidingWindow;
  // Copied by value, like the other captures, so the function stored in the layout stays usable
  // after this configuration is gone.
  const FamilyAttentionLayout shared = layout.attention;
  layout.attentionOfLayer = [shared, head, theta = ropeTheta, scaling = ropeScaling, positions = maxPositionEmbeddings,
                             local = layout.localLayers](std::int64_t i) {
    FamilyAttentionLayout attention = shared;
    // The index is not checked here, so i must lie between 0 and hiddenLayers - 1.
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

// The comma operator runs validate() before layout(). Both use the parameter because
// configuration_ is initialised only after the base class.
Olmo3Model::Olmo3Model(const Olmo3Configuration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap Olmo3Model::sanitize(LMCommon::WeightMap weights) const {
  return sanitizeOlmoWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
