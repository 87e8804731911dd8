// Configuration decoding, module trees, weight sanitising, layer kinds and
// refusals of the OLMo 2 and OLMo 3 families.
#include "DenseModelTestSupport.hpp"
#include "FamilyReference.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/dense/Olmo2.hpp>
#include <LMText/families/dense/Olmo3.hpp>

#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;
using testing::HasSubstr;

namespace {

// Holds just the six keys decoding insists on, so the other fields show their defaults. The 64
// features over 4 heads give 16 per head.
const char* const olmo2Required = R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
  "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 320})";
// OLMo 3 needs two keys more than OLMo 2, the position maximum and the window. Sixteen layers
// cover four rounds of the default layer pattern, and the window of 4 comes back as the size limit
// of the sliding layers' caches.
const char* const olmo3Required = R"({"hidden_size": 64, "num_hidden_layers": 16, "intermediate_size": 128,
  "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 320, "max_position_embeddings": 2048,
  "sliding_window": 4})";

// Merges the patch over the family's base and builds through the factory, so a bad value fails
// inside this call. A family name other than "olmo2" gets the OLMo 3 base.
std::shared_ptr<LMCommon::LanguageModel> olmo(const std::string& family, const std::string& patch = "{}") {
  return LMTextTesting::createModel(family, withMembers(family == "olmo2" ? olmo2Required : olmo3Required, patch));
}

// The reference borrows from the model and must not outlive it; a temporary model is fine within
// one full expression. A model that is not a module makes the cast throw std::bad_cast.
const arrays::nn::Module& module(const std::shared_ptr<LMCommon::LanguageModel>& model) {
  return dynamic_cast<const arrays::nn::Module&>(*model);
}

// Walks model, layers, self_attn. The static_cast is unchecked and the index is not tested, so
// this suits only models whose attention is a FamilyAttention and layers that exist.
const FamilyAttention& attentionOf(const std::shared_ptr<LMCommon::LanguageModel>& model, std::size_t layer) {
  return static_cast<const FamilyAttention&>(
      *module(model).child("model")->children("layers")[layer]->child("self_attn"));
}

// Collects names only, in a set, so the comparisons depend neither on the map's iteration order
// nor on the tensor values.
std::set<std::string> sanitizedKeys(const LMCommon::WeightMap& weights) {
  std::set<std::string> keys;
  for (const auto& [key, value] : weights) keys.insert(key);
  return keys;
}

// Flattens both arrays and hands them to the shared helper. The call must stay qualified, because
// inside this function the unqualified name finds this overload and hides the one taking vectors.
float largestDifference(const arrays::Array& a, const arrays::Array& b) {
  return LMTextTesting::largestDifference(logitValues(a), logitValues(b));
}

}  // namespace

TEST(Olmo2Configuration, RequiredKeysTakeTheDefaults) {
  const auto c = Olmo2Configuration::decode(PlainValue::parse(olmo2Required));
  // Without "num_key_value_heads" the count follows the 4 attention heads.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionBias);
  EXPECT_FALSE(c.mlpBias);
  EXPECT_EQ(c.resolvedHeadDimensions(), 16);
  // These three are optionals; the condition is false only when none of them holds a value.
  EXPECT_FALSE(c.headDimensions || c.ropeScaling || c.maxPositionEmbeddings);
  // A given "head_dim" wins over the quotient 64 / 4 = 16.
  const auto given = Olmo2Configuration::decode(withMembers(olmo2Required, R"({"head_dim": 32, "rope_scaling":
      {"type": "linear", "factor": 2.0}, "max_position_embeddings": 64})"));
  EXPECT_EQ(given.resolvedHeadDimensions(), 32);
  EXPECT_EQ(given.maxPositionEmbeddings, 64);
  ASSERT_TRUE(given.ropeScaling);
  EXPECT_EQ(given.ropeScaling->size(), 2u);
  // Nulls one required key at a time and expects the error text to name it, so a key that quietly
  // gained a default would show up here.
  for (const char* key :
       {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads", "rms_norm_eps", "vocab_size"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(errorText<LMCommon::DecodingError>([&] {
                  Olmo2Configuration::decode(withMembers(olmo2Required, "{\"" + std::string(key) + "\": null}"));
                }),
                HasSubstr(key));
  }
  // The integer 1 is not taken as a boolean; decoding fails and names the key.
  EXPECT_THAT(errorText<LMCommon::DecodingError>(
                  [&] { Olmo2Configuration::decode(withMembers(olmo2Required, R"({"mlp_bias": 1})")); }),
              HasSubstr("mlp_bias"));
}

