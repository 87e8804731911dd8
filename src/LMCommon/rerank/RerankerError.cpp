/*
 * Builds reranking errors through one factory per kind. A factory packs its values into the
 * general-purpose payload slots with carrying, composes the message, and hands both to the private
 * constructor. Which value lands in first and which in second differs between kinds, so code that
 * reads a payload has to look at its factory. Equality compares kind and payload but not the
 * message, so rewording a message leaves comparisons intact.
 */
#include <LMCommon/rerank/RerankerError.hpp>

#include <charconv>
#include <cmath>
#include <utility>

namespace LMCommon {

namespace {

// Writes {2, 3} as "[2, 3]" and an empty list as "[]".
std::string integers(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

using Payload = RerankerError::Payload;

// Parameters follow the order of the Payload fields, and the defaults equal theirs, so a factory
// names values only up to the last slot it uses. Here the parameter integers hides the function of
// that name.
Payload carrying(std::string text, std::int64_t first = 0, std::int64_t second = 0, double score = 0,
                 std::optional<RerankScoreRange> range = std::nullopt, std::vector<std::int64_t> integers = {}) {
  Payload p;
  p.text = std::move(text);
  p.first = first;
  p.second = second;
  p.score = score;
  p.range = range;
  p.integers = std::move(integers);
  return p;
}

}  // namespace

std::string rerankNumberText(double value) {
  // NaN and infinities are spelled out first, so the digit handling below sees finite values only
  // and cannot append ".0" to "inf".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero, so the end of the text comes from the returned pointer.
  std::string text(buffer, result.ptr);
  // to_chars gives "1" for 1.0, which becomes "1.0"; "0.25" and "1e-05" already hold a point or an
  // exponent and stay as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string rerankRangeText(const RerankScoreRange& range) {
  return rerankNumberText(range.lowerBound) + "..." + rerankNumberText(range.upperBound);
}

// Private, so the static factories are the way to make an error with a given kind; the description
// is stored in runtime_error and returned by what().
RerankerError::RerankerError(Kind kind, Payload payload, const std::string& description)
    : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

RerankerError RerankerError::emptyDocument(std::int64_t index) {
  return {Kind::emptyDocument, carrying({}, index),
          "Reranker document at index " + std::to_string(index) + " must not be empty."};
}

RerankerError RerankerError::duplicateDocumentID(const std::string& id) {
  return {Kind::duplicateDocumentID, carrying(id), "Reranker document identifier '" + id + "' is not unique."};
}

RerankerError RerankerError::invalidTopK(std::int64_t value) {
  return {Kind::invalidTopK, carrying({}, value),
          "topK must be greater than zero, but received " + std::to_string(value) + "."};
}

// The option name goes into the payload text and also opens the message, as in "maxBatchSize must
// be greater than zero, but received 0."
RerankerError RerankerError::invalidExecutionOption(const std::string& name, std::int64_t value) {
  return {Kind::invalidExecutionOption, carrying(name, value),
          name + " must be greater than zero, but received " + std::to_string(value) + "."};
}

// The presence of a range picks the message, not the value: 1.5 with 0...1 reads "is outside the
// valid range 0.0...1.0", and so does an infinite minimum. Only without a range does the message
// ask for a finite number.
RerankerError RerankerError::invalidMinimumScore(double value, std::optional<RerankScoreRange> validRange) {
  const std::string text = validRange ? "minimumScore " + rerankNumberText(value) + " is outside the valid range " +
                                            rerankRangeText(*validRange) + "."
                                      : "minimumScore must be finite, but received " + rerankNumberText(value) + ".";
  return {Kind::invalidMinimumScore, carrying({}, 0, 0, value, validRange), text};
}

// The actual count goes in first and the limit in second.
RerankerError RerankerError::inputTooLong(std::int64_t actual, std::int64_t maximum) {
  return {Kind::inputTooLong, carrying({}, actual, maximum),
          "Reranker input contains " + std::to_string(actual) + " tokens, exceeding the " + std::to_string(maximum) +
              "-token limit."};
}

RerankerError RerankerError::tooManyDocuments(std::int64_t actual, std::int64_t maximum) {
  return {Kind::tooManyDocuments, carrying({}, actual, maximum),
          "Reranker received " + std::to_string(actual) + " documents, exceeding the limit of " +
              std::to_string(maximum) + "."};
}

RerankerError RerankerError::invalidLogitShape(std::vector<std::int64_t> shape) {
  // Composed before the return, because the braces are evaluated left to right and shape would
  // already be moved from when the message is built.
  const std::string text = "Reranker logits must have shape [batch, labels], but received " + integers(shape) + ".";
  return {Kind::invalidLogitShape, carrying({}, 0, 0, 0, std::nullopt, std::move(shape)), text};
}

// Here the expected count is first and the actual one second, the reverse of inputTooLong,
// although the message names the actual count first.
RerankerError RerankerError::invalidScoreCount(std::int64_t expected, std::int64_t actual) {
  return {Kind::invalidScoreCount, carrying({}, expected, actual),
          "Reranker returned " + std::to_string(actual) + " scores for " + std::to_string(expected) + " documents."};
}

RerankerError RerankerError::invalidResultIndex(std::int64_t index, std::int64_t documentCount) {
  return {Kind::invalidResultIndex, carrying({}, index, documentCount),
          "Reranker returned document index " + std::to_string(index) + " for a request containing " +
              std::to_string(documentCount) + " documents."};
}

RerankerError RerankerError::duplicateResultIndex(std::int64_t index) {
  return {Kind::duplicateResultIndex, carrying({}, index),
          "Reranker returned document index " + std::to_string(index) + " more than once."};
}

// Stores the expected index in first, as invalidScoreCount does with its count.
RerankerError RerankerError::invalidResultOrder(std::int64_t expected, std::int64_t actual) {
  return {Kind::invalidResultOrder, carrying({}, expected, actual),
          "scores must preserve document order; expected index " + std::to_string(expected) + ", received " +
              std::to_string(actual) + "."};
}

// Two such errors carrying NaN compare unequal, since the payload compares its score with ==.
// Tests on a NaN score should look at kind and first instead.
RerankerError RerankerError::nonFiniteScore(std::int64_t index, double score) {
  return {
      Kind::nonFiniteScore, carrying({}, index, 0, score),
      "Reranker returned non-finite score " + rerankNumberText(score) + " for document " + std::to_string(index) + "."};
}

// A score of 1.2 for document 3 reads "Reranker score 1.2 for document 3 is outside 0.0...1.0."
RerankerError RerankerError::scoreOutOfRange(std::int64_t index, double score, RerankScoreRange range) {
  return {Kind::scoreOutOfRange, carrying({}, index, 0, score, range),
          "Reranker score " + rerankNumberText(score) + " for document " + std::to_string(index) + " is outside " +
              rerankRangeText(range) + "."};
}

RerankerError RerankerError::missingClassifierToken(const std::string& token) {
  return {Kind::missingClassifierToken, carrying(token), "Unable to resolve classifier token '" + token + "'."};
}

RerankerError RerankerError::classifierTokenIsNotSingleToken(const std::string& token, std::vector<std::int64_t> ids) {
  // Reads ids before the next statement moves them into the payload.
  const std::string text =
      "Classifier token '" + token + "' must encode to exactly one token, but encoded to " + integers(ids) + ".";
  return {Kind::classifierTokenIsNotSingleToken, carrying(token, 0, 0, 0, std::nullopt, std::move(ids)), text};
}

RerankerError RerankerError::missingSpecialToken(const std::string& token) {
  return {Kind::missingSpecialToken, carrying(token), "Unable to resolve required special token '" + token + "'."};
}

RerankerError RerankerError::truncatedRequiredToken(const std::string& token) {
  return {Kind::truncatedRequiredToken, carrying(token),
          "Reranker prompt truncation removed required token '" + token + "'."};
}

// The configured limit is in first and the tokens the template needs in second.
RerankerError RerankerError::tokenLimitTooSmall(std::int64_t maxInputTokens, std::int64_t requiredTemplateTokens) {
  return {Kind::tokenLimitTooSmall, carrying({}, maxInputTokens, requiredTemplateTokens),
          "maxInputTokens (" + std::to_string(maxInputTokens) + ") is too small for the reranker template (" +
              std::to_string(requiredTemplateTokens) + " tokens)."};
}

// The message doubles as payload text, so two errors of this kind are equal only if their messages
// match.
RerankerError RerankerError::unsupportedModel(const std::string& message) {
  return {Kind::unsupportedModel, carrying(message), message};
}

// Carries no values, so any two emptyQuery errors are equal; the same holds for the two factories
// below.
RerankerError RerankerError::emptyQuery() { return {Kind::emptyQuery, Payload{}, "Reranker query must not be empty."}; }

RerankerError RerankerError::thresholdUnsupported() {
  return {Kind::thresholdUnsupported, Payload{},
          "minimumScore is unavailable for rerankers with unbounded logit scores."};
}

RerankerError RerankerError::emptyPrompt() { return {Kind::emptyPrompt, Payload{}, "Reranker prompt is empty."}; }

}  // namespace LMCommon
