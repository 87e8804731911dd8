// From the "model_type" of a model folder's config.json to the creator that
// decodes the family's configuration and builds its embedding model.
#pragma once

#include <LMEmbedders/EmbeddingModel.hpp>

#include <LMCommon/models/ModelTypeRegistry.hpp>

#include <map>
#include <string>
#include <vector>

namespace LMEmbedders {

using EmbedderModelTypeRegistry = LMCommon::ModelTypeRegistry<EmbeddingModel>;

struct EmbedderTypeRegistry {
  // The initial table: "bert", "roberta", "xlm-roberta", "distilbert",
  // "nomic_bert", "qwen3", "lfm2", "gemma3", "gemma3_text", "gemma3n".
  static std::map<std::string, EmbedderModelTypeRegistry::Creator> creators();
  // Over creators(); made once on first use and kept until the process ends.
  static EmbedderModelTypeRegistry& shared();
};

// Whether an architecture list names a cross-encoder: any entry containing
// "ForSequenceClassification" (case-sensitive).
bool namesSequenceClassification(const std::vector<std::string>& architectures);

}  // namespace LMEmbedders
