/*
 * Checks the Llama family from its JSON configuration up to token generation. The configuration
 * and model tests start from one small base config, lay a few JSON members over it, then decode it
 * and in some cases build a model from it. Bad input can be stopped at three stages, and the tests
 * keep them apart: decoding throws DecodingError, while validate() and the model constructor throw
 * ModelFactoryError. The end-to-end tests instead write a tiny model folder to disk, load it
 * through TextModelFactory and run greedy generation on it.
 */
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/dense/Llama.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/input/UserInput.hpp>

#include <tinymodel/TinyTokenizer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <cmath>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::DecodingError;
using LMCommon::PlainValue;
using LMCommon::ToolCallFormat;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// Holds just the keys the tests treat as given; head_dim, num_key_value_heads, rope_theta and the
// rest are left out so that their defaults show. Several expected numbers below derive from these
// sizes.
PlainValue llamaConfig() {
  return PlainValue::parse(R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
    "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 320})");
}

// Members are replaced at the top level and not merged deeper, so a rope_scaling passed here
// stands as the whole map. An empty object leaves the base config unchanged.
LlamaConfiguration decodeWith(const std::string& extra) {
  PlainValue json = llamaConfig();
  const PlainValue additions = PlainValue::parse(extra);
  for (const auto& [key, value] : additions.items()) json[key] = value;
  return LlamaConfiguration::decode(json);
}

// Turns the outcome into text so that a table can hold accepted and refused cases side by side. An
// exception of another type is not caught and fails the calling test.
std::string decodingFailure(const std::string& extra) {
  try {
    decodeWith(extra);
  } catch (const DecodingError& e) {
    return e.description();
  }
  return "no error";
}

TinyModelOptions tinyLlama(WeightFormat format, std::uint64_t seed = 11) {
  TinyModelOptions options;
  options.format = format;
  options.seed = seed;
  return options;
}

}  // namespace

TEST(LlamaConfiguration, AbsentKeysTakeTheFamilyDefaults) {
  const LlamaConfiguration c = decodeWith("{}");
  EXPECT_EQ(c.kvHeads, 4);
  // With no head_dim the width comes from the sizes: 64 / 4 = 16.
  EXPECT_EQ(c.resolvedHeadDimensions(), 16);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.ropeTraditional || c.attentionBias || c.mlpBias);
  // These are optionals, so the check is that they are empty. headDimensions stays unset even
  // though resolvedHeadDimensions() returns 16; the derived value is not written back.
  EXPECT_FALSE(c.ropeScaling || c.modelType || c.maxPositionEmbeddings || c.headDimensions);

  // A given head_dim is used as it stands, even when it does not multiply
  // back to the hidden size.
  EXPECT_EQ(decodeWith(R"({"head_dim": 32})").resolvedHeadDimensions(), 32);
}

TEST(LlamaConfiguration, MissingRequiredKeyAndWrongTypeFailDecoding) {
  PlainValue json = llamaConfig();
  json.erase("vocab_size");
  try {
    LlamaConfiguration::decode(json);
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(e.missingKey(), "vocab_size");
  }
  // A default covers an absent key, not a present one of the wrong type: the string "yes" is not
  // taken as a boolean.
  EXPECT_THROW(decodeWith(R"({"tie_word_embeddings": "yes"})"), DecodingError);
}

