// The reranking vocabulary: error messages, score ranges, the request and
// response checks and the overflow-free logistic function.
#include "RerankTestSupport.hpp"

#include <LMCommon/rerank/RerankRequest.hpp>
#include <LMCommon/rerank/RerankValidation.hpp>
#include <LMCommon/rerank/RerankerError.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace LMCommon;
using namespace RerankTesting;
using Kind = RerankerError::Kind;

namespace {

// Serves both as an out-of-range input and as a score or threshold that is not finite.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Compares whole messages, so a change of wording, punctuation or number format shows up here.
// Some cases feed the same factory two ways: invalidMinimumScore without a range says the value
// must be finite, while with a range it names the bounds.
TEST(RerankerError, EveryCaseReadsAsItsMessage) {
  // Whole bounds must print with a fraction, as 0.0...1.0, both in the threshold message and in
  // the score message.
  const RerankScoreRange unit{0.0, 1.0};
  const std::vector<std::pair<RerankerError, std::string>> cases = {
      {RerankerError::emptyDocument(2), "Reranker document at index 2 must not be empty."},
      {RerankerError::duplicateDocumentID("a"), "Reranker document identifier 'a' is not unique."},
      {RerankerError::invalidTopK(0), "topK must be greater than zero, but received 0."},
      {RerankerError::invalidExecutionOption("maxBatchSize", -3),
       "maxBatchSize must be greater than zero, but received -3."},
      {RerankerError::invalidMinimumScore(infinity, std::nullopt), "minimumScore must be finite, but received inf."},
      {RerankerError::invalidMinimumScore(1.5, unit), "minimumScore 1.5 is outside the valid range 0.0...1.0."},
      {RerankerError::inputTooLong(600, 512), "Reranker input contains 600 tokens, exceeding the 512-token limit."},
      {RerankerError::tooManyDocuments(6, 5), "Reranker received 6 documents, exceeding the limit of 5."},
      {RerankerError::invalidLogitShape({12, 7}),
       "Reranker logits must have shape [batch, labels], but received [12, 7]."},
      {RerankerError::invalidScoreCount(3, 2), "Reranker returned 2 scores for 3 documents."},
      {RerankerError::invalidResultIndex(4, 3),
       "Reranker returned document index 4 for a request containing 3 documents."},
      {RerankerError::duplicateResultIndex(1), "Reranker returned document index 1 more than once."},
      {RerankerError::invalidResultOrder(0, 1), "scores must preserve document order; expected index 0, received 1."},
      {RerankerError::nonFiniteScore(2, std::nan("")), "Reranker returned non-finite score nan for document 2."},
      {RerankerError::scoreOutOfRange(0, 1.2, unit), "Reranker score 1.2 for document 0 is outside 0.0...1.0."},
      {RerankerError::missingClassifierToken("yes"), "Unable to resolve classifier token 'yes'."},
      {RerankerError::classifierTokenIsNotSingleToken("yes", {12, 7}),
       "Classifier token 'yes' must encode to exactly one token, but encoded to [12, 7]."},
      {RerankerError::missingSpecialToken("<s>"), "Unable to resolve required special token '<s>'."},
      {RerankerError::truncatedRequiredToken("<|embed_token|>"),
       "Reranker prompt truncation removed required token '<|embed_token|>'."},
      {RerankerError::tokenLimitTooSmall(4, 4),
       "maxInputTokens (4) is too small for the reranker template (4 tokens)."},
      {RerankerError::unsupportedModel("any text."), "any text."},
      {RerankerError::emptyQuery(), "Reranker query must not be empty."},
      {RerankerError::thresholdUnsupported(), "minimumScore is unavailable for rerankers with unbounded logit scores."},
      {RerankerError::emptyPrompt(), "Reranker prompt is empty."},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(std::string(error.what()), message);
}

TEST(RerankerError, DoublesPrintShortestWithAFractionOrExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"}, {0.25, "0.25"}, {1e-05, "1e-05"},         {-infinity, "-inf"},
      {0.1, "0.1"}, {-2.0, "-2.0"}, {1.0000001, "1.0000001"}, {123456.0, "123456.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(rerankNumberText(value), text);
}

TEST(RerankRecords, RangesDefaultsAndDocumentEquality) {
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro argument.
  EXPECT_EQ(validRange(RerankScoreKind::normalizedRelevance), (RerankScoreRange{0.0, 1.0}));
  const auto cosine = validRange(RerankScoreKind::cosineSimilarity);
  // The range is dereferenced on the next line, so an empty optional has to end the test here.
  ASSERT_TRUE(cosine);
  // Both ends belong to the range, and there is no tolerance: 1.0000001 is already outside.
  EXPECT_TRUE(rangeContains(*cosine, -1.0) && rangeContains(*cosine, 1.0) && !rangeContains(*cosine, 1.0000001));
  // Logits are unbounded. The missing range is what the threshold and response checks have to
  // allow for.
  EXPECT_FALSE(validRange(RerankScoreKind::logit).has_value());

  const RerankRequest request{"q", {"a"}};
  // Tests presence, not value: a request built from query and documents alone carries no
  // instruction, no cut and no threshold.
  EXPECT_FALSE(request.instruction || request.topK || request.minimumScore);
  // The two documents differ only in a metadata value, which shows that equality covers the
  // metadata and not just id and text.
  const RerankDocument a{"id", "text", {{"k", "1"}}}, b{"id", "text", {{"k", "2"}}};
  EXPECT_NE(a, b);
  EXPECT_EQ(a, (RerankDocument{"id", "text", {{"k", "1"}}}));
}

TEST(RerankerScoreTransform, SigmoidIsTheLogisticFunctionWithoutOverflow) {
  EXPECT_EQ(apply(RerankerScoreTransform::sigmoid, 0.0), 0.5);
  // exp(1000) overflows a double to infinity, so computing e^x / (1 + e^x) directly would give
  // infinity over infinity, which is NaN. The result must be exactly 1, not merely close.
  EXPECT_EQ(apply(RerankerScoreTransform::sigmoid, 1000.0), 1.0);
  EXPECT_EQ(apply(RerankerScoreTransform::sigmoid, -1000.0), 0.0);
  // The two values add up to 1, as the logistic function requires of x and -x, so a slip in the
  // handling of either sign shows here.
  EXPECT_NEAR(apply(RerankerScoreTransform::sigmoid, 1.0), 0.7310585786, 1e-9);
  EXPECT_NEAR(apply(RerankerScoreTransform::sigmoid, -1.0), 0.2689414214, 1e-9);
  EXPECT_EQ(apply(RerankerScoreTransform::sigmoid, infinity), 1.0);
  // The identity transform must leave a negative logit as it is, without clamping it to a range.
  EXPECT_EQ(apply(RerankerScoreTransform::identity, -7.5), -7.5);
}

// An empty fault means the request must pass; message is then not looked at.
struct RequestCase {
  const char* name;
  RerankRequest request;
  RerankExecutionOptions options;
  RerankScoreKind kind;
  std::optional<Kind> fault;
  std::string message;
};

// Several cases carry two faults to pin the order of the checks. With topK 0 and maxBatchSize 0
// the topK error wins; with maxBatchSize 0 and prefillStepSize 0 the batch size wins. Blank text
// counts as empty, including the ideographic space U+3000, and of two empty documents the first is
// reported. For logits an infinite minimum fails as not finite, while a finite one, even 0.0,
// fails as unsupported. An empty document list passes.
TEST(RerankValidation, RequestsFailAtTheirFirstFault) {
  // Options without a fault, so that a case using them can fail only through its request or score
  // kind.
  const auto good = options();
  const auto normalized = RerankScoreKind::normalizedRelevance;
  const std::vector<RequestCase> cases = {
      {"blank query before empty list",
       {" \n\t\u3000", {}},
       good,
       normalized,
       Kind::emptyQuery,
       "Reranker query must not be empty."},
      {"first empty document",
       {"q", {"a", " ", ""}},
       good,
       normalized,
       Kind::emptyDocument,
       "Reranker document at index 1 must not be empty."},
      {"topK before options",
       {"q", {"a"}, std::nullopt, 0},
       options(0),
       normalized,
       Kind::invalidTopK,
       "topK must be greater than zero, but received 0."},
      {"maxBatchSize before prefillStepSize",
       {"q", {"a"}},
       options(0, 10, 0),
       normalized,
       Kind::invalidExecutionOption,
       "maxBatchSize must be greater than zero, but received 0."},
      {"maxBatchTokens",
       {"q", {"a"}},
       options(1, -1),
       normalized,
       Kind::invalidExecutionOption,
       "maxBatchTokens must be greater than zero, but received -1."},
      {"prefillStepSize",
       {"q", {"a"}},
       options(1, 1, 0),
       normalized,
       Kind::invalidExecutionOption,
       "prefillStepSize must be greater than zero, but received 0."},
      {"minimum above the range",
       {"q", {"a"}, std::nullopt, std::nullopt, 1.5},
       good,
       normalized,
       Kind::invalidMinimumScore,
       "minimumScore 1.5 is outside the valid range 0.0...1.0."},
      {"infinite minimum with a range",
       {"q", {"a"}, std::nullopt, std::nullopt, infinity},
       good,
       normalized,
       Kind::invalidMinimumScore,
       "minimumScore inf is outside the valid range 0.0...1.0."},
      {"infinite minimum for logits",
       {"q", {"a"}, std::nullopt, std::nullopt, infinity},
       good,
       RerankScoreKind::logit,
       Kind::invalidMinimumScore,
       "minimumScore must be finite, but received inf."},
      {"finite minimum for logits",
       {"q", {"a"}, std::nullopt, std::nullopt, 0.0},
       good,
       RerankScoreKind::logit,
       Kind::thresholdUnsupported,
       "minimumScore is unavailable for rerankers with unbounded logit scores."},
      {"cosine lower bound",
       {"q", {"a"}, std::nullopt, 1, -1.0},
       good,
       RerankScoreKind::cosineSimilarity,
       std::nullopt,
       ""},
      {"empty list", {"q", {}}, good, normalized, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, which would otherwise point at the same line for each row.
    SCOPED_TRACE(c.name);
    // The fault is dereferenced only on this branch; a case without one must not throw at all.
    if (c.fault)
      expectRerankerError([&] { validateRerankRequest(c.request, c.options, c.kind); }, *c.fault, c.message);
    else
      EXPECT_NO_THROW(validateRerankRequest(c.request, c.options, c.kind));
  }
}

// As in RequestCase, an empty fault means success. The strict flag is handed on to the validator.
struct ResponseCase {
  const char* name;
  RerankResponse response;
  bool strict;
  std::optional<Kind> fault;
  std::string message;
};

// Strict wants one result for each document, in document order; lenient accepts a subset. So {0,
// 2} of three documents passes leniently but fails strictly, where the count is reported before
// the order. Four results for three documents fail in lenient mode too, and by count, although
// index 0 is also repeated. Valid indexes run from 0 to 2.
TEST(RerankValidation, ResponsesStrictAndLenient) {
  // The defaults are the model id and score kind that the check below expects, so a case spells
  // out only what differs.
  auto response = [](std::vector<RerankResult> results, std::string id = "m",
                     RerankScoreKind kind = RerankScoreKind::normalizedRelevance) {
    return RerankResponse{std::move(id), kind, std::move(results)};
  };
  const std::vector<ResponseCase> cases = {
      {"other model", response({{0, 0.1}, {1, 0.1}, {2, 0.1}}, "x"), true, Kind::unsupportedModel,
       "Reranker response metadata does not match the loaded model."},
      {"other kind", response({}, "m", RerankScoreKind::logit), false, Kind::unsupportedModel,
       "Reranker response metadata does not match the loaded model."},
      {"gap, lenient", response({{0, 0.1}, {2, 0.2}}), false, std::nullopt, ""},
      {"gap, strict", response({{0, 0.1}, {2, 0.2}}), true, Kind::invalidScoreCount,
       "Reranker returned 2 scores for 3 documents."},
      {"too many, lenient", response({{0, 0.1}, {1, 0.1}, {2, 0.1}, {0, 0.1}}), false, Kind::invalidScoreCount,
       "Reranker returned 4 scores for 3 documents."},
      {"out of order", response({{1, 0.1}, {0, 0.1}, {2, 0.1}}), true, Kind::invalidResultOrder,
       "scores must preserve document order; expected index 0, received 1."},
      {"index past the end", response({{3, 0.1}}), false, Kind::invalidResultIndex,
       "Reranker returned document index 3 for a request containing 3 documents."},
      {"negative index", response({{-1, 0.1}}), false, Kind::invalidResultIndex,
       "Reranker returned document index -1 for a request containing 3 documents."},
      {"repeated index", response({{1, 0.1}, {1, 0.2}}), false, Kind::duplicateResultIndex,
       "Reranker returned document index 1 more than once."},
      {"non-finite", response({{2, infinity}}), false, Kind::nonFiniteScore,
       "Reranker returned non-finite score inf for document 2."},
      {"bounds included", response({{0, 0.0}, {1, 1.0}, {2, 0.5}}), true, std::nullopt, ""},
      {"just above one", response({{0, 1.0000001}}), false, Kind::scoreOutOfRange,
       "Reranker score 1.0000001 for document 0 is outside 0.0...1.0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked against model "m" and three documents, which is where the 3 in the
    // messages comes from.
    auto check = [&] { validateRerankResponse(c.response, "m", RerankScoreKind::normalizedRelevance, 3, c.strict); };
    if (c.fault)
      expectRerankerError(check, *c.fault, c.message);
    else
      EXPECT_NO_THROW(check());
  }
  // Logit responses are not range-tested.
  EXPECT_NO_THROW(
      validateRerankResponse(response({{0, 42.0}}, "m", RerankScoreKind::logit), "m", RerankScoreKind::logit, 1, true));
}

// An empty id is an ordinary id: it appears at positions 1 and 3 and is reported as ''. Comparison
// is case-sensitive, and equal texts do not matter, so "a" and "A" with the same text pass.
TEST(RerankValidation, TheFirstRepeatedDocumentIdFails) {
  expectRerankerError(
      [] {
        validateUniqueDocumentIDs({{"a", "x", {}}, {"", "y", {}}, {"b", "z", {}}, {"", "w", {}}});
      },
      Kind::duplicateDocumentID, "Reranker document identifier '' is not unique.");
  EXPECT_NO_THROW(validateUniqueDocumentIDs({{"a", "x", {}}, {"A", "x", {}}}));
}

}  // namespace
