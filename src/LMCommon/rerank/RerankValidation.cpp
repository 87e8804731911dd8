/*
 * Guards both ends of a reranking run: the request and options before a score is computed, and the
 * response before its results are ranked or joined to documents. The order of the tests decides
 * which error a caller sees when several things are wrong. The response check also establishes
 * that each index lies within the documents, which later code relies on when it subscripts with
 * them.
 */
#include <LMCommon/rerank/RerankValidation.hpp>

#include <LMCommon/rerank/RerankerError.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <cmath>
#include <set>

namespace LMCommon {

void validateRerankRequest(const RerankRequest& request, const RerankExecutionOptions& options,
                           RerankScoreKind scoreKind) {
  if (trimWhitespace(request.query).empty()) throw RerankerError::emptyQuery();
  // An empty document list passes, since only the entries present are tested.
  for (std::size_t i = 0; i < request.documents.size(); ++i)
    if (trimWhitespace(request.documents[i]).empty()) throw RerankerError::emptyDocument(static_cast<std::int64_t>(i));
  if (request.topK && *request.topK < 1) throw RerankerError::invalidTopK(*request.topK);
  if (options.maxBatchSize < 1) throw RerankerError::invalidExecutionOption("maxBatchSize", options.maxBatchSize);
  if (options.maxBatchTokens < 1) throw RerankerError::invalidExecutionOption("maxBatchTokens", options.maxBatchTokens);
  if (options.prefillStepSize < 1)
    throw RerankerError::invalidExecutionOption("prefillStepSize", options.prefillStepSize);
  if (request.minimumScore) {
    const double minimum = *request.minimumScore;
    const auto range = validRange(scoreKind);
    // Finiteness comes first, so a NaN minimum for logit scores is reported as an invalid value,
    // not as an unsupported threshold.
    if (!std::isfinite(minimum)) throw RerankerError::invalidMinimumScore(minimum, range);
    if (!range) throw RerankerError::thresholdUnsupported();
    if (!rangeContains(*range, minimum)) throw RerankerError::invalidMinimumScore(minimum, range);
  }
}

void validateRerankResponse(const RerankResponse& response, const std::string& expectedModelID,
                            RerankScoreKind expectedScoreKind, std::int64_t documentCount,
                            bool requireEveryDocumentInOrder) {
  if (response.modelID != expectedModelID || response.scoreKind != expectedScoreKind)
    throw RerankerError::unsupportedModel("Reranker response metadata does not match the loaded model.");
  const auto count = static_cast<std::int64_t>(response.results.size());
  // With 3 documents, 2 results pass only when order is not required, as ranking may have dropped
  // one; 4 results fail either way.
  if (requireEveryDocumentInOrder ? count != documentCount : count > documentCount)
    throw RerankerError::invalidScoreCount(documentCount, count);
  const auto range = validRange(response.scoreKind);
  std::set<std::int64_t> seen;
  for (std::int64_t i = 0; i < count; ++i) {
    const RerankResult& result = response.results[static_cast<std::size_t>(i)];
    if (result.index < 0 || result.index >= documentCount)
      throw RerankerError::invalidResultIndex(result.index, documentCount);
    // Tested before order, so indices 0, 0 are reported as a repetition.
    if (!seen.insert(result.index).second) throw RerankerError::duplicateResultIndex(result.index);
    if (requireEveryDocumentInOrder && result.index != i) throw RerankerError::invalidResultOrder(i, result.index);
    // Logit scores have no range, so this is the only test their values get.
    if (!std::isfinite(result.score)) throw RerankerError::nonFiniteScore(result.index, result.score);
    if (range && !rangeContains(*range, result.score))
      throw RerankerError::scoreOutOfRange(result.index, result.score, *range);
  }
}

void validateUniqueDocumentIDs(const std::vector<RerankDocument>& documents) {
  std::set<std::string> ids;
  for (const auto& document : documents)
    if (!ids.insert(document.id).second) throw RerankerError::duplicateDocumentID(document.id);
}

}  // namespace LMCommon
