// The one way in for JSON text that comes from outside the program (files,
// downloaded or imported model folders, the network, text a model wrote):
// nesting is bounded before a tree is built, so that the recursive walks and
// copies that callers make over the tree cannot exhaust the stack.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace jsontext {

// The deepest nesting of arrays and objects that is read.
inline constexpr std::size_t maximumDepth = 512;

// True when arrays and objects in `text` nest deeper than `limit`: a linear
// scan that skips the contents of strings, made before any parsing.
bool nestsDeeperThan(std::string_view text, std::size_t limit = maximumDepth);

// The document. Throws nlohmann::json::parse_error for malformed text and for
// nesting past maximumDepth (so that it stands in for nlohmann's own parse).
nlohmann::json parse(std::string_view text);
nlohmann::ordered_json parseOrdered(std::string_view text);

// The document, or nothing for text that parse refuses.
std::optional<nlohmann::json> tryParse(std::string_view text);
std::optional<nlohmann::ordered_json> tryParseOrdered(std::string_view text);

// The document, or a discarded value (is_discarded()) for text that parse
// refuses, as the library's parse without exceptions gives.
nlohmann::json parseOrDiscarded(std::string_view text);
nlohmann::ordered_json parseOrderedOrDiscarded(std::string_view text);

}  // namespace jsontext
