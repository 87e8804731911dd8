// Base64 (RFC 4648) for every layer: binary values kept inside JSON, data
// URLs, packed embeddings and tokenizer tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace textcoding {

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// How strictly a decoder reads its input.
enum class Base64Reading {
  // Standard alphabet, padded to a multiple of four, nothing else.
  strict,
  // As strict, after dropping every character outside the alphabet and "="
  // (line breaks, spaces).
  skippingOthers,
  // Standard or URL-safe alphabet, padding optional (reading stops at the
  // first "="), line breaks and spaces skipped; any other character fails.
  lenient,
};

// Nothing when `text` is not Base64 as `reading` asks.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text,
                                                      Base64Reading reading = Base64Reading::strict);

}  // namespace textcoding
