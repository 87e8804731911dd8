/*
 * Runs a score function behind a checked interface and builds the ranking operations on it. A text
 * request goes through validation, score, a second validation, sorting and the two cuts; the
 * document variants strip documents to their texts, take the same path and use the result indices
 * to put the documents back. RerankerContainer::score checks raw scores itself, while the Reranker
 * methods check again because score is virtual and another implementation may not.
 */
#include <LMCommon/rerank/Reranker.hpp>

#include <LMCommon/rerank/RerankValidation.hpp>
#include <LMCommon/rerank/RerankerError.hpp>

#include <algorithm>
#include <cmath>

namespace LMCommon {

namespace {

std::vector<std::string> textsOf(const std::vector<RerankDocument>& documents) {
  std::vector<std::string> texts;
  texts.reserve(documents.size());
  for (const auto& document : documents) texts.push_back(document.text);
  return texts;
}

// Keeps the order of the response, so a ranked response gives ranked documents. The subscript is
// unchecked: the response must have passed validateRerankResponse against the same document list.
RerankDocumentsResponse withDocuments(const RerankResponse& response, const std::vector<RerankDocument>& documents) {
  RerankDocumentsResponse mapped{response.modelID, response.scoreKind, {}};
  for (const auto& result : response.results)
    mapped.results.push_back({result.index, documents[static_cast<std::size_t>(result.index)], result.score});
  return mapped;
}

}  // namespace

conc::Task<RerankResponse> RerankerContainer::score(std::string query, std::vector<std::string> documents,
                                                    std::optional<std::string> instruction,
                                                    RerankExecutionOptions options) {
  // Holds copies, because query and documents are moved into the score function further down. topK
  // and minimumScore stay unset, as they play no part in scoring.
  const RerankRequest request{query, documents, instruction};
  validateRerankRequest(request, options, scoreKind_);
  RerankResponse response{modelID_, scoreKind_, {}};
  if (documents.empty()) co_return response;
  co_await conc::checkCancellation();
  // Taken before documents is moved from, since the count is needed afterwards to check the
  // scores.
  const auto count = static_cast<std::int64_t>(documents.size());
  const std::vector<double> scores =
      co_await scoreOperation_(std::move(query), std::move(documents), std::move(instruction), options);
  if (static_cast<std::int64_t>(scores.size()) != count)
    throw RerankerError::invalidScoreCount(count, static_cast<std::int64_t>(scores.size()));
  const auto range = validRange(scoreKind_);
  // The position of a score becomes its index, which is how the result order required of score
  // comes about.
  for (std::int64_t i = 0; i < count; ++i) {
    const double s = scores[static_cast<std::size_t>(i)];
    if (!std::isfinite(s)) throw RerankerError::nonFiniteScore(i, s);
    if (range && !rangeContains(*range, s)) throw RerankerError::scoreOutOfRange(i, s, *range);
    response.results.push_back({i, s});
  }
  co_return response;
}

conc::Task<RerankResponse> Reranker::rerank(RerankRequest request, RerankExecutionOptions options) {
  const RerankScoreKind kind = scoreKind();
  // Needed although score may validate too: score never receives topK or minimumScore, so a bad
  // value is caught here before the model runs.
  validateRerankRequest(request, options, kind);
  const auto count = static_cast<std::int64_t>(request.documents.size());
  // Passes copies of the fields; request must outlive the call because its minimumScore and topK
  // are read below.
  RerankResponse response = co_await score(request.query, request.documents, request.instruction, options);
  // Must come before the sort: a NaN score would break the strict ordering the comparator has to
  // provide.
  validateRerankResponse(response, modelID(), kind, count, true);
  std::stable_sort(response.results.begin(), response.results.end(), [](const RerankResult& a, const RerankResult& b) {
    // Scores 0.2, 0.9, 0.9 for documents 0, 1, 2 come out as indices 1, 2, 0.
    return a.score != b.score ? a.score > b.score : a.index < b.index;
  });
  // A score equal to the minimum is kept.
  if (request.minimumScore)
    std::erase_if(response.results, [&](const RerankResult& r) { return r.score < *request.minimumScore; });
  // Without the size test, resize would pad a short list: topK 5 on 2 results would add three
  // made-up entries for index 0.
  if (request.topK && static_cast<std::int64_t>(response.results.size()) > *request.topK)
    response.results.resize(static_cast<std::size_t>(*request.topK));
  co_return RerankResponse{response.modelID, response.scoreKind, std::move(response.results)};
}

conc::Task<RerankResponse> Reranker::rerank(std::string query, std::vector<std::string> documents,
                                            std::optional<std::string> instruction, std::optional<std::int64_t> topK,
                                            std::optional<double> minimumScore, RerankExecutionOptions options) {
  // Named first: a braced temporary inside co_await is destroyed twice by g++ 12.
  RerankRequest request{std::move(query), std::move(documents), std::move(instruction), topK, minimumScore};
  co_return co_await rerank(std::move(request), options);
}

conc::Task<RerankDocumentsResponse> Reranker::scoreDocuments(std::string query, std::vector<RerankDocument> documents,
                                                             std::optional<std::string> instruction,
                                                             RerankExecutionOptions options) {
  // Duplicate ids fail before any scoring is done.
  validateUniqueDocumentIDs(documents);
  const RerankResponse response = co_await score(std::move(query), textsOf(documents), std::move(instruction), options);
  validateRerankResponse(response, modelID(), scoreKind(), static_cast<std::int64_t>(documents.size()), true);
  co_return withDocuments(response, documents);
}

conc::Task<RerankDocumentsResponse> Reranker::rerankDocuments(std::string query, std::vector<RerankDocument> documents,
                                                              std::optional<std::string> instruction,
                                                              std::optional<std::int64_t> topK,
                                                              std::optional<double> minimumScore,
                                                              RerankExecutionOptions options) {
  validateUniqueDocumentIDs(documents);
  const RerankResponse response =
      co_await rerank(std::move(query), textsOf(documents), std::move(instruction), topK, minimumScore, options);
  // Passes false because topK and minimumScore may have shortened the list and sorting has
  // reordered it; bounds and repetition are still checked.
  validateRerankResponse(response, modelID(), scoreKind(), static_cast<std::int64_t>(documents.size()), false);
  co_return withDocuments(response, documents);
}

}  // namespace LMCommon
