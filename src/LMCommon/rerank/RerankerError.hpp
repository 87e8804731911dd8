// The one error type of all reranking code: each case carries the values its
// user-facing text names, and the text is built when the error is made.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMCommon {

// A closed range of scores, both bounds included.
struct RerankScoreRange {
  double lowerBound = 0;
  double upperBound = 0;
  friend bool operator==(const RerankScoreRange&, const RerankScoreRange&) = default;
};

class RerankerError : public std::runtime_error {
 public:
  enum class Kind {
    emptyDocument,
    duplicateDocumentID,
    invalidTopK,
    invalidExecutionOption,
    invalidMinimumScore,
    inputTooLong,
    tooManyDocuments,
    invalidLogitShape,
    invalidScoreCount,
    invalidResultIndex,
    duplicateResultIndex,
    invalidResultOrder,
    nonFiniteScore,
    scoreOutOfRange,
    missingClassifierToken,
    classifierTokenIsNotSingleToken,
    missingSpecialToken,
    truncatedRequiredToken,
    tokenLimitTooSmall,
    unsupportedModel,
    emptyQuery,
    thresholdUnsupported,
    emptyPrompt,
  };

  // The values a case carries; fields a case does not use stay at their
  // defaults.
  struct Payload {
    std::string text;         // the id, option name, token or message
    std::int64_t first = 0;   // index, value, actual, expected, maxInputTokens
    std::int64_t second = 0;  // maximum, documentCount, actual, requiredTemplateTokens
    double score = 0;         // the Double value or score
    std::optional<RerankScoreRange> range;
    std::vector<std::int64_t> integers;  // a logit shape or token ids
    friend bool operator==(const Payload&, const Payload&) = default;
  };

  static RerankerError emptyDocument(std::int64_t index);
  static RerankerError duplicateDocumentID(const std::string& id);
  static RerankerError invalidTopK(std::int64_t value);
  static RerankerError invalidExecutionOption(const std::string& name, std::int64_t value);
  static RerankerError invalidMinimumScore(double value, std::optional<RerankScoreRange> validRange);
  static RerankerError inputTooLong(std::int64_t actual, std::int64_t maximum);
  static RerankerError tooManyDocuments(std::int64_t actual, std::int64_t maximum);
  static RerankerError invalidLogitShape(std::vector<std::int64_t> shape);
  static RerankerError invalidScoreCount(std::int64_t expected, std::int64_t actual);
  static RerankerError invalidResultIndex(std::int64_t index, std::int64_t documentCount);
  static RerankerError duplicateResultIndex(std::int64_t index);
  static RerankerError invalidResultOrder(std::int64_t expected, std::int64_t actual);
  static RerankerError nonFiniteScore(std::int64_t index, double score);
  static RerankerError scoreOutOfRange(std::int64_t index, double score, RerankScoreRange range);
  static RerankerError missingClassifierToken(const std::string& token);
  static RerankerError classifierTokenIsNotSingleToken(const std::string& token, std::vector<std::int64_t> ids);
  static RerankerError missingSpecialToken(const std::string& token);
  static RerankerError truncatedRequiredToken(const std::string& token);
  static RerankerError tokenLimitTooSmall(std::int64_t maxInputTokens, std::int64_t requiredTemplateTokens);
  static RerankerError unsupportedModel(const std::string& message);
  static RerankerError emptyQuery();
  static RerankerError thresholdUnsupported();
  static RerankerError emptyPrompt();

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  std::string errorDescription() const { return what(); }

  friend bool operator==(const RerankerError& a, const RerankerError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  RerankerError(Kind kind, Payload payload, const std::string& description);
  Kind kind_;
  Payload payload_;
};

// A Double as reranking texts write it: the shortest form that reads back to
// the same value, always with a fractional part or an exponent ("1.0",
// "0.25", "1e-05", "inf", "-inf", "nan").
std::string rerankNumberText(double value);
// "<lower>...<upper>", each bound as rerankNumberText writes it.
std::string rerankRangeText(const RerankScoreRange& range);

}  // namespace LMCommon
