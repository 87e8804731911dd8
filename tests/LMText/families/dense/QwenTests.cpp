/*
 * Exercises the decoding, model construction, weight sanitizing and registration of two related
 * decoder families. A test starts from a small JSON config, overrides a few top-level keys, and
 * either decodes it and constructs the model directly or sends the dumped text through the type
 * registry. Without loading weights, it can then read parameter shapes, rotary settings and
 * surviving weight keys. Only the last test loads a model from a folder, to compare logits with a
 * product computed by hand. The helpers share no state, so the tests do not depend on their order.
 */
#include "DenseModelTestSupport.hpp"

#include <LMText/families/reranking/JinaReranker.hpp>
#include <LMText/registry/LLMTypeRegistry.hpp>
#include <LMText/families/dense/Qwen2.hpp>
#include <LMText/families/dense/Qwen3.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::DecodingError;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;

namespace {

// Qwen2-0.5B's attention shape (D = 896 / 14 = 64), two small layers.
PlainValue qwen2Config(const std::string& extra = "{}") {
  // "head_dim", "rope_theta" and the tie and bias flags are left out on purpose, so tests can
  // observe the defaults. With 2 key/value heads of 64, those projections are 128 wide against 896
  // for the queries, so a mix-up shows in the shapes.
  PlainValue json = PlainValue::parse(R"({"hidden_size": 896, "num_hidden_layers": 2, "intermediate_size": 128,
    "num_attention_heads": 14, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 320})");
  const PlainValue additions = PlainValue::parse(extra);
  // An override replaces the whole top-level value and nested objects are not merged. A key absent
  // from the base is added.
  for (const auto& [key, value] : additions.items()) json[key] = value;
  return json;
}

// A head_dim (32) that is not hidden_size / heads (16).
PlainValue qwen3Config(const std::string& extra = "{}") {
  // 4 heads of 32 make the queries 128 wide, twice hidden_size, so a projection sized from
  // hidden_size by mistake cannot pass the shape checks.
  PlainValue json = PlainValue::parse(R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "rms_norm_eps": 1e-6,
    "vocab_size": 320})");
  const PlainValue additions = PlainValue::parse(extra);
  for (const auto& [key, value] : additions.items()) json[key] = value;
  return json;
}

// Copies the shapes into a map so that tests can use at() for a required parameter, which throws
// when the key is missing, and count() for one that must not exist.
std::map<std::string, arrays::Shape> shapes(const arrays::nn::Module& model) {
  std::map<std::string, arrays::Shape> out;
  for (const auto& [key, array] : model.flattenedParameters()) out[key] = array.shape();
  return out;
}

// Callers compare the result with lists written in key order, so this relies on the weight map
// iterating in that order, whatever order it was filled in.
std::vector<std::string> qwenKeysOf(const LMCommon::WeightMap& weights) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : weights) keys.push_back(key);
  return keys;
}

// Reads the first layer only. The static casts are unchecked and hold only for models built on the
// dense classes, while the final cast throws std::bad_cast if the layer uses another kind of
// position encoding. The reference points into the model, which must outlive it.
const LMCommon::RoPE& plainRope(const DenseDecoderModel& model) {
  const auto& inner = static_cast<const DenseModelInner&>(*model.child("model"));
  const auto& attention = static_cast<const DenseAttention&>(*inner.layers().front()->child("self_attn"));
  return dynamic_cast<const LMCommon::RoPE&>(attention.rope());
}

// Turns an expected exception into its text, so one comparison covers both success and failure.
// Only E is caught: any other exception type escapes and fails the test. E must be named by the
// caller, while F is deduced.
template <class E, class F>
std::string qwenFailure(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

// The creator takes the config as JSON text, hence the dump. An unregistered type name throws
// std::out_of_range from at().
std::shared_ptr<LMCommon::LanguageModel> createQwen(const std::string& modelType, const PlainValue& config) {
  return LLMTypeRegistry::creators().at(modelType)(config.dump());
}

}  // namespace