// The limit is the range of a 32-bit float, about 3.4028e38 either way. 1e39 and -3.5e38 are
// finite as doubles but would overflow once narrowed, so they are refused just as NaN is.
TEST(LlamaConfiguration, NonFiniteOrOutOfRangeNumbersAreRefusedWithTheirKey) {
  // config.json is read as JSON5, where NaN and Infinity are numbers.
  for (const char* bad : {"NaN", "Infinity", "-Infinity", "1e39", "-3.5e38"}) {
    for (const char* key : {"rope_theta", "rms_norm_eps"}) {
      SCOPED_TRACE(std::string(key) + " " + bad);
      PlainValue json = llamaConfig();
      // The value is parsed by the JSON5 reader and set directly, because decodeWith reads its
      // text with PlainValue::parse.
      json[key] = LMCommon::JSON5Reader::parse(bad);
      try {
        LlamaConfiguration::decode(json);
        ADD_FAILURE() << "decoded";
      } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(e.codingPath(), std::vector<std::string>{key});
      }
    }
  }
  // Just inside the float range, so a large value is not refused merely for its size.
  EXPECT_FLOAT_EQ(decodeWith(R"({"rope_theta": 3.0e38})").ropeTheta, 3.0e38f);

  // Numbers the rotary layer cannot use stop the build and name their key.
  const std::pair<const char*, const char*> unusable[] = {
      {R"({"rope_theta": 0})", "rope_theta"},
      {R"({"rope_theta": -10000})", "rope_theta"},
      {R"({"rope_scaling": {"type": "linear", "factor": NaN}})", "rope_scaling.factor"},
      {R"({"rope_scaling": {"rope_type": "llama3", "factor": 8, "low_freq_factor": Infinity, "high_freq_factor": 4,
           "original_max_position_embeddings": 64}})",
       "rope_scaling.low_freq_factor"},
  };
  for (const auto& [extra, key] : unusable) {
    SCOPED_TRACE(extra);
    PlainValue json = llamaConfig();
    const PlainValue additions = LMCommon::JSON5Reader::parse(extra);
    for (const auto& [name, value] : additions.items()) json[name] = value;
    // Decoding stands outside the errorText call and has to succeed for these cases. The refusal
    // must come from the LlamaModel constructor, as a ModelFactoryError that names the full key
    // path.
    const LlamaConfiguration configuration = LlamaConfiguration::decode(json);
    EXPECT_THAT(errorText<LMCommon::ModelFactoryError>([&] { LlamaModel model(configuration); }),
                testing::HasSubstr(key));
  }

  // Loading a folder whose config.json holds one fails and names the key.
  TinyModelFolder folder(tinyLlama(WeightFormat::float32));
  PlainValue config = LMCommon::JSON5Reader::readFile(folder.path() / "config.json");
  std::string text = config.dump();
  const std::string key = "\"rope_theta\":";
  const auto at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  // Replaces the text between the colon and the next comma or closing brace, which works because
  // the value is a bare number. The edit is made on the dumped text, so the file holds the literal
  // NaN.
  text.replace(at + key.size(), text.find_first_of(",}", at) - at - key.size(), "NaN");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load() reads it.
  std::ofstream(folder.path() / "config.json") << text;
  TextModelFactory f;
  EXPECT_THAT(errorText<std::exception>([&] { f.load(folder.path()); }), testing::HasSubstr("rope_theta"));
}

TEST(LlamaConfiguration, RopeScalingIsCheckedWhileDecoding) {
  struct Case {
    const char* scaling;
    const char* failure;
  };
  // The order of the checks shows in the messages: an empty map is reported for its missing
  // factor, not for its missing type. A type that is not a string, such as 3, passes decoding,
  // whereas an unknown string such as "yarn" is refused.
  const Case cases[] = {
      {R"({"type": "linear"})", "rope_scaling must contain 'factor'"},
      {R"({})", "rope_scaling must contain 'factor'"},
      {R"({"factor": 8.0})", "rope_scaling must contain either 'type' or 'rope_type'"},
      {R"({"factor": 4.0, "type": "yarn"})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3', got 'yarn'"},
      {R"({"factor": 8.0, "rope_type": "llama3", "low_freq_factor": 1.0, "high_freq_factor": 4.0,
           "original_max_position_embeddings": 8192})",
       "no error"},
      {R"({"factor": 2.0, "type": 3})", "no error"},
      {R"({"factor": 2.0, "type": "linear"})", "no error"},
      {"null", "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling);
    EXPECT_EQ(decodingFailure(std::string(R"({"rope_scaling": )") + c.scaling + "}"), c.failure);
  }
  // An explicit null counts as absent and leaves the optional empty, not holding a null or an
  // empty map.
  EXPECT_FALSE(decodeWith(R"({"rope_scaling": null})").ropeScaling);
  // The whole map goes on, extra entries included.
  EXPECT_EQ(decodeWith(R"({"rope_scaling": {"factor": 2.0, "type": "linear", "x": 1}})").ropeScaling->size(), 3u);
}

