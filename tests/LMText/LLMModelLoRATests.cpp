/*
 * Checks how a text model tells the adapter code which linear layers it can adapt. A tiny model
 * exposes its blocks through loraLayers(), and the inherited loraDefaultKeys() and loraMetadata()
 * report keys and a block count that match them. The first test asks a model directly and then
 * attaches an adapter, which changes that same model in place, so its steps depend on their order.
 * The second starts from JSON bytes and goes through the type registry and the factory, which
 * picks the model class by model_type.
 */
#include <LMText/LLMModel.hpp>
#include <LMText/registry/LLMModelFactory.hpp>

#include "TextTestSupport.hpp"

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/adapters/LoRAContainer.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::LoRAModelMetadata;
using LMCommon::PlainValue;

namespace {

struct BlocksConfiguration {
  std::int64_t layers = 0;
  std::int64_t hiddenSize = 0;
  static BlocksConfiguration decode(const PlainValue& json) {
    using namespace LMCommon::ConfigurationDecoding;
    requireObject(json, {});
    // Braced initialisers run left to right, so a config lacking both members fails on
    // num_hidden_layers first.
    return {readInt(requireMember(json, "num_hidden_layers", {}), {"num_hidden_layers"}),
            readInt(requireMember(json, "hidden_size", {}), {"hidden_size"})};
  }
};

// model.layers.N.{self_attn.{q_proj, o_proj}, mlp.{gate_proj, down_proj},
// input_layernorm}, embed_tokens and lm_head outside the blocks.
class BlocksModel : public LLMModel, public arrays::nn::Module {
 public:
  using LLMModel::callAsFunction;

  explicit BlocksModel(const BlocksConfiguration& c) {
    const std::int64_t h = c.hiddenSize;
    auto model = std::make_shared<arrays::nn::Module>();
    model->setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(16, h));
    std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
    for (std::int64_t i = 0; i < c.layers; ++i) {
      auto block = std::make_shared<arrays::nn::Module>();
      auto attn = std::make_shared<arrays::nn::Module>();
      attn->setChild("q_proj", std::make_shared<arrays::nn::Linear>(h, h, false));
      attn->setChild("o_proj", std::make_shared<arrays::nn::Linear>(h, h, false));
      block->setChild("self_attn", attn);
      auto mlp = std::make_shared<arrays::nn::Module>();
      mlp->setChild("gate_proj", std::make_shared<arrays::nn::Linear>(h, 2 * h, false));
      mlp->setChild("down_proj", std::make_shared<arrays::nn::Linear>(2 * h, h, false));
      block->setChild("mlp", mlp);
      // A plain module holding just a weight, not a Linear, so each block has a parameter that the
      // default keys must leave out.
      auto norm = std::make_shared<arrays::nn::Module>();
      norm->setParameter("weight", arrays::ones({h}));
      block->setChild("input_layernorm", norm);
      blocks.push_back(block);
    }
    model->setChildren("layers", blocks);
    setChild("model", model);
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(h, 16, false));
  }
  // The blocks in layer order, which matters because an adapter for one layer goes to the last
  // entry. embed_tokens and lm_head are not below this list, so they never appear among the keys.
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override {
    return child("model")->children("layers");
  }
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches*) override { return inputs; }
};

// A text class that lists no adaptable layers.
class NoLayersModel : public LLMModel, public arrays::nn::Module {
 public:
  using LLMModel::callAsFunction;
  // proj is a Linear, yet no key is reported for it because loraLayers() is not overridden here.
  // The configuration goes unused, but the creator passes one, so the constructor has to accept
  // it.
  explicit NoLayersModel(const BlocksConfiguration&) { setChild("proj", std::make_shared<arrays::nn::Linear>(4, 4)); }
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches*) override { return inputs; }
};

// Members are initialised in declaration order, so the three registries must stay above the
// factory that is built from them.
struct LoRAFactory {
  TextModelTypeRegistry types{{{"blocks", makeModelCreator<BlocksConfiguration, BlocksModel>()},
                               {"nolayers", makeModelCreator<BlocksConfiguration, NoLayersModel>()}}};
  LMCommon::AbstractModelRegistry known;
  LMCommon::ChatConventionsRegistry conventions;
  LLMModelFactory factory{types, known, conventions};
};

// Kept in sorted order: the test sorts the model's own keys before comparing them with this list.
const std::vector<std::string> blockKeys{"mlp.down_proj", "mlp.gate_proj", "self_attn.o_proj", "self_attn.q_proj"};

}  // namespace

TEST(LLMModelAdapters, TextModelsAdaptEveryLinearLayerOfTheirBlocksByDefault) {
  BlocksModel model({3, 8});
  std::vector<std::string> keys = model.loraDefaultKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, blockKeys);
  EXPECT_EQ(model.loraMetadata(), LoRAModelMetadata(3, blockKeys));

  // The default keys reach an adapter with no keys of its own: the last
  // block's four projections become adapter layers, the earlier ones stay.
  LMCommon::LoRAConfiguration configuration(1, LMCommon::LoRAConfiguration::FineTuneType::lora,
                                            LMCommon::LoRAConfiguration::LoRAParameters(2, 1.0f));
  LMCommon::LoRAContainer adapter = LMCommon::LoRAContainer::from(model, configuration);
  std::vector<std::string> trainable;
  for (auto& [key, array] : model.trainableParameters()) trainable.push_back(key);
  // One block with four projections and two low-rank matrices each gives 4 * 2 = 8. The exact
  // count also shows that the embedding, the norms and lm_head are no longer trainable.
  EXPECT_EQ(trainable.size(), 8u);
  EXPECT_EQ(trainable.front(), "model.layers.2.self_attn.q_proj.lora_a");
  // Attaching the adapter must not change the answer: the wrapped projections still count as
  // adaptable, and the count is still all three blocks, not the one that was adapted.
  EXPECT_EQ(model.loraMetadata(), LoRAModelMetadata(3, blockKeys));

  NoLayersModel bare({0, 4});
  EXPECT_EQ(bare.loraMetadata(), LoRAModelMetadata(0, {}));
}

TEST(LLMModelAdapters, TheFactoryReportsAdapterMetadataFromConfigurationBytes) {
  LoRAFactory f;
  // The comma before the closing brace is deliberate: the factory has to accept configuration
  // bytes with a trailing comma.
  auto metadata = run(f.factory.loraMetadata(R"({"model_type": "blocks", "num_hidden_layers": 2, "hidden_size": 8,})"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata, LoRAModelMetadata(2, blockKeys));
  EXPECT_EQ(run(f.factory.loraMetadata(R"({"model_type": "nolayers", "num_hidden_layers": 0, "hidden_size": 4})")),
            LoRAModelMetadata(0, {}));
  // A known type with a missing num_hidden_layers fails while decoding; an unregistered type,
  // below, fails earlier with the factory's own error.
  EXPECT_THROW(run(f.factory.loraMetadata(R"({"model_type": "blocks", "hidden_size": 8})")), LMCommon::DecodingError);
  EXPECT_THROW(run(f.factory.loraMetadata(R"({"model_type": "other"})")), LMCommon::ModelFactoryError);
}
