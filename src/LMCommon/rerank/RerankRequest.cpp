/*
 * Turns a score kind into its bounds and raw logits into scores, where an empty range means there
 * is nothing to check against.
 */
#include <LMCommon/rerank/RerankRequest.hpp>

#include <cmath>

namespace LMCommon {

std::optional<RerankScoreRange> validRange(RerankScoreKind kind) {
  switch (kind) {
    case RerankScoreKind::normalizedRelevance: return RerankScoreRange{0.0, 1.0};
    case RerankScoreKind::cosineSimilarity: return RerankScoreRange{-1.0, 1.0};
    case RerankScoreKind::logit: return std::nullopt;
  }
  return std::nullopt;
}

double logistic(double x) {
  // Both branches exponentiate a number at or below zero; exp(1000) would be infinite and inf/inf
  // is NaN.
  if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (e + 1.0);
}

double apply(RerankerScoreTransform transform, double value) {
  return transform == RerankerScoreTransform::sigmoid ? logistic(value) : value;
}

}  // namespace LMCommon
