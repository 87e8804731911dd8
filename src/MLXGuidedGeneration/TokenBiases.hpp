// Bias vectors over a model's vocabulary that steer structured output: the
// closing bias favours tokens that close JSON or end a number (and the end of
// sequence), the whitespace bias pushes down tokens made only of whitespace,
// the tracker turns that bias on after a run of whitespace tokens, and the
// completion reserve estimates how many tokens the shortest document a JSON
// schema allows takes.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Array.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace MLXGuidedGeneration {

// The double quote, "}", "]" and the ten digits.
const std::vector<std::string>& closingStrings();
// Tab, line feed, carriage return and space.
const std::set<std::uint8_t>& whitespaceBytes();
// The byte-level alphabet read back: bytes 33-126, 161-172 and 174-255 from
// the character of the same code point, the other 68 bytes in increasing
// order from U+0100 to U+0143.
const std::map<char32_t, std::uint8_t>& byteLevelDecodeMap();

// The raw bytes of a token text: "<0xNN>" is that one byte; otherwise "▁"
// reads as a space and every character is its byte-level byte or its UTF-8.
std::string tokenBytes(const std::string& text);

struct ClosingTokenBias {
  // +100 for every token whose text is a closing string, +200 for the end of
  // sequence when it lies within the vocabulary; float32, one per id.
  static arrays::Array make(const LMCommon::Tokenizer& tokenizer, std::optional<LMCommon::TokenID> eosTokenID);
};

struct WhitespaceTokenBias {
  struct Result {
    arrays::Array bias;
    std::set<std::int32_t> whitespaceTokenIDs;
  };
  // -200 for every token whose bytes are whitespace only (not empty).
  static Result make(const LMCommon::Tokenizer& tokenizer);
};

struct WhitespaceRunTracker {
  int threshold = 0;
  std::set<std::int32_t> whitespaceTokenIDs;
  int consecutiveCount = 0;
  bool activated = false;

  WhitespaceRunTracker(int threshold, std::set<std::int32_t> whitespaceTokenIDs)
      : threshold(threshold), whitespaceTokenIDs(std::move(whitespaceTokenIDs)) {}

  // Counts a run of whitespace tokens; activation is for the tracker's life.
  bool record(std::int32_t token);
  bool biasActive() const { return activated || consecutiveCount >= threshold; }
};

struct CompletionReserve {
  // The tokens (special tokens added) of the shortest JSON text the schema
  // allows, or `defaultCount` when the schema is not a JSON object or no
  // such text is found.
  static std::int64_t tokens(const std::string& schema, const LMCommon::Tokenizer& tokenizer,
                             std::int64_t defaultCount);
};

// The shortest JSON text a schema allows, or none; nesting beyond
// minimalJSONMaximumDepth gives none.
inline constexpr int minimalJSONMaximumDepth = 256;
std::optional<std::string> minimalJSON(const nlohmann::json& schema, const nlohmann::json& definitions,
                                       const std::set<std::string>& visited);

}  // namespace MLXGuidedGeneration
