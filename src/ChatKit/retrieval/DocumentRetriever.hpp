// Choosing the passages of a turn's documents that fit its character budget
// and best match the question, and framing them for the model as excerpts:
//   <document name="report.docx" mode="excerpts">
//   <excerpt source="notes/a.md">
//   the passage text, unchanged
//   </excerpt>
//   </document>
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ChatKit/retrieval/TextChunk.hpp>

namespace ChatKit::DocumentRetriever {

inline constexpr std::string_view preamble =
    "The documents below were too long to include whole. These are the passages that best match the question; say "
    "so if the answer may be in a part not shown.";
inline constexpr std::string_view placeholder = "(No passage of this document matched the question.)";
// Characters counted for an excerpt's framing beside its text.
inline constexpr std::int64_t framingCost = 40;

struct Document {
  std::string key;  // the attachment's UUID, upper-case
  std::string name;
  std::vector<TextChunk> chunks;
  std::optional<std::vector<std::vector<float>>> vectors;  // one per passage, from a fresh vector file
};

struct Excerpt {
  std::string document;  // its document's key
  std::optional<std::string> source;
  std::size_t chunkIndex = 0;
  std::string text;
  bool operator==(const Excerpt&) const = default;
};

// The passages that fit the budget, best ranked first taken, returned in
// document and passage order. Vectors count only when there is a query vector
// and every document has one per passage; a ranking that finds nothing falls
// back to the documents' beginnings.
std::vector<Excerpt> retrieve(std::string_view question, const std::vector<Document>& documents,
                              const std::optional<std::vector<float>>& queryVector, std::int64_t budget);

// Every listed (key, name) document in order, with its excerpts or the
// placeholder, joined by blank lines.
std::string frame(const std::vector<Excerpt>& excerpts,
                  const std::vector<std::pair<std::string, std::string>>& documents);

// The text on one line (whitespace runs as single spaces); longer than the
// limit, its first `limit` characters cut back to their last space and "…".
std::string snippet(std::string_view text, std::size_t limit);

}  // namespace ChatKit::DocumentRetriever

template <>
struct std::hash<ChatKit::DocumentRetriever::Excerpt> {
  std::size_t operator()(const ChatKit::DocumentRetriever::Excerpt& e) const {
    std::size_t h = std::hash<std::string>{}(e.document);
    h = h * 31 + (e.source ? std::hash<std::string>{}(*e.source) + 1 : 0);
    h = h * 31 + e.chunkIndex;
    return h * 31 + std::hash<std::string>{}(e.text);
  }
};
