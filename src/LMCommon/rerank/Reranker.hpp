// What a loaded reranking model looks like to a caller: a model id, the kind
// of its scores and one scoring operation; the ranking operations are built
// once on top of these. RerankerContainer turns any score function into a
// Reranker and checks what the function returns.
#pragma once

#include <LMCommon/rerank/RerankRequest.hpp>

#include <conc/Task.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

class Reranker {
 public:
  virtual ~Reranker() = default;

  virtual std::string modelID() const = 0;
  virtual RerankScoreKind scoreKind() const = 0;
  // One result per document, in document order (result i has index i).
  virtual conc::Task<RerankResponse> score(std::string query, std::vector<std::string> documents,
                                           std::optional<std::string> instruction, RerankExecutionOptions options) = 0;

  // Validates the request, scores it, then ranks: higher score first (lower
  // index first among equals), drops scores below minimumScore, keeps topK.
  conc::Task<RerankResponse> rerank(RerankRequest request, RerankExecutionOptions options);
  conc::Task<RerankResponse> rerank(std::string query, std::vector<std::string> documents,
                                    std::optional<std::string> instruction, std::optional<std::int64_t> topK,
                                    std::optional<double> minimumScore, RerankExecutionOptions options);
  // Every document with its score, in input order.
  conc::Task<RerankDocumentsResponse> scoreDocuments(std::string query, std::vector<RerankDocument> documents,
                                                     std::optional<std::string> instruction,
                                                     RerankExecutionOptions options);
  // The caller's documents ranked as rerank ranks texts.
  conc::Task<RerankDocumentsResponse> rerankDocuments(std::string query, std::vector<RerankDocument> documents,
                                                      std::optional<std::string> instruction,
                                                      std::optional<std::int64_t> topK,
                                                      std::optional<double> minimumScore,
                                                      RerankExecutionOptions options);
};

class RerankerContainer : public Reranker {
 public:
  // One score per document in document order; it may be called from any task
  // and keeps whatever model it captures alive as long as the container.
  using ScoreOperation = std::function<conc::Task<std::vector<double>>(
      std::string query, std::vector<std::string> documents, std::optional<std::string> instruction,
      RerankExecutionOptions options)>;

  RerankerContainer(std::string modelID, RerankScoreKind scoreKind, ScoreOperation scoreOperation)
      : modelID_(std::move(modelID)), scoreKind_(scoreKind), scoreOperation_(std::move(scoreOperation)) {}

  std::string modelID() const override { return modelID_; }
  RerankScoreKind scoreKind() const override { return scoreKind_; }
  // Validates the request, skips the function for no documents, checks the
  // cancellation once, then checks the count, finiteness and range of the
  // scores.
  conc::Task<RerankResponse> score(std::string query, std::vector<std::string> documents,
                                   std::optional<std::string> instruction, RerankExecutionOptions options) override;

 private:
  const std::string modelID_;
  const RerankScoreKind scoreKind_;
  const ScoreOperation scoreOperation_;
};

}  // namespace LMCommon
