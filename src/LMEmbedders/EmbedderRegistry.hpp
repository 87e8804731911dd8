// The embedding and reranker repositories the embedding side knows by id,
// each a plain repository configuration at revision "main".
#pragma once

#include <LMCommon/models/AbstractModelRegistry.hpp>

#include <vector>

namespace LMEmbedders {

class EmbedderRegistry : public LMCommon::AbstractModelRegistry {
 public:
  EmbedderRegistry() = default;
  explicit EmbedderRegistry(const std::vector<LMCommon::ModelConfiguration>& modelConfigurations)
      : LMCommon::AbstractModelRegistry(modelConfigurations) {}

  // Filled from all() on first use; lives until the process ends.
  static EmbedderRegistry& shared();
  // The 22 known configurations, in a fixed order.
  static std::vector<LMCommon::ModelConfiguration> all();

  // One constant per known repository, each made on first use.
  static const LMCommon::ModelConfiguration& bgeMicro();
  static const LMCommon::ModelConfiguration& gteTiny();
  static const LMCommon::ModelConfiguration& minilmL6();
  static const LMCommon::ModelConfiguration& snowflakeXs();
  static const LMCommon::ModelConfiguration& minilmL12();
  static const LMCommon::ModelConfiguration& bgeSmall();
  static const LMCommon::ModelConfiguration& multilingualE5Small();
  static const LMCommon::ModelConfiguration& bgeBase();
  static const LMCommon::ModelConfiguration& nomicTextV1();
  static const LMCommon::ModelConfiguration& nomicTextV1_5();
  static const LMCommon::ModelConfiguration& bgeLarge();
  static const LMCommon::ModelConfiguration& snowflakeLg();
  static const LMCommon::ModelConfiguration& bgeM3();
  static const LMCommon::ModelConfiguration& bgeRerankerV2M3();
  static const LMCommon::ModelConfiguration& mixedbreadLarge();
  static const LMCommon::ModelConfiguration& qwen3Embedding0_6B4bitDWQ();
  static const LMCommon::ModelConfiguration& lfm25Embedding350MBF16();
  static const LMCommon::ModelConfiguration& lfm25Embedding350M4bit();
  static const LMCommon::ModelConfiguration& lfm25Embedding350M8bit();
  static const LMCommon::ModelConfiguration& lfm25ColBERT350MBF16();
  static const LMCommon::ModelConfiguration& lfm25ColBERT350M4bit();
  static const LMCommon::ModelConfiguration& lfm25ColBERT350M8bit();
};

}  // namespace LMEmbedders
