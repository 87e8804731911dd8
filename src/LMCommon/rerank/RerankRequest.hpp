// The vocabulary of reranking: what a caller asks for, how a scoring run is
// bounded, what comes back, and the tokenised input an input processor makes.
// Plain values; nothing here checks what it stores (see RerankValidation).
#pragma once

#include <LMCommon/rerank/RerankerError.hpp>
#include <LMCommon/rerank/RerankerInput.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// Whether `value` lies in the range, bounds included.
inline bool rangeContains(const RerankScoreRange& range, double value) {
  return value >= range.lowerBound && value <= range.upperBound;
}

// What a reranker's scores mean.
enum class RerankScoreKind { normalizedRelevance, cosineSimilarity, logit };

// 0...1, -1...1, or none for unbounded logits.
std::optional<RerankScoreRange> validRange(RerankScoreKind kind);

// What an input processor does with an input over its token limit.
enum class RerankTruncationPolicy { truncate, error };

struct RerankExecutionOptions {
  std::int64_t maxBatchSize;
  std::int64_t maxBatchTokens;
  // The window in which a prompt scored on its own is fed to the model.
  std::int64_t prefillStepSize;
  RerankTruncationPolicy truncation;
};

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> instruction = std::nullopt;
  std::optional<std::int64_t> topK = std::nullopt;
  std::optional<double> minimumScore = std::nullopt;
};

// A caller's document, identified by `id`; equal only when every field is.
struct RerankDocument {
  std::string id;
  std::string text;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const RerankDocument&, const RerankDocument&) = default;
};

struct RerankResult {
  std::int64_t index;
  double score;
  friend bool operator==(const RerankResult&, const RerankResult&) = default;
};

struct RerankResponse {
  std::string modelID;
  RerankScoreKind scoreKind;
  std::vector<RerankResult> results;
};

struct RerankedDocument {
  std::int64_t index;
  RerankDocument document;
  double score;
  friend bool operator==(const RerankedDocument&, const RerankedDocument&) = default;
};

struct RerankDocumentsResponse {
  std::string modelID;
  RerankScoreKind scoreKind;
  std::vector<RerankedDocument> results;
};

enum class RerankerScoreTransform { identity, sigmoid };

// The logistic function in a form that cannot overflow.
double logistic(double x);
double apply(RerankerScoreTransform transform, double value);

// A pair of classifier logits.
struct RerankerLogits {
  double trueLogit;
  double falseLogit;
};

}  // namespace LMCommon