TEST(Qwen2Configuration, AbsentKeysTakeTheFamilyDefaults) {
  const Qwen2Configuration c = Qwen2Configuration::decode(qwen2Config());
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FALSE(c.ropeTraditional || c.tieWordEmbeddings || c.ropeScaling);
  EXPECT_EQ(c.resolvedHeadDimensions(), 64);
  // The head is always hidden_size / num_attention_heads: "head_dim" and
  // the biases are not read.
  PlainValue withHead = qwen2Config();
  // 32 differs from the derived 64, so the assertion below would notice if the key were read.
  withHead["head_dim"] = 32;
  withHead["attention_bias"] = true;
  const Qwen2Configuration ignoring = Qwen2Configuration::decode(withHead);
  EXPECT_EQ(ignoring.resolvedHeadDimensions(), 64);
  EXPECT_FALSE(ignoring.attentionBias);

  // Unlike Llama, the key/value head count has no default.
  PlainValue json = qwen2Config();
  json.erase("num_key_value_heads");
  EXPECT_THROW(Qwen2Configuration::decode(json), DecodingError);
  // The number 1 is not accepted in place of a boolean.
  EXPECT_THROW(Qwen2Configuration::decode(qwen2Config(R"({"rope_traditional": 1})")), DecodingError);
}

TEST(Qwen2Model, BuildsBiasedQueryKeyValueProjectionsAndItsOwnHead) {
  const Qwen2Model model(Qwen2Configuration::decode(qwen2Config()));
  const auto s = shapes(model);
  const std::string p = "model.layers.1.self_attn.";
  // Shapes are {output, input}: 14 heads * 64 = 896 for queries and 2 * 64 = 128 for keys and
  // values.
  EXPECT_EQ(s.at(p + "q_proj.weight"), (arrays::Shape{896, 896}));
  EXPECT_EQ(s.at(p + "q_proj.bias"), (arrays::Shape{896}));
  EXPECT_EQ(s.at(p + "k_proj.weight"), (arrays::Shape{128, 896}));
  EXPECT_EQ(s.at(p + "k_proj.bias"), (arrays::Shape{128}));
  EXPECT_EQ(s.at(p + "v_proj.bias"), (arrays::Shape{128}));
  EXPECT_EQ(s.at("lm_head.weight"), (arrays::Shape{320, 896}));
  for (const char* absent : {"model.layers.1.self_attn.o_proj.bias", "model.layers.1.mlp.gate_proj.bias",
                             "model.layers.1.mlp.down_proj.bias", "model.layers.1.mlp.up_proj.bias", "lm_head.bias"})
    EXPECT_FALSE(s.count(absent)) << absent;
  // One entry per layer, so two layers with 2 key/value heads give {2, 2}.
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(model.loraLayers().size(), 2u);
  EXPECT_FLOAT_EQ(plainRope(model).base(), 1000000.0f);
  EXPECT_FALSE(plainRope(model).traditional());

  // With tied embeddings the model has no separate head parameter at all.
  const Qwen2Model tied(Qwen2Configuration::decode(qwen2Config(R"({"tie_word_embeddings": true})")));
  EXPECT_FALSE(shapes(tied).count("lm_head.weight"));
}

