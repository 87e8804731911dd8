/*
 * Checks which model class a type string and a JSON configuration lead to, which errors come out
 * when they lead to none, and what the list of known repositories holds. The model tests go
 * through one helper that asks the shared type registry and waits for the result, so an exception
 * from decoding or building surfaces in the test itself. The repository test compares the static
 * list with the shared registry, which must know each listed name.
 */
#include "EmbedderTestSupport.hpp"

#include <LMEmbedders/EmbedderRegistry.hpp>
#include <LMEmbedders/EmbedderTypeRegistry.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace EmbedderTesting;
using LMEmbedders::EmbedderTypeRegistry;

namespace {

std::shared_ptr<LMEmbedders::EmbeddingModel> create(const std::string& json, const std::string& type) {
  return run(EmbedderTypeRegistry::shared().createModel(json, type));
}

// For the BERT types the architectures entry decides between a plain encoder and a reranker. The
// match is case-sensitive: "BertForsequenceclassification" still gives BertModel. The type is
// passed separately from the JSON, so nomic_bert builds from an empty object. One xlm-roberta case
// also holds a comment and a trailing comma, which the decoder must accept.
TEST(EmbedderTypeRegistry, EachModelTypeBuildsItsFamilysClass) {
  const std::string lfm2 = R"({"vocab_size": 8, "hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
    "layer_types": ["full_attention"], "mlx": {"head": "embedding"}})";
  const std::string qwen3 = R"({"hidden_size": 8, "num_hidden_layers": 1, "intermediate_size": 8,
    "num_attention_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 8, "num_key_value_heads": 1, "head_dim": 4})";
  struct Case {
    std::string type;
    std::string json;
    std::string className;
  } cases[] = {
      {"bert", R"({"model_type": "bert", "architectures": []})", "BertModel"},
      {"bert", R"({"model_type": "bert", "architectures": ["BertForSequenceClassification"]})",
       "BertSequenceClassificationRerankerModel"},
      {"bert", R"({"model_type": "bert", "architectures": ["BertForsequenceclassification"]})", "BertModel"},
      {"roberta", R"({"model_type": "roberta", "architectures": ["XLMRobertaForSequenceClassification"]})",
       "BertRerankerModel"},
      {"xlm-roberta", R"({"model_type": "xlm-roberta", "architectures": ["XLMRobertaForSequenceClassification"]})",
       "BertRerankerModel"},
      {"xlm-roberta", R"({"model_type": "xlm-roberta", /* a comment */ "architectures": ["XLMRobertaModel"],})",
       "BertModel"},
      {"distilbert", R"({"model_type": "distilbert"})", "DistilBertModel"},
      {"nomic_bert", R"({})", "NomicBertModel"},
      {"qwen3", qwen3, "Qwen3Model"},
      {"lfm2", lfm2, "LFM2BidirectionalModel"},
      {"gemma3", R"({"model_type": "gemma3"})", "EmbeddingGemma"},
      {"gemma3_text", R"({"model_type": "gemma3_text"})", "EmbeddingGemma"},
      {"gemma3n", R"({"text_config": {"model_type": "gemma3n"}})", "EmbeddingGemma"},
  };
  for (const auto& c : cases) EXPECT_EQ(create(c.json, c.type)->typeName(), c.className) << c.type << " " << c.json;

  for (const char* type : {"bert", "roberta", "xlm-roberta", "distilbert", "nomic_bert"})
    EXPECT_TRUE(run(EmbedderTypeRegistry::shared().contains(type))) << type;
}

TEST(EmbedderTypeRegistry, UnknownTypesAndUndecodableConfigurationsBuildNothing) {
  // The try block is written out because the message matters as well as the type. Any other
  // exception type escapes the catch and fails the test.
  try {
    create(R"({"model_type": "llama"})", "llama");
    FAIL() << "a text-generation family was built";
  } catch (const LMCommon::ModelFactoryError& error) {
    EXPECT_STREQ(error.what(), "Unsupported model type: llama");
  }
  // The bert configuration needs its own model_type even though the type is also passed as an
  // argument.
  EXPECT_THROW(create(R"({"architectures": []})", "bert"), LMCommon::DecodingError);
  EXPECT_THROW(create(R"({"model_type": "bert", "hidden_size": "wide"})", "bert"), LMCommon::DecodingError);
  EXPECT_THROW(create(R"({"hidden_size": 8})", "qwen3"), LMCommon::DecodingError);
  // Sizes no model can be built from are refused, not built.
  EXPECT_THROW(create(R"({"model_type": "bert", "vocab_size": 0})", "bert"), LMCommon::ModelFactoryError);
  // These values decode without trouble, so the error comes from building and has a different type
  // from the decoding errors above.
  EXPECT_THROW(create(R"({"n_head": 0})", "nomic_bert"), LMCommon::ModelFactoryError);
}

TEST(EmbedderRegistry, KnowsItsRepositoriesInOrderAtRevisionMain) {
  // The fixed positions pin the order: an entry inserted before index 12 shifts both inner checks,
  // so the size and the indexes must change together.
  const auto all = LMEmbedders::EmbedderRegistry::all();
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all.front().name(), "TaylorAI/bge-micro-v2");
  EXPECT_EQ(all[12].name(), "BAAI/bge-m3");
  EXPECT_EQ(all[15].name(), "mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ");
  EXPECT_EQ(all.back().name(), "mlx-community/LFM2.5-ColBERT-350M-8bit");

  auto& shared = LMEmbedders::EmbedderRegistry::shared();
  for (const auto& configuration : all) EXPECT_TRUE(shared.contains(configuration.name())) << configuration.name();
  const auto bgeM3 = shared.configuration("BAAI/bge-m3");
  EXPECT_EQ(bgeM3, LMEmbedders::EmbedderRegistry::bgeM3());
  // Stops the test if the identifier holds another alternative, since the std::get below would
  // then throw.
  ASSERT_NE(std::get_if<LMCommon::ModelConfiguration::Identifier::ID>(&bgeM3.id.value), nullptr);
  EXPECT_EQ(std::get<LMCommon::ModelConfiguration::Identifier::ID>(bgeM3.id.value).revision, "main");
  EXPECT_EQ(bgeM3.defaultPrompt, "");
  EXPECT_FALSE(bgeM3.tokenizerSource);
  EXPECT_TRUE(bgeM3.eosTokenIds.empty());
}

}  // namespace
