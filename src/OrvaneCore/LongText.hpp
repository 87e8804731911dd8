// Long replies and reasoning texts drawn in pieces: when a text counts as
// long, the split of long Markdown into blocks (never inside a fenced code
// block) and of plain text into chunks, the tail shown while a text streams,
// and how often a growing reply is handed to the views again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OrvaneCore::LongText {

// In bytes; a text is long when it has more.
inline constexpr std::int64_t threshold = 6000;

inline bool isLong(std::string_view text) { return static_cast<std::int64_t>(text.size()) > threshold; }

// At most `maxCharacters` characters from the end, started after a line feed
// (or else a space) near the cut; true when the start was left out.
std::pair<std::string, bool> tail(std::string_view text, std::int64_t maxCharacters);
// Blocks of about `targetBytes`, split only at blank lines outside fences.
std::vector<std::string> markdownBlocks(std::string_view text, std::int64_t targetBytes);
// Chunks of about `targetBytes` (at least 1), split at line feeds and, in
// very long lines, after a space.
std::vector<std::string> plainChunks(std::string_view text, std::int64_t targetBytes);
// Milliseconds between hand-overs of a streaming reply of `bytes` bytes:
// 40, plus one per 2000 bytes, at most 150.
std::int64_t publishInterval(std::int64_t bytes);

}  // namespace OrvaneCore::LongText
