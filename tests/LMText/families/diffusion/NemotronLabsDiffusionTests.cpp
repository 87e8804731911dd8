// The Nemotron diffusion model: its configuration record, refusals, module
// tree, sanitising, the attention temperature, the bidirectional pass over
// cached and uncached inputs against the independent reference, and the
// LoRA switch's kept list of adapter layers.
#include "DenseModelTestSupport.hpp"
#include "FamilyReference.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/diffusion/NemotronLabsDiffusion.hpp>
#include <LMText/registry/RopeParameters.hpp>

#include <LMCommon/adapters/LoRAConfiguration.hpp>
#include <LMCommon/adapters/LoRAContainer.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;
using testing::HasSubstr;

namespace {

// The required keys alone, so every other value a test sees is a default or comes from its patch.
// Width 64 over 4 heads gives a head size of 16.
const char* const nemotronRequired = R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
  "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 320})";

// Goes through the factory by model type, so a bad patch surfaces as a factory error. The cast
// gives null if the registered type builds another class.
std::shared_ptr<NemotronLabsDiffusionModel> nemotron(const std::string& patch = "{}") {
  return std::dynamic_pointer_cast<NemotronLabsDiffusionModel>(
      LMTextTesting::createModel("nemotron_labs_diffusion", withMembers(nemotronRequired, patch)));
}

// Walks the flat logits and the reference rows in step and returns the largest absolute gap. If
// the reference has more values, the checked access throws; if it has fewer, the final count
// fails.
float nemotronLargestDifference(const std::vector<float>& a, const std::vector<std::vector<double>>& rows) {
  float worst = 0;
  std::size_t i = 0;
  for (const auto& row : rows)
    for (double v : row) worst = std::max(worst, static_cast<float>(std::abs(a.at(i++) - v)));
  EXPECT_EQ(i, a.size());
  return worst;
}

tinymodel::TinyModelOptions nemotronFolderOptions(std::uint64_t seed) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::nemotronDiffusion;
  options.seed = seed;
  options.successorHead = 64;
  return options;
}

// Collects borrowed pointers in module order. The model owns the layers, so the list describes the
// tree only as it stands at the call and goes stale when adapters are attached again.
std::vector<LMCommon::LoRALayer*> adapterLayersOf(arrays::nn::Module& model) {
  std::vector<LMCommon::LoRALayer*> layers;
  for (auto& [path, m] : model.namedModules())
    if (auto* layer = dynamic_cast<LMCommon::LoRALayer*>(m)) layers.push_back(layer);
  return layers;
}

}  // namespace

