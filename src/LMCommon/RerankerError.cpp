/*
 * Builds reranker errors that carry a kind, a finished message and the values behind it. Names and
 * texts go to text_, whole numbers to integers_, scores to value_ and ranges to range_, so callers
 * need not parse the message. What integers_ means, and in which order, depends on the kind, so
 * code that reads it has to check the kind first.
 */
#include <LMCommon/RerankerError.hpp>

#include <charconv>
#include <cmath>

namespace LMCommon {

// Writes the shortest digits that read back as the same double, in a notation chosen by magnitude:
// 0.5 gives "0.5", 1 gives "1.0" and 0.00001 gives "1e-05".
std::string formatRerankDouble(double value) {
  // Answered before to_chars, which could add a sign to a NaN.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // 64 characters hold every result: plain notation needs at most 23 (sign, "0.", three zeros, 17
  // digits) and scientific at most 24.
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Plain digits between 1e-4 and 2^53, an exponent outside.
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, end);
  // Fixed notation writes whole numbers without a point, so 3 becomes "3.0" here and negative zero
  // "-0.0". Exponent forms such as "1e+16" stay as they are.
  if (plain && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Bounds of 0 and 1 give "0.0...1.0".
std::string formatScoreRange(const ScoreRange& range) {
  return formatRerankDouble(range.lowerBound) + "..." + formatRerankDouble(range.upperBound);
}

namespace {

// The separator goes before every value but the first, so {1, 2} gives "[1, 2]" and an empty list
// "[]".
std::string formatIntegers(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

}  // namespace

using std::to_string;

RerankerError RerankerError::emptyDocument(std::int64_t index) {
  RerankerError e(Kind::emptyDocument, "Reranker document at index " + to_string(index) + " must not be empty.");
  e.integers_ = {index};
  return e;
}

// The message has to be built before id is moved into text_; after the move its content would be
// unspecified. The other factories that take a string or a vector by value keep the same order.
RerankerError RerankerError::duplicateDocumentID(std::string id) {
  RerankerError e(Kind::duplicateDocumentID, "Reranker document identifier '" + id + "' is not unique.");
  e.text_ = std::move(id);
  return e;
}

RerankerError RerankerError::invalidTopK(std::int64_t value) {
  RerankerError e(Kind::invalidTopK, "topK must be greater than zero, but received " + to_string(value) + ".");
  e.integers_ = {value};
  return e;
}

// The option's name opens the message as given and is kept in text_, so one kind serves every
// option that must be positive.
RerankerError RerankerError::invalidExecutionOption(std::string name, std::int64_t value) {
  RerankerError e(Kind::invalidExecutionOption, name + " must be greater than zero, but received " + to_string(value) + ".");
  e.text_ = std::move(name);
  e.integers_ = {value};
  return e;
}

// One kind covers two cases. With a range, the value lies outside it: 1.5 against 0 to 1 reads
// "minimumScore 1.5 is outside the valid range 0.0...1.0." Without one, the message says the value
// must be finite. range_ is copied even when empty, so it tells the two cases apart later.
RerankerError RerankerError::invalidMinimumScore(double value, std::optional<ScoreRange> validRange) {
  RerankerError e(Kind::invalidMinimumScore,
                  validRange ? "minimumScore " + formatRerankDouble(value) + " is outside the valid range " +
                                   formatScoreRange(*validRange) + "."
                             : "minimumScore must be finite, but received " + formatRerankDouble(value) + ".");
  e.value_ = value;
  e.range_ = validRange;
  return e;
}

RerankerError RerankerError::inputTooLong(std::int64_t actual, std::int64_t maximum) {
  RerankerError e(Kind::inputTooLong, "Reranker input contains " + to_string(actual) + " tokens, exceeding the " +
                                          to_string(maximum) + "-token limit.");
  // The actual count comes first and the limit second, as in tooManyDocuments.
  e.integers_ = {actual, maximum};
  return e;
}

RerankerError RerankerError::tooManyDocuments(std::int64_t actual, std::int64_t maximum) {
  RerankerError e(Kind::tooManyDocuments, "Reranker received " + to_string(actual) +
                                              " documents, exceeding the limit of " + to_string(maximum) + ".");
  e.integers_ = {actual, maximum};
  return e;
}

// integers_ receives the whole shape, so its length is the number of dimensions received, not a
// fixed count as in the pairs above.
RerankerError RerankerError::invalidLogitShape(std::vector<std::int64_t> shape) {
  RerankerError e(Kind::invalidLogitShape,
                  "Reranker logits must have shape [batch, labels], but received " + formatIntegers(shape) + ".");
  e.integers_ = std::move(shape);
  return e;
}

RerankerError RerankerError::invalidScoreCount(std::int64_t expected, std::int64_t actual) {
  RerankerError e(Kind::invalidScoreCount,
                  "Reranker returned " + to_string(actual) + " scores for " + to_string(expected) + " documents.");
  // Expected comes first here although the message names actual first: 3 scores for 5 documents
  // are stored as {5, 3}.
  e.integers_ = {expected, actual};
  return e;
}

RerankerError RerankerError::invalidResultIndex(std::int64_t index, std::int64_t documentCount) {
  RerankerError e(Kind::invalidResultIndex, "Reranker returned document index " + to_string(index) +
                                                " for a request containing " + to_string(documentCount) + " documents.");
  e.integers_ = {index, documentCount};
  return e;
}

RerankerError RerankerError::duplicateResultIndex(std::int64_t index) {
  RerankerError e(Kind::duplicateResultIndex, "Reranker returned document index " + to_string(index) + " more than once.");
  e.integers_ = {index};
  return e;
}

// Both numbers are document indices, not counts as in invalidScoreCount, though they share the
// order of expected, then actual.
RerankerError RerankerError::invalidResultOrder(std::int64_t expected, std::int64_t actual) {
  RerankerError e(Kind::invalidResultOrder, "scores must preserve document order; expected index " +
                                                to_string(expected) + ", received " + to_string(actual) + ".");
  e.integers_ = {expected, actual};
  return e;
}

RerankerError RerankerError::nonFiniteScore(std::int64_t index, double score) {
  RerankerError e(Kind::nonFiniteScore, "Reranker returned non-finite score " + formatRerankDouble(score) +
                                            " for document " + to_string(index) + ".");
  e.integers_ = {index};
  // The score may be NaN, which is unequal even to itself, so it has to be tested with std::isnan
  // rather than by comparison.
  e.value_ = score;
  return e;
}

// Fills integers_, value_ and range_ together, so the document, its score and the violated bounds
// can all be read back.
RerankerError RerankerError::scoreOutOfRange(std::int64_t index, double score, ScoreRange range) {
  RerankerError e(Kind::scoreOutOfRange, "Reranker score " + formatRerankDouble(score) + " for document " +
                                             to_string(index) + " is outside " + formatScoreRange(range) + ".");
  e.integers_ = {index};
  e.value_ = score;
  e.range_ = range;
  return e;
}

RerankerError RerankerError::missingClassifierToken(std::string token) {
  RerankerError e(Kind::missingClassifierToken, "Unable to resolve classifier token '" + token + "'.");
  e.text_ = std::move(token);
  return e;
}

// integers_ holds all the token ids the text encoded to. An empty list is possible too and prints
// as "[]".
RerankerError RerankerError::classifierTokenIsNotSingleToken(std::string token, std::vector<std::int64_t> ids) {
  RerankerError e(Kind::classifierTokenIsNotSingleToken, "Classifier token '" + token +
                                                             "' must encode to exactly one token, but encoded to " +
                                                             formatIntegers(ids) + ".");
  e.text_ = std::move(token);
  e.integers_ = std::move(ids);
  return e;
}

// Stores the same data as missingClassifierToken; only the kind and the wording tell the two
// apart.
RerankerError RerankerError::missingSpecialToken(std::string token) {
  RerankerError e(Kind::missingSpecialToken, "Unable to resolve required special token '" + token + "'.");
  e.text_ = std::move(token);
  return e;
}

RerankerError RerankerError::truncatedRequiredToken(std::string token) {
  RerankerError e(Kind::truncatedRequiredToken, "Reranker prompt truncation removed required token '" + token + "'.");
  e.text_ = std::move(token);
  return e;
}

RerankerError RerankerError::tokenLimitTooSmall(std::int64_t maxInputTokens, std::int64_t requiredTemplateTokens) {
  RerankerError e(Kind::tokenLimitTooSmall, "maxInputTokens (" + to_string(maxInputTokens) +
                                                ") is too small for the reranker template (" +
                                                to_string(requiredTemplateTokens) + " tokens).");
  // The limit comes first and the template's size second, the reverse of inputTooLong, where the
  // limit is the second entry.
  e.integers_ = {maxInputTokens, requiredTemplateTokens};
  return e;
}

// The caller's text becomes the message word for word and is also kept in text_, so it is copied
// first and moved afterwards.
RerankerError RerankerError::unsupportedModel(std::string message) {
  RerankerError e(Kind::unsupportedModel, message);
  e.text_ = std::move(message);
  return e;
}

// Nothing but the kind and the message is set here, nor in thresholdUnsupported and emptyPrompt,
// so the value fields keep their defaults.
RerankerError RerankerError::emptyQuery() { return RerankerError(Kind::emptyQuery, "Reranker query must not be empty."); }

RerankerError RerankerError::thresholdUnsupported() {
  return RerankerError(Kind::thresholdUnsupported, "minimumScore is unavailable for rerankers with unbounded logit scores.");
}

RerankerError RerankerError::emptyPrompt() { return RerankerError(Kind::emptyPrompt, "Reranker prompt is empty."); }

}  // namespace LMCommon
