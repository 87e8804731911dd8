// The checks every reranker runs on a request and its options before
// scoring, and on a response after it. Each throws the first fault it finds
// as a RerankerError and changes nothing.
#pragma once

#include <LMCommon/rerank/RerankRequest.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMCommon {

// Query, documents (trimmed of Unicode white space only for the test), topK,
// the three sizes of the options in field order, then minimumScore.
void validateRerankRequest(const RerankRequest& request, const RerankExecutionOptions& options,
                           RerankScoreKind scoreKind);

// Model id and kind first, then the result count (exact when
// `requireEveryDocumentInOrder`, else at most documentCount), then each
// result's index, repetition, order, finiteness and range.
void validateRerankResponse(const RerankResponse& response, const std::string& expectedModelID,
                            RerankScoreKind expectedScoreKind, std::int64_t documentCount,
                            bool requireEveryDocumentInOrder);

// The first id seen a second time fails with duplicateDocumentID.
void validateUniqueDocumentIDs(const std::vector<RerankDocument>& documents);

}  // namespace LMCommon