TEST(NemotronDiffusionConfiguration, RequiredKeysTakeTheDefaultsAndEncodeBack) {
  const auto c = NemotronLabsDiffusionConfiguration::decode(PlainValue::parse(nemotronRequired));
  EXPECT_EQ(c.modelType, "nemotron_labs_diffusion");
  EXPECT_EQ(c.kvHeads, 4);
  // Without a head_dim entry the head size is derived: 64 / 4 = 16. The full record below sets 32,
  // which takes precedence over the division.
  EXPECT_EQ(c.headDim(), 16);
  EXPECT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_EQ(c.ropeBase(), 1000000.0f);
  EXPECT_FALSE(c.attentionBias);
  EXPECT_FALSE(c.mlpBias);
  EXPECT_EQ(c.maskTokenId, 100);
  EXPECT_EQ(c.blockSize, 32);
  EXPECT_EQ(c.dlmParadigm, "bidirectional");
  EXPECT_FALSE(c.slidingWindow);
  EXPECT_EQ(c.attentionDropout, 0.0f);
  EXPECT_FALSE(c.attentionTemperature());
  // Defaults are written out too, not just the six keys given. Absent optional values such as the
  // sliding window leave no entry.
  EXPECT_EQ(c.encode().size(), 15u);

  const auto full = NemotronLabsDiffusionConfiguration::decode(
      withMembers(nemotronRequired, R"({"head_dim": 32, "max_position_embeddings": 64, "sliding_window": 8,
        "rope_parameters": {"rope_type": "default"}, "mask_token_id": 7, "dlm_paradigm": "x"})"));
  const PlainValue encoded = full.encode();
  // Six keys were patched in but the record grows by only four, from 15 to 19, because the mask
  // token and the paradigm were already written with their defaults.
  EXPECT_EQ(encoded.size(), 19u);
  const auto again = NemotronLabsDiffusionConfiguration::decode(encoded);
  EXPECT_EQ(again.headDim(), 32);
  EXPECT_EQ(again.maskTokenId, 7);
  EXPECT_EQ(again.slidingWindow, 8);
  EXPECT_EQ(again.dlmParadigm, "x");

  for (const char* key :
       {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads", "rms_norm_eps", "vocab_size"}) {
    SCOPED_TRACE(key);
    // A null value counts as a missing key, and the message has to name it, so that a bad
    // configuration can be traced to its entry.
    EXPECT_THAT(errorText<LMCommon::DecodingError>([&] {
                  NemotronLabsDiffusionConfiguration::decode(
                      withMembers(nemotronRequired, "{\"" + std::string(key) + "\": null}"));
                }),
                HasSubstr(key));
  }
  // Having a default does not make a key lenient: a value of the wrong type is an error here,
  // unlike the text rope_theta inside rope_parameters in the next test.
  EXPECT_THAT(errorText<LMCommon::DecodingError>([&] {
                NemotronLabsDiffusionConfiguration::decode(withMembers(nemotronRequired, R"({"mask_token_id": "x"})"));
              }),
              HasSubstr("mask_token_id"));
}

TEST(NemotronDiffusionConfiguration, TheRotaryBaseComesFromRopeParametersFirst) {
  // Two values are kept apart: the one stored in the record and the one the rotary embedding uses.
  // In the second case the top-level 10000 is recorded, yet the nested 500000 is used.
  struct Case {
    const char* patch;
    float recorded, used;
  } cases[] = {
      {R"({"rope_parameters": {"rope_theta": 500000}})", 500000.0f, 500000.0f},
      {R"({"rope_parameters": {"rope_theta": 500000}, "rope_theta": 10000})", 10000.0f, 500000.0f},
      {R"({"rope_theta": 10000})", 10000.0f, 10000.0f},
      // An entry that does not convert counts as absent.
      {R"({"rope_parameters": {"rope_theta": "fast"}, "rope_theta": 10000})", 10000.0f, 10000.0f},
      {R"({"rope_parameters": {"rope_theta": "fast"}})", 1000000.0f, 1000000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    const auto record = NemotronLabsDiffusionConfiguration::decode(withMembers(nemotronRequired, c.patch));
    EXPECT_EQ(record.ropeTheta, c.recorded);
    EXPECT_EQ(record.ropeBase(), c.used);
  }
}

TEST(NemotronDiffusionConfiguration, TheAttentionTemperatureGrowsWithThePositionOverM) {
  const auto record = NemotronLabsDiffusionConfiguration::decode(
      withMembers(nemotronRequired,
                  R"({"rope_parameters": {"llama_4_scaling_beta": 0.1, "original_max_position_embeddings": 8192}})"));
  ASSERT_TRUE(record.attentionTemperature());
  // The three positions are 8190, 8191 and 8192, on both sides of M = 8192. The factor is 1 + beta
  // * ln(1 + floor(position / M)), so the quotient is 0, 0 and 1, and the factor stays exactly 1
  // until the last position, where it is about 1.0693.
  const std::vector<float> factors =
      llama4AttentionScale(8190, 3, record.attentionTemperature(), arrays::Dtype::Float32).toVector<float>();
  ASSERT_EQ(factors.size(), 3u);
  EXPECT_EQ(factors[0], 1.0f);
  EXPECT_EQ(factors[1], 1.0f);
  EXPECT_NEAR(factors[2], 1.0f + 0.1f * std::log(2.0f), 1e-6f);
  // No temperature still yields one factor per position, all ones, so multiplying by them changes
  // nothing.
  EXPECT_EQ(llama4AttentionScale(8190, 3, std::nullopt, arrays::Dtype::Float32).toVector<float>(),
            (std::vector<float>{1, 1, 1}));
  // A beta that is text, or a missing M, switches the temperature off.
  for (const char* parameters : {R"({"llama_4_scaling_beta": "hot", "original_max_position_embeddings": 8192})",
                                 R"({"llama_4_scaling_beta": 0.1})"})
    EXPECT_FALSE(NemotronLabsDiffusionConfiguration::decode(
                     withMembers(nemotronRequired, std::string(R"({"rope_parameters": )") + parameters + "}"))
                     .attentionTemperature())
        << parameters;
}

// Sizes that decode as valid integers can still be unusable, so they are refused when the model is
// created. The mask token 4294967296 is 2^32, one past the largest unsigned 32-bit value.
TEST(NemotronDiffusionRefusals, DegenerateSizesFailAtCreationNamingTheKey) {
  struct Case {
    const char* patch;
    const char* key;
  } cases[] = {
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"num_attention_heads": 0})", "num_attention_heads"},
      {R"({"num_hidden_layers": -1})", "num_hidden_layers"},
      {R"({"hidden_size": 0})", "hidden_size"},
      {R"({"rope_parameters": {"llama_4_scaling_beta": 0.1, "original_max_position_embeddings": 0}})",
       "original_max_position_embeddings"},
      {R"({"mask_token_id": 4294967296})", "mask_token_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    EXPECT_THAT(errorText<ModelFactoryError>([&] { nemotron(c.patch); }), HasSubstr(c.key));
  }
  // A cache list that is given but does not hold one cache per layer.
  auto model = nemotron();
  // Passing the address of an empty list differs from passing null: null asks for an uncached
  // pass, while an empty list has no entry for either of the two layers and is refused.
  LMCommon::LanguageModel::Caches none;
  EXPECT_THROW(model->callAsFunction(tokenArray({1, 2}), &none), LMCommon::KVCacheError);
  EXPECT_THROW(model->bidirectionalLogits(tokenArray({1, 2}), &none), LMCommon::KVCacheError);
}

TEST(NemotronDiffusionModuleTree, EncoderLayersAndAnUntiedDiffusionHead) {
  const auto plain = parameterShapes(*nemotron());
  EXPECT_EQ(plain.at("encoder.embed_tokens.weight"), (arrays::Shape{320, 64}));
  EXPECT_EQ(plain.at("diffusion_head.weight"), (arrays::Shape{320, 64}));
  EXPECT_EQ(plain.count("diffusion_head.bias"), 0u);
  EXPECT_EQ(plain.count("lm_head.weight"), 0u);
  EXPECT_EQ(plain.at("encoder.norm.weight"), (arrays::Shape{64}));
  EXPECT_EQ(plain.at("encoder.layers.1.input_layernorm.weight"), (arrays::Shape{64}));
  EXPECT_EQ(plain.at("encoder.layers.1.post_attention_layernorm.weight"), (arrays::Shape{64}));
  EXPECT_EQ(plain.count("encoder.layers.0.self_attn.q_proj.bias"), 0u);

  // An explicit head size need not multiply back to the width: 4 heads of 8 give 32 query rows, 2
  // key-value heads give 16, and the output projection maps 32 back to 64.
  const auto biased = parameterShapes(
      *nemotron(R"({"attention_bias": true, "mlp_bias": true, "num_key_value_heads": 2, "head_dim": 8})"));
  EXPECT_EQ(biased.at("encoder.layers.0.self_attn.q_proj.weight"), (arrays::Shape{32, 64}));
  EXPECT_EQ(biased.at("encoder.layers.0.self_attn.k_proj.weight"), (arrays::Shape{16, 64}));
  EXPECT_EQ(biased.at("encoder.layers.0.self_attn.o_proj.weight"), (arrays::Shape{64, 32}));
  for (const char* p : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj", "mlp.gate_proj",
                        "mlp.up_proj", "mlp.down_proj"})
    EXPECT_EQ(biased.count("encoder.layers.0." + std::string(p) + ".bias"), 1u) << p;

  auto model = nemotron(R"({"num_hidden_layers": 3})");
  // With no num_key_value_heads entry, each layer falls back to the attention head count of 4.
  EXPECT_EQ(model->kvHeads(), (std::vector<std::int64_t>{4, 4, 4}));
  EXPECT_EQ(model->loraLayers().size(), 3u);
  EXPECT_FALSE(model->toolCallFormat());
  const auto caches = model->makeGenerationCache();
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<LMCommon::KVCacheSimple>(caches[0]));
}