TEST(Qwen2Model, OnlyAnExplicitLinearTypeScalesPositions) {
  struct Case {
    const char* scaling;
    float scale;
  };
  // The scale is 1 / factor: 4 gives 0.25 and 2.5 gives 0.4. A one-element list is read as its
  // element, and true as 1. The last three rows stay at 1 because the "type" key is missing, names
  // another method, or comes without a factor.
  const Case cases[] = {
      {R"({"type": "linear", "factor": 4})", 0.25f},
      {R"({"type": "linear", "factor": 2.5})", 0.4f},
      {R"({"type": "linear", "factor": [2]})", 0.5f},
      {R"({"type": "linear", "factor": true})", 1.0f},
      {R"({"rope_type": "linear", "factor": 4})", 1.0f},
      {R"({"type": "yarn", "factor": 4})", 1.0f},
      {R"({"type": "linear"})", 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling);
    const Qwen2Model model(
        Qwen2Configuration::decode(qwen2Config(std::string(R"({"rope_scaling": )") + c.scaling + "}")));
    EXPECT_FLOAT_EQ(plainRope(model).scale(), c.scale);
  }
  for (const char* unreadable : {R"({"type": "linear", "factor": "4"})", R"({"type": "linear", "factor": [2, 3]})"}) {
    // Decoding sits outside the lambda because it must succeed: the bad factor is kept as it is
    // and refused only when the model is constructed.
    const auto configuration =
        Qwen2Configuration::decode(qwen2Config(std::string(R"({"rope_scaling": )") + unreadable + "}"));
    EXPECT_THAT(qwenFailure<ModelFactoryError>([&] { Qwen2Model model(configuration); }),
                testing::HasSubstr("ropeScaling.factor must be a float"))
        << unreadable;
  }
}

TEST(Qwen2Model, SanitizeDropsATiedHeadAndRotaryFrequencies) {
  // Sanitizing is judged by keys alone here, so one dummy array serves for all entries.
  const arrays::Array x = arrays::zeros({1});
  const LMCommon::WeightMap weights = {{"model.layers.0.self_attn.rotary_emb.inv_freq", x},
                                       {"model.layers.0.self_attn.q_proj.bias", x},
                                       {"lm_head.weight", x},
                                       {"lm_head.biases", x}};
  // "lm_head.biases" goes as well, so a tied model drops more than the exact key "lm_head.weight".
  EXPECT_EQ(
      qwenKeysOf(
          Qwen2Model(Qwen2Configuration::decode(qwen2Config(R"({"tie_word_embeddings": true})"))).sanitize(weights)),
      (std::vector<std::string>{"model.layers.0.self_attn.q_proj.bias"}));
  // Untied, both head entries survive, but the rotary frequencies are still dropped.
  EXPECT_EQ(qwenKeysOf(Qwen2Model(Qwen2Configuration::decode(qwen2Config())).sanitize(weights)),
            (std::vector<std::string>{"lm_head.biases", "lm_head.weight", "model.layers.0.self_attn.q_proj.bias"}));
}

TEST(Qwen2Model, RegisteredAsQwen2AndAcereasonWithTheDefaultConventions) {
  for (const char* type : {"qwen2", "acereason"}) {
    SCOPED_TRACE(type);
    auto model = createQwen(type, qwen2Config());
    auto* qwen2 = dynamic_cast<Qwen2Model*>(model.get());
    // The cast gives null if the registry built another class, and the assertion stops the test
    // before the pointer is used.
    ASSERT_NE(qwen2, nullptr);
    EXPECT_FALSE(qwen2->toolCallFormat());
    EXPECT_FALSE(qwen2->reasoningConfig());
  }
  // A system-refusing template does not change the generator: Qwen2 keeps
  // the default one without probing.
  ScratchFolder folder;
  folder.write("tokenizer.json", tinyTokenizerJSON());
  folder.write("tokenizer_config.json",
               PlainValue{{"chat_template", "{{ raise_exception('no system role') }}"}}.dump());
  auto generator =
      Qwen2Model(Qwen2Configuration::decode(qwen2Config())).messageGenerator(FolderTokenizer(folder.path()));
  EXPECT_TRUE(std::dynamic_pointer_cast<const LMCommon::DefaultMessageGenerator>(generator));
  EXPECT_FALSE(std::dynamic_pointer_cast<const LMCommon::NoSystemMessageGenerator>(generator));

  // Sizes no model can be built from are refused at creation.
  for (const char* extra : {R"({"num_attention_heads": 0})", R"({"vocab_size": 0})", R"({"num_hidden_layers": -1})"}) {
    SCOPED_TRACE(extra);
    // These values are well-formed integers, so the expected error is the factory's and not a
    // DecodingError.
    EXPECT_THROW(createQwen("qwen2", qwen2Config(extra)), ModelFactoryError);
  }
}