TEST(Olmo2ModuleTree, PostNormalisedBlocksWithFullWidthQueryAndKeyNorms) {
  // Parameters are listed by dotted path, so a count of 0 proves the module or bias was not built.
  // The default configuration ties the head to the embedding, hence no "lm_head.weight".
  const auto tied = parameterShapes(module(olmo("olmo2")));
  EXPECT_EQ(tied.count("lm_head.weight"), 0u);
  EXPECT_EQ(tied.count("model.layers.0.input_layernorm.weight"), 0u);
  EXPECT_EQ(tied.count("model.layers.0.self_attn.q_proj.bias"), 0u);
  EXPECT_EQ(tied.count("model.layers.0.mlp.gate_proj.bias"), 0u);
  // Each block has two norms of the hidden size, named for the sublayer they follow, while
  // "input_layernorm" is absent above.
  EXPECT_EQ(tied.at("model.layers.1.post_attention_layernorm.weight"), (arrays::Shape{64}));
  EXPECT_EQ(tied.at("model.layers.1.post_feedforward_layernorm.weight"), (arrays::Shape{64}));

  const auto untied = parameterShapes(module(olmo("olmo2", R"({"tie_word_embeddings": false, "attention_bias": true,
      "mlp_bias": true})")));
  EXPECT_EQ(untied.at("lm_head.weight"), (arrays::Shape{320, 64}));
  // The two bias switches reach the attention and MLP projections but not the output head.
  EXPECT_EQ(untied.count("lm_head.bias"), 0u);
  for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"})
    EXPECT_EQ(untied.count("model.layers.0.self_attn." + std::string(p) + ".bias"), 1u) << p;
  for (const char* p : {"gate_proj", "up_proj", "down_proj"})
    EXPECT_EQ(untied.count("model.layers.0.mlp." + std::string(p) + ".bias"), 1u) << p;

  // 32 heads of 128 over 8 key/value heads: the norms span whole projections.
  Olmo2Configuration wide = Olmo2Configuration::decode(
      withMembers(olmo2Required, R"({"hidden_size": 4096, "num_attention_heads": 32, "num_key_value_heads": 8})"));
  // Builds one attention module from the layout instead of a whole model. The query norm has 32 x
  // 128 = 4096 weights and the key norm 8 x 128 = 1024; norms taken per head would have 128 each.
  const FamilyAttention attention(wide.layout().attention);
  EXPECT_EQ(attention.child("q_norm")->parameter("weight").shape(), (arrays::Shape{4096}));
  EXPECT_EQ(attention.child("k_norm")->parameter("weight").shape(), (arrays::Shape{1024}));
}

TEST(Olmo2ModuleTree, TheBlockInputReachesAttentionUnnormalised) {
  // The block has no norm in front of its sublayers, and a one-block
  // folder's logits equal the independent pass, which feeds the raw
  // embedding rows to the query, key and value projections.
  auto folder = std::make_unique<TinyModelFolder>([] {
    tinymodel::TinyModelOptions options;
    options.family = tinymodel::Family::olmo2;
    options.layers = 1;
    options.seed = 5;
    return options;
  }());
  TextModelFactory f;
  auto context = f.load(folder->path());
  const std::vector<std::int32_t> prompt = {3, 9, 27, 81};
  // One row of logits per prompt position, computed from the folder's files apart from the model
  // under test.
  const auto expected = referenceLogits(folder->path(), prompt);
  // A null cache runs the whole prompt in one pass. The result is flattened, so position t and
  // token v sit at t times the row length plus v, the index used in the loop below.
  const std::vector<float> logits = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  double worst = 0;
  for (std::size_t t = 0; t < prompt.size(); ++t)
    for (std::size_t v = 0; v < expected[t].size(); ++v)
      worst = std::max(worst, std::abs(logits[t * expected[t].size() + v] - expected[t][v]));
  // The bound is absolute and applies to the worst entry over all positions; a norm placed before
  // attention would change the projections' input and with it the logits.
  EXPECT_LE(worst, 1e-3);

  EXPECT_EQ(parameterShapes(dynamic_cast<const arrays::nn::Module&>(*context.model))
                .count("model.layers.0.input_layernorm.weight"),
            0u);
}

TEST(OlmoSanitising, RotaryBuffersDroppedAndTheHeadOnlyWhenTied) {
  // One weight that is kept in each case, one that depends on tying, and one rotary buffer that is
  // dropped either way. Its length 8 is half of the 16 features per head.
  const LMCommon::WeightMap checkpoint = {
      {"model.embed_tokens.weight", arrays::ones({320, 64}, arrays::Dtype::Float32)},
      {"lm_head.weight", arrays::ones({320, 64}, arrays::Dtype::Float32)},
      {"model.layers.0.self_attn.rotary_emb.inv_freq", arrays::ones({8}, arrays::Dtype::Float32)},
  };
  const std::set<std::string> withHead = {"model.embed_tokens.weight", "lm_head.weight"};
  const std::set<std::string> withoutHead = {"model.embed_tokens.weight"};
  // The families have opposite defaults: OLMo 2 ties its head and drops the weight, OLMo 3 keeps
  // it. Each is then run with the flag reversed, which shows that the flag decides and not the
  // family.
  EXPECT_EQ(sanitizedKeys(olmo("olmo2")->sanitize(checkpoint)), withoutHead);
  EXPECT_EQ(sanitizedKeys(olmo("olmo2", R"({"tie_word_embeddings": false})")->sanitize(checkpoint)), withHead);
  EXPECT_EQ(sanitizedKeys(olmo("olmo3")->sanitize(checkpoint)), withHead);
  EXPECT_EQ(sanitizedKeys(olmo("olmo3", R"({"tie_word_embeddings": true})")->sanitize(checkpoint)), withoutHead);
}

TEST(Olmo3Configuration, LayerKindsFollowTheListOrTheDefaultPattern) {
  const auto c = Olmo3Configuration::decode(PlainValue::parse(olmo3Required));
  ASSERT_EQ(c.layerTypes.size(), 16u);
  // Without "layer_types" each fourth layer is full: 3, 7, 11 and 15 of the sixteen.
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(c.layerTypes[i], i % 4 == 3 ? "full_attention" : "sliding_attention") << i;
  // Both indices name the first layer of their kind, here 3 for full and 0 for sliding.
  EXPECT_EQ(c.fullIndex(), 3);
  EXPECT_EQ(c.slidingIndex(), 0);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(parameterShapes(module(olmo("olmo3"))).at("lm_head.weight"), (arrays::Shape{320, 64}));

  const auto allFull = Olmo3Configuration::decode(
      withMembers(olmo3Required, R"({"num_hidden_layers": 2, "layer_types": ["full_attention", "full_attention"]})"));
  // With no sliding layer the index falls back to 0, which is a full layer here. A result of 0
  // therefore does not prove that a sliding layer exists; isSliding answers that.
  EXPECT_EQ(allFull.slidingIndex(), 0);
  EXPECT_EQ(allFull.fullIndex(), 0);
  EXPECT_FALSE(allFull.isSliding(0));
  EXPECT_FALSE(allFull.isSliding(1));

  // Another spelling of a sliding layer is sliding everywhere, the index of
  // the mask's cache included.
  const auto spelled = Olmo3Configuration::decode(withMembers(
      olmo3Required,
      R"({"num_hidden_layers": 3, "layer_types": ["full_attention", "sliding_window", "sliding_attention"]})"));
  EXPECT_TRUE(spelled.isSliding(1));
  // Layer 1 carries the other spelling. A search for "sliding_attention" alone would answer 2 and
  // pick another layer's cache.
  EXPECT_EQ(spelled.slidingIndex(), 1);
  EXPECT_EQ(spelled.fullIndex(), 0);

  for (const char* key : {"max_position_embeddings", "sliding_window"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(errorText<LMCommon::DecodingError>([&] {
                  Olmo3Configuration::decode(withMembers(olmo3Required, "{\"" + std::string(key) + "\": null}"));
                }),
                HasSubstr(key));
  }
}

TEST(Olmo3ModuleTree, SlidingLayersUseAPlainRotationAndRotatingCaches) {
  const auto model = olmo("olmo3", R"({"rope_scaling": {"type": "linear", "factor": 4.0}})");
  // Layer 0 is sliding and layer 3 is the first full one under the default pattern. The pointers
  // borrow from the model, and a rotary layer of another type would give null and stop at the
  // assertions.
  const auto* sliding = dynamic_cast<const LMCommon::RoPE*>(&attentionOf(model, 0).rope());
  const auto* full = dynamic_cast<const LMCommon::RoPE*>(&attentionOf(model, 3).rope());
  ASSERT_NE(sliding, nullptr);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(sliding->scale(), 1.0f);
  // Linear scaling by 4 turns into a position scale of 1 / 4 = 0.25 on full layers only; sliding
  // layers keep 1.
  EXPECT_EQ(full->scale(), 0.25f);

  auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 16u);
  // A sliding layer's cache is bounded by the window of 4, while a full layer's cache reports no
  // bound.
  EXPECT_EQ(caches[0]->maxSize(), std::optional<std::int64_t>(4));
  EXPECT_EQ(caches[3]->maxSize(), std::nullopt);

  EXPECT_THROW(olmo("olmo3", R"({"sliding_window": 0})"), LMCommon::ModelFactoryError);
}

// A list that spells its sliding layers "sliding_window" after a full first
// layer runs, past the window and through its caches, as the same model
// written with "sliding_attention".
TEST(Olmo3ModuleTree, AnotherSpellingOfSlidingLayersAfterAFullOneGivesTheSameOutput) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::olmo3;
  options.layers = 3;
  options.seed = 9;
  // Both folders come from the same options and seed, so after the merges below only the spelling
  // in "layer_types" tells them apart.
  TinyModelFolder written(options), spelled(options);
  mergeIntoConfig(written.path(), R"({"layer_types": ["full_attention", "sliding_attention", "sliding_attention"]})");
  mergeIntoConfig(spelled.path(), R"({"layer_types": ["full_attention", "sliding_window", "sliding_window"]})");
  TextModelFactory f;
  auto a = f.load(written.path());
  auto b = f.load(spelled.path());
  std::vector<std::int32_t> tokens;
  // Gives 13 different token ids: 5, 34, 63 and so on up to 295, then 24 and 53 after the wrap at
  // 300.
  for (int i = 0; i < 13; ++i) tokens.push_back((i * 29 + 5) % 300);
  // Each model needs its own caches, since a pass adds its tokens to them and the later steps
  // build on that.
  auto cachesA = a.model->newCache(nullptr);
  auto cachesB = b.model->newCache(nullptr);
  EXPECT_EQ(cachesB[1]->maxSize(), std::optional<std::int64_t>(4));
  // A prefill of 6, then one token at a time well past the window of 4.
  const std::vector<std::int32_t> head(tokens.begin(), tokens.begin() + 6);
  // Equality is exact because weights and arithmetic are the same; any difference would mean the
  // spelling led to another mask or cache. The prefill of 6 already exceeds the window.
  EXPECT_EQ(largestDifference(a.model->callAsFunction(tokenArray(head), &cachesA),
                              b.model->callAsFunction(tokenArray(head), &cachesB)),
            0.0f);
  // Runs positions 6 to 12 in order, feeding both models the same single token so that their
  // caches stay in step.
  for (std::size_t t = 6; t < tokens.size(); ++t)
    EXPECT_EQ(largestDifference(a.model->callAsFunction(tokenArray({tokens[t]}), &cachesA),
                                b.model->callAsFunction(tokenArray({tokens[t]}), &cachesB)),
              0.0f)
        << "position " << t;
  // Two equal outputs could still both be wrong, so the respelled model is also held against the
  // independent pass, this time without caches.
  const auto expected = referenceLogits(spelled.path(), tokens);
  const std::vector<float> full = logitValues(b.model->callAsFunction(tokenArray(tokens), nullptr));
  double worst = 0;
  for (std::size_t t = 0; t < tokens.size(); ++t)
    for (std::size_t v = 0; v < expected[t].size(); ++v)
      worst = std::max(worst, std::abs(full[t * expected[t].size() + v] - expected[t][v]));
  EXPECT_LE(worst, 1e-3);
}