TEST(NemotronDiffusionSanitising, BaseModelKeysAndRotaryFrequenciesAreDropped) {
  LMCommon::WeightMap weights;
  for (const char* key : {"encoder.embed_tokens.weight", "encoder.layers.0.self_attn.q_proj.weight",
                          "encoder.layers.0.input_layernorm.weight", "encoder.norm.weight", "diffusion_head.weight",
                          "base_model.encoder.layers.0.self_attn.q_proj.weight", "base_model.diffusion_head.weight",
                          "encoder.layers.0.self_attn.rotary_emb.inv_freq", "encoder.rotary_emb.inv_freq"})
    weights.emplace(key, arrays::ones({2}));
  // Five of the nine keys survive. The base_model copies go although their names contain a wanted
  // key, so matching has to look at the prefix, and rotary frequencies go both inside a layer and
  // directly under the encoder.
  EXPECT_EQ(weightKeys(nemotron()->sanitize(weights)),
            (std::vector<std::string>{"diffusion_head.weight", "encoder.embed_tokens.weight",
                                      "encoder.layers.0.input_layernorm.weight",
                                      "encoder.layers.0.self_attn.q_proj.weight", "encoder.norm.weight"}));
}

TEST(NemotronDiffusionModel, ABidirectionalPassSeesTheWholeBlockAndTheCachedPrefix) {
  TinyModelFolder folder(nemotronFolderOptions(3));
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = dynamic_cast<NemotronLabsDiffusionModel&>(*context.model);
  const std::vector<std::int32_t> prefix = {1, 17, 42, 100, 150, 200};
  const std::vector<std::int32_t> block = {250, 33, 7, 301};

  auto caches = model.makeGenerationCache();
  // Run only for its effect on the caches: it stores the six prefix positions that the block then
  // attends to. The logits are not needed.
  model.callAsFunction(tokenArray(prefix), &caches);
  const std::vector<float> cached = logitValues(model.bidirectionalLogits(tokenArray(block), &caches));
  // A bidirectional pass appends its block like a causal one, 6 + 4 = 10. A caller that wants to
  // run the block again has to trim it first.
  EXPECT_EQ(caches[0]->offset(), 10);
  EXPECT_LE(nemotronLargestDifference(cached, referenceBidirectionalLogits(folder.path(), prefix, block)), 2e-4f);

  // Without a cache the block is all there is.
  const std::vector<float> alone = logitValues(model.bidirectionalLogits(tokenArray(block)));
  EXPECT_LE(nemotronLargestDifference(alone, referenceBidirectionalLogits(folder.path(), {}, block)), 2e-4f);

  // The first new position sees the last: changing the last token changes
  // the first position's logits (a causal pass would not).
  caches[0]->trim(4);
  // Each layer has its own cache, so both must go back from 10 to 6. Otherwise the changed block
  // would be read after the old one, and the comparison would mix two differences.
  caches[1]->trim(4);
  std::vector<std::int32_t> changed = block;
  changed.back() = 5;
  const std::vector<float> other = logitValues(model.bidirectionalLogits(tokenArray(changed), &caches));
  const std::size_t V = 320;
  float firstDifference = 0;
  // Logits are laid out position by position, so the first 320 values belong to the first position
  // of the block.
  for (std::size_t v = 0; v < V; ++v) firstDifference = std::max(firstDifference, std::abs(other[v] - cached[v]));
  EXPECT_GT(firstDifference, 1e-3f);
  // The control: under a causal mask the first position cannot see the last token, so the same
  // change must leave its logits alone.
  const std::vector<float> causal = logitValues(model.callAsFunction(tokenArray(block), nullptr));
  const std::vector<float> causalChanged = logitValues(model.callAsFunction(tokenArray(changed), nullptr));
  for (std::size_t v = 0; v < V; ++v) ASSERT_NEAR(causal[v], causalChanged[v], 1e-6f);
}

