// Scores of documents against a query on a text model loaded in a model
// container: yes/no scoring of one prompt per document by a causal model,
// and listwise scoring of all documents from one prompt. Each call holds the
// container's exclusive access for its whole run. Neither validates the
// request; a RerankerContainer around them does.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/rerank/RerankRequest.hpp>
#include <LMCommon/rerank/RerankerInputProcessor.hpp>

#include <conc/Task.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// logistic(logit("yes") - logit("no")) of each document's Qwen3 reranker
// prompt at its last position, in document order.
conc::Task<std::vector<double>> rerankScores(ModelContainer& container, std::string query,
                                             std::vector<std::string> documents, std::optional<std::string> instruction,
                                             std::int64_t maxInputTokens, RerankExecutionOptions options);

// The listwise model's scores of the Jina prompt of all documents.
conc::Task<std::vector<double>> listwiseRerankScores(ModelContainer& container, std::string query,
                                                     std::vector<std::string> documents,
                                                     std::optional<std::string> instruction,
                                                     std::int64_t maxInputTokens, std::int64_t maxDocuments,
                                                     RerankExecutionOptions options);

// Batches of positions into length-sorted inputs: an input joins the current
// batch while the batch holds fewer than maxBatchSize inputs and one more row
// at the longest length keeps the padded size within maxBatchTokens. Every
// batch holds at least one input, however long.
std::vector<std::vector<std::size_t>> makeRerankBatches(const std::vector<std::int64_t>& sortedLengths,
                                                        std::int64_t maxBatchSize, std::int64_t maxBatchTokens);

// The run behind rerankScores, on a model and tokenizer already held.
class CausalLMReranker {
 public:
  CausalLMReranker(const Tokenizer& tokenizer, const RerankerInputProcessor& inputProcessor,
                   std::int64_t maxInputTokens, RerankExecutionOptions options)
      : tokenizer_(tokenizer), inputProcessor_(inputProcessor), maxInputTokens_(maxInputTokens), options_(options) {}

  conc::Task<std::vector<double>> scores(std::string query, std::vector<std::string> documents,
                                         LanguageModel& model) const;

  // The vocabulary id of `word`, else its single-token encoding.
  TokenID resolveClassifierTokenID(const std::string& word) const;

  // One score per input of the batch.
  std::vector<double> scoreBatch(const std::vector<const RerankerInput*>& batch, LanguageModel& model) const;

 private:
  const Tokenizer& tokenizer_;
  const RerankerInputProcessor& inputProcessor_;
  std::int64_t maxInputTokens_;
  RerankExecutionOptions options_;
};

}  // namespace LMCommon