TEST(OlmoRefusals, DegenerateSizesAndShortLayerListsFailAtCreationNamingTheKey) {
  struct Case {
    const char* family;
    const char* patch;
    const char* key;
  };
  // Three key/value heads cannot divide the 4 query heads. The short list appears twice because
  // the message must state both its 2 entries and the base's 16 layers.
  const Case cases[] = {
      {"olmo2", R"({"vocab_size": 0})", "vocab_size"},
      {"olmo2", R"({"num_attention_heads": 0})", "num_attention_heads"},
      {"olmo2", R"({"num_hidden_layers": -1})", "num_hidden_layers"},
      {"olmo2", R"({"num_key_value_heads": 3})", "num_key_value_heads"},
      {"olmo3", R"({"vocab_size": -4})", "vocab_size"},
      {"olmo3", R"({"num_attention_heads": 0})", "num_attention_heads"},
      {"olmo3", R"({"num_hidden_layers": -1})", "num_hidden_layers"},
      {"olmo3", R"({"layer_types": ["full_attention", "sliding_attention"]})", "layer_types has 2 entries"},
      {"olmo3", R"({"layer_types": ["full_attention", "sliding_attention"]})", "num_hidden_layers is 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.patch);
    // The key is matched as a part of the message, so the wording around it may change but the
    // offending name may not go missing.
    EXPECT_THAT(errorText<ModelFactoryError>([&] { olmo(c.family, c.patch); }), HasSubstr(c.key));
  }
}
