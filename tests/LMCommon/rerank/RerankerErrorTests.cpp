// The texts of the reranking error: values written into each case's text,
// numbers in their shortest form that reads back, ranges and id lists.
#include <LMCommon/rerank/RerankerError.hpp>

#include <gtest/gtest.h>

#include <limits>

using LMCommon::RerankerError;
using LMCommon::RerankScoreRange;

// Each row builds an error through its factory function and pins the whole message, so changing
// one character fails here. The minimum-score error has two texts: 1.5 with a range names
// 0.0...1.0, while infinity with no range says the value must be finite.
TEST(RerankerError, DescriptionsCarryTheirValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole doubles keep one decimal in the messages, so these bounds print as 0.0...1.0 and
  // -1.0...1.0, unlike integer counts, which print bare.
  const RerankScoreRange unit{0.0, 1.0}, cosine{-1.0, 1.0};
  // The expected side is a raw character pointer, so the loop compares characters only while
  // errorDescription() returns a string class; two raw pointers would be compared by address.
  const std::pair<RerankerError, const char*> cases[] = {
      {RerankerError::emptyDocument(1), "Reranker document at index 1 must not be empty."},
      {RerankerError::duplicateDocumentID("a"), "Reranker document identifier 'a' is not unique."},
      {RerankerError::invalidTopK(0), "topK must be greater than zero, but received 0."},
      {RerankerError::invalidExecutionOption("maxBatchSize", -2),
       "maxBatchSize must be greater than zero, but received -2."},
      {RerankerError::invalidMinimumScore(1.5, unit), "minimumScore 1.5 is outside the valid range 0.0...1.0."},
      {RerankerError::invalidMinimumScore(inf, std::nullopt), "minimumScore must be finite, but received inf."},
      {RerankerError::inputTooLong(9000, 8192), "Reranker input contains 9000 tokens, exceeding the 8192-token limit."},
      {RerankerError::tooManyDocuments(5, 4), "Reranker received 5 documents, exceeding the limit of 4."},
      {RerankerError::invalidLogitShape({12, 7}),
       "Reranker logits must have shape [batch, labels], but received [12, 7]."},
      {RerankerError::invalidScoreCount(3, 2), "Reranker returned 2 scores for 3 documents."},
      {RerankerError::invalidResultIndex(3, 3),
       "Reranker returned document index 3 for a request containing 3 documents."},
      {RerankerError::duplicateResultIndex(0), "Reranker returned document index 0 more than once."},
      {RerankerError::invalidResultOrder(0, 1), "scores must preserve document order; expected index 0, received 1."},
      {RerankerError::nonFiniteScore(2, -inf), "Reranker returned non-finite score -inf for document 2."},
      {RerankerError::nonFiniteScore(2, std::numeric_limits<double>::quiet_NaN()),
       "Reranker returned non-finite score nan for document 2."},
      {RerankerError::scoreOutOfRange(1, -2.5, cosine), "Reranker score -2.5 for document 1 is outside -1.0...1.0."},
      {RerankerError::scoreOutOfRange(0, 0.25, RerankScoreRange{1e-05, 2.0}),
       "Reranker score 0.25 for document 0 is outside 1e-05...2.0."},
      {RerankerError::missingClassifierToken("yes"), "Unable to resolve classifier token 'yes'."},
      {RerankerError::classifierTokenIsNotSingleToken("yes", {12, 7}),
       "Classifier token 'yes' must encode to exactly one token, but encoded to [12, 7]."},
      {RerankerError::missingSpecialToken("<|embed_token|>"),
       "Unable to resolve required special token '<|embed_token|>'."},
      {RerankerError::truncatedRequiredToken("</s>"), "Reranker prompt truncation removed required token '</s>'."},
      {RerankerError::tokenLimitTooSmall(4, 9),
       "maxInputTokens (4) is too small for the reranker template (9 tokens)."},
      {RerankerError::unsupportedModel("as given."), "as given."},
      {RerankerError::emptyQuery(), "Reranker query must not be empty."},
      {RerankerError::thresholdUnsupported(), "minimumScore is unavailable for rerankers with unbounded logit scores."},
      {RerankerError::emptyPrompt(), "Reranker prompt is empty."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.errorDescription(), text);
}

// Equality needs the same case and the same values in the same positions.
TEST(RerankerError, EqualWhenCaseAndValuesAgree) {
  EXPECT_EQ(RerankerError::invalidScoreCount(3, 2), RerankerError::invalidScoreCount(3, 2));
  // The same two numbers swapped must differ: 2 scores for 3 documents is not 3 scores for 2.
  EXPECT_FALSE(RerankerError::invalidScoreCount(3, 2) == RerankerError::invalidScoreCount(2, 3));
  // Both errors carry 3 and 2, so a comparison that looked at the values and skipped the case
  // would wrongly call them equal.
  EXPECT_FALSE(RerankerError::inputTooLong(3, 2) == RerankerError::tooManyDocuments(3, 2));
  // The range comes back from the payload as it was passed in. The expected range needs its own
  // parentheses, because the preprocessor would otherwise split the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(RerankerError::invalidMinimumScore(2.0, RerankScoreRange{0, 1}).payload().range, (RerankScoreRange{0, 1}));
}
