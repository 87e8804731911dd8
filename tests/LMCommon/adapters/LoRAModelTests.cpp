/*
 * Checks which layer keys a model offers for adaptation, and how a type registry finds them from a
 * configuration alone. To answer, the registry builds a model of the configured type and asks it
 * for its metadata. Building draws random numbers, so the tests also check that the caller's
 * random stream stays untouched.
 */
#include "shared/RunTask.hpp"
#include "AdapterTestModel.hpp"

#include <LMCommon/adapters/LoRALinear.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/models/ModelTypeRegistry.hpp>

#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <gtest/gtest.h>

using namespace AdapterTesting;
using namespace LMCommon;

namespace {

// Adaptable layers given by the test; the keys come out in reverse order to
// show the metadata sorts them.
class ListedLayers : public LoRAModel {
 public:
  std::vector<std::shared_ptr<Module>> layers;
  std::vector<std::shared_ptr<Module>> loraLayers() const override { return layers; }
};

class ReversedKeys : public ListedLayers {
 public:
  std::vector<std::string> loraDefaultKeys() const override { return {"z", "m", "a"}; }
};

// The default keys come in no promised order, so the test sorts them itself. The metadata has to
// be sorted already.
std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A model whose first layer weight is drawn at construction, to show which
// random state built it.
class RandomModel : public AdapterModel {
 public:
  // The base constructor builds the complete model first; the weight is then overwritten with a
  // draw from the current random state.
  RandomModel() : AdapterModel(2) {
    children("layers")[0]->child("mlp")->setParameter("weight", arrays::random::uniform({width, width}));
  }
};

}  // namespace

TEST(LoRAModel, DefaultKeysAreTheLinearLayersUnderEveryAdaptableLayerOnce) {
  AdapterModel plain(2), quantized(2, true);
  // Two layers with three linear modules each give three keys and not six, since the paths are
  // relative to the layer and listed once.
  const std::vector<std::string> expected{"mlp", "self_attn.q_proj", "self_attn.v_proj"};
  EXPECT_EQ(sorted(plain.loraDefaultKeys()), expected);
  EXPECT_EQ(quantized.loraMetadata(), LoRAModelMetadata(2, expected));

  // Adapter layers count as linear layers, and their dropout does not.
  plain.children("layers")[1]->replaceModule(
      "mlp", std::dynamic_pointer_cast<Module>(LoRALinear::from(plain.projection(1, "mlp"), 2, 1.0f)));
  EXPECT_EQ(plain.loraMetadata(), LoRAModelMetadata(2, expected));

  ListedLayers none;
  EXPECT_EQ(none.loraMetadata(), LoRAModelMetadata(0, {}));

  // A layer that is itself linear gives the empty path.
  ListedLayers linearLayers;
  linearLayers.layers = {linear(4, 4, false, 1), linear(4, 4, false, 2)};
  EXPECT_EQ(linearLayers.loraMetadata(), LoRAModelMetadata(2, {""}));

  ReversedKeys reversed;
  EXPECT_EQ(reversed.loraMetadata().defaultKeys, (std::vector<std::string>{"a", "m", "z"}));
}

TEST(LoRAModel, MetadataFromAConfigurationBuildsTheModelUnderItsOwnRandomState) {
  ModelTypeRegistry<LanguageModel> registry;
  std::vector<std::vector<float>> drawn;
  runTask(registry.registerModelType("adapting", [&](const std::string&) -> std::shared_ptr<LanguageModel> {
    auto model = std::make_shared<RandomModel>();
    drawn.push_back(model->projection(0, "mlp").parameter("weight").toVector<float>());
    return model;
  }));
  runTask(registry.registerModelType("plain", [](const std::string&) { return std::make_shared<PlainModel>(); }));

  // Reseeding after the draw puts the stream back at its start. If building the model used the
  // caller's state, the draw at the end of the test would no longer match before.
  arrays::random::seed(42);
  const Array before = arrays::random::uniform({4});
  arrays::random::seed(42);
  // The comment and the trailing comma are accepted, so this text is read as JSON5.
  auto metadata = runTask(registry.loraMetadata("// JSON5\n{\"model_type\": \"adapting\",}"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata, LoRAModelMetadata(2, {"mlp", "self_attn.q_proj", "self_attn.v_proj"}));
  EXPECT_EQ(runTask(registry.loraMetadata(R"({"model_type": "adapting"})")), metadata);
  ASSERT_EQ(drawn.size(), 2u);
  // Both builds drew the same weight, so each one starts from the same random state whatever the
  // caller did in between.
  EXPECT_EQ(drawn[0], drawn[1]);
  // The caller's random state was not advanced.
  EXPECT_TRUE(allEqual(arrays::random::uniform({4}), before));

  // A known type without adapter support gives an empty result. Only an unknown type or unreadable
  // text throws.
  EXPECT_EQ(runTask(registry.loraMetadata(R"({"model_type": "plain"})")), std::nullopt);
  try {
    runTask(registry.loraMetadata(R"({"model_type": "unknown"})"));
    FAIL() << "an unknown type was accepted";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Kind::unsupportedModelType);
  }
  EXPECT_THROW(runTask(registry.loraMetadata("not json")), DecodingError);
}