TEST(LlamaConfiguration, DegenerateSizesAndDynamicRopeAreRefusedAtLoad) {
  // Three key-value heads cannot divide four attention heads evenly. The last hidden size is 2^62,
  // which still fits a signed 64-bit integer but overflows when doubled, so size arithmetic on it
  // has to be guarded.
  for (const char* extra : {R"({"vocab_size": 0})", R"({"num_attention_heads": 0})", R"({"num_hidden_layers": -1})",
                            R"({"num_key_value_heads": 3})", R"({"hidden_size": 4611686018427387904})"}) {
    SCOPED_TRACE(extra);
    // decodeWith runs inside the macro too, but a DecodingError would fail the expectation. These
    // sizes must therefore decode and be refused by validate().
    EXPECT_THROW(decodeWith(extra).validate(), LMCommon::ModelFactoryError);
  }
  // "dynamic" passes the check but no rotary layer of that kind exists: the
  // model is not built.
  const LlamaConfiguration dynamic = decodeWith(R"({"rope_scaling": {"factor": 2.0, "type": "dynamic"}})");
  EXPECT_THAT([&] { LlamaModel model(dynamic); }, testing::Throws<LMCommon::ModelFactoryError>());
}

TEST(LlamaModel, BuildsTheModuleTreeTheCheckpointNames) {
  const LlamaModel tied(decodeWith(R"({"num_key_value_heads": 2})"));
  std::vector<std::string> keys;
  for (const auto& [key, array] : tied.flattenedParameters()) keys.push_back(key);
  EXPECT_THAT(keys, testing::Contains("model.layers.1.self_attn.k_proj.weight"));
  EXPECT_THAT(keys, testing::Contains("model.layers.0.post_attention_layernorm.weight"));
  EXPECT_THAT(keys, testing::Contains("model.norm.weight"));
  // Tied embeddings are the default here, so the output projection has no parameter of its own. A
  // head listed here would be a weight that a tied checkpoint does not supply.
  EXPECT_THAT(keys, testing::Not(testing::Contains("lm_head.weight")));
  EXPECT_THAT(keys, testing::Not(testing::Contains(testing::HasSubstr("bias"))));
  // One entry per layer: two layers with two key-value heads each.
  EXPECT_EQ(tied.kvHeads(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(tied.loraLayers().size(), 2u);

  const LlamaModel separate(decodeWith(R"({"tie_word_embeddings": false, "attention_bias": true, "mlp_bias": true})"));
  keys.clear();
  for (const auto& [key, array] : separate.flattenedParameters()) keys.push_back(key);
  EXPECT_THAT(keys, testing::Contains("lm_head.weight"));
  // The attention and MLP bias flags do not reach the output head, which stays without a bias even
  // when both are set.
  EXPECT_THAT(keys, testing::Not(testing::Contains("lm_head.bias")));
  for (const char* p : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj", "mlp.gate_proj",
                        "mlp.down_proj", "mlp.up_proj"})
    EXPECT_THAT(keys, testing::Contains(std::string("model.layers.0.") + p + ".bias"));
}

// Rotary entries are dropped by name and not by layer: index 3 is removed although the model has
// two layers. Under tying the whole head goes, including lm_head.scales and not just its weight.
TEST(LlamaModel, SanitizeDropsRotaryFrequenciesAndATiedHead) {
  const arrays::Array x = arrays::zeros({1});
  const LMCommon::WeightMap weights = {{"model.layers.3.self_attn.rotary_emb.inv_freq", x},
                                       {"model.layers.0.self_attn.q_proj.weight", x},
                                       {"lm_head.weight", x},
                                       {"lm_head.scales", x},
                                       {"model.embed_tokens.weight", x}};
  // Keeps the iteration order of the map, so the expected lists below rely on keys coming out
  // sorted.
  auto keysOf = [](const LMCommon::WeightMap& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
  };
  EXPECT_EQ(keysOf(LlamaModel(decodeWith("{}")).sanitize(weights)),
            (std::vector<std::string>{"model.embed_tokens.weight", "model.layers.0.self_attn.q_proj.weight"}));
  // With a separate head both lm_head entries must survive, while the rotary frequencies are
  // dropped regardless of tying.
  EXPECT_EQ(keysOf(LlamaModel(decodeWith(R"({"tie_word_embeddings": false})")).sanitize(weights)),
            (std::vector<std::string>{"lm_head.scales", "lm_head.weight", "model.embed_tokens.weight",
                                      "model.layers.0.self_attn.q_proj.weight"}));
}

TEST(LlamaModel, ToolCallFormatFollowsModelTypeVocabularyAndRopeType) {
  struct Case {
    const char* extra;
    std::optional<ToolCallFormat> format;
  };
  // The model type must be llama in either case, and then a large vocabulary or a rope_type of
  // llama3 is enough. The fourth case keeps the base vocabulary of 320 and still matches through
  // rope_type; the third differs just in spelling the key "type" and does not. A large vocabulary
  // does not help "mistral" or a config without a model type.
  const Case cases[] = {
      {R"({"model_type": "Llama", "vocab_size": 128256})", ToolCallFormat::llama3},
      {R"({"model_type": "llama", "vocab_size": 32000})", std::nullopt},
      {R"({"model_type": "llama", "rope_scaling": {"factor": 8, "type": "llama3"}})", std::nullopt},
      {R"({"model_type": "llama", "rope_scaling": {"factor": 8, "rope_type": "llama3"}})", ToolCallFormat::llama3},
      {R"({"model_type": "mistral", "vocab_size": 131072})", std::nullopt},
      {R"({"vocab_size": 128256})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(LlamaModel(decodeWith(c.extra)).toolCallFormat(), c.format);
  }
  EXPECT_FALSE(LlamaModel(decodeWith("{}")).reasoningConfig());
}

TEST(LlamaModel, MessageGeneratorProbesWhetherTheTemplateTakesASystemMessage) {
  const LlamaModel model(decodeWith("{}"));
  // The folder and the tokenizer are both gone when this returns, so the generator handed back
  // must not refer to either of them.
  auto generatorFor = [&](const std::string& chatTemplate) {
    ScratchFolder folder;
    folder.write("tokenizer.json", tinyTokenizerJSON());
    folder.write("tokenizer_config.json", PlainValue{{"chat_template", chatTemplate}}.dump());
    return model.messageGenerator(FolderTokenizer(folder.path()));
  };
  // This template raises an error as soon as it meets a system message, and otherwise prints the
  // same content as the accepting one. The choice of generator thus hangs on that error alone.
  auto refusing = generatorFor(
      "{% for m in messages %}{% if m.role == 'system' %}{{ raise_exception('no system role') }}{% endif %}"
      "{{ m.content }}{% endfor %}");
  EXPECT_TRUE(std::dynamic_pointer_cast<const LMCommon::NoSystemMessageGenerator>(refusing));
  auto accepting = generatorFor("{% for m in messages %}{{ m.content }}{% endfor %}");
  // Both casts are checked, so the result is clear even if one generator type derives from the
  // other.
  EXPECT_FALSE(std::dynamic_pointer_cast<const LMCommon::NoSystemMessageGenerator>(accepting));
  EXPECT_TRUE(std::dynamic_pointer_cast<const LMCommon::DefaultMessageGenerator>(accepting));
}

TEST(LlamaEndToEnd, FactoryLoadsAFolderThatTokenizesPerTheTemplateAndGenerates) {
  using tinymodel::TinyTokenizer;
  TinyModelFolder folder(tinyLlama(WeightFormat::affine4, 3));
  TextModelFactory f;
  auto container = f.loadContainer(folder.path());

  const auto configuration = run(container->configuration());
  // Two tokens end generation: the one closing a turn and the one closing the text. Losing the
  // first would let a chat reply run on past its turn.
  EXPECT_EQ(configuration.eosTokenIds,
            (std::set<LMCommon::TokenID>{TinyTokenizer::idOf(TinyTokenizer::endOfTurnToken),
                                         TinyTokenizer::idOf(TinyTokenizer::endOfTextToken)}));
  EXPECT_FALSE(configuration.toolCallFormat);

  auto input = LMCommon::UserInput::fromChat(
      {LMCommon::Chat::Message::system("be brief"), LMCommon::Chat::Message::user("hello world, how are you?")});
  const auto prompt = ids(run(container->prepare(input)).text.tokens);

  // Written out by hand so that the template is checked against fixed text. It ends with an open
  // assistant header, which is where the model's reply begins.
  const std::string rendered =
      "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nbe brief<|eot_id|>"
      "<|start_header_id|>user<|end_header_id|>\n\nhello world, how are you?<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\n";
  auto tokenizer = run(container->tokenizer());
  std::vector<std::int64_t> expected;
  for (auto id : tokenizer->encode(rendered, false)) expected.push_back(id);
  EXPECT_EQ(prompt, expected);
  // Special tokens are single ids, and byte-level merges apply to the text.
  EXPECT_EQ(prompt.front(), TinyTokenizer::idOf(TinyTokenizer::bosToken));
  // Three headers open for system, user and assistant, but just two turns are closed, since the
  // assistant's turn is left for the model to fill.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), TinyTokenizer::idOf(TinyTokenizer::startHeaderToken)), 3);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), TinyTokenizer::idOf(TinyTokenizer::endOfTurnToken)), 2);
  EXPECT_LT(prompt.size(), rendered.size() - 5 * 17);
  // The decoded text must keep the special tokens, because the rendered string contains them.
  EXPECT_EQ(tokenizer->decode(std::vector<LMCommon::TokenID>(prompt.begin(), prompt.end()), false), rendered);

  const std::vector<std::int32_t> promptIds(prompt.begin(), prompt.end());
  // The model is reached through perform(), and the lambda returns plain token ids, so no
  // reference to the model leaves the container.
  auto generated = run(container->perform(
      [&](LMCommon::LanguageModel& model, const LMCommon::Tokenizer&) { return greedy(model, promptIds, 8); }));
  // greedy returns the new tokens without the prompt, hence exactly the 8 asked for.
  ASSERT_EQ(generated.size(), 8u);
  for (auto id : generated) EXPECT_LT(id, 320);
  // The same folder loaded again generates the same tokens.
  TextModelFactory again;
  auto second = again.load(folder.path());
  // A second factory loads the folder afresh and the model is called directly, so equal tokens
  // show that the output depends on the files and the prompt, not on state kept by the first
  // factory or its container.
  EXPECT_EQ(greedy(*second.model, promptIds, 8), generated);
}

TEST(LlamaEndToEnd, MistralFoldersLoadAsLlama) {
  TinyModelOptions options = tinyLlama(WeightFormat::bfloat16);
  options.modelType = "mistral";
  TinyModelFolder folder(options);
  TextModelFactory f;
  auto context = f.load(folder.path());
  // The cast proves which class was built for the "mistral" type; a successful load alone would
  // not tell.
  EXPECT_NE(dynamic_cast<LlamaModel*>(context.model.get()), nullptr);
  // Three prompt ids give four new ones, a short check that the loaded weights can be run.
  EXPECT_EQ(greedy(*context.model, {1, 2, 3}, 4).size(), 4u);
}
