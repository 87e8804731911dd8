// The one error type of all reranking code. Each case carries the values its
// message names; what() is the message shown to the user.
#pragma once

#include <LMCommon/RerankRequest.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

class RerankerError : public std::exception {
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

  static RerankerError emptyDocument(std::int64_t index);
  static RerankerError duplicateDocumentID(std::string id);
  static RerankerError invalidTopK(std::int64_t value);
  static RerankerError invalidExecutionOption(std::string name, std::int64_t value);
  static RerankerError invalidMinimumScore(double value, std::optional<ScoreRange> validRange);
  static RerankerError inputTooLong(std::int64_t actual, std::int64_t maximum);
  static RerankerError tooManyDocuments(std::int64_t actual, std::int64_t maximum);
  static RerankerError invalidLogitShape(std::vector<std::int64_t> shape);
  static RerankerError invalidScoreCount(std::int64_t expected, std::int64_t actual);
  static RerankerError invalidResultIndex(std::int64_t index, std::int64_t documentCount);
  static RerankerError duplicateResultIndex(std::int64_t index);
  static RerankerError invalidResultOrder(std::int64_t expected, std::int64_t actual);
  static RerankerError nonFiniteScore(std::int64_t index, double score);
  static RerankerError scoreOutOfRange(std::int64_t index, double score, ScoreRange range);
  static RerankerError missingClassifierToken(std::string token);
  static RerankerError classifierTokenIsNotSingleToken(std::string token, std::vector<std::int64_t> ids);
  static RerankerError missingSpecialToken(std::string token);
  static RerankerError truncatedRequiredToken(std::string token);
  static RerankerError tokenLimitTooSmall(std::int64_t maxInputTokens, std::int64_t requiredTemplateTokens);
  static RerankerError unsupportedModel(std::string message);
  static RerankerError emptyQuery();
  static RerankerError thresholdUnsupported();
  static RerankerError emptyPrompt();

  Kind kind() const { return kind_; }
  // The integer payloads in the order of the case's arguments.
  const std::vector<std::int64_t>& integers() const { return integers_; }
  // The text payload (id, name, token or message), empty when the case has none.
  const std::string& text() const { return text_; }
  std::optional<double> value() const { return value_; }
  std::optional<ScoreRange> range() const { return range_; }

  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  RerankerError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::vector<std::int64_t> integers_;
  std::string text_;
  std::optional<double> value_;
  std::optional<ScoreRange> range_;
  std::string description_;
};

// A double in its shortest form that reads back to the same value, always
// with a fractional part or an exponent: 1.0, 0.25, 1e-05, inf, -inf, nan.
std::string formatRerankDouble(double value);
// "0.0...1.0".
std::string formatScoreRange(const ScoreRange& range);

}  // namespace LMCommon