TEST(Qwen3Configuration, HeadDimIsRequiredAndAbsentKeysTakeTheFamilyDefaults) {
  PlainValue json = qwen3Config();
  json.erase("head_dim");
  // A plain EXPECT_THROW could not inspect the error's kind and key. FAIL() returns from the test
  // without throwing, so the handler below cannot swallow it.
  try {
    Qwen3Configuration::decode(json);
    FAIL() << "decoded without head_dim";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(e.missingKey(), "head_dim");
  }

  const Qwen3Configuration c = Qwen3Configuration::decode(qwen3Config());
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FALSE(c.tieWordEmbeddings || c.ropeScaling);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(c.ropeTraditional || c.attentionBias || c.mlpBias);
}

TEST(Qwen3Model, HeadDimSizesTheProjectionsAndNormsWithoutBiases) {
  const Qwen3Model model(Qwen3Configuration::decode(qwen3Config()));
  const auto s = shapes(model);
  const std::string p = "model.layers.0.self_attn.";
  // Queries are 4 * 32 = 128 wide, keys and values 2 * 32 = 64, and the output projection maps 128
  // back to 64. The norms have 32 entries because they act on a single head.
  EXPECT_EQ(s.at(p + "q_proj.weight"), (arrays::Shape{128, 64}));
  EXPECT_EQ(s.at(p + "k_proj.weight"), (arrays::Shape{64, 64}));
  EXPECT_EQ(s.at(p + "v_proj.weight"), (arrays::Shape{64, 64}));
  EXPECT_EQ(s.at(p + "o_proj.weight"), (arrays::Shape{64, 128}));
  EXPECT_EQ(s.at(p + "q_norm.weight"), (arrays::Shape{32}));
  EXPECT_EQ(s.at(p + "k_norm.weight"), (arrays::Shape{32}));
  EXPECT_EQ(s.at("lm_head.weight"), (arrays::Shape{320, 64}));
  for (const auto& [key, shape] : s) EXPECT_FALSE(key.ends_with(".bias")) << key;
  const auto& attention = static_cast<const DenseAttention&>(
      *static_cast<const DenseModelInner&>(*model.child("model")).layers()[0]->child("self_attn"));
  // The scale follows the explicit head size: 1 / sqrt(32) is about 0.177, where hidden_size /
  // heads = 16 would give 0.25.
  EXPECT_FLOAT_EQ(attention.scale(), 1.0f / std::sqrt(32.0f));
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(model.loraLayers().size(), 2u);
}

TEST(Qwen3Model, RopeScalingIsValidatedBeforeTheModelIsBuilt) {
  struct Case {
    const char* scaling;
    const char* failure;
  };
  const Case cases[] = {
      {R"({"rope_type": "yarn", "factor": 4.0, "original_max_position_embeddings": 32768})", "no error"},
      {R"({"type": "linear", "factor": 2.0})", "no error"},
      {R"({"type": 5})", "Invalid model configuration: Qwen3Configuration.rope_scaling: type must be a string"},
      {R"({"type": "linear", "factor": "2"})",
       "Invalid model configuration: Qwen3Configuration.rope_scaling: factor must be numeric"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling);
    // The whole path from text to model runs inside the lambda, so the message is the one a caller
    // of the registry gets. A DecodingError would not be caught here.
    EXPECT_EQ(qwenFailure<ModelFactoryError>(
                  [&] { createQwen("qwen3", qwen3Config(std::string(R"({"rope_scaling": )") + c.scaling + "}")); }),
              c.failure);
  }
}

