// A relaxed JSON reader for structured tool-call argument values: strict JSON
// first, otherwise JSON-like text whose object keys are bare words
// ({unit: "c", tags: [1, 2,],}) rewritten into strict JSON.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/StructuredTextScanner.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace LMCommon {

class BareKeyJSONParser {
 public:
  explicit BareKeyJSONParser(StructuredTextScanner scanner) : scanner_(std::move(scanner)) {}

  // An array or object read from the text (made JSON-safe); nothing for a
  // bare scalar or a text that is not such a value even after the rewrite.
  std::optional<PlainValue> parse(std::string_view text) const;
  // Strict JSON for the text, or nothing when a key cannot be quoted.
  std::optional<std::string> normalize(std::string_view text) const;

 private:
  std::optional<std::string> normalize(std::string_view text, int depth) const;
  std::optional<std::string_view> enclosedBody(std::string_view text) const;

  StructuredTextScanner scanner_;
};

}  // namespace LMCommon