TEST(NemotronDiffusionModel, TheTokenIteratorStreamsTheAutoregressiveTokens) {
  TinyModelFolder folder(nemotronFolderOptions(5));
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = dynamic_cast<NemotronLabsDiffusionModel&>(*context.model);
  const std::vector<std::int64_t> prompt = {1, 17, 42, 100, 150, 200, 250};

  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 12;
  // A step of 3 is shorter than the seven-token prompt, so the iterator has to prefill in several
  // pieces. Equal output shows that the split does not alter the tokens.
  parameters.setPrefillStepSize(3);
  LMCommon::TokenIterator iterator(arrays::Array(prompt), context.model, std::nullopt, parameters);
  // Starts with the prompt because generateAutoregressive returns the prompt followed by the new
  // tokens. Temperature 0 makes both sides greedy and so comparable token by token.
  std::vector<std::int64_t> streamed = prompt;
  while (const auto token = iterator.next()) streamed.push_back(*token);
  EXPECT_EQ(streamed, model.generateAutoregressive(prompt, 12).tokens);
}

TEST(NemotronDiffusionLoRASwitch, TheKeptListIsSwitchedUntilItIsReset) {
  auto model = nemotron();
  // A model without adapters switches nothing.
  model->setLoRAEnabled(true);
  // Clears any list kept by the switch above, which ran before adapters existed. The next switch
  // then has to look up the layers attached below.
  model->resetLoRALayerCache();

  const LMCommon::LoRAConfiguration configuration(2, LMCommon::LoRAConfiguration::FineTuneType::lora,
                                                  LMCommon::LoRAConfiguration::LoRAParameters(2, 1.0f));
  LMCommon::LoRAContainer::from(*model, configuration);
  const std::vector<LMCommon::LoRALayer*> first = adapterLayersOf(*model);
  // Two layers with seven projections each: four in the attention and three in the MLP.
  ASSERT_EQ(first.size(), 14u);
  model->setLoRAEnabled(false);
  for (auto* layer : first) EXPECT_FALSE(layer->loraEnabled());

  // Adapters attached after the first switch replace the layers; the kept
  // list still names the old ones, which stay valid objects.
  LMCommon::LoRAContainer::from(*model, configuration);
  const std::vector<LMCommon::LoRALayer*> second = adapterLayersOf(*model);
  ASSERT_EQ(second.size(), 14u);
  EXPECT_NE(second[0], first[0]);
  // This reaches only the kept first set, so the new layers keep their initial enabled state. Code
  // that attaches adapters again must reset the list before relying on the switch.
  model->setLoRAEnabled(false);
  for (auto* layer : second) EXPECT_TRUE(layer->loraEnabled());
  // Switching on and off again does not refresh the list either; the reset below is what makes the
  // next switch find the second set.
  model->setLoRAEnabled(true);
  model->setLoRAEnabled(false);

  model->resetLoRALayerCache();
  model->setLoRAEnabled(false);
  for (auto* layer : second) EXPECT_FALSE(layer->loraEnabled());
}