TEST(Qwen3Model, ConventionsSanitizingAndTheRankerArchitecture) {
  auto model =
      createQwen("qwen3", qwen3Config(R"({"tie_word_embeddings": true, "architectures": ["Qwen3ForCausalLM"]})"));
  auto* qwen3 = dynamic_cast<Qwen3Model*>(model.get());
  ASSERT_NE(qwen3, nullptr);
  EXPECT_FALSE(qwen3->toolCallFormat());
  // Must be an ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(qwen3->reasoningConfig());
  EXPECT_EQ(*qwen3->reasoningConfig(), LMCommon::QwenReasoningProtocol::qwen3());
  EXPECT_EQ(qwen3->reasoningConfig()->budgetTransition->beforeEndDelimiter,
            "\n\n Considering the limited time by the user, I have to give the solution based on the thinking "
            "directly now.\n");

  // Only a tied head's weights go; rotary frequencies are left to the loader.
  const arrays::Array x = arrays::zeros({1});
  const LMCommon::WeightMap weights = {{"model.layers.0.self_attn.rotary_emb.inv_freq", x}, {"lm_head.weight", x}};
  EXPECT_EQ(qwenKeysOf(qwen3->sanitize(weights)),
            (std::vector<std::string>{"model.layers.0.self_attn.rotary_emb.inv_freq"}));
  // An untied model removes nothing, so the input keys come back unchanged.
  EXPECT_EQ(qwenKeysOf(Qwen3Model(Qwen3Configuration::decode(qwen3Config())).sanitize(weights)), qwenKeysOf(weights));

  // "JinaForRanking" among the names makes the listwise reranker.
  auto ranker = createQwen("qwen3", qwen3Config(R"({"architectures": ["Qwen3ForCausalLM", "JinaForRanking"]})"));
  EXPECT_NE(dynamic_cast<LMText::JinaRerankerModel*>(ranker.get()), nullptr);
}

TEST(Qwen3ModelInner, StandsOnItsOwnAndGivesTheHiddenStatesTheHeadReads) {
  const Qwen3ModelInner alone(Qwen3Configuration::decode(qwen3Config()));
  EXPECT_EQ(alone.layers().size(), 2u);
  EXPECT_EQ(alone.embedTokens()->parameter("weight").shape(), (arrays::Shape{320, 64}));
  // 4 attention heads cannot be shared evenly among 3 key/value heads.
  EXPECT_THROW(Qwen3ModelInner(Qwen3Configuration::decode(qwen3Config(R"({"num_key_value_heads": 3})"))),
               ModelFactoryError);

  // In a loaded model, the logits are the inner part's hidden states times
  // the transposed head.
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::qwen3;
  // Untied, so that "lm_head" exists as a child whose weight can be read below.
  options.tieWordEmbeddings = false;
  options.headDimensions = 32;
  TinyModelFolder folder(options);
  TextModelFactory f;
  auto context = f.load(folder.path());
  // This reference points into the loaded context, which has to stay alive for the rest of the
  // test.
  auto& model = dynamic_cast<Qwen3Model&>(*context.model);
  const auto inner = std::dynamic_pointer_cast<Qwen3ModelInner>(model.child("model"));
  ASSERT_NE(inner, nullptr);
  const arrays::Array tokens = tokenArray({1, 2, 3});
  const arrays::Array h = (*inner)(tokens, nullptr);
  ASSERT_EQ(h.shape(), (arrays::Shape{1, 3, 64}));
  const arrays::Array head = model.child("lm_head")->parameter("weight");
  // The head is stored as {vocabulary, 64}, so it is transposed to multiply hidden states of {1,
  // 3, 64}, giving one score per vocabulary entry for each of the three tokens.
  const std::vector<float> expected = logitValues(arrays::matmul(h, arrays::transpose(head)));
  const std::vector<float> logits = logitValues(model.callAsFunction(tokens, nullptr));
  ASSERT_EQ(logits.size(), expected.size());
  // The sizes were asserted equal first, so indexing both vectors is valid. The tolerance allows
  // for rounding differences between the two computations.
  for (std::size_t i = 0; i < logits.size(); ++i) ASSERT_NEAR(logits[i], expected[i], 1e-4f) << i;
}
