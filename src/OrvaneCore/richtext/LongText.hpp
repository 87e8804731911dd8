// Long replies and reasoning texts drawn in pieces: when a text counts as
// long, the split of long Markdown into chunks (never inside a fenced code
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
// Chunks of at least `minBytes` (the last may be smaller), cut only at a
// blank line outside fences that is followed by a line starting with a
// character that is not white space; that blank line belongs to no chunk.
std::vector<std::string> markdownChunks(std::string_view text, std::int64_t minBytes);
// Chunks of about `maxBytes` (at least 1), cut at line feeds and, in very
// long lines, after a space.
std::vector<std::string> plainChunks(std::string_view text, std::int64_t maxBytes);
// The lines joined by line feeds after the blank lines at the end are dropped.
std::string joinTrimmingTrailingBlankLines(std::vector<std::string_view> lines);
// Milliseconds between hand-overs of a streaming reply of `bytes` bytes:
// 40, plus one per 2000 bytes, at most 150.
std::int64_t publishInterval(std::int64_t bytes);

}  // namespace OrvaneCore::LongText
