// A resumable byte scanner that follows a growing text and tells whether it is
// the beginning of one JSON value, where that value ends once complete, or
// that it can no longer become JSON. Each byte is read once across calls.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace LMCommon {

struct JSONPrefixScanResult {
  enum class Kind { complete, needsMoreInput, invalid, tooDeep };
  Kind kind;
  // For `complete`: the UTF-8 byte offset just after the first value.
  std::size_t endOffset = 0;

  static JSONPrefixScanResult complete(std::size_t endOffset) { return {Kind::complete, endOffset}; }
  static JSONPrefixScanResult needsMoreInput() { return {Kind::needsMoreInput}; }
  static JSONPrefixScanResult invalid() { return {Kind::invalid}; }
  static JSONPrefixScanResult tooDeep() { return {Kind::tooDeep}; }
  friend bool operator==(const JSONPrefixScanResult&, const JSONPrefixScanResult&) = default;
};

class JSONPrefixScanner {
 public:
  static constexpr std::size_t maximumDepth = 256;

  enum class Expectation { value, arrayValueOrEnd, keyOrEnd, key, colon, arraySeparator, objectSeparator, end };
  enum class NumberState { sign, zero, integer, point, fraction, exponent, exponentSign, exponentDigits };
  struct Token {
    enum class Kind { string, escape, unicode, literal, number, none };
    Kind kind = Kind::none;
    bool key = false;              // string, escape, unicode
    int remaining = 0;             // unicode: hex digits still expected
    std::string_view literalRest;  // literal: bytes still expected
    NumberState number = NumberState::sign;
  };

  // Call with the whole text collected so far; the text may only grow at its end.
  JSONPrefixScanResult scan(std::string_view text);
  // The name the tool-call processor calls it by.
  JSONPrefixScanResult consume(std::string_view text) { return scan(text); }

  Expectation expectation() const { return expectation_; }
  const std::vector<Expectation>& parents() const { return parents_; }
  const Token& token() const { return token_; }
  std::size_t consumed() const { return consumed_; }

 private:
  enum class Step { read, again, invalid, tooDeep, completeBefore };
  Step handle(unsigned char byte);
  Step handleNone(unsigned char byte);
  Step handleNumber(unsigned char byte);
  Step open(Expectation separator, Expectation inside);
  void close();
  void finishValue();

  Expectation expectation_ = Expectation::value;
  std::vector<Expectation> parents_;
  Token token_;
  std::size_t consumed_ = 0;
};

}  // namespace LMCommon
