// Cutting document text into overlapping passages of bounded length, so that
// only the passages that answer a question need to go into a prompt. Lengths
// count user-perceived characters (grapheme clusters). Folder text marks where
// each file begins with a header line, and every passage keeps the file it
// came from.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ChatKit {

// One passage: trimmed, never empty.
struct TextChunk {
  std::optional<std::string> source;  // the file's relative path inside an attached folder
  std::string text;
  bool operator==(const TextChunk&) const = default;
};

namespace FolderText {

// "=== File: <path> ===", line feeds in the path as spaces.
std::string header(std::string_view path);
// Begins with "=== File: ", ends with " ===" and is longer than 14 characters.
bool isHeader(std::string_view line);

}  // namespace FolderText

namespace TextChunker {

// The settings every stored set of passage vectors was made with.
inline constexpr std::size_t standardTarget = 1000;
inline constexpr std::size_t standardOverlap = 150;

struct Section {
  std::optional<std::string> source;
  std::string text;
  bool operator==(const Section&) const = default;
};

// The passages, in text order; none of a section ever mixes with another.
std::vector<TextChunk> chunks(std::string_view text, std::size_t target, std::size_t overlap = standardOverlap);
// The text's file sections; the whole text as one section without headers.
std::vector<Section> sections(std::string_view text);
// The paragraphs (split at blank lines), trimmed, non-empty, longer ones cut
// at whitespace into pieces of at most maxLength characters.
std::vector<std::string> paragraphs(std::string_view text, std::size_t maxLength);

}  // namespace TextChunker

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::TextChunk> {
  std::size_t operator()(const ChatKit::TextChunk& c) const {
    std::size_t h = std::hash<std::string>{}(c.text);
    return h * 31 + (c.source ? std::hash<std::string>{}(*c.source) + 1 : 0);
  }
};
