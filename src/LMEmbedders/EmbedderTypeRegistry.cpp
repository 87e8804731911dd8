/*
 * Maps a model type to a function that turns the text of config.json into a model whose weights
 * are loaded later. Creators come from one template, except for the BERT family, where the
 * architectures list also decides between an encoder and a reranker.
 */
#include <LMEmbedders/EmbedderTypeRegistry.hpp>

#include <LMEmbedders/Bert.hpp>
#include <LMEmbedders/BertRerankers.hpp>
#include <LMEmbedders/EmbeddingGemma.hpp>
#include <LMEmbedders/LFM2Bidirectional.hpp>
#include <LMEmbedders/NomicBert.hpp>
#include <LMEmbedders/Qwen3Embedding.hpp>

#include <LMCommon/json/JSON5Reader.hpp>

#include <algorithm>

namespace LMEmbedders {

using Creator = EmbedderModelTypeRegistry::Creator;

// Matches by substring, so "BertForSequenceClassification" and
// "XLMRobertaForSequenceClassification" both count. An empty list gives false.
bool namesSequenceClassification(const std::vector<std::string>& architectures) {
  return std::any_of(architectures.begin(), architectures.end(), [](const std::string& name) {
    return name.find("ForSequenceClassification") != std::string::npos;
  });
}

namespace {

// The lambda captures nothing; both types are fixed at compile time. Decoding errors pass through
// for the factory to wrap with the file name.
template <class Configuration, class Model>
Creator makeCreator() {
  return [](const std::string& bytes) -> std::shared_ptr<EmbeddingModel> {
    return std::make_shared<Model>(Configuration::decode(LMCommon::JSON5Reader::parse(bytes)));
  };
}

// The table key only leads here; the decoded configuration makes the choice. For example,
// "xlm-roberta" with a sequence classification architecture gets BertRerankerModel, while "bert"
// with one gets BertSequenceClassificationRerankerModel.
std::shared_ptr<EmbeddingModel> createBertFamilyModel(const std::string& bytes) {
  const BertConfiguration configuration = BertConfiguration::decode(LMCommon::JSON5Reader::parse(bytes));
  if (namesSequenceClassification(configuration.architectures)) {
    if (configuration.modelType == "bert")
      return std::make_shared<BertSequenceClassificationRerankerModel>(configuration);
    return std::make_shared<BertRerankerModel>(configuration);
  }
  return std::make_shared<BertModel>(configuration, /*lmHead=*/false);
}

}  // namespace

std::map<std::string, Creator> EmbedderTypeRegistry::creators() {
  std::map<std::string, Creator> table;
  table.emplace("bert", createBertFamilyModel);
  table.emplace("roberta", createBertFamilyModel);
  table.emplace("xlm-roberta", createBertFamilyModel);
  table.emplace("distilbert", makeCreator<BertConfiguration, DistilBertModel>());
  table.emplace("nomic_bert", makeCreator<NomicBertConfiguration, NomicBertModel>());
  table.emplace("qwen3", makeCreator<Qwen3Configuration, Qwen3Model>());
  table.emplace("lfm2", makeCreator<LFM2BidirectionalConfiguration, LFM2BidirectionalModel>());
  // The three Gemma names share one decoder, which accepts fields either nested under
  // "text_config" or at the top level.
  table.emplace("gemma3", makeCreator<Gemma3Configuration, EmbeddingGemma>());
  table.emplace("gemma3_text", makeCreator<Gemma3Configuration, EmbeddingGemma>());
  table.emplace("gemma3n", makeCreator<Gemma3Configuration, EmbeddingGemma>());
  return table;
}

EmbedderModelTypeRegistry& EmbedderTypeRegistry::shared() {
  static EmbedderModelTypeRegistry registry(creators());
  return registry;
}

}  // namespace LMEmbedders
